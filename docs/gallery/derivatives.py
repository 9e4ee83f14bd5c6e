"""A function and its derivatives

`rg.diff` differentiates the expression itself, by the rules of differentiation: the derivatives are
expressions like any other, evaluated at the grid's points with no finite differences. NumPy's central
differences of the evaluated function agree with them to the order of the step squared.
"""

import matplotlib.pyplot as plt
import numpy as np

import ravelin_grid as rg

grid = rg.Grid(x=(-3.0, 3.0, 601))
f = rg.parse("exp(-x**2) * sin(3*x)")
first = rg.diff(f, "x")
second = rg.diff(f, "x", n=2)

differences = np.gradient(rg.evaluate(f, grid), grid.coords("x"))
gap = np.abs(differences - rg.evaluate(first, grid))[1:-1]  # the ends are one-sided differences
print(f"f'(x) = {first}")
print(f"largest gap to central differences: {gap.max():.1e}")

figure, ax = plt.subplots(figsize=(7, 3.5), layout="constrained")
for expression, label in ((f, "f"), (first, "f'"), (second, "f''")):
    ax.plot(grid.coords("x"), rg.evaluate(expression, grid), label=label)
ax.set_xlabel("x")
ax.set_title(str(f))
ax.legend()
