"""Element-wise, reduction, shape and quantisation graph operators on the emulator beside onnxruntime
(one thread) running the same one-node ONNX model, measured in turns in one run.

    .venv/bin/python benchmarks/bench_graph_ops.py      (once ./scripts/run_tests.sh built .venv)

Both columns are whole calls: run() on the emulator (staging the input, the task, handing out the result)
and InferenceSession.run. The "identity" column is run() of a model that copies the same input, the part
of the emulator's time that is not the operator.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import qzmfile
from onnx import TensorProto, helper, numpy_helper
from QZ_QZMRuntime import QZ_QZMRuntime

SHAPE = (8, 64, 32, 32)  # 512 Ki float32 elements, 2 MiB
REPEAT = 30


def one_node_model(op, inputs, constants, output_type=TensorProto.FLOAT, **attrs) -> onnx.ModelProto:
    """op on graph inputs (name -> array) and initialisers (name -> array), its result called "y"."""
    names = list(inputs) + list(constants)
    node = helper.make_node(op, names, ["y"], **attrs)
    graph = helper.make_graph(
        [node],
        op,
        [
            helper.make_tensor_value_info(name, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
            for name, a in inputs.items()
        ],
        [helper.make_tensor_value_info("y", output_type, None)],
        [numpy_helper.from_array(a, name) for name, a in constants.items()],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
    return onnx.shape_inference.infer_shapes(model, strict_mode=True)


def cases():
    rng = np.random.default_rng(0)
    x = rng.normal(size=SHAPE).astype(np.float32)
    same = rng.normal(size=SHAPE).astype(np.float32)
    channel = rng.normal(size=(SHAPE[1], 1, 1)).astype(np.float32)
    scale, zero = np.float32(0.05), np.int8(3)
    quantised = rng.integers(-128, 128, SHAPE).astype(np.int8)
    yield "Add, same dims", one_node_model("Add", {"x": x, "b": same}, {}), {"x": x, "b": same}
    yield "Add, channel vector", one_node_model("Add", {"x": x}, {"b": channel}), {"x": x}
    yield "Mul, scalar", one_node_model("Mul", {"x": x}, {"b": np.float32(1.5)}), {"x": x}
    yield "Relu", one_node_model("Relu", {"x": x}, {}), {"x": x}
    yield "Clip", one_node_model("Clip", {"x": x}, {"lo": np.float32(0), "hi": np.float32(6)}), {"x": x}
    yield "Sigmoid", one_node_model("Sigmoid", {"x": x}, {}), {"x": x}
    yield "Softmax, last axis", one_node_model("Softmax", {"x": x}, {}), {"x": x}
    yield "Softmax, channel axis", one_node_model("Softmax", {"x": x}, {}, axis=1), {"x": x}
    yield "Transpose NCHW->NHWC", one_node_model("Transpose", {"x": x}, {}, perm=[0, 2, 3, 1]), {"x": x}
    yield (
        "QuantizeLinear",
        one_node_model("QuantizeLinear", {"x": x}, {"s": scale, "z": zero}, TensorProto.INT8),
        {"x": x},
    )
    yield (
        "DequantizeLinear",
        one_node_model("DequantizeLinear", {"q": quantised}, {"s": scale, "z": zero}),
        {"q": quantised},
    )


def best_of_turns(calls: dict) -> dict:
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(REPEAT):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def identity_runtime(folder: Path, feeds: dict) -> QZ_QZMRuntime:
    model = qzmfile.QzmFile()
    m = model.add_model("identity")
    for name, array in feeds.items():
        m.add_input(name, qzmfile.DataType.of_numpy(array.dtype), list(array.shape))
        m.add_output(name + "_copy", qzmfile.DataType.of_numpy(array.dtype), list(array.shape))
        m.add_op("Identity", inputs=[name], outputs=[name + "_copy"])
    return QZ_QZMRuntime(str(model.write(folder / "identity.qzm")))


def measure(folder: Path, model: onnx.ModelProto, feeds: dict, options) -> dict:
    """Best times of the emulator, the identity model and onnxruntime on the same feeds, after checking
    that the emulator's result agrees with onnxruntime's."""
    emulated = QZ_QZMRuntime(str(qzmfile.from_onnx(model, name="m").write(folder / "m.qzm")))
    identity = identity_runtime(folder, feeds)
    session = onnxruntime.InferenceSession(model.SerializeToString(), options)
    expected = session.run(None, feeds)[0]
    got = emulated.run(feeds)["m"]["y"]
    assert np.allclose(got, expected, atol=1 if expected.dtype.kind == "i" else 1e-5), model.graph.name
    return best_of_turns(
        {
            "emulator": lambda: emulated.run(feeds),
            "identity": lambda: identity.run(feeds),
            "onnxrt": lambda: session.run(None, feeds),
        }
    )


def main() -> None:
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    versions = f"onnxruntime {onnxruntime.__version__} (1 thread), numpy {np.__version__}"
    print(f"{versions}, Python {sys.version.split()[0]}")
    print(f"float32 tensors of {SHAPE}; best of {REPEAT} turns, in ms\n")
    print(f"{'operator':24} {'emulator':>9} {'identity':>9} {'onnxrt':>9} {'emulator/onnxrt':>16}")
    with tempfile.TemporaryDirectory() as folder:
        for name, model, feeds in cases():
            best = measure(Path(folder), model, feeds, options)
            ratio = best["emulator"] / best["onnxrt"]
            print(
                f"{name:24} {best['emulator'] * 1e3:9.3f} {best['identity'] * 1e3:9.3f} "
                f"{best['onnxrt'] * 1e3:9.3f} {ratio:16.2f}"
            )


if __name__ == "__main__":
    main()
