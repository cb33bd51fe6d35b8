"""Convolution layers of common CNNs on the emulator against numpy's float32 matrix product of the same
GEMM shape, on one core, side by side in one run.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python benchmarks/bench_conv_gemm.py

A convolution of C channels into M filters with a KxK kernel over an HxW output is the product of the
weights (M x C*K*K) by the unrolled input (C*K*K x H*W). For each layer: the emulator's time for a model of
that one Conv (float, and its QDQ form, which the emulator runs as an integer convolution), less the fixed
cost of a call (measured on a model of one tiny Conv), beside numpy's time for the matrix product alone
(no unrolling), as giga-operations per second (2 x multiply-adds / time) and their ratio. The runs take
turns so that both see the same machine; each figure is the median of many calls.
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np
import qzmfile
from onnx import TensorProto, helper, numpy_helper
from qz_emulator import control
from QZ_QZMRuntime import QZ_QZMRuntime

# name: (channels, filters, kernel, stride, output size)
LAYERS = {
    "resnet 3x3 64 @56": (64, 64, 3, 1, 56),
    "resnet 3x3 128 @28": (128, 128, 3, 1, 28),
    "resnet 3x3 256 @14": (256, 256, 3, 1, 14),
    "resnet 3x3 512 @7": (512, 512, 3, 1, 7),
    "mobilenet 1x1 64->128 @56": (64, 128, 1, 1, 56),
    "mobilenet 1x1 256->256 @28": (256, 256, 1, 1, 28),
    "vgg 3x3 128 @56": (128, 128, 3, 1, 56),
    "alexnet 5x5 64->192 @27": (64, 192, 5, 1, 27),
}
RNG = np.random.default_rng(0)


def conv_model(channels, filters, kernel, stride, size, quantised):
    pad = kernel // 2
    input_size = (size - 1) * stride + kernel - 2 * pad
    weights = RNG.normal(0, 0.1, (filters, channels, kernel, kernel)).astype(np.float32)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, input_size, input_size])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, filters, size, size])
    attributes = dict(pads=[pad] * 4, strides=[stride, stride])
    if not quantised:
        nodes = [helper.make_node("Conv", ["x", "w"], ["y"], **attributes)]
        initializers = [numpy_helper.from_array(weights, "w")]
    else:
        # QDQ as onnxruntime's static quantisation writes it: uint8 activations, per-filter int8 weights.
        w_scale = (np.abs(weights).reshape(filters, -1).max(axis=1) / 127).astype(np.float32)
        w_q = np.clip(np.round(weights / w_scale[:, None, None, None]), -127, 127).astype(np.int8)
        initializers = [
            numpy_helper.from_array(np.float32(0.02), "xs"),
            numpy_helper.from_array(np.uint8(128), "xz"),
            numpy_helper.from_array(w_q, "wq"),
            numpy_helper.from_array(w_scale, "ws"),
            numpy_helper.from_array(np.zeros(filters, np.int8), "wz"),
            numpy_helper.from_array(np.float32(0.05), "ys"),
            numpy_helper.from_array(np.uint8(128), "yz"),
        ]
        nodes = [
            helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
            helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
            helper.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["wd"], axis=0),
            helper.make_node("Conv", ["xd", "wd"], ["c"], **attributes),
            helper.make_node("QuantizeLinear", ["c", "ys", "yz"], ["cq"]),
            helper.make_node("DequantizeLinear", ["cq", "ys", "yz"], ["y"]),
        ]
    graph = helper.make_graph(nodes, "conv", [x], [y], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), (
        1,
        channels,
        input_size,
        input_size,
    )


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def medians(calls, rounds=5, seconds=0.15):
    times = {name: [] for name in calls}
    for call in calls.values():
        call()
    for _ in range(rounds):
        for name, call in calls.items():
            runs = max(1, int(seconds / max(timed(call), 1e-5)))
            times[name] += [timed(call) for _ in range(runs)]
    return {name: statistics.median(values) for name, values in times.items()}


def main() -> int:
    control.set_strict_coherence(False)
    print(
        f"numpy {np.__version__}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at "
        f"{time.strftime('%Y-%m-%d %H:%M')}; GOPS = 2 x multiply-adds / time, one core"
    )
    headings = (("numpy", 7), ("float", 7), ("of numpy", 8), ("qdq", 7), ("of numpy", 8))
    print(f"{'layer':<28} {'M x K x N':>18} " + " ".join(f"{text:>{width}}" for text, width in headings))
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)

        def runtime(onnx_model, name):
            path = qzmfile.from_onnx(onnx_model, name="conv").write(folder / f"{name}.qzm")
            return QZ_QZMRuntime(str(path))

        tiny, tiny_shape = conv_model(1, 1, 1, 1, 1, False)
        tiny_runtime, tiny_x = runtime(tiny, "tiny"), np.zeros(tiny_shape, np.float32)
        ratios = []
        for name, (channels, filters, kernel, stride, size) in LAYERS.items():
            m, k, n = filters, channels * kernel * kernel, size * size
            weights, columns = (
                RNG.normal(size=(m, k)).astype(np.float32),
                RNG.normal(size=(k, n)).astype(np.float32),
            )
            float_model, shape = conv_model(channels, filters, kernel, stride, size, False)
            qdq_model, _ = conv_model(channels, filters, kernel, stride, size, True)
            float_runtime, qdq_runtime = runtime(float_model, name + "f"), runtime(qdq_model, name + "q")
            x = RNG.normal(size=shape).astype(np.float32)
            times = medians(
                {
                    "numpy": lambda weights=weights, columns=columns: weights @ columns,
                    "float": lambda runtime=float_runtime, x=x: runtime.run(x),
                    "qdq": lambda runtime=qdq_runtime, x=x: runtime.run(x),
                    "call": lambda: tiny_runtime.run(tiny_x),
                }
            )
            gops = {
                key: 2 * m * k * n / max(times[key] - (times["call"] if key != "numpy" else 0), 1e-9) / 1e9
                for key in ("numpy", "float", "qdq")
            }
            ratios.append(gops["float"] / gops["numpy"])
            print(
                f"{name:<28} {f'{m}x{k}x{n}':>18} {gops['numpy']:>7.1f} {gops['float']:>7.1f} "
                f"{gops['float'] / gops['numpy']:>8.2f} {gops['qdq']:>7.1f} "
                f"{gops['qdq'] / gops['numpy']:>8.2f}",
                flush=True,
            )
        print(f"\nfloat convolution / numpy matmul, geometric mean: {np.exp(np.mean(np.log(ratios))):.2f}")
        print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
