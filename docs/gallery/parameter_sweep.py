"""A sweep of a parameter

A damped oscillation for a range of dampings: the expression is built once with `rg.Param`, and each call of
`rg.evaluate` fills in another value of `b` without reading or converting the expression again.
"""

import matplotlib.pyplot as plt
import numpy as np

import ravelin_grid as rg

grid = rg.Grid(t=(0.0, 10.0, 2000))
t, b = grid.t, rg.Param("b")
oscillation = rg.exp(-b * t) * rg.cos(6 * t)

figure, ax = plt.subplots(figsize=(7, 3.5), layout="constrained")
for damping in np.linspace(0.1, 1.0, 6):
    values = rg.evaluate(oscillation, grid, params={"b": damping})
    ax.plot(grid.coords("t"), values, label=f"b = {damping:.2f}")
ax.set_xlabel("t")
ax.set_title(str(oscillation))
ax.legend(ncols=3, fontsize="small")
