"""Quantised blocks run as an integer accelerator runs them: QDQ and QOperator convolutions, depthwise
convolutions, residual additions, matrix products and classifier heads, with int8 and uint8 activations,
per-channel weights and activations folded into the requantisation, against exact arithmetic (a float64
evaluation of the same graph) rounded once."""

from fractions import Fraction

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

import qzmfile  # noqa: E402
from graphs import F32, I8, U8, const, model, value  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from quantised_reference import evaluate_float64  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402

I32 = TensorProto.INT32
ACTIVATION_TYPES = {U8: np.uint8, I8: np.int8}


class Block:
    """A QDQ graph under construction: quantised values, and the nodes and constants that make them."""

    def __init__(self, seed, activation=U8, weight_bits=8):
        self.rng = np.random.default_rng(seed)
        self.activation = activation
        self.weight_bits = weight_bits
        self.nodes, self.constants = [], []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def constant(self, base, array):
        name = self.name(base)
        self.constants.append(const(name, array))
        return name

    def zero_point(self):
        dtype = ACTIVATION_TYPES[self.activation]
        low, high = (100, 156) if dtype == np.uint8 else (-28, 28)
        return np.array(self.rng.integers(low, high), dtype)

    def quantise(self, value_name, scale):
        """QuantizeLinear then DequantizeLinear: the dequantised name, the quantised one, the scale."""
        s, z = self.constant("s", np.float32(scale)), self.constant("z", self.zero_point())
        quantised, dequantised = self.name("q"), self.name("dq")
        self.nodes.append(helper.make_node("QuantizeLinear", [value_name, s, z], [quantised]))
        self.nodes.append(helper.make_node("DequantizeLinear", [quantised, s, z], [dequantised]))
        return dequantised, quantised, scale

    def weights(self, shape, axis):
        """Per-channel int8 weights along axis, dequantised."""
        limit = 2 ** (self.weight_bits - 1)
        values = self.rng.integers(-limit, limit, size=shape).astype(np.int8)
        channels = shape[axis]
        scales = (
            self.rng.uniform(0.5, 2.0, size=channels) / limit / np.sqrt(np.prod(shape) / channels)
        ).astype(np.float32)
        w, s, z = (
            self.constant("w", values),
            self.constant("ws", scales),
            self.constant("wz", np.zeros(channels, np.int8)),
        )
        name = self.name("wdq")
        self.nodes.append(helper.make_node("DequantizeLinear", [w, s, z], [name], axis=axis))
        return name, scales

    def bias(self, input_scale, weight_scales):
        """An int32 bias quantised as onnxruntime does (scale input_scale * weight_scale, in float32)."""
        scales = (np.float32(input_scale) * weight_scales).astype(np.float32)
        values = self.rng.integers(-3000, 3000, size=scales.size).astype(np.int32)
        b, s = self.constant("b", values), self.constant("bs", scales)
        z = self.constant("bz", np.zeros(scales.size, np.int32))
        name = self.name("bdq")
        self.nodes.append(helper.make_node("DequantizeLinear", [b, s, z], [name], axis=0))
        return name

    def conv(self, x, x_scale, channels, filters, group=1, activation=None, stride=1):
        w, w_scales = self.weights((filters, channels // group, 3, 3), axis=0)
        out = self.name("conv")
        self.nodes.append(
            helper.make_node(
                "Conv",
                [x, w, self.bias(x_scale, w_scales)],
                [out],
                pads=[1, 1, 1, 1],
                group=group,
                strides=[stride] * 2,
            )
        )
        return self.activate(out, activation)

    def activate(self, value_name, activation):
        if activation is None:
            return value_name
        out = self.name("act")
        if activation == "relu":
            self.nodes.append(helper.make_node("Relu", [value_name], [out]))
        else:
            low, high = self.constant("lo", np.float32(0)), self.constant("hi", np.float32(6))
            self.nodes.append(helper.make_node("Clip", [value_name, low, high], [out]))
        return out

    def finish(self, inputs, output, output_scale, output_dims):
        """The block's model, whose output is the last value quantised (the integers the test compares)."""
        s, z = self.constant("s", np.float32(output_scale)), self.constant("z", self.zero_point())
        self.nodes.append(helper.make_node("QuantizeLinear", [output, s, z], ["y"]))
        outputs = [value("y", self.activation, output_dims)]
        return model(self.nodes, inputs, outputs, self.constants, opset=21), output


def conv_stack(seed, activation, weight_bits, act):
    block = Block(seed, activation, weight_bits)
    x, _, scale = block.quantise("x", 0.02)
    a = block.conv(x, scale, 8, 16, activation=act)
    a, _, scale = block.quantise(a, 0.05)
    b = block.conv(a, scale, 16, 16, group=16, activation=act)  # depthwise
    b, _, scale = block.quantise(b, 0.05)
    c = block.conv(b, scale, 16, 24, stride=2)
    return block.finish([value("x", F32, (1, 8, 12, 12))], c, 0.08, (1, 24, 6, 6)), (1, 8, 12, 12)


def residual(seed, activation, weight_bits, act):
    block = Block(seed, activation, weight_bits)
    x, _, scale = block.quantise("x", 0.03)
    a = block.conv(x, scale, 16, 16, activation=act)
    a, _, scale = block.quantise(a, 0.05)
    b = block.conv(a, scale, 16, 16)
    b, _, _ = block.quantise(b, 0.05)
    total = block.name("sum")
    block.nodes.append(helper.make_node("Add", [b, x], [total]))
    total = block.activate(total, act)
    total, _, _ = block.quantise(total, 0.06)
    pooled = block.name("pool")
    block.nodes.append(helper.make_node("MaxPool", [total], [pooled], kernel_shape=[2, 2], strides=[2, 2]))
    return block.finish([value("x", F32, (1, 16, 8, 8))], pooled, 0.06, (1, 16, 4, 4)), (1, 16, 8, 8)


def classifier_head(seed, activation, weight_bits, act):
    block = Block(seed, activation, weight_bits)
    x, _, scale = block.quantise("x", 0.02)
    pooled = block.name("gap")
    block.nodes.append(helper.make_node("GlobalAveragePool", [x], [pooled]))
    pooled, _, scale = block.quantise(pooled, 0.01)
    flat = block.name("flat")
    block.nodes.append(helper.make_node("Flatten", [pooled], [flat]))
    w, w_scales = block.weights((40, 64), axis=0)  # Gemm with transB: [N, K], per row
    hidden = block.name("gemm")
    block.nodes.append(helper.make_node("Gemm", [flat, w, block.bias(scale, w_scales)], [hidden], transB=1))
    hidden = block.activate(hidden, act)
    hidden, _, scale = block.quantise(hidden, 0.05)
    w2, _ = block.weights((40, 10), axis=1)  # MatMul: [K, N], per column
    logits = block.name("matmul")
    block.nodes.append(helper.make_node("MatMul", [hidden, w2], [logits]))
    return block.finish([value("x", F32, (1, 64, 5, 5))], logits, 0.1, (1, 10)), (1, 64, 5, 5)


def run_both(onnx_model, shape, tmp_path, seed=7):
    x = np.random.default_rng(seed).normal(size=shape).astype(np.float32)
    path = qzmfile.from_onnx(onnx_model).write(tmp_path / "block.qzm")
    emulated = QZ_QZMRuntime(str(path)).run(x)["g"]["y"]
    [reference] = evaluate_float64(onnx_model, {"x": x})
    return emulated, reference


def batchnorm_concat(seed, activation, weight_bits, act):
    """A dense block's step: two quantised branches concatenated, normalised in float with constant
    statistics between quantisations, then a convolution."""
    block = Block(seed, activation, weight_bits)
    x, _, scale = block.quantise("x", 0.03)
    a = block.conv(x, scale, 8, 8, activation="relu")
    a, _, _ = block.quantise(a, 0.03)
    joined = block.name("cat")
    block.nodes.append(helper.make_node("Concat", [x, a], [joined], axis=1))
    joined, _, _ = block.quantise(joined, 0.03)
    statistics = [
        block.rng.uniform(0.5, 2.0, 16),
        block.rng.normal(0, 0.1, 16),
        block.rng.normal(0, 0.2, 16),
        block.rng.uniform(0.5, 1.5, 16),
    ]
    names = [
        block.constant(base, value.astype(np.float32)) for base, value in zip("sbmv", statistics, strict=True)
    ]
    normalised = block.name("bn")
    block.nodes.append(helper.make_node("BatchNormalization", [joined, *names], [normalised], epsilon=1e-5))
    normalised = block.activate(normalised, act)
    normalised, _, scale = block.quantise(normalised, 0.04)
    out = block.conv(normalised, scale, 16, 8)
    return block.finish([value("x", F32, (1, 8, 6, 6))], out, 0.08, (1, 8, 6, 6)), (1, 8, 6, 6)


def activation_lookups(seed, activation, weight_bits, act):
    """Element-wise functions between quantisations: a chain through Sigmoid, Tanh, LeakyRelu, Softplus and
    Exp (each a table of 256 results on the emulator) and HardSwish (which the importer writes as float
    steps), a SiLU (x times its sigmoid) and a squeeze-and-excitation's per-channel scale."""
    block = Block(seed, activation, weight_bits)

    def quantised(op, inputs, scale, activate=None, **attributes):
        out = block.name(op.lower())
        block.nodes.append(helper.make_node(op, inputs, [out], **attributes))
        return block.quantise(block.activate(out, activate), scale)[0]

    x, _, _ = block.quantise("x", 0.04)
    current = x
    for op, attributes, scale in [
        ("Sigmoid", {}, 1 / 250),
        ("HardSwish", {}, 0.004),
        ("Tanh", {}, 1 / 120),
        ("LeakyRelu", dict(alpha=0.15), 1 / 200),
        ("Softplus", {}, 0.006),
        ("Exp", {}, 0.015),
    ]:
        current = quantised(op, [current], scale, act, **attributes)
    silu = quantised("Mul", [x, quantised("Sigmoid", [x], 1 / 250)], 0.03)
    # A squeeze-and-excitation's scale: one gate per channel, the broadcast operand first.
    channel_gate = quantised("Sigmoid", [quantised("GlobalAveragePool", [silu], 0.01)], 1 / 250)
    excited = quantised("Mul", [channel_gate, silu], 0.02)
    total = block.name("sum")
    block.nodes.append(helper.make_node("Add", [current, excited], [total]))
    return block.finish([value("x", F32, (1, 6, 9, 9))], total, 0.03, (1, 6, 9, 9)), (1, 6, 9, 9)


BLOCKS = {
    "conv-depthwise-strided": conv_stack,
    "residual-add-maxpool": residual,
    "gemm-matmul-head": classifier_head,
    "concat-batchnorm": batchnorm_concat,
    "activation-lookups": activation_lookups,
}


@pytest.mark.parametrize("act", [None, "relu", "clip"])
@pytest.mark.parametrize(
    "activation, weight_bits", [(U8, 8), (I8, 8), (U8, 7)], ids=["uint8-full-range", "int8", "uint8-7-bit"]
)
@pytest.mark.parametrize("build", BLOCKS.values(), ids=BLOCKS.keys())
def test_quantised_blocks_equal_exact_arithmetic_rounded_once(tmp_path, build, activation, weight_bits, act):
    (onnx_model, _), shape = build(11, activation, weight_bits, act)
    emulated, reference = run_both(onnx_model, shape, tmp_path)
    assert emulated.dtype == reference.dtype == ACTIVATION_TYPES[activation]
    np.testing.assert_array_equal(emulated, reference)


FUNCTIONS = {
    "Sigmoid": ({}, 1 / 250),
    "Tanh": ({}, 1 / 120),
    "Exp": ({}, 0.5),
    "Softplus": ({}, 0.02),
    "LeakyRelu": (dict(alpha=0.15), 0.02),
    "HardSwish": ({}, 0.02),
    "HardSigmoid": (dict(alpha=0.3, beta=0.45), 1 / 240),
}


@pytest.mark.parametrize("activation", [U8, I8], ids=["uint8", "int8"])
@pytest.mark.parametrize("op", FUNCTIONS, ids=FUNCTIONS)
def test_every_input_byte_of_a_function_between_quantisations_gives_the_exact_result(
    tmp_path, op, activation
):
    # All 256 input bytes at once: the table the emulator makes of the function (HardSwish and HardSigmoid
    # arrive as float steps) against the float64 evaluation of the same graph.
    attributes, y_scale = FUNCTIONS[op]
    dtype = ACTIVATION_TYPES[activation]
    x_zero = dtype(7 if dtype == np.uint8 else -5)
    info = np.iinfo(dtype)
    codes = np.arange(info.min, info.max + 1, dtype=np.int64)
    x = ((codes - int(x_zero)) * np.float32(0.045)).astype(np.float32).reshape(1, 256)
    y_zero = dtype(3 if dtype == np.uint8 else -2)
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
        helper.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
        helper.make_node(op, ["xd"], ["f"], **attributes),
        helper.make_node("QuantizeLinear", ["f", "ys", "yz"], ["y"]),
    ]
    constants = [
        const("xs", np.float32(0.045)),
        const("xz", np.array(x_zero)),
        const("ys", np.float32(y_scale)),
        const("yz", np.array(y_zero)),
    ]
    onnx_model = model(
        nodes, [value("x", F32, (1, 256))], [value("y", activation, (1, 256))], constants, opset=21
    )
    path = qzmfile.from_onnx(onnx_model).write(tmp_path / "function.qzm")
    emulated = QZ_QZMRuntime(str(path)).run(x)["g"]["y"]
    [reference] = evaluate_float64(onnx_model, {"x": x})
    np.testing.assert_array_equal(emulated, reference)


def run_conv_near_ties(tmp_path, xq, wq):
    """A QDQ Conv of xq (zero point 128) by wq whose output scale is twice the product of the input scales,
    rounded to float32, so that an odd sum lies within about 1e-8 of a step from a tie: the emulator's
    output, and exact arithmetic's (rational, rounded once, half to even)."""
    sx, sw = np.float32(0.1), np.float32(0.3)
    sy = np.float32(2 * (sx * sw))
    nodes = [
        helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["x"]),
        helper.make_node("DequantizeLinear", ["wq", "sw"], ["w"]),
        helper.make_node("Conv", ["x", "w"], ["c"]),
        helper.make_node("QuantizeLinear", ["c", "sy", "zy"], ["y"]),
    ]
    constants = [const("sx", sx), const("zx", np.uint8(128)), const("wq", wq), const("sw", sw)]
    constants += [const("sy", sy), const("zy", np.int8(0))]
    x, w = xq.astype(np.int64) - 128, wq.astype(np.int64)
    if w.shape[2:] == (1, 1):
        sums = np.einsum("nchw,fc->nfhw", x, w[:, :, 0, 0])
    else:  # a kernel as large as the input: one output per filter
        sums = np.einsum("nchw,fchw->nf", x, w)[:, :, None, None]
    onnx_model = model(nodes, [value("xq", U8, xq.shape)], [value("y", I8, sums.shape)], constants, opset=21)
    path = qzmfile.from_onnx(onnx_model).write(tmp_path / "ties.qzm")
    emulated = QZ_QZMRuntime(str(path)).run(xq)["g"]["y"]
    multiplier = Fraction(float(sx)) * Fraction(float(sw)) / Fraction(float(sy))
    assert abs(float(multiplier) - 0.5) < 1e-7
    expected = [max(-128, min(127, round(int(a) * multiplier))) for a in sums.ravel()]
    return emulated, np.array(expected, np.int8).reshape(sums.shape), sums


def test_values_a_hair_from_a_tie_round_to_the_side_exact_arithmetic_puts_them(tmp_path):
    """Every output of a 576-term convolution lies within about 1e-8 of a step from a tie: a float32 sum
    cannot tell the side, exact integer sums and one rounding can."""
    rng = np.random.default_rng(3)
    xq = rng.integers(126, 131, size=(1, 64, 3, 3)).astype(np.uint8)
    xq[0, 0, 0, 0] = 129
    wq = rng.integers(-2, 3, size=(64, 64, 3, 3)).astype(np.int8)
    acc = np.einsum("nchw,fchw->f", xq.astype(np.int64) - 128, wq.astype(np.int64))
    wq[:, 0, 0, 0] += (acc % 2 == 0).astype(np.int8)  # every sum odd: half a step from a tie
    emulated, expected, sums = run_conv_near_ties(tmp_path, xq, wq)
    assert np.all(sums % 2 == 1) and np.all(np.abs(sums) <= 255)
    np.testing.assert_array_equal(emulated, expected)


def test_whole_rows_a_hair_from_ties_round_to_the_side_exact_arithmetic_puts_them(tmp_path):
    """The same over an 8x8 plane per filter, so that the rows are requantised eight outputs at a time: every
    sum is odd (channel 0's input less its zero point is odd, its weights odd, every other weight even)."""
    rng = np.random.default_rng(4)
    xq = rng.integers(100, 157, size=(1, 32, 8, 8)).astype(np.uint8)
    xq[0, 0] = rng.choice(np.array([127, 129, 131], np.uint8), size=(8, 8))
    wq = (2 * rng.integers(-3, 4, size=(16, 32, 1, 1))).astype(np.int8)
    wq[:, 0] = rng.choice(np.array([-3, -1, 1, 3], np.int8), size=(16, 1, 1))
    emulated, expected, sums = run_conv_near_ties(tmp_path, xq, wq)
    assert np.all(sums % 2 == 1)
    np.testing.assert_array_equal(emulated, expected)


def conv_gemm():
    """Shifted views, a depthwise stride-2 and an unrolled strided convolution, activations fused; planes
    large enough that copies and depthwise filters are divided too."""
    rng = np.random.default_rng(2)
    nodes = [
        helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["r"]),
        helper.make_node("Conv", ["r", "d"], ["dc"], pads=[1, 1, 1, 1], strides=[2, 2], group=96),
        helper.make_node("Clip", ["dc", "lo", "hi"], ["dr"]),
        helper.make_node("Conv", ["dr", "s"], ["sc"], strides=[2, 2]),
        helper.make_node("Flatten", ["sc"], ["f"]),
        helper.make_node("Gemm", ["f", "g"], ["y"], transB=1),
    ]
    weights = [const("w", rng.normal(size=(96, 64, 3, 3)).astype(np.float32))]
    weights.append(const("d", rng.normal(size=(96, 1, 3, 3)).astype(np.float32)))
    weights += [const("lo", np.float32(0)), const("hi", np.float32(6))]
    weights.append(const("s", rng.normal(size=(8, 96, 3, 3)).astype(np.float32)))
    weights.append(const("g", rng.normal(size=(100, 8 * 24 * 24)).astype(np.float32)))
    shape = (1, 64, 100, 100)
    return model(nodes, [value("x", F32, shape)], [value("y", F32, (1, 100))], weights), shape


def qdq_conv_stack():
    (onnx_model, _), shape = conv_stack(3, U8, 8, "relu")
    return onnx_model, shape


# Pooling and element-wise operators divide their output rows, planes or elements between the cores when
# there are enough of them (the cheapest, 256Ki elements). 95 channels of 67 x 83: the parts' bounds fall
# inside broadcast rows.
WIDE = (1, 95, 67, 83)


def pools_and_activations():
    rng = np.random.default_rng(5)
    nodes = [
        helper.make_node(
            "MaxPool", ["x"], ["pooled"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]
        ),
        helper.make_node("AveragePool", ["x"], ["averaged"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("GlobalAveragePool", ["x"], ["means"]),
        helper.make_node("Add", ["x", "per_channel"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "per_row"], ["scaled"]),
        helper.make_node("Relu", ["scaled"], ["rectified"]),
        helper.make_node("Clip", ["scaled", "low", "high"], ["clipped"]),
        helper.make_node("Sigmoid", ["scaled"], ["squashed"]),
        helper.make_node("BatchNormalization", ["x", "gain", "bias", "mean", "variance"], ["normalised"]),
    ]
    constants = [
        const("per_channel", rng.normal(size=(95, 1, 1)).astype(np.float32)),
        const("per_row", rng.normal(size=(67, 1)).astype(np.float32)),
        const("low", np.float32(-0.5)),
        const("high", np.float32(0.7)),
    ]
    for name, low, high in (("gain", 0.5, 2), ("bias", -1, 1), ("mean", -1, 1), ("variance", 0.5, 2)):
        constants.append(const(name, rng.uniform(low, high, 95).astype(np.float32)))
    names = ("pooled", "averaged", "means", "rectified", "clipped", "squashed", "normalised")
    outputs = [value(name, F32, None) for name in names]
    return model(nodes, [value("x", F32, WIDE)], outputs, constants, opset=21), WIDE


def quantised_elementwise_and_pool():
    """Add and Mul of two int8 tensors, MaxPool of the sum and a BatchNormalization, each between
    quantisations: integer kernels."""
    scales = {
        "x": (0.03, 3),
        "half": (0.02, -5),
        "sum": (0.05, 1),
        "product": (0.01, 0),
        "normalised": (0.04, 2),
    }
    constants = [const(f"{name}_s", np.float32(s)) for name, (s, _) in scales.items()]
    constants += [const(f"{name}_z", np.int8(z)) for name, (_, z) in scales.items()]
    constants.append(const("half", np.float32(0.5)))
    rng = np.random.default_rng(6)
    for name, low, high in (("gain", 0.5, 2), ("bias", -1, 1), ("mean", -1, 1), ("variance", 0.5, 2)):
        constants.append(const(name, rng.uniform(low, high, WIDE[1]).astype(np.float32)))

    def quantise(real, name):
        return helper.make_node("QuantizeLinear", [real, f"{name}_s", f"{name}_z"], [f"{name}_q"])

    def dequantise(name, result):
        return helper.make_node("DequantizeLinear", [f"{name}_q", f"{name}_s", f"{name}_z"], [result])

    nodes = [
        quantise("x", "x"),
        dequantise("x", "x_real"),
        helper.make_node("Mul", ["x_real", "half"], ["half_real"]),
        quantise("half_real", "half"),
        dequantise("half", "half_dq"),
        helper.make_node("Add", ["x_real", "half_dq"], ["sum_real"]),
        quantise("sum_real", "sum"),
        helper.make_node("Mul", ["x_real", "half_dq"], ["product_real"]),
        quantise("product_real", "product"),
        dequantise("sum", "sum_dq"),
        helper.make_node(
            "MaxPool", ["sum_dq"], ["pooled_real"], kernel_shape=[3, 3], strides=[2, 2], pads=[1] * 4
        ),
        # The sum's own scale and zero point again: the pool takes the integers as they are.
        helper.make_node("QuantizeLinear", ["pooled_real", "sum_s", "sum_z"], ["pooled_q"]),
        helper.make_node(
            "BatchNormalization", ["x_real", "gain", "bias", "mean", "variance"], ["normalised_real"]
        ),
        quantise("normalised_real", "normalised"),
    ]
    outputs = [value(name, I8, None) for name in ("sum_q", "product_q", "pooled_q", "normalised_q")]
    return model(nodes, [value("x", F32, WIDE)], outputs, constants, opset=21), WIDE


def qdq_small_planes():
    """Convolutions over planes of 4 x 4 and 2 x 2: one panel of columns, or one narrow one, whose rows
    the cores divide instead."""
    block = Block(6, U8, 7)
    x, _, scale = block.quantise("x", 0.02)
    a = block.conv(x, scale, 48, 72, activation="relu")
    a, _, scale = block.quantise(a, 0.05)
    b = block.conv(a, scale, 72, 80, stride=2)
    (onnx_model, _) = block.finish([value("x", F32, (1, 48, 4, 4))], b, 0.08, (1, 80, 2, 2))
    return onnx_model, (1, 48, 4, 4)


CORE_MODELS = {
    "float conv-gemm": conv_gemm,
    "qdq conv stack": qdq_conv_stack,
    "qdq small planes": qdq_small_planes,
    "float pools and activations": pools_and_activations,
    "qdq add, mul, pool, batchnorm": quantised_elementwise_and_pool,
}


@pytest.mark.parametrize("build", CORE_MODELS.values(), ids=CORE_MODELS.keys())
def test_a_model_on_several_cores_gives_the_same_bytes_as_on_one(tmp_path, build):
    """Two cores divide the heavy products, pools and element-wise operators between two host threads;
    each element is computed as one thread computes it."""
    onnx_model, shape = build()
    path = str(qzmfile.from_onnx(onnx_model).write(tmp_path / "cores.qzm"))
    x = np.random.default_rng(4).normal(size=shape).astype(np.float32)
    results = []
    for cores in (None, [0], [0, 1], [0, 1, 2, 3]):  # None: any one core, the default
        runtime = QZ_QZMRuntime(path)
        if cores is not None:
            runtime.set_scheduling_params(jpu_cores={"g": cores})
        results.append({name: array.tobytes() for name, array in runtime.run(x)["g"].items()})
    for result in results[1:]:
        assert result == results[0]


def test_a_large_constant_dequantisation_is_computed_once_at_load(tmp_path):
    """A vision transformer's position embedding: a quantised constant of 1 x 197 x 768, dequantised and
    added. It is dequantised when the model is loaded (loading a copy of this shape once read far past
    the end of a buffer) and the addition takes the result as a constant."""
    rng = np.random.default_rng(8)
    embedding = rng.integers(0, 256, size=(1, 197, 768)).astype(np.uint8)
    nodes = [
        helper.make_node("DequantizeLinear", ["e", "s", "z"], ["position"]),
        helper.make_node("Add", ["x", "position"], ["y"]),
    ]
    constants = [const("e", embedding), const("s", np.float32(0.02)), const("z", np.uint8(128))]
    onnx_model = model(nodes, [value("x", F32, (1, 197, 768))], [value("y", F32, (1, 197, 768))], constants)
    path = qzmfile.from_onnx(onnx_model).write(tmp_path / "embedding.qzm")
    x = rng.normal(size=(1, 197, 768)).astype(np.float32)
    expected = x + (embedding.astype(np.float32) - np.float32(128)) * np.float32(0.02)
    np.testing.assert_array_equal(QZ_QZMRuntime(str(path)).run(x)["g"]["y"], expected)
