"""Two sources in phase

The waves of two point sources a distance 2d apart add up to fringes of interference: bright where the paths
differ by whole wavelengths, dark half-way between. The wave number `k` is a parameter, so the same
expression serves any wavelength; `rg.plot` draws the first axis across and the second upwards.
"""

import ravelin_grid as rg

grid = rg.Grid(x=(-10.0, 10.0, 1200), y=(0.0, 12.0, 720))
waves = "cos(k * hypot(x - d, y)) + cos(k * hypot(x + d, y))"
rg.plot(waves, grid, params={"k": 4.0, "d": 2.5})
