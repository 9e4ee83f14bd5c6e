"""A potential and its gradient

The potential of two charges of opposite signs, drawn as an image, and its gradient field from `rg.grad`:
one derivative expression per axis, evaluated on a coarser grid for the arrows.
"""

import matplotlib.pyplot as plt
import numpy as np

import ravelin_grid as rg

potential = rg.parse("1 / hypot(x - 1, y) - 1 / hypot(x + 1, y)")
field = rg.grad(potential)  # {"x": d/dx, "y": d/dy}

fine = rg.Grid(x=(-3.0, 3.0, 800), y=(-2.0, 2.0, 540))
coarse = rg.Grid(x=(-2.9, 2.9, 30), y=(-1.9, 1.9, 20))
figure, ax = plt.subplots(figsize=(7, 4.5), layout="constrained")
image = ax.imshow(
    rg.evaluate(rg.clip(potential, -3.0, 3.0), fine).T,
    origin="lower",
    extent=(-3.0, 3.0, -2.0, 2.0),
    cmap="RdBu_r",
)
figure.colorbar(image, ax=ax, label="potential, clipped to [-3, 3]")
gx, gy = (rg.evaluate(field[name], coarse) for name in ("x", "y"))
length = np.hypot(gx, gy)
x, y = np.meshgrid(coarse.coords("x"), coarse.coords("y"), indexing="ij")
ax.quiver(x, y, -gx / length, -gy / length, length, cmap="viridis", scale=40)
ax.set_title("the field -grad(potential), arrows of unit length")
