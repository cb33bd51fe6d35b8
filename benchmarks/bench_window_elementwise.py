"""Pooling and element-wise operators of a 1 x 64 x 112 x 112 tensor (a ResNet stem's size) on one emulated
core and on two, and, given an earlier build, that build beside this one, measured in turns in one run.

    .venv/bin/python benchmarks/bench_window_elementwise.py [--earlier DIR]

DIR holds an earlier build's installed module: QZ_QZMRuntime*.so and the qz_emulator package beside it, as
copied from .venv/lib/python3.*/site-packages. Each build runs in child processes that take turns; every
figure is the fastest time of the operation in one run() call, as the emulator's operation timing counts
it (control.set_operation_timing), so that staging and handing out the tensors are left out. The results
of every build and core count must be the same bytes. Cache emulation is off, as in bench_run.py.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
import qzmfile
from onnx import TensorProto, helper, numpy_helper

SHAPE = (1, 64, 112, 112)
ROUNDS = 3  # children per build, in turns

_CHILD = r"""
import hashlib, json, sys, time
import numpy as np
from qz_emulator import control
from QZ_QZMRuntime import QZ_QZMRuntime

control.set_strict_coherence(False)
cases = json.loads(sys.argv[1])

def operation_seconds(runtime, feeds):
    control.set_operation_timing(True)  # clears the earlier call's times
    runtime.run(feeds)
    return sum(record["seconds"] for record in control.operation_times())

report = {}
for case in cases:
    feeds = {name: np.load(path) for name, path in case["feeds"].items()}
    runtimes = {}
    for cores in ("1", "2"):
        runtimes[cores] = QZ_QZMRuntime(case["qzm"])
        runtimes[cores].set_scheduling_params(jpu_cores={"net": [0] if cores == "1" else [0, 1]})
    digests = {}
    for cores, runtime in runtimes.items():
        digests[cores] = hashlib.sha256(runtime.run(feeds)["net"]["y"].tobytes()).hexdigest()
    best = dict.fromkeys(runtimes, float("inf"))
    for _ in range(4):
        for cores, runtime in runtimes.items():
            deadline = time.perf_counter() + 0.04
            while time.perf_counter() < deadline:
                best[cores] = min(best[cores], operation_seconds(runtime, feeds))
    report[case["name"]] = {"best": best, "digests": digests}
control.set_operation_timing(False)
print(json.dumps(report))
"""


def one_node(op, inputs: dict, constants: dict, output_type=TensorProto.FLOAT, **attrs) -> onnx.ModelProto:
    node = helper.make_node(op, list(inputs) + list(constants), ["y"], **attrs)
    return graph_model([node], inputs, constants, output_type)


def graph_model(nodes, inputs: dict, constants: dict, output_type=TensorProto.FLOAT) -> onnx.ModelProto:
    graph = helper.make_graph(
        nodes,
        "net",
        [
            helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
            for name, a in inputs.items()
        ],
        [helper.make_tensor_value_info("y", output_type, None)],
        [numpy_helper.from_array(np.asarray(a), name) for name, a in constants.items()],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
    return onnx.shape_inference.infer_shapes(model, strict_mode=True)


def quantised_add(a, b) -> onnx.ModelProto:
    """Add between dequantisations and a quantisation: the emulator runs it on the integers."""
    nodes = [
        helper.make_node("DequantizeLinear", ["a", "sa", "za"], ["fa"]),
        helper.make_node("DequantizeLinear", ["b", "sb", "zb"], ["fb"]),
        helper.make_node("Add", ["fa", "fb"], ["s"]),
        helper.make_node("QuantizeLinear", ["s", "sy", "zy"], ["y"]),
    ]
    constants = {
        "sa": np.float32(0.04),
        "za": np.uint8(120),
        "sb": np.float32(0.03),
        "zb": np.uint8(131),
        "sy": np.float32(0.06),
        "zy": np.uint8(125),
    }
    return graph_model(nodes, {"a": a, "b": b}, constants, TensorProto.UINT8)


def cases():
    rng = np.random.default_rng(0)
    x = rng.normal(size=SHAPE).astype(np.float32)
    other = rng.normal(size=SHAPE).astype(np.float32)
    channel = rng.normal(size=(SHAPE[1], 1, 1)).astype(np.float32)
    u8 = rng.integers(0, 256, SHAPE).astype(np.uint8)
    u8_other = rng.integers(0, 256, SHAPE).astype(np.uint8)
    i8 = rng.integers(-128, 128, SHAPE).astype(np.int8)
    stem = dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    u8_type, i8_type = TensorProto.UINT8, TensorProto.INT8
    yield "MaxPool 3x3 s2 p1 f32", one_node("MaxPool", {"x": x}, {}, **stem), {"x": x}
    yield "MaxPool 3x3 s2 p1 u8", one_node("MaxPool", {"x": u8}, {}, u8_type, **stem), {"x": u8}
    yield "MaxPool 3x3 s2 p1 i8", one_node("MaxPool", {"x": i8}, {}, i8_type, **stem), {"x": i8}
    pool2 = dict(kernel_shape=[2, 2], strides=[2, 2])
    yield "MaxPool 2x2 s2 f32", one_node("MaxPool", {"x": x}, {}, **pool2), {"x": x}
    same = dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    yield "MaxPool 3x3 s1 p1 f32", one_node("MaxPool", {"x": x}, {}, **same), {"x": x}
    yield "AveragePool 3x3 s1 p1 f32", one_node("AveragePool", {"x": x}, {}, **same), {"x": x}
    yield "AveragePool 3x3 s2 p1 f32", one_node("AveragePool", {"x": x}, {}, **stem), {"x": x}
    yield "GlobalAveragePool f32", one_node("GlobalAveragePool", {"x": x}, {}), {"x": x}
    yield "Add, same dims", one_node("Add", {"x": x, "b": other}, {}), {"x": x, "b": other}
    yield "Add, channel vector", one_node("Add", {"x": x}, {"b": channel}), {"x": x}
    yield "Relu", one_node("Relu", {"x": x}, {}), {"x": x}
    yield "Clip 0..6", one_node("Clip", {"x": x}, {"lo": np.float32(0), "hi": np.float32(6)}), {"x": x}
    yield "Sigmoid", one_node("Sigmoid", {"x": x}, {}), {"x": x}
    yield "quantised Add u8", quantised_add(u8, u8_other), {"a": u8, "b": u8_other}


def run_child(cases_json: str, earlier: str | None) -> dict:
    env = dict(os.environ)
    if earlier:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [earlier, env.get("PYTHONPATH")]))
    out = subprocess.run(
        [sys.executable, "-c", _CHILD, cases_json], env=env, check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--earlier", help="directory of an earlier build's installed module")
    args = parser.parse_args()
    builds = (
        {"this": None}
        if args.earlier is None
        else {"earlier": str(Path(args.earlier).resolve()), "this": None}
    )
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        listed = []
        for index, (name, model, feeds) in enumerate(cases()):
            qzm = qzmfile.from_onnx(model, name="net").write(folder / f"case{index}.qzm")
            saved = {}
            for feed_name, array in feeds.items():
                saved[feed_name] = str(folder / f"case{index}_{feed_name}.npy")
                np.save(saved[feed_name], array)
            listed.append({"name": name, "qzm": str(qzm), "feeds": saved})
        cases_json = json.dumps(listed)
        best: dict = {}
        digests: dict = {}
        for _ in range(ROUNDS):
            for build, site in builds.items():
                for case, result in run_child(cases_json, site).items():
                    entry = best.setdefault((build, case), dict.fromkeys(result["best"], float("inf")))
                    for key, seconds in result["best"].items():
                        entry[key] = min(entry[key], seconds)
                    digests.setdefault(case, set()).update(result["digests"].values())
    mismatched = [case for case, found in digests.items() if len(found) != 1]
    print(f"{SHAPE} tensors; the operation's fastest time in ms, over {ROUNDS} children per build\n")
    header = f"{'case':28} {'build':8} {'1 core':>8} {'2 cores':>8} {'1/2 cores':>9}"
    print(header + (f" {'earlier/this 1 core':>19} {'2 cores':>8}" if len(builds) > 1 else ""))
    for case in dict.fromkeys(case for _, case in best):
        for build in builds:
            one, two = best[(build, case)]["1"], best[(build, case)]["2"]
            line = f"{case:28} {build:8} {one * 1e3:8.3f} {two * 1e3:8.3f} {one / two:9.2f}"
            if build == "this" and len(builds) > 1:
                earlier = best[("earlier", case)]
                line += f" {earlier['1'] / one:19.2f} {earlier['2'] / two:8.2f}"
            print(line)
    if mismatched:
        raise SystemExit(f"results differ between builds or core counts: {', '.join(mismatched)}")
    print("\nEvery build and core count gave the same bytes.")


if __name__ == "__main__":
    main()
