"""The emulator's matrix, convolution and pooling operators against onnxruntime on one thread.

    .venv/bin/python benchmarks/bench_conv_ops.py      (needs onnx and onnxruntime in .venv)

Each case is one ONNX graph, run by onnxruntime (one thread, all graph optimisations) and written by hand
as the same graph operations in a .qzm model run through QZ_QZMRuntime.run(); the two take turns so that
both see the same machine, and each figure is the fastest of many calls. run() has a fixed cost per call
(staging, the task, the hand-over to an emulated core): it is measured on a model that multiplies one
float, and the "net" ratio leaves it out to compare the operators themselves. Cache emulation is off (the
CPU and accelerator views of a block share memory), as in bench_run.py.
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import qzmfile
from onnx import helper, numpy_helper
from qz_emulator import control
from QZ_QZMRuntime import QZ_QZMRuntime

rng = np.random.default_rng(0)


def floats(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def quantised(dtype, *shape, low=None, high=None):
    info = np.iinfo(dtype)
    return rng.integers(
        info.min if low is None else low, (info.max if high is None else high) + 1, shape
    ).astype(dtype)


class Graph:
    """One graph written twice: as ONNX for onnxruntime and as graph operations for the emulator."""

    def __init__(self, name, input_name, input_array):
        self.name = name
        self.input_name = input_name
        self.input_array = input_array
        self.nodes, self.initialisers, self.ops, self.scratch = [], [], [], []
        self.shapes = {input_name: (input_array.dtype, input_array.shape)}

    def add(self, op_type, operands, result, result_shape, result_dtype=np.float32, **attributes):
        """operands: a tensor name, or an array (a constant)."""
        names, tensor_inputs, constants = [], [], {}
        for position, operand in enumerate(operands):
            if isinstance(operand, str):
                names.append(operand)
                tensor_inputs.append(operand)
            else:
                array = np.asarray(operand)
                names.append(f"{result}_c{position}")
                self.initialisers.append(numpy_helper.from_array(array, names[-1]))
                constants[f"const{position}"] = array
        self.nodes.append(helper.make_node(op_type, names, [result], **attributes))
        params = {k: np.array(v, np.int64) if isinstance(v, list) else v for k, v in attributes.items()}
        self.ops.append((op_type, tensor_inputs, [result], {**constants, **params}))
        self.shapes[result] = (np.dtype(result_dtype), tuple(result_shape))
        self.scratch.append(result)
        return result

    def onnx_session(self):
        output = self.scratch[-1]
        dtype, shape = self.shapes[output]
        graph = helper.make_graph(
            self.nodes,
            self.name,
            [
                helper.make_tensor_value_info(
                    self.input_name,
                    helper.np_dtype_to_tensor_dtype(self.input_array.dtype),
                    self.input_array.shape,
                )
            ],
            [helper.make_tensor_value_info(output, helper.np_dtype_to_tensor_dtype(dtype), shape)],
            self.initialisers,
        )
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
        onnx.checker.check_model(model)
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        options.execution_mode = onnxruntime.ExecutionMode.ORT_SEQUENTIAL
        return onnxruntime.InferenceSession(
            model.SerializeToString(), options, providers=["CPUExecutionProvider"]
        )

    def emulator_runtime(self, folder: Path):
        qzm = qzmfile.QzmFile()
        model = qzm.add_model(self.name)
        dtype, shape = self.shapes[self.input_name]
        model.add_input(self.input_name, dtype=qzmfile.DataType.of_numpy(dtype), dims=list(shape))
        output = self.scratch[-1]
        for tensor in self.scratch:
            dtype, shape = self.shapes[tensor]
            add = model.add_output if tensor == output else model.add_scratch
            add(tensor, dtype=qzmfile.DataType.of_numpy(dtype), dims=list(shape))
        for op_type, inputs, outputs, params in self.ops:
            model.add_op(op_type, inputs=inputs, outputs=outputs, **params)
        return QZ_QZMRuntime(str(qzm.write(folder / f"{self.name}.qzm")))


def best_seconds(call, seconds=0.3):
    """Fastest single call over about `seconds` of calls."""
    best, deadline = float("inf"), time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def interleaved(calls: dict, rounds=5):
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(rounds):
        for name, call in calls.items():
            best[name] = min(best[name], best_seconds(call, 0.05))
    return best


def cases():
    x28 = floats(1, 1, 28, 28)
    conv1 = Graph("conv_1x28x28_to_8", "x", x28)
    conv1.add("Conv", ["x", floats(8, 1, 3, 3), floats(8)], "y", (1, 8, 28, 28), pads=[1, 1, 1, 1])
    yield conv1

    conv2 = Graph("conv_8x28x28_to_16", "x", floats(1, 8, 28, 28))
    conv2.add("Conv", ["x", floats(16, 8, 3, 3), floats(16)], "y", (1, 16, 28, 28), pads=[1, 1, 1, 1])
    yield conv2

    conv3 = Graph("conv_32x14x14_to_64", "x", floats(1, 32, 14, 14))
    conv3.add("Conv", ["x", floats(64, 32, 3, 3), floats(64)], "y", (1, 64, 14, 14), pads=[1, 1, 1, 1])
    yield conv3

    depthwise = Graph("depthwise_32x28x28", "x", floats(1, 32, 28, 28))
    depthwise.add("Conv", ["x", floats(32, 1, 3, 3)], "y", (1, 32, 28, 28), pads=[1, 1, 1, 1], group=32)
    yield depthwise

    dense = Graph("gemm_1x784_by_784x128", "x", floats(1, 784))
    dense.add("Gemm", ["x", floats(128, 784), floats(128)], "y", (1, 128), transB=1)
    yield dense

    matmul = Graph("matmul_64x256_by_256x256", "x", floats(64, 256))
    matmul.add("MatMul", ["x", floats(256, 256)], "y", (64, 256))
    yield matmul

    pool = Graph("maxpool_16x28x28", "x", floats(1, 16, 28, 28))
    pool.add("MaxPool", ["x"], "y", (1, 16, 14, 14), kernel_shape=[2, 2], strides=[2, 2])
    yield pool

    q = Graph("qlinearconv_u8_8x28x28_to_16", "x", quantised(np.uint8, 1, 8, 28, 28))
    q.add(
        "QLinearConv",
        [
            "x",
            np.float32(0.02),
            np.uint8(128),
            quantised(np.int8, 16, 8, 3, 3, low=-64, high=63),
            np.full(16, 0.01, np.float32),
            np.zeros(16, np.int8),
            np.float32(0.05),
            np.uint8(128),
            quantised(np.int32, 16) // 1000,
        ],
        "y",
        (1, 16, 28, 28),
        np.uint8,
        pads=[1, 1, 1, 1],
    )
    yield q

    # A small CNN of these operators alone: two 3x3 convolutions with pooling, the dense layer a convolution
    # over the whole 7x7 map.
    cnn = Graph("cnn_1x28x28", "x", x28)
    cnn.add("Conv", ["x", floats(8, 1, 3, 3), floats(8)], "c1", (1, 8, 28, 28), pads=[1, 1, 1, 1])
    cnn.add("MaxPool", ["c1"], "p1", (1, 8, 14, 14), kernel_shape=[2, 2], strides=[2, 2])
    cnn.add("Conv", ["p1", floats(16, 8, 3, 3), floats(16)], "c2", (1, 16, 14, 14), pads=[1, 1, 1, 1])
    cnn.add("MaxPool", ["c2"], "p2", (1, 16, 7, 7), kernel_shape=[2, 2], strides=[2, 2])
    cnn.add("Conv", ["p2", floats(10, 16, 7, 7), floats(10)], "logits", (1, 10, 1, 1))
    yield cnn


def main():
    control.set_strict_coherence(False)
    python = sys.version.split()[0]
    print(f"onnxruntime {onnxruntime.__version__} (1 thread), numpy {np.__version__}, Python {python}")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        copy = Graph("overhead", "x", np.zeros((1, 1), np.float32))
        copy.add("MatMul", ["x", np.ones((1, 1), np.float32)], "y", (1, 1))
        overhead_runtime = copy.emulator_runtime(folder)
        tiny = np.zeros((1, 1), np.float32)
        header = f"{'case':32} {'onnxruntime us':>14} {'emulator us':>12} {'ratio':>6}"
        print(f"\n{header} {'net us':>8} {'net ratio':>9}")
        for graph in cases():
            session = graph.onnx_session()
            runtime = graph.emulator_runtime(folder)
            feed = {graph.input_name: graph.input_array}
            expected = session.run(None, feed)[0]
            got = runtime.run(graph.input_array)[graph.name][graph.scratch[-1]]
            if expected.dtype.kind == "f":
                np.testing.assert_allclose(got, expected, rtol=1e-3, atol=1e-3)
            else:
                np.testing.assert_array_equal(got, expected)
            best = interleaved(
                {
                    "onnxruntime": lambda session=session, feed=feed: session.run(None, feed),
                    "emulator": lambda runtime=runtime, graph=graph: runtime.run(graph.input_array),
                    "overhead": lambda: overhead_runtime.run(tiny),
                }
            )
            net = max(best["emulator"] - best["overhead"], 1e-9)
            reference = best["onnxruntime"]
            print(
                f"{graph.name:32} {reference * 1e6:>14.1f} {best['emulator'] * 1e6:>12.1f}"
                f" {best['emulator'] / reference:>6.2f} {net * 1e6:>8.1f} {net / reference:>9.2f}"
            )
            del runtime
        print(f"\nrun() of a one-element model (fixed cost per call): {best['overhead'] * 1e6:.1f} us")


if __name__ == "__main__":
    main()
