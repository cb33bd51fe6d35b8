"""qzm check: the same inputs through an ONNX model (onnxruntime, else ONNX's reference evaluator) and
through the .qzm on the accelerator, and how far each output lies from the reference."""

import argparse
import json
from pathlib import Path

import numpy as np

from . import console, models
from .arguments import UsageError, input_spec, non_negative_float, one_line, positive_int
from .checking import Comparison, Grid, compare_output
from .cmd_run import output_file_names
from .reference import Reference, load_reference

DEFAULT_SAMPLES = 10
DEFAULT_ATOL, DEFAULT_RTOL, DEFAULT_STEPS = 1e-4, 1e-3, 1.0


def add_sample_arguments(parser, verb: str) -> None:
    """--model and the inputs that check and compare run through both sides: given, or random."""
    parser.add_argument(
        "--model", metavar="NAME", help=f"the model to {verb} (needed when the file holds several)"
    )
    parser.add_argument(
        "--input",
        action="append",
        type=input_spec,
        default=[],
        metavar="NAME=FILE.npy",
        help="an input's values: one input as the model takes it, or several stacked along a new first axis",
    )
    parser.add_argument(
        "--input-dir", type=Path, metavar="DIR", help="read each input from DIR/<input name>.npy (same forms)"
    )
    parser.add_argument(
        "--samples",
        type=positive_int,
        metavar="N",
        help=f"random samples when no input is given (default {DEFAULT_SAMPLES})",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the random inputs (default 0)")


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "check",
        help="run the same inputs through an ONNX model and a .qzm and compare the outputs",
        description="Run the same inputs through MODEL.onnx (with onnxruntime when it is installed, else "
        "with ONNX's reference evaluator) and through MODEL.qzm on the accelerator, and show per output the "
        "largest absolute and relative difference, how often the top-1 class agrees (outputs that hold one "
        "score per class) and whether the output lies within the tolerance. Exit status 1 when one does not.",
    )
    parser.add_argument("onnx_file", metavar="MODEL.onnx", type=Path, help="the reference ONNX model")
    parser.add_argument("model_file", metavar="MODEL.qzm", help="the model file to check")
    add_sample_arguments(parser, "check")
    parser.add_argument(
        "--atol",
        type=non_negative_float,
        default=DEFAULT_ATOL,
        help=f"absolute tolerance of float outputs (default {DEFAULT_ATOL:g})",
    )
    parser.add_argument(
        "--rtol",
        type=non_negative_float,
        default=DEFAULT_RTOL,
        help=f"relative tolerance of float outputs (default {DEFAULT_RTOL:g})",
    )
    parser.add_argument(
        "--steps",
        type=non_negative_float,
        default=DEFAULT_STEPS,
        help="tolerance of quantised outputs in quantisation steps, after dequantising "
        f"(default {DEFAULT_STEPS:g})",
    )
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    parser.set_defaults(command=run, prog=parser.prog)


def run(args: argparse.Namespace) -> int:
    if not args.json:
        console.require("rich", "cli", "drawing tables")
    if args.input_dir is not None and not args.input_dir.is_dir():
        raise UsageError(f"--input-dir {args.input_dir}: not a directory")
    runtime = models.load([args.model_file], args.prog)
    model = models.choose_models(runtime, [args.model] if args.model else None, several=False)[0]
    reference = load_reference(args.onnx_file)
    specs = models.input_specs(runtime, [model])
    samples, sources = gather_inputs(specs, args)
    outputs = matched_outputs(runtime, model, reference)

    emulated: dict[str, list[np.ndarray]] = {name: [] for name in outputs}
    expected: dict[str, list[np.ndarray]] = {name: [] for name in outputs}
    quants = runtime.input_quants[model]
    for sample in samples:
        # Copies: run()'s arrays look into accelerator memory that the next run may reuse.
        result = runtime.run(sample, model_name=model)[model]
        feeds = {name: reference.feed(name, array, quants[name]) for name, array in sample.items()}
        produced = reference.run(outputs, feeds)
        for name in outputs:
            emulated[name].append(np.array(result[name], copy=True))
            expected[name].append(np.asarray(produced[name]))

    output_quants = runtime.output_quants[model]
    tolerance = {"atol": args.atol, "rtol": args.rtol, "steps": args.steps}
    grids = dequantised_outputs(args.model_file, model)
    comparisons = {
        name: compare_output(
            np.stack(emulated[name]),
            np.stack(expected[name]),
            output_quants[name],
            **tolerance,
            name=name,
            grid=grids.get(name),
        )
        for name in outputs
    }
    ok = all(comparison.ok for comparison in comparisons.values())
    if args.json:
        report = {
            "ok": ok,
            "model": model,
            "files": {"onnx": str(args.onnx_file), "qzm": args.model_file},
            "reference": reference.description,
            "samples": len(samples),
            "inputs": sources,
            "tolerance": tolerance,
            "outputs": {name: comparison.as_dict() for name, comparison in comparisons.items()},
        }
        print(json.dumps(report, indent=2))
    else:
        print_report(model, reference, len(samples), sources, comparisons, ok, tolerance)
    return 0 if ok else 1


def dequantised_outputs(model_file: str, model: str) -> dict[str, Grid]:
    """Output -> its scales, for the float outputs a DequantizeLinear of constant scales writes (the end of
    a QDQ model). A file qzmfile cannot read has none: the float tolerance alone applies."""
    import qzmfile

    try:
        stored = next(candidate for candidate in qzmfile.read(model_file).models if candidate.name == model)
    except Exception:  # the runtime loaded it; the grids only widen the tolerance
        return {}
    grids = {}
    for op in stored.ops:
        params = op.params if isinstance(op.params, dict) else {}
        scale = params.get("const1")
        if (
            op.name == "DequantizeLinear"
            and scale is not None
            and op.outputs
            and op.outputs[0].kind == "output"
        ):
            grid = Grid(np.asarray(scale, np.float64), int(params.get("axis", 1)))
            grids[stored.outputs[op.outputs[0].index].name] = grid
    return grids


def gather_inputs(specs: list[models.InputSpec], args) -> tuple[list[dict[str, np.ndarray]], dict[str, str]]:
    """One dict of input arrays per sample, and where each input came from (a file, or "random")."""
    files: dict[str, str] = {}
    for name, path in args.input:
        spec = models.match_input(specs, name)
        if spec.name in files:
            raise UsageError(f"input {spec.name!r} is given twice")
        files[spec.name] = path
    if args.input_dir is not None:
        file_names = output_file_names([spec.name for spec in specs])
        for spec in specs:
            path = args.input_dir / file_names[spec.name]
            if spec.name not in files and path.is_file():
                files[spec.name] = str(path)
        if not files:
            listed = ", ".join(file_names.values())
            raise UsageError(f"--input-dir {args.input_dir} holds none of the inputs' files ({listed})")
    stacks = {spec.name: read_stack(spec, files[spec.name]) for spec in specs if spec.name in files}
    counts = {len(stack) for stack in stacks.values()}
    if len(counts) > 1:
        sizes = ", ".join(f"{name} {len(stack)}" for name, stack in stacks.items())
        raise UsageError(f"the input files hold different numbers of samples ({sizes})")
    if counts and args.samples is not None and args.samples not in counts:
        raise UsageError(f"--samples {args.samples}, but the input files hold {counts.pop()} samples each")
    count = counts.pop() if counts else (args.samples or DEFAULT_SAMPLES)
    rng = np.random.default_rng(args.seed)
    for spec in specs:
        if spec.name not in stacks:
            stacks[spec.name] = [models.random_array(spec, rng) for _ in range(count)]
    samples = [{spec.name: stacks[spec.name][index] for spec in specs} for index in range(count)]
    return samples, {spec.name: files.get(spec.name, "random") for spec in specs}


def read_stack(spec: models.InputSpec, path: str) -> list[np.ndarray]:
    """The samples of an input file: the input itself, or several along a new first axis."""
    try:
        array = np.load(Path(path), allow_pickle=False)
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot read {path} for input {spec.name!r}: {one_line(str(error))}") from None
    if not isinstance(array, np.ndarray):
        raise UsageError(f"{path} holds several arrays (.npz); input {spec.name!r} needs one .npy array")
    # Equal kind and width is the same element type to the user (numpy spells int64 'l' or 'q'); run()
    # compares type codes, so the arrays are handed over in the input's own spelling.
    if array.ndim == len(spec.shape) + 1 and array.shape[0] > 0:
        stacked = models.InputSpec(spec.model, spec.name, spec.dtype_name, (array.shape[0], *spec.shape))
        if fits(stacked, array):
            return list(array.astype(spec.numpy_dtype, copy=False))
    if fits(spec, array):
        return [array.astype(spec.numpy_dtype, copy=False)]
    raise UsageError(
        f"input {spec.name!r} of model {spec.model!r} takes {spec.describe()} (or N of them stacked, "
        f"{spec.dtype_name} [N, {', '.join(map(str, spec.shape))}]), but {path} holds "
        f"{models.dtype_name_of(array.dtype)} {list(array.shape)}"
    )


def fits(spec: models.InputSpec, array: np.ndarray) -> bool:
    expected = spec.numpy_dtype
    same_type = expected is not None and (array.dtype.kind, array.dtype.itemsize) == (
        expected.kind,
        expected.itemsize,
    )
    return (
        same_type
        and array.ndim == len(spec.shape)
        and all(size < 0 or size == actual for size, actual in zip(spec.shape, array.shape, strict=True))
    )


def matched_outputs(runtime, model: str, reference: Reference) -> list[str]:
    """The outputs both sides have, in the .qzm's order; one that only the .qzm has cannot be checked."""
    ours = runtime.output_names[model]
    missing = [name for name in ours if name not in reference.output_names]
    if missing:
        theirs = ", ".join(reference.output_names) or "none"
        raise UsageError(
            f"output {missing[0]!r} of model {model!r} is not an output of the ONNX model (outputs: {theirs})"
        )
    return list(ours)


def print_report(
    model, reference, samples, sources, comparisons: dict[str, Comparison], ok, tolerance
) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    given = ", ".join(
        f"{name} from {source}" if source != "random" else f"{name} random"
        for name, source in sources.items()
    )
    out.print(
        Text(f"qzm check: model {model}, {samples} samples ({given}), reference {reference.description}")
    )
    table = Table(title="outputs, emulated against the reference", title_justify="left")
    for column, justify in (
        ("output", "left"),
        ("type", "left"),
        ("max abs diff", "right"),
        ("max rel diff", "right"),
        ("top-1 agree", "right"),
        ("tolerance", "left"),
        ("verdict", "left"),
    ):
        table.add_column(column, justify=justify)
    for name, comparison in comparisons.items():
        top1 = "-" if comparison.top1_agreement is None else f"{comparison.top1_agreement:.2%}"
        verdict = "ok" if comparison.ok else f"OUTSIDE ({comparison.outside} of {comparison.elements} values)"
        table.add_row(
            Text(name),
            Text(comparison.kind),
            f"{comparison.max_abs:.6g}",
            f"{comparison.max_rel:.6g}",
            top1,
            Text(comparison.tolerance_text),
            Text(verdict, style="green" if comparison.ok else "bold red"),
        )
    out.print(table)
    failed = sum(not comparison.ok for comparison in comparisons.values())
    if ok:
        out.print(Text("OK: every output lies within the tolerance", style="green"))
    else:
        out.print(
            Text(
                f"FAILED: {failed} of {len(comparisons)} outputs lie outside the tolerance", style="bold red"
            )
        )
