"""Optional libraries: rich draws qzm's tables and progress bars, matplotlib its plots."""

import importlib
import os
import sys


class MissingDependency(Exception):
    """An optional library that the command needs is not installed; the message says how to install it."""


def require(module: str, extra: str, purpose: str) -> None:
    try:
        importlib.import_module(module)
    except ImportError:
        raise MissingDependency(f"{purpose} needs {module}: pip install 'qz-qzmruntime[{extra}]'") from None


# rich fits its output to 80 columns when it cannot ask a terminal; a table piped into a file or another
# program keeps its rows whole instead (COLUMNS still decides when set).
PIPED_WIDTH = 200


def stdout_console():
    """Tables and results go to standard output."""
    require("rich", "cli", "drawing tables")
    from rich.console import Console

    piped = not sys.stdout.isatty() and "COLUMNS" not in os.environ
    return Console(highlight=False, width=PIPED_WIDTH if piped else None)


def stderr_console():
    """Progress goes to standard error, so that standard output stays the result alone."""
    require("rich", "cli", "drawing the progress bar")
    from rich.console import Console

    return Console(stderr=True, highlight=False)
