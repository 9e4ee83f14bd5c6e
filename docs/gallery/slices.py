"""A grid of three axes

`rg.plot` draws a grid of three axes as a row of plane slices on one colour scale: by default one across
each axis through the point of the largest magnitude, or at the coordinates `slices` gives. Here heat
spreading from a point in the plane, cut at each of four times.
"""

import ravelin_grid as rg

grid = rg.Grid(t=(0.25, 4.0, 4), x=(-4.0, 4.0, 400), y=(-4.0, 4.0, 400))
rg.plot("exp(-(x**2 + y**2) / (4*t)) / (4*t)", grid, slices={"t": [0.25, 1.5, 2.75, 4.0]})
