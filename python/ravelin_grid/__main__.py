"""`python -m ravelin_grid`: the command line, as `ravelin-grid`."""

import sys

from .cli import main

sys.exit(main())
