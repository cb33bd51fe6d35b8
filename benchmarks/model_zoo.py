"""Classification networks of the common families, written with onnx.helper (random weights, batch
normalisation already folded into the convolutions, as exporters leave it): the shapes whose cost and
accuracy the models benchmark and the whole-network check measure, without a deep-learning framework.

    resnet     basic residual blocks (ResNet-18-like widths, one block per stage)
    mobilenet  depthwise-separable blocks with ReLU6 (MobileNet-v1-like, narrowed)
    alexnet    large-kernel convolutions and a large fully connected head (AlexNet-like)

Each is a float32 ONNX model with input "x" [1, 3, size, size] and output "y" [1, 1000], plus
quantised(): onnxruntime's static quantisation of it (QDQ or QOperator, per-channel int8 weights, uint8
activations), calibrated on random inputs.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


class _Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.weights, self.macs, self.count = [], [], 0, 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def const(self, base, array):
        name = self.name(base)
        self.weights.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def conv(self, x, channels, filters, kernel, size, stride=1, group=1, act="relu"):
        fan_in = channels // group * kernel * kernel
        w = self.const(
            "w", self.rng.normal(0, np.sqrt(2 / fan_in), (filters, channels // group, kernel, kernel))
        )
        b = self.const("b", self.rng.normal(0, 0.05, filters))
        out = self.name("conv")
        pad = kernel // 2
        self.nodes.append(
            helper.make_node("Conv", [x, w, b], [out], pads=[pad] * 4, strides=[stride] * 2, group=group)
        )
        size = (size + 2 * pad - kernel) // stride + 1
        self.macs += filters * size * size * fan_in
        return self.act(out, act), size

    def act(self, x, act):
        if act is None:
            return x
        out = self.name(act)
        if act == "relu":
            self.nodes.append(helper.make_node("Relu", [x], [out]))
        else:  # relu6
            low, high = self.const("lo", np.float32(0)), self.const("hi", np.float32(6))
            self.nodes.append(helper.make_node("Clip", [x, low, high], [out]))
        return out

    def maxpool(self, x, size, kernel=3, stride=2):
        out = self.name("pool")
        pad = kernel // 2
        self.nodes.append(
            helper.make_node(
                "MaxPool", [x], [out], kernel_shape=[kernel] * 2, strides=[stride] * 2, pads=[pad] * 4
            )
        )
        return out, (size + 2 * pad - kernel) // stride + 1

    def head(self, x, channels, classes=1000, pooled=True, hidden=()):
        if pooled:
            gap = self.name("gap")
            self.nodes.append(helper.make_node("GlobalAveragePool", [x], [gap]))
            x = gap
        flat = self.name("flat")
        self.nodes.append(helper.make_node("Flatten", [x], [flat]))
        width = channels
        for units in (*hidden, classes):
            w = self.const("fc", self.rng.normal(0, np.sqrt(2 / width), (units, width)))
            b = self.const("fcb", self.rng.normal(0, 0.05, units))
            out = "y" if units == classes else self.name("fc")
            self.nodes.append(helper.make_node("Gemm", [flat, w, b], [out], transB=1))
            self.macs += units * width
            flat = out if units == classes else self.act(out, "relu")
            width = units
        return "y"

    def model(self, name, size):
        graph = helper.make_graph(
            self.nodes,
            name,
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1000])],
            self.weights,
        )
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.doc_string = f"{self.macs} multiply-adds"
        return model


def resnet(size):
    b = _Builder(1)
    x, s = b.conv("x", 3, 64, 7, size, stride=2)
    x, s = b.maxpool(x, s)
    channels = 64
    for stage, filters in enumerate((64, 128, 256, 512)):
        stride = 1 if stage == 0 else 2
        y, s2 = b.conv(x, channels, filters, 3, s, stride=stride)
        y, _ = b.conv(y, filters, filters, 3, s2, act=None)
        shortcut = x
        if stride != 1 or channels != filters:
            shortcut, _ = b.conv(x, channels, filters, 1, s, stride=stride, act=None)
        total = b.name("sum")
        b.nodes.append(helper.make_node("Add", [y, shortcut], [total]))
        x, s, channels = b.act(total, "relu"), s2, filters
    b.head(x, channels)
    return b.model("resnet", size)


def mobilenet(size):
    b = _Builder(2)
    x, s = b.conv("x", 3, 32, 3, size, stride=2, act="relu6")
    channels = 32
    for filters, stride in ((64, 1), (128, 2), (128, 1), (256, 2), (256, 1), (512, 2), (512, 1), (1024, 2)):
        x, s = b.conv(x, channels, channels, 3, s, stride=stride, group=channels, act="relu6")
        x, s = b.conv(x, channels, filters, 1, s, act="relu6")
        channels = filters
    b.head(x, channels)
    return b.model("mobilenet", size)


def alexnet(size):
    b = _Builder(3)
    x, s = b.conv("x", 3, 64, 11, size, stride=4)
    x, s = b.maxpool(x, s)
    x, s = b.conv(x, 64, 192, 5, s)
    x, s = b.maxpool(x, s)
    x, s = b.conv(x, 192, 384, 3, s)
    x, s = b.conv(x, 384, 256, 3, s)
    x, s = b.conv(x, 256, 256, 3, s)
    x, s = b.maxpool(x, s)
    b.head(x, 256 * s * s, pooled=False, hidden=(4096, 4096))
    return b.model("alexnet", size)


NETWORKS = {"resnet": resnet, "mobilenet": mobilenet, "alexnet": alexnet}


def multiply_adds(model: onnx.ModelProto) -> int:
    return int(model.doc_string.split()[0])


def quantised(model: onnx.ModelProto, form: str, folder, calibration_runs=4) -> onnx.ModelProto:
    """onnxruntime's static quantisation of the model: form "qdq" or "qoperator"."""
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(0)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.inputs = iter(
                [{"x": rng.normal(size=shape).astype(np.float32)} for _ in range(calibration_runs)]
            )

        def get_next(self):
            return next(self.inputs, None)

    source, target = folder / f"{model.graph.name}-float.onnx", folder / f"{model.graph.name}-{form}.onnx"
    onnx.save(model, source)
    quantize_static(
        str(source),
        str(target),
        Reader(),
        quant_format=QuantFormat.QDQ if form == "qdq" else QuantFormat.QOperator,
        per_channel=True,
        activation_type=QuantType.QUInt8,
        weight_type=QuantType.QInt8,
    )
    return onnx.load(target)
