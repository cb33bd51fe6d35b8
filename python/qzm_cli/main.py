"""The qzm command: parses the command line, runs one subcommand and turns failures into one line each.

Exit status: 0 done; 1 the work failed (run() raised, an optional library is missing); 2 a bad argument.
"""

import os
import sys

from . import cmd_bench, cmd_check, cmd_compare, cmd_inspect, cmd_run
from .about import package_version
from .arguments import FAILURE, USAGE_ERROR, OneLineParser, UsageError, one_line
from .console import MissingDependency


def build_parser() -> OneLineParser:
    parser = OneLineParser(
        prog="qzm",
        description="Inspect, benchmark, run, check and compare .qzm models on the JPU accelerator.",
        epilog="Run 'qzm COMMAND --help' for the options of each command.",
    )
    parser.add_argument(
        "--version", action="store_true", help="show the package and accelerator runtime versions"
    )
    commands = parser.add_subparsers(title="commands", metavar="COMMAND")
    for command in (cmd_inspect, cmd_bench, cmd_run, cmd_check, cmd_compare):
        command.add_parser(commands)
    return parser


def one_line_per_error() -> None:
    """The emulator writes a failed call's reason to standard error and also hands it to the module's
    message; qzm shows that message, so the emulator's own line would say the same thing twice."""
    try:
        from qz_emulator import control

        control.set_dnn_reports_to_stderr(False)
    except (ImportError, OSError, AttributeError):
        pass  # a board build: no emulator, and the maker's library says what it says


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    one_line_per_error()
    if args.version:
        from QZ_QZMRuntime import QZ_QZMRuntime

        print(f"qzm {package_version()} on {QZ_QZMRuntime.version}")
        return 0
    if not hasattr(args, "command"):
        parser.error("choose a command: inspect, bench, run, check or compare")
    try:
        return args.command(args)
    except UsageError as error:
        print(f"{args.prog}: error: {one_line(str(error))}", file=sys.stderr)
        return USAGE_ERROR
    except MissingDependency as missing:
        print(f"{args.prog}: {missing}", file=sys.stderr)
        return FAILURE
    except (RuntimeError, ValueError) as error:
        # The module's own failures: their messages are exact and say what went wrong.
        print(f"{args.prog}: {type(error).__name__}: {one_line(str(error))}", file=sys.stderr)
        return FAILURE
    except BrokenPipeError:
        # The reader went away (qzm ... | head): the rest of the output has nowhere to go.
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - replaces stdout for the interpreter's final flush
        return FAILURE
    except KeyboardInterrupt:
        print(f"{args.prog}: interrupted", file=sys.stderr)
        return 130
