"""Accuracy of the emulator's float convolutions and matrix products against float64, beside onnxruntime's.

    .venv/bin/python benchmarks/bench_float_accuracy.py

Long reductions decide whether a later QuantizeLinear rounds a value up or down, so their error matters for
quantised networks validated on the emulator. For each shape, the same float32 operands run through the
emulator and onnxruntime (one thread); the error is measured against the float64 result of those operands:
the largest absolute error divided by the largest absolute value, and the root-mean-square relative error.
"""

import pathlib
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime
import QZ_QZMRuntime
import qzmfile
from onnx import TensorProto, helper, numpy_helper

SHAPES = [
    # name, kind, input shape, weight shape
    ("conv 3x3, 256 channels (2,304 terms)", "conv", (1, 256, 14, 14), (64, 256, 3, 3)),
    ("conv 3x3, 512 channels (4,608 terms)", "conv", (1, 512, 7, 7), (64, 512, 3, 3)),
    ("conv 1x1, 1024 channels (1,024 terms)", "conv", (1, 1024, 14, 14), (64, 1024, 1, 1)),
    ("gemm 9,216 terms (AlexNet's first dense layer)", "gemm", (4, 9216), (1024, 9216)),
    ("gemm 25,088 terms (VGG's first dense layer)", "gemm", (2, 25088), (256, 25088)),
    ("matmul 768 terms (a transformer's projection)", "matmul", (1, 197, 768), (768, 768)),
]


def build(kind, x_shape, w_shape, w):
    if kind == "conv":
        node = helper.make_node("Conv", ["x", "w"], ["y"], pads=[w_shape[2] // 2] * 4)
        out = [x_shape[0], w_shape[0], x_shape[2], x_shape[3]]
    elif kind == "gemm":
        node = helper.make_node("Gemm", ["x", "w"], ["y"], transB=1)
        out = [x_shape[0], w_shape[0]]
    else:
        node = helper.make_node("MatMul", ["x", "w"], ["y"])
        out = [*x_shape[:-1], w_shape[1]]
    graph = helper.make_graph(
        [node],
        "acc",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out)],
        [numpy_helper.from_array(w, "w")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def reference(kind, x, w):
    x64, w64 = x.astype(np.float64), w.astype(np.float64)
    if kind == "gemm":
        return x64 @ w64.T
    if kind == "matmul":
        return x64 @ w64
    pad = w.shape[2] // 2
    padded = np.pad(x64, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(padded, w.shape[2:], axis=(2, 3))
    return np.einsum("nchwij,fcij->nfhw", windows, w64)


def errors(result, exact):
    scale = np.abs(exact).max()
    relative = (result - exact) / np.maximum(np.abs(exact), scale * 1e-3)
    return np.abs(result - exact).max() / scale, np.sqrt(np.mean(relative**2))


def main() -> int:
    rng = np.random.default_rng(0)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    print(f"{'shape':<48} {'emulator max':>12} {'ort max':>9} {'emulator rms':>12} {'ort rms':>9}")
    with tempfile.TemporaryDirectory() as folder:
        for name, kind, x_shape, w_shape in SHAPES:
            x = rng.normal(size=x_shape).astype(np.float32)
            w = (rng.normal(size=w_shape) / np.sqrt(np.prod(w_shape[1:]))).astype(np.float32)
            model = build(kind, x_shape, w_shape, w)
            path = pathlib.Path(folder) / "acc.onnx"
            onnx.save(model, path)
            qzm = qzmfile.from_onnx(path, name="acc").write(pathlib.Path(folder) / "acc.qzm")
            emulated = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm)).run(x)["acc"]["y"]
            ort = onnxruntime.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
            theirs = ort.run(None, {"x": x})[0]
            exact = reference(kind, x, w)
            (e_max, e_rms), (o_max, o_rms) = errors(emulated, exact), errors(theirs, exact)
            print(f"{name:<48} {e_max:>12.2e} {o_max:>9.2e} {e_rms:>12.2e} {o_rms:>9.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
