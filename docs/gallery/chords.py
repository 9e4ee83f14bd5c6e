"""Chords of a disc, by integration

The indicator of the unit disc, a condition, integrated along y with `rg.integrate`: at each x the length
of the disc's chord there, 2 sqrt(1 - x²). Integrating over both axes gives the disc's area, π; the grid's
points are summed exactly, so the error is the rule's, not the rounding's.
"""

import math

import matplotlib.pyplot as plt
import numpy as np

import ravelin_grid as rg

grid = rg.Grid(x=(-1.2, 1.2, 481), y=(-1.2, 1.2, 4801))
disc = "x**2 + y**2 < 1"
chords = rg.integrate(disc, grid, axis="y")
x = grid.coords("x")
exact = 2 * np.sqrt(np.maximum(1 - x**2, 0))
area = rg.integrate(disc, grid)
print(f"area {area:.6f}, pi {math.pi:.6f}")

figure, ax = plt.subplots(figsize=(7, 3.5), layout="constrained")
ax.plot(x, chords, label="rg.integrate(disc, grid, axis='y')")
ax.plot(x, exact, "--", label="2 sqrt(1 - x²)")
ax.set_xlabel("x")
ax.set_ylabel("chord length")
ax.legend()
