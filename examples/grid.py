"""Evaluate f(x0, x1) = sin(x0) * exp(-x1) + x0 * x1 on a 400 x 500 grid with ravelin.

x0 runs over 0.0, 0.005, ..., 1.995 (dimension 0, outermost) and x1 over 0.0, 0.002, ..., 0.998
(dimension 1). The values come back as one flat list in row-major order; a sample of them is printed
as a table, next to the largest difference from a direct evaluation with the math module.
"""

import math

import ravelin
from ravelin import ASTbin, ASTnum, ASTun, ASTvar

SHAPE = (400, 500)
X0_START, X0_STEP = 0.0, 0.005
X1_START, X1_STEP = 0.0, 0.002
SAMPLE = 100  # every 100th row and column goes into the printed table


def build() -> ravelin.ASTnode:
    x0 = ASTvar(0, X0_START, X0_STEP)
    x1 = ASTvar(1, X1_START, X1_STEP)
    minus_x1 = ASTbin(ravelin.MUL, ASTnum(-1.0), x1)
    wave = ASTbin(ravelin.MUL, ASTun(ravelin.SIN, x0), ASTun(ravelin.EXP, minus_x1))
    return ASTbin(ravelin.ADD, wave, ASTbin(ravelin.MUL, x0, x1))


def direct(i: int, j: int) -> float:
    x0 = X0_START + i * X0_STEP
    x1 = X1_START + j * X1_STEP
    return math.sin(x0) * math.exp(-x1) + x0 * x1


def main() -> None:
    root = build()
    print("Expression tree:")
    root.view()

    root.crinit(list(SHAPE))
    values = root.creval()

    rows, cols = SHAPE
    print()
    print(f"f(x0, x1) at every {SAMPLE}th x0 and x1:")
    print("   x0 \\ x1 " + "".join(f"{X1_START + j * X1_STEP:>10.3f}" for j in range(0, cols, SAMPLE)))
    for i in range(0, rows, SAMPLE):
        row = [values[i * cols + j] for j in range(0, cols, SAMPLE)]
        print(f"{X0_START + i * X0_STEP:>10.3f} " + "".join(f"{v:>10.5f}" for v in row))

    worst = max(abs(values[i * cols + j] - direct(i, j)) for i in range(rows) for j in range(cols))
    print()
    print(f"{len(values)} points, largest difference from direct evaluation: {worst:.3g}")


if __name__ == "__main__":
    main()
