"""Whole torchvision networks (classification, and one each of segmentation and detection, cut before their
post-processing) on the emulated accelerator, against a float64 reference, onnxruntime and onnxruntime
without graph optimisations: float, and quantised by onnxruntime (QDQ and QOperator). A manual check, not
part of the tests or CI.

Two stages, in two Python environments, since PyTorch is only needed to make the ONNX files:

    # 1. export (a venv with torch and torchvision, weights=None: random weights, nothing downloaded)
    /work/torch-venv/bin/python scripts/validate_networks.py export --out build/networks

    # 2. compare (the project's venv: onnx, onnxruntime, the module)
    .venv/bin/python scripts/validate_networks.py compare build/networks --markdown build/networks.md

export writes one <network>_<size>_op<opset>.onnx per plan entry (`--models`, `--sizes`, `--opsets`
narrow or widen the default plan) and a manifest.json that also records failed exports. compare quantises
each float model (cached beside it as .qdq.onnx / .qop.onnx), imports each form with qzmfile.from_onnx,
runs the same random inputs through the emulator, onnxruntime (1 thread) with and without graph
optimisations and the float64 reference (tests/onnx/quantised_reference.py), and prints a markdown table.
Each (model, form) runs in a child process, so an emulator that crashes costs one row, not the run.
A network with several outputs is compared output by output (largest difference of each); only
classifiers get a top-1 figure.
See docs/networks.md for how to read the table.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
FORMS = ("float", "qdq", "qop")
INPUT_NAME, OUTPUT_NAME = "image", "logits"

# networks beyond classification, by task: what they are cut to and the names of their outputs. The
# cut drops torchvision's input normalisation, anchors and non-maximum suppression, which are not
# accelerator work and whose outputs would have data-dependent shapes.
SEGMENTATION = {"lraspp_mobilenet_v3_large": ("out",), "fcn_resnet50": ("out",)}
DETECTION = {
    "ssdlite320_mobilenet_v3_large": ("bbox_regression", "cls_logits"),
    "retinanet_resnet50_fpn": ("cls_logits", "bbox_regression"),
}

# network -> the sizes and opsets of the default plan. 17 is the opset asked of every export; 13 and 18
# once each for resnet18, since torch writes some operators differently across them (Pad, ReduceMean).
# AlexNet and VGG only at 224: their adaptive pooling to 6x6 / 7x7 would have to enlarge the 1x1 / 2x2
# maps of a 64x64 input, which torch's ONNX export refuses.
DEFAULT_PLAN = {
    "resnet18": {"sizes": (64, 224), "opsets": (17, 13, 18)},
    "mobilenet_v2": {"sizes": (64,), "opsets": (17,)},
    "alexnet": {"sizes": (224,), "opsets": (17,)},
    "vgg11": {"sizes": (224,), "opsets": (17,)},
    "squeezenet1_1": {"sizes": (64,), "opsets": (17,)},
    "efficientnet_b0": {"sizes": (64,), "opsets": (17,)},
    "regnet_x_400mf": {"sizes": (64,), "opsets": (17,)},
    "googlenet": {"sizes": (64,), "opsets": (17,)},
    "densenet121": {"sizes": (64,), "opsets": (17,)},
    "mobilenet_v3_small": {"sizes": (64,), "opsets": (17, 18)},
    "mobilenet_v3_large": {"sizes": (64,), "opsets": (17,)},
    "shufflenet_v2_x0_5": {"sizes": (64,), "opsets": (17,)},
    # ViT's position embeddings are made for 224x224, which it checks
    "vit_b_16": {"sizes": (224,), "opsets": (17,)},
    "lraspp_mobilenet_v3_large": {"sizes": (128,), "opsets": (17,)},
    "ssdlite320_mobilenet_v3_large": {"sizes": (320,), "opsets": (17,)},
}


def _outputs_of(name: str) -> tuple:
    return SEGMENTATION.get(name) or DETECTION.get(name) or (OUTPUT_NAME,)


# ---------------------------------------------------------------------------------------------- export


def _cut(model, heads: tuple):
    """A segmentation model's "out" alone (a dict is no ONNX output), or a detector's backbone and heads
    without its transform, anchors and post-processing, the heads' outputs in the order given."""
    import torch

    class Segmentation(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.model = model

        def forward(self, x):
            return self.model(x)["out"]

    class Detection(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.backbone, self.head = model.backbone, model.head

        def forward(self, x):
            features = self.backbone(x)
            outputs = self.head(list(features.values()) if isinstance(features, dict) else [features])
            return tuple(outputs[name] for name in heads)

    return Detection() if heads else Segmentation()


def _network(name: str):
    import torch
    import torchvision

    kwargs = {"weights": None}
    if name == "googlenet":
        # the auxiliary heads only run in training mode; init_weights because torchvision warns without it
        kwargs.update(aux_logits=False, init_weights=True)
    if name in SEGMENTATION or name in DETECTION:
        # weights_backbone=None too, or torchvision would download ImageNet weights for the backbone
        kwargs["weights_backbone"] = None
    if name == "fcn_resnet50":
        kwargs["aux_loss"] = False
    if name in SEGMENTATION:
        model = _cut(getattr(torchvision.models.segmentation, name)(**kwargs), ())
    elif name in DETECTION:
        model = _cut(getattr(torchvision.models.detection, name)(**kwargs), DETECTION[name])
    else:
        model = getattr(torchvision.models, name)(**kwargs)
    # torchvision zero-initialises ViT's classifier: every logit would be 0, and any comparison empty
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, torch.nn.Linear) and not module.weight.any():
                module.weight.normal_(0.0, 0.02)
    # Fresh BatchNorm layers are identities in eval mode (mean 0, variance 1, scale 1, shift 0), which would
    # hide any fault in how they are folded or run: give them statistics that change the values.
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, torch.nn.BatchNorm2d):
                module.running_mean.normal_(0.0, 0.1)
                module.running_var.uniform_(0.5, 1.5)
                module.weight.uniform_(0.5, 1.5)
                module.bias.normal_(0.0, 0.1)
    return model.eval()


def export(args) -> int:
    import torch

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    manifest_path = out / "manifest.json"
    manifest = json.loads(manifest_path.read_text()) if manifest_path.exists() else {}
    for name in args.models or DEFAULT_PLAN:
        plan = DEFAULT_PLAN.get(name, {"sizes": (64,), "opsets": (17,)})
        for size in args.sizes or plan["sizes"]:
            for opset in args.opsets or plan["opsets"]:
                # only the first opset at each size beyond 64: a second 224 export adds time, not coverage
                if size != 64 and opset != (args.opsets or plan["opsets"])[0]:
                    continue
                stem = f"{name}_{size}_op{opset}"
                torch.manual_seed(0)
                entry = {"network": name, "size": size, "opset": opset}
                start = time.perf_counter()
                try:
                    model = _network(name)
                    example = torch.randn(1, 3, size, size)
                    torch.onnx.export(
                        model,
                        (example,),
                        str(out / f"{stem}.onnx"),
                        dynamo=False,
                        opset_version=opset,
                        input_names=[INPUT_NAME],
                        output_names=list(_outputs_of(name)),
                    )
                    entry["file"] = f"{stem}.onnx"
                except Exception as error:  # noqa: BLE001 - a failed export is a result to record
                    entry["error"] = f"{type(error).__name__}: {error}".splitlines()[0][:300]
                entry["seconds"] = round(time.perf_counter() - start, 1)
                manifest[stem] = entry
                print(f"{stem}: {entry.get('error', 'ok')} ({entry['seconds']} s)", flush=True)
                manifest_path.write_text(json.dumps(manifest, indent=1, sort_keys=True))
    return 0


# --------------------------------------------------------------------------------------------- compare


def _inputs(size: int, count: int, seed: int):
    import numpy as np

    rng = np.random.default_rng(seed)
    return [rng.standard_normal((1, 3, size, size)).astype(np.float32) for _ in range(count)]


def _quantise(source: pathlib.Path, target: pathlib.Path, form: str, size: int, args) -> str:
    """Writes the quantised model unless it is cached; returns a note on pre-processing."""
    import contextlib
    import io
    import logging

    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    note = target.with_suffix(".note")
    if target.exists():
        return note.read_text() if note.exists() else ""
    logging.getLogger().setLevel(logging.ERROR)  # the quantiser's advice would drown the table
    prepared, message = source, ""
    try:
        from onnxruntime.quantization.shape_inference import quant_pre_process

        prepared = target.with_suffix(".pre.onnx")
        with contextlib.redirect_stdout(io.StringIO()):
            # every shape is static here, so the symbolic inference (which needs sympy) adds nothing
            quant_pre_process(str(source), str(prepared), skip_symbolic_shape=True)
    except Exception as error:  # noqa: BLE001 - quantising without it is still worth doing
        prepared, message = source, f"pre-process skipped: {_first_line(error)[:80]}"

    class Calibration(CalibrationDataReader):
        def __init__(self):
            # other seeds than the compared inputs, so those are not the calibration's own
            self.batches = iter({INPUT_NAME: x} for x in _inputs(size, args.calibration, seed=1000))

        def get_next(self):
            return next(self.batches, None)

    with contextlib.redirect_stdout(io.StringIO()):
        quantize_static(
            str(prepared),
            str(target),
            Calibration(),
            quant_format=QuantFormat.QDQ if form == "qdq" else QuantFormat.QOperator,
            activation_type=QuantType.QUInt8,
            weight_type=QuantType.QInt8,
            per_channel=True,
            # onnxruntime's uint8 x int8 kernels on x86 without VNNI add pairs of products in saturating
            # 16-bit lanes, which full-range weights overflow: its results would then differ from ONNX's
            # int32 arithmetic (and the emulator's) for reasons of its own. 7-bit weights avoid that.
            reduce_range=not args.full_range,
        )
    note.write_text(message)
    return message


def _output_step(model, name: str) -> float:
    """The quantisation step of the named output when a DequantizeLinear makes it (through copies and
    reshapes); 0 when the output is computed in float."""
    import numpy as np
    from onnx import numpy_helper

    producers = {o: n for n in model.graph.node for o in n.output}
    constants = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    node = producers.get(name)
    while node is not None and node.op_type in ("Identity", "Reshape", "Flatten", "Squeeze"):
        node = producers.get(node.input[0])
    if node is None or node.op_type != "DequantizeLinear" or node.input[1] not in constants:
        return 0.0
    return float(np.max(constants[node.input[1]]))


def _ort_session(path: pathlib.Path, optimise: bool):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.log_severity_level = 3
    if not optimise:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])


def _median_seconds(call, repeat: int) -> float:
    call()  # the first run maps memory and warms caches: not what a steady application sees
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _first_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}"[:200]


def compare_one(args) -> int:
    """One model in one form, in a process of its own; writes a JSON row to args.result."""
    import numpy as np
    import onnx

    sys.path.insert(0, str(ROOT / "tests" / "onnx"))
    from quantised_reference import evaluate_float64

    folder, entry = pathlib.Path(args.folder), json.loads(args.entry)
    source = folder / entry["file"]
    row = {"form": args.form}
    result_path = pathlib.Path(args.result)

    def save():
        result_path.write_text(json.dumps(row))

    path = source
    if args.form != "float":
        path = source.with_suffix(f".{args.form}.onnx")
        try:
            row["note"] = _quantise(source, path, args.form, entry["size"], args)
        except Exception as error:  # noqa: BLE001
            row["import"] = f"quantisation failed: {_first_line(error)}"
            save()
            return 0
    model = onnx.load(str(path))
    names = [output.name for output in model.graph.output]
    steps = {name: _output_step(model, name) if args.form != "float" else 0.0 for name in names}
    row["step"] = max(steps.values())
    # top-1 says something of a classifier's logits only, not of a map of pixels or of anchors' boxes
    classifier = names == [OUTPUT_NAME]
    inputs = _inputs(entry["size"], args.inputs, seed=0)

    import qzmfile
    from QZ_QZMRuntime import QZ_QZMRuntime

    qzm_path = path.with_suffix(".qzm")
    start = time.perf_counter()
    try:
        qzmfile.from_onnx(str(path), name="net").write(qzm_path)
        row["import"] = "ok"
    except Exception as error:  # noqa: BLE001 - a refusal is a result
        row["import"] = _first_line(error)
    row["import_s"] = time.perf_counter() - start
    save()  # what is known so far survives a crash below

    outputs = {}
    runners = {}
    if row["import"] == "ok":
        try:
            # a crash here, not in run(), must say so: the row on disk is all the parent will see
            row["emu_loading"] = True
            save()
            runtime = QZ_QZMRuntime(str(qzm_path))
            del row["emu_loading"]

            def emu(x):
                found = runtime.run(x)["net"]
                return [found[name] for name in names]

            runners["emu"] = emu
        except Exception as error:  # noqa: BLE001
            row.pop("emu_loading")
            row["emu_error"] = f"load: {_first_line(error)}"
    for key, optimise in (("ort", True), ("noopt", False)):
        try:
            session = _ort_session(path, optimise)
            runners[key] = lambda x, s=session: s.run(names, {INPUT_NAME: x})
        except Exception as error:  # noqa: BLE001
            row[f"{key}_error"] = _first_line(error)
    if not args.no_reference and entry["size"] <= args.reference_max_size:
        runners["ref"] = lambda x: evaluate_float64(model, {INPUT_NAME: x})
    for key, run in runners.items():
        try:
            start = time.perf_counter()
            outputs[key] = [[np.asarray(y, np.float64).reshape(-1) for y in run(x)] for x in inputs]
            row[f"{key}_s"] = (time.perf_counter() - start) / len(inputs)
        except Exception as error:  # noqa: BLE001 - e.g. the emulator refusing at run time
            row[f"{key}_error"] = _first_line(error)
        save()

    def compare(a: str, b: str, index: int) -> dict:
        pairs = [(x[index], y[index]) for x, y in zip(outputs[a], outputs[b], strict=True)]
        diffs = [np.abs(x - y) for x, y in pairs]
        # the largest value tells whether a difference is small, where logits' ranges differ by 100x
        cell = {"max": float(max(d.max() for d in diffs)), "n": len(diffs)}
        cell["peak"] = float(max(np.abs(y).max() for _, y in pairs))
        if classifier:
            cell["top1"] = sum(int(np.argmax(x) == np.argmax(y)) for x, y in pairs)
        step = steps[names[index]]
        if step:
            cell["steps"] = float(cell["max"] / step)
            # elements whose quantised value differs: ~0 or a whole number of steps apart
            cell["off"] = int(sum(np.count_nonzero(np.rint(d / step)) for d in diffs))
            cell["size"] = int(sum(d.size for d in diffs))
        return cell

    for a, b in (("emu", "ref"), ("emu", "ort"), ("emu", "noopt"), ("ort", "ref")):
        if a in outputs and b in outputs:
            try:
                cells = {name: compare(a, b, i) for i, name in enumerate(names)}
            except ValueError as error:  # e.g. an output of another size than the other runner's
                row[f"{a}_vs_{b}"] = {"error": _first_line(error)}
                continue
            row[f"{a}_vs_{b}"] = cells[names[0]] if len(names) == 1 else {"per_output": cells}
    if "emu" in outputs and "ort" in outputs:
        x = inputs[0]
        row["emu_med"] = _median_seconds(lambda: runners["emu"](x), args.repeat)
        row["ort_med"] = _median_seconds(lambda: runners["ort"](x), args.repeat)
    save()
    return 0


def _cell(row: dict, key: str) -> str:
    a, b = key.split("_vs_")
    for side in (a, b):
        if f"{side}_error" in row:
            return f"{side} failed: {row[f'{side}_error'][:90]}"
    cell = row.get(key)
    if cell is None:
        return "–"
    if "error" in cell:
        return f"compare failed: {cell['error'][:90]}"
    if "per_output" in cell:
        return "; ".join(f"{name}: {_figures(c)}" for name, c in cell["per_output"].items())
    return _figures(cell)


def _figures(cell: dict) -> str:
    top1 = f", top-1 {cell['top1']}/{cell['n']}" if "top1" in cell else ""
    if "steps" in cell:
        return f"{cell['steps']:.3g} step ({cell['off']}/{cell['size']} off){top1}"
    # beside a classifier's top-1 the size of the logits is in the notes; otherwise it is the only scale
    peak = f" (of {cell['peak']:.2g})" if "peak" in cell and "top1" not in cell else ""
    return f"{cell['max']:.2g}{peak}{top1}"


def _table(rows: list) -> str:
    header = (
        "| network | size | opset | form | import | emu vs float64 ref | emu vs ORT | emu vs ORT no-opt "
        "| ORT vs ref | emu ms | ORT ms | emu/ORT |"
    )
    lines = [header, "|" + "---|" * (header.count("|") - 1)]
    for row in rows:
        timing = ["–", "–", "–"]
        if "emu_med" in row:
            emu, ort = row["emu_med"] * 1e3, row["ort_med"] * 1e3
            timing = [f"{emu:.1f}", f"{ort:.1f}", f"{emu / ort:.1f}"]
        imported = row.get("import", "–").replace("|", "/")
        if row.get("note"):
            imported += f" ({row['note']})"
        cells = [row["network"], str(row["size"]), str(row["opset"]), row["form"], imported]
        if row.get("import") == "ok" or "emu_error" in row:
            cells += [_cell(row, k) for k in ("emu_vs_ref", "emu_vs_ort", "emu_vs_noopt")]
        else:
            cells += ["–"] * 3
        cells += [_cell(row, "ort_vs_ref"), *timing]
        lines.append("| " + " | ".join(c.replace("|", "/") for c in cells) + " |")
    return "\n".join(lines)


def compare(args) -> int:
    folder = pathlib.Path(args.folder)
    manifest = json.loads((folder / "manifest.json").read_text())
    rows = []
    stems = [s for s in sorted(manifest) if not args.only or any(s.startswith(p) for p in args.only)]
    for stem in stems:
        entry = manifest[stem]
        base = {"network": entry["network"], "size": entry["size"], "opset": entry["opset"]}
        if "error" in entry:
            rows.append({**base, "form": "–", "import": f"export failed: {entry['error']}"})
            continue
        for form in args.forms:
            result = folder / f"{stem}.{form}.result.json"
            result.unlink(missing_ok=True)
            command = [
                sys.executable, __file__, "compare-one", str(folder), "--entry", json.dumps(entry),
                "--form", form, "--result", str(result), "--inputs", str(args.inputs),
                "--repeat", str(args.repeat), "--calibration", str(args.calibration),
                "--reference-max-size", str(args.reference_max_size),
            ]  # fmt: skip
            command += ["--no-reference"] * args.no_reference + ["--full-range"] * args.full_range
            start = time.perf_counter()
            try:
                done = subprocess.run(command, timeout=args.timeout, capture_output=True, text=True)
                status = done.returncode
            except subprocess.TimeoutExpired:
                status = f"timed out after {args.timeout} s"
            row = json.loads(result.read_text()) if result.exists() else {"form": form}
            row.update(base)
            if status != 0:
                # where it stopped tells which runner crashed: the first one without a result
                stage = next((k for k in ("emu", "ort", "noopt", "ref") if f"{k}_s" not in row), "import")
                tail = ""
                if isinstance(status, str):
                    why = status
                else:
                    why = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
                    tail = (done.stderr.strip().splitlines() or [""])[-1][:150]
                row.setdefault("import", f"crashed: {why} {tail}")
                where = " loading the .qzm" if stage == "emu" and row.get("emu_loading") else ""
                row[f"{stage}_error"] = f"crashed{where} ({why}) {tail}".strip()
            rows.append(row)
            print(
                f"{stem} {form}: {row.get('import')} ({time.perf_counter() - start:.0f} s)",
                file=sys.stderr,
                flush=True,
            )
    table = _table(rows)
    print(table)
    if args.markdown:
        pathlib.Path(args.markdown).write_text(table + "\n")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))
    return 0


def table(args) -> int:
    table = _table(json.loads(pathlib.Path(args.rows).read_text()))
    print(table)
    if args.markdown:
        pathlib.Path(args.markdown).write_text(table + "\n")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    exporting = commands.add_parser("export", help="torchvision -> ONNX (needs torch and torchvision)")
    exporting.add_argument("--out", default="build/networks")
    exporting.add_argument("--models", nargs="*", help=f"default: {' '.join(DEFAULT_PLAN)}")
    exporting.add_argument("--sizes", nargs="*", type=int, help="input height and width (default per model)")
    exporting.add_argument("--opsets", nargs="*", type=int, help="default 17 (and 13, 18 for resnet18)")

    def common(sub):
        sub.add_argument("folder")
        sub.add_argument("--inputs", type=int, default=4, help="random inputs compared (top-1 of N)")
        sub.add_argument("--repeat", type=int, default=3, help="timed runs of each runner (median)")
        sub.add_argument("--calibration", type=int, default=4, help="random calibration inputs")
        sub.add_argument("--no-reference", action="store_true", help="skip the float64 reference")
        sub.add_argument("--reference-max-size", type=int, default=224, help="no reference above this size")
        sub.add_argument("--full-range", action="store_true", help="8-bit weights (default 7-bit, see code)")

    comparing = commands.add_parser("compare", help="emulator vs references (the project's venv)")
    common(comparing)
    comparing.add_argument("--only", nargs="*", help="model file stems starting with these")
    comparing.add_argument("--forms", nargs="*", default=list(FORMS), choices=FORMS)
    comparing.add_argument("--timeout", type=int, default=3600, help="seconds for one model in one form")
    comparing.add_argument("--markdown", help="also write the table to this file")
    comparing.add_argument("--json", help="also write the raw rows to this file")

    tabling = commands.add_parser("table", help="the table again from compare's --json rows")
    tabling.add_argument("rows")
    tabling.add_argument("--markdown", help="also write the table to this file")

    one = commands.add_parser("compare-one", help=argparse.SUPPRESS)
    common(one)
    one.add_argument("--entry", required=True)
    one.add_argument("--form", required=True, choices=FORMS)
    one.add_argument("--result", required=True)

    args = parser.parse_args()
    # each runner gets one thread: the machine is shared, and ORT is timed on one thread too
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    run = {"export": export, "compare": compare, "table": table, "compare-one": compare_one}
    return run[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
