"""python -m qzm_cli: the same as the qzm command."""

import sys

from .main import main

sys.exit(main())
