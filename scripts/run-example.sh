#!/usr/bin/env bash
# Builds ravelin into .venv, then runs the command line on a 2-D grid: the values are written to
# build/example/grid.npy and drawn to build/example/grid.png. Then runs the node-tree example.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup-venv.sh
mkdir -p build/example
.venv/bin/ravelin-grid "sin(x) * exp(-y**2) + 0.1 * x" x=0:4*pi:1000 y=-2:2:500 \
    -o build/example/grid.npy --plot build/example/grid.png --force
echo "wrote build/example/grid.npy and build/example/grid.png"
.venv/bin/python examples/grid.py
