"""A grid of three axes

`rg.plot` draws a grid of three axes as a row of slices along the first axis, on one colour scale. Here heat
spreading from a point in the plane: the first axis is time.
"""

import ravelin_grid as rg

grid = rg.Grid(t=(0.25, 4.0, 4), x=(-4.0, 4.0, 400), y=(-4.0, 4.0, 400))
rg.plot("exp(-(x**2 + y**2) / (4*t)) / (4*t)", grid)
