"""qzm compare: where a .qzm parts from its ONNX reference, value by value in graph order.

The same inputs go through the reference (onnxruntime, else ONNX's reference evaluator, with every node
result made an output) and through the model on the emulated accelerator, which keeps its scratch tensors
for the tool. Every value both sides hold under one name is compared: SNR, cosine similarity, largest
difference; integer values of quantised tensors after dequantising them.
"""

import argparse
import csv
import json
import math
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import about, console, models
from .arguments import UsageError
from .checking import dequantise as dequantise_stack
from .cmd_check import add_sample_arguments, gather_inputs
from .reference import load_reference

DEFAULT_MIN_SNR_DB = 20.0


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "compare",
        help="compare a .qzm with its ONNX reference value by value, to find where they part",
        description="Run the same inputs through REFERENCE.onnx (the float original of a quantised model, or "
        "the very model the .qzm was imported from) and through MODEL.qzm on the emulated accelerator, and "
        "compare every intermediate value both hold under one name, in graph order: SNR (dB), cosine "
        "similarity, largest difference, and the first value whose SNR falls below --min-snr.",
    )
    parser.add_argument("onnx_file", metavar="REFERENCE.onnx", type=Path, help="the reference ONNX model")
    parser.add_argument("model_file", metavar="MODEL.qzm", help="the model file to compare")
    add_sample_arguments(parser, "compare")
    parser.add_argument(
        "--min-snr",
        type=float,
        default=DEFAULT_MIN_SNR_DB,
        metavar="DB",
        help=f"a value whose SNR falls below this diverges (default {DEFAULT_MIN_SNR_DB:g} dB)",
    )
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    form.add_argument("--csv", action="store_true", help="print the table as CSV")
    parser.set_defaults(command=run, prog=parser.prog)


@dataclass(frozen=True)
class Layer:
    name: str
    operator: str
    kind: str  # the .qzm's element type, and "quantised" when dequantised for the comparison
    snr_db: float  # inf when both sides agree exactly
    cosine: float
    max_abs: float
    held: str  # the .qzm's value compared: the same name, or the value after its quantise-dequantise pair

    def as_dict(self) -> dict:
        return {
            "name": self.name,
            "qzm_value": self.held,
            "operator": self.operator,
            "type": self.kind,
            # null where it is infinite: identical values (see "identical"), or a reference of zeros
            "snr_db": finite(self.snr_db),
            "identical": self.max_abs == 0,
            "cosine": finite(self.cosine),
            "max_abs": finite(self.max_abs),
        }


def finite(value: float) -> float | None:
    return value if math.isfinite(value) else None


def run(args: argparse.Namespace) -> int:
    if not (args.json or args.csv):
        console.require("rich", "cli", "drawing tables")
    if about.platform() != "emulated":
        raise UsageError(
            "compare reads the emulated accelerator's intermediate values: this build runs on the board"
        )
    if not math.isfinite(args.min_snr):
        raise UsageError(f"--min-snr {args.min_snr}: give a number of decibels")
    if args.input_dir is not None and not args.input_dir.is_dir():
        raise UsageError(f"--input-dir {args.input_dir}: not a directory")
    import qzmfile
    from qz_emulator import control

    runtime = models.load([args.model_file], args.prog)
    model = models.choose_models(runtime, [args.model] if args.model else None, several=False)[0]
    stored = next(candidate for candidate in qzmfile.read(args.model_file).models if candidate.name == model)
    reference = load_reference(args.onnx_file, every_value=True, command="qzm compare")
    specs = models.input_specs(runtime, [model])
    samples, sources = gather_inputs(specs, args)

    scratch = {tensor.name: (index, tensor) for index, tensor in enumerate(stored.scratch)}
    outputs = {tensor.name: tensor for tensor in stored.outputs}
    matches = matched_values(reference, stored)
    names = list(matches)
    if not names:
        raise UsageError(f"no value of model {model!r} has a name that {args.onnx_file} computes")

    ours: dict[str, list[np.ndarray]] = {name: [] for name in names}
    theirs: dict[str, list[np.ndarray]] = {name: [] for name in names}
    input_quants = runtime.input_quants[model]
    fused_away: set[str] = set()
    control.set_scratch_capture(True)
    try:
        for sample in samples:
            result = runtime.run(sample, model_name=model)[model]
            feeds = {name: reference.feed(name, array, input_quants[name]) for name, array in sample.items()}
            produced = reference.run(names, feeds)
            for name, held in matches.items():
                if held in outputs:
                    ours[name].append(np.array(result[held], copy=True))
                else:
                    index, tensor = scratch[held]
                    data = control.captured_scratch(model, index)
                    if data is None:
                        # The emulator computes some values only inside a fused operation (a quantised
                        # convolution's float result, say): there is nothing of its own to compare.
                        fused_away.add(name)
                        continue
                    ours[name].append(scratch_array(data, tensor, held))
                theirs[name].append(np.asarray(produced[name]))
    finally:
        control.set_scratch_capture(False)
    names = [name for name in names if name not in fused_away]
    if not names:
        raise UsageError(f"no value of model {model!r} has a name that {args.onnx_file} computes")

    tensors = {**{name: tensor for name, (_, tensor) in scratch.items()}, **outputs}
    layers = [
        compare_value(
            name,
            reference.producers[name],
            np.stack(ours[name]),
            np.stack(theirs[name]),
            tensors[matches[name]],
            matches[name],
        )
        for name in names
    ]
    divergence = next((layer.name for layer in layers if layer.snr_db < args.min_snr), None)
    given = ", ".join(
        f"{name} from {source}" if source != "random" else f"{name} random"
        for name, source in sources.items()
    )
    header = (
        f"qzm compare: model {model}, {len(samples)} samples ({given}), reference {reference.description}; "
        f"{len(layers)} values in common"
    )
    if args.json:
        report = {
            "model": model,
            "files": {"reference": str(args.onnx_file), "qzm": args.model_file},
            "reference": reference.description,
            "samples": len(samples),
            "inputs": sources,
            "min_snr_db": args.min_snr,
            "layers": [layer.as_dict() for layer in layers],
            "first_divergence": divergence,
        }
        print(json.dumps(report, indent=2))
    elif args.csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(["index", "name", "qzm_value", "operator", "type", "snr_db", "cosine", "max_abs"])
        for index, layer in enumerate(layers):
            writer.writerow(
                [
                    index,
                    layer.name,
                    layer.held,
                    layer.operator,
                    layer.kind,
                    f"{layer.snr_db:.6g}",
                    f"{layer.cosine:.9g}",
                    f"{layer.max_abs:.6g}",
                ]
            )
    else:
        print_table(header, layers, divergence, args.min_snr)
    return 0


def matched_values(reference, stored) -> dict[str, str]:
    """Reference value -> the .qzm value it is compared with, in the reference's graph order.

    A value the reference computes and the .qzm holds under the same name, with one exception: where the
    .qzm quantises a value the reference leaves in float (the reference is the float original of a
    quantised model), the .qzm's value after its QuantizeLinear-DequantizeLinear pair stands for it. That is
    what the quantised network carries on, and quantisers fold a following Relu into the pair, leaving the
    name on the value before it."""
    tensors = {"input": stored.inputs, "output": stored.outputs, "scratch": stored.scratch}

    def name_of(ref) -> str:
        return tensors[ref.kind][ref.index].name

    held = {tensor.name for tensor in (*stored.scratch, *stored.outputs)}
    quantised_to: dict[str, str] = {}
    dequantised_to: dict[str, str] = {}
    for op in stored.ops:
        if op.name in ("QuantizeLinear", "DequantizeLinear") and len(op.inputs) == 1 and len(op.outputs) == 1:
            target = quantised_to if op.name == "QuantizeLinear" else dequantised_to
            target[name_of(op.inputs[0])] = name_of(op.outputs[0])
    matches = {}
    for name in reference.producers:
        carried = dequantised_to.get(quantised_to.get(name, ""))
        if carried is not None and name not in reference.quantised and carried in held:
            matches[name] = carried
        elif name in held:
            matches[name] = name
    return matches


def scratch_array(data: bytes, tensor, name: str) -> np.ndarray:
    dtype = np.dtype(models.NUMPY_FORMATS[tensor.dtype.name])
    return np.frombuffer(data, dtype).reshape(tensor.dims).copy()


def compare_value(
    name: str, operator: str, ours: np.ndarray, theirs: np.ndarray, tensor, held: str | None = None
) -> Layer:
    """SNR, cosine and largest difference of one value over every sample (both stacked along a first axis)."""
    quantised = int(tensor.quant_type) == 1 and len(tensor.scales) > 0 and ours.dtype.kind in "iu"
    kind = tensor.dtype.name + (" quantised" if quantised else "")
    if quantised:
        quant = StoredQuant(tensor)
        ndim = ours.ndim - 1
        ours_real = dequantise_stack(ours, quant, ndim)
        theirs_real = (
            dequantise_stack(theirs, quant, ndim) if theirs.dtype.kind in "iu" else theirs.astype(np.float64)
        )
    else:
        ours_real, theirs_real = ours.astype(np.float64), theirs.astype(np.float64)
    if ours_real.size != theirs_real.size:
        raise UsageError(
            f"value {name!r}: the .qzm holds {list(ours.shape[1:])} per sample, "
            f"the reference {list(theirs.shape[1:])}"
        )
    a = theirs_real.ravel()
    b = ours_real.reshape(-1)
    noise = a - b
    signal_power, noise_power = float(np.dot(a, a)), float(np.dot(noise, noise))
    if noise_power == 0:
        snr = math.inf
    elif signal_power == 0:
        snr = -math.inf
    else:
        snr = 10 * math.log10(signal_power / noise_power)
    norms = float(np.linalg.norm(a)) * float(np.linalg.norm(b))
    if norms > 0:
        cosine = float(np.dot(a, b)) / norms
    else:
        cosine = 1.0 if noise_power == 0 else 0.0
    max_abs = float(np.max(np.abs(noise))) if noise.size else 0.0
    return Layer(name, operator, kind, snr, cosine, max_abs, held or name)


class StoredQuant:
    """A .qzm tensor's quantisation in the shape checking.dequantise takes (the runtime's QuantParams')."""

    def __init__(self, tensor):
        self.scale = np.asarray(tensor.scales, np.float32)
        zero_points = np.asarray(tensor.zero_points, np.int32)
        if zero_points.size == 0:
            zero_points = np.zeros(1, np.int32)
        if zero_points.size == 1 and self.scale.size > 1:
            zero_points = np.repeat(zero_points, self.scale.size)
        self.zero_point = zero_points
        self.axis = tensor.quant_axis


def print_table(header: str, layers: list[Layer], divergence: str | None, min_snr: float) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    out.print(Text(header))
    table = Table(title="values in graph order, the .qzm against the reference", title_justify="left")
    for column, justify in (
        ("#", "right"),
        ("value", "left"),
        ("in the .qzm", "left"),
        ("operator", "left"),
        ("type", "left"),
        ("SNR (dB)", "right"),
        ("cosine", "right"),
        ("max abs diff", "right"),
        ("", "left"),
    ):
        table.add_column(column, justify=justify)
    for index, layer in enumerate(layers):
        snr = "identical" if layer.max_abs == 0 else f"{layer.snr_db:.1f}"
        mark = ""
        if layer.name == divergence:
            mark = "<- first divergence"
        table.add_row(
            str(index),
            Text(layer.name),
            Text("same" if layer.held == layer.name else f"{layer.held} (quantised)"),
            Text(layer.operator),
            Text(layer.kind),
            snr,
            f"{layer.cosine:.6f}",
            f"{layer.max_abs:.4g}",
            Text(mark, style="bold red"),
            style="red" if layer.snr_db < min_snr else None,
        )
    out.print(table)
    if divergence is None:
        out.print(Text(f"no value diverges: every SNR is {min_snr:g} dB or more"))
    else:
        layer = next(layer for layer in layers if layer.name == divergence)
        out.print(
            Text(
                f"first divergence: {divergence} ({layer.operator}), SNR {layer.snr_db:.1f} dB "
                f"below {min_snr:g} dB",
                style="bold red",
            )
        )
