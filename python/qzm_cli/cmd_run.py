"""qzm run: one inference of one model on inputs from .npy files; outputs written as .npy files or shown."""

import argparse
import re
from pathlib import Path

import numpy as np

from . import console, models
from .arguments import UsageError, add_model_files, input_spec

PREVIEW_VALUES = 8


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "run",
        help="run one inference on .npy inputs and write the outputs as .npy files",
        description="Run one model once on inputs read from .npy files. With --output-dir every output is "
        "written to DIR/<output name>.npy; without it the outputs are shown.",
    )
    add_model_files(parser)
    parser.add_argument(
        "--model", metavar="NAME", help="the model to run (needed when the files hold several)"
    )
    parser.add_argument(
        "--input",
        action="append",
        type=input_spec,
        default=[],
        metavar="NAME=FILE.npy",
        help="one input's values; every input of the model must be given",
    )
    parser.add_argument("--output-dir", type=Path, metavar="DIR", help="write each output to DIR/<name>.npy")
    parser.set_defaults(command=run, prog=parser.prog)


def output_file_names(names: list[str]) -> dict[str, str]:
    """A file name per output: unusual characters become '_', and names that would collide get a suffix."""
    chosen: dict[str, str] = {}
    taken: set[str] = set()
    for name in names:
        stem = re.sub(r"[^A-Za-z0-9._-]", "_", name).lstrip(".") or "output"
        candidate, number = stem, 1
        while candidate.lower() in taken:
            number += 1
            candidate = f"{stem}_{number}"
        taken.add(candidate.lower())
        chosen[name] = f"{candidate}.npy"
    return chosen


def run(args: argparse.Namespace) -> int:
    console.require("rich", "cli", "drawing tables")
    if args.output_dir is not None and args.output_dir.exists() and not args.output_dir.is_dir():
        raise UsageError(f"--output-dir {args.output_dir}: exists and is not a directory")
    runtime = models.load(args.model_files, args.prog)
    model = models.choose_models(runtime, [args.model] if args.model else None, several=False)[0]
    inputs = models.prepare_inputs(runtime, [model], args.input, rng=None)[model]

    outputs = runtime.run(inputs, model_name=model)[model]

    files = {}
    if args.output_dir is not None:
        args.output_dir.mkdir(parents=True, exist_ok=True)
        for name, file_name in output_file_names(list(outputs)).items():
            files[name] = args.output_dir / file_name
            np.save(files[name], outputs[name])
    print_outputs(model, outputs, files)
    return 0


def print_outputs(model: str, outputs: dict[str, np.ndarray], files: dict[str, Path]) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    table = Table(title=Text(f"outputs of model {model}", style="bold"), title_justify="left")
    for column in ("name", "dtype", "shape", "written to" if files else "values"):
        table.add_column(column)
    for name, array in outputs.items():
        if files:
            last = str(files[name])
        else:
            flat = array.ravel()
            last = str(flat[:PREVIEW_VALUES].tolist()) + (" ..." if flat.size > PREVIEW_VALUES else "")
        table.add_row(
            *(Text(text) for text in (name, models.dtype_name_of(array.dtype), str(list(array.shape)), last))
        )
    out.print(table)
