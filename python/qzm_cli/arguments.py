"""Command-line arguments: a parser whose every refusal is one line on standard error and exit status 2."""

import argparse
import sys
from typing import NoReturn

USAGE_ERROR = 2
FAILURE = 1


class UsageError(Exception):
    """A bad argument found after parsing: a model that is not loaded, an input file of the wrong shape."""


class OneLineParser(argparse.ArgumentParser):
    """argparse prints the whole usage before its error; a refusal here is the error alone, on one line."""

    def error(self, message: str) -> NoReturn:
        print(f"{self.prog}: error: {one_line(message)} (see {self.prog} --help)", file=sys.stderr)
        sys.exit(USAGE_ERROR)


def one_line(text: str) -> str:
    return " ".join(str(text).split())


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a whole number above 0, not {text!r}")
    return value


def non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number of 0 or more, not {text!r}")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, not {text!r}")
    return value


def non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of 0 or more, not {text!r}")
    return value


def input_spec(text: str) -> tuple[str, str]:
    """NAME=FILE.npy, split at the first '=': (NAME, FILE)."""
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise argparse.ArgumentTypeError(f"expected NAME=FILE.npy, not {text!r}")
    return name, path


def add_model_files(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "model_files",
        metavar="MODEL.qzm",
        nargs="+",
        help="model files, loaded together as one set",
    )
