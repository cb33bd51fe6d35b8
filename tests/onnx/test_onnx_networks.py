"""One block of each family of today's vision networks, built with onnx.helper, imported and run on the
emulated accelerator, and compared with onnxruntime and with ONNX's reference evaluator: float within
float32 rounding; quantised with onnxruntime's static quantiser, QDQ within one quantisation step of
onnxruntime executing the same QDQ graph node by node, QOperator within a step per fused integer kernel."""

import contextlib
import io
import logging
import pathlib
import tempfile

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

import onnx  # noqa: E402
import qzmfile  # noqa: E402
from digits import onnxruntime_outputs, output_step  # noqa: E402
from graphs import F32, const, model, value  # noqa: E402
from onnx import helper  # noqa: E402
from onnx.reference import ReferenceEvaluator  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402

OPSET = 21  # the default domain's opset onnxruntime implements (Gelu is from 20, Split's num_outputs 18)
RNG = np.random.default_rng(16)


def weights(*dims, spread=None):
    fan_in = int(np.prod(dims[1:])) if len(dims) > 1 else dims[0]
    return RNG.normal(0, spread or 1 / np.sqrt(fan_in), dims).astype(np.float32)


def conv(name, x, y, w, b=None, **attrs):
    """A Conv node and its initialisers."""
    inputs = [x, f"{name}_w"] + ([f"{name}_b"] if b is not None else [])
    inits = [const(f"{name}_w", w)] + ([const(f"{name}_b", b)] if b is not None else [])
    return [helper.make_node("Conv", inputs, [y], name=name, **attrs)], inits


class Block:
    """Nodes and initialisers gathered as a block is written."""

    def __init__(self):
        self.nodes, self.inits = [], []

    def add(self, op_type, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op_type, list(inputs), list(outputs), **attrs))
        return outputs[0]

    def const(self, name, array):
        self.inits.append(const(name, np.asarray(array)))
        return name

    def conv(self, name, x, w, b=None, **attrs):
        nodes, inits = conv(name, x, name, w, b, **attrs)
        self.nodes += nodes
        self.inits += inits
        return name

    def model(self, inputs, outputs):
        return model(self.nodes, inputs, [value(o, F32, None) for o in outputs], self.inits, opset=OPSET)


def inverted_residual():
    """MobileNetV3's block: 1x1 expansion, hard-swish, 3x3 depthwise, squeeze-excitation gated by a hard
    sigmoid, 1x1 projection and the residual."""
    b = Block()
    e = b.conv("expand", "x", weights(24, 8, 1, 1), weights(24))
    e = b.add("HardSwish", [e], ["expand_act"])
    d = b.conv("depthwise", e, weights(24, 1, 3, 3), weights(24), group=24, pads=[1, 1, 1, 1])
    d = b.add("HardSwish", [d], ["depthwise_act"])
    s = b.add("GlobalAveragePool", [d], ["squeeze"])
    s = b.add("Relu", [b.conv("se_reduce", s, weights(6, 24, 1, 1), weights(6))], ["se_relu"])
    s = b.add(
        "HardSigmoid", [b.conv("se_expand", s, weights(24, 6, 1, 1), weights(24))], ["gate"], alpha=1 / 6
    )
    scaled = b.add("Mul", [d, s], ["excited"])
    p = b.conv("project", scaled, weights(8, 24, 1, 1), weights(8))
    b.add("Add", [p, "x"], ["y"])
    return b.model([value("x", F32, (1, 8, 12, 12))], ["y"]), {"x": RNG.normal(0, 1, (1, 8, 12, 12))}


def channel_shuffle():
    """ShuffleNetV2's block: the channels split in two halves, one through 1x1 / depthwise / 1x1
    convolutions, joined and shuffled (Reshape, Transpose, Reshape), then sliced."""
    b = Block()
    left, right = b.add("Split", ["x"], ["left", "right"], axis=1, num_outputs=2), "right"
    r = b.add("Relu", [b.conv("pw1", right, weights(8, 8, 1, 1), weights(8))], ["pw1_act"])
    r = b.conv("dw", r, weights(8, 1, 3, 3), weights(8), group=8, pads=[1, 1, 1, 1])
    r = b.add("Relu", [b.conv("pw2", r, weights(8, 8, 1, 1), weights(8))], ["pw2_act"])
    joined = b.add("Concat", [left, r], ["joined"], axis=1)
    grouped = b.add("Reshape", [joined, b.const("groups", [1, 2, 8, 8, 8])], ["grouped"])
    swapped = b.add("Transpose", [grouped], ["swapped"], perm=[0, 2, 1, 3, 4])
    shuffled = b.add("Reshape", [swapped, b.const("flat", [1, 16, 8, 8])], ["shuffled"])
    # every other row from the end, the first 12 channels: a stride and a negative step
    b.add(
        "Slice",
        [
            shuffled,
            b.const("starts", [0, -1]),
            b.const("ends", [12, -100]),
            b.const("axes", [1, 2]),
            b.const("steps", [1, -2]),
        ],
        ["y"],
    )
    halves = b.add("Split", ["x", b.const("sizes", [3, 13])], ["a", "z"], axis=1)
    return b.model([value("x", F32, (1, 16, 8, 8))], ["y", halves]), {"x": RNG.normal(0, 1, (1, 16, 8, 8))}


def transformer_encoder():
    """A vision transformer's encoder block: LayerNormalization, multi-head attention (a batched MatMul of
    queries and keys, Softmax, a batched MatMul with the values), the residual, LayerNormalization, an MLP
    with GELU, the residual; and the class token sliced out."""
    batch, tokens, width, heads = 2, 10, 16, 2
    b = Block()
    n1 = b.add(
        "LayerNormalization",
        ["x", b.const("ln1_s", weights(width, spread=1)), b.const("ln1_b", weights(width))],
        ["ln1"],
        epsilon=1e-6,
    )
    qkv = b.add(
        "Add",
        [
            b.add("MatMul", [n1, b.const("w_qkv", weights(width, 3 * width))], ["qkv_mm"]),
            b.const("b_qkv", weights(3 * width)),
        ],
        ["qkv"],
    )
    split_shape = b.const("heads_shape", [batch, tokens, heads, width // heads])
    q, k, v = b.add("Split", [qkv], ["q", "k", "v"], axis=-1, num_outputs=3), "k", "v"
    q, k, v = (
        b.add("Transpose", [b.add("Reshape", [t, split_shape], [f"{t}_heads"])], [f"{t}_t"], perm=perm)
        for t, perm in ((q, [0, 2, 1, 3]), (k, [0, 2, 3, 1]), (v, [0, 2, 1, 3]))
    )
    scores = b.add(
        "Mul",
        [b.add("MatMul", [q, k], ["qk"]), b.const("scale", np.float32((width // heads) ** -0.5))],
        ["scores"],
    )
    attention = b.add("Softmax", [scores], ["attention"], axis=-1)
    mixed = b.add(
        "Transpose", [b.add("MatMul", [attention, v], ["mixed_heads"])], ["mixed_t"], perm=[0, 2, 1, 3]
    )
    mixed = b.add("Reshape", [mixed, b.const("tokens_shape", [batch, tokens, width])], ["mixed"])
    projected = b.add("MatMul", [mixed, b.const("w_o", weights(width, width))], ["projected"])
    h = b.add("Add", ["x", projected], ["h"])
    n2 = b.add(
        "LayerNormalization",
        [h, b.const("ln2_s", weights(width, spread=1)), b.const("ln2_b", weights(width))],
        ["ln2"],
        epsilon=1e-6,
    )
    hidden = b.add(
        "Gelu", [b.add("MatMul", [n2, b.const("w1", weights(width, 4 * width))], ["fc1"])], ["gelu"]
    )
    hidden_tanh = b.add("Gelu", [hidden], ["gelu_tanh"], approximate="tanh")
    out = b.add(
        "Add", [h, b.add("MatMul", [hidden_tanh, b.const("w2", weights(4 * width, width))], ["fc2"])], ["y"]
    )
    b.add(
        "Slice", [out, b.const("cls_start", [0]), b.const("cls_end", [1]), b.const("cls_axis", [1])], ["cls"]
    )
    shape = (batch, tokens, width)
    return b.model([value("x", F32, shape)], ["y", "cls"]), {"x": RNG.normal(0, 1, shape)}


def feature_pyramid():
    """A detector's feature pyramid: lateral 1x1 convolutions, the coarser level upsampled (nearest, by
    scales; bilinear, to sizes) and added, heads with Sigmoid, and the levels concatenated."""
    b = Block()
    c3, c4, c5 = "c3", "c4", "c5"
    l5 = b.conv("lat5", c5, weights(8, 32, 1, 1), weights(8))
    l4 = b.conv("lat4", c4, weights(8, 16, 1, 1), weights(8))
    l3 = b.conv("lat3", c3, weights(8, 8, 1, 1), weights(8))
    up5 = b.add(
        "Resize", [l5, "", b.const("twice", np.array([1, 1, 2, 2], np.float32))], ["up5"], mode="nearest"
    )
    p4 = b.add("Add", [l4, up5], ["p4"])
    up4 = b.add(
        "Resize",
        [p4, "", "", b.const("size3", [1, 8, 16, 16])],
        ["up4"],
        mode="linear",
        coordinate_transformation_mode="half_pixel",
    )
    p3 = b.add("Add", [l3, up4], ["p3"])
    up4c = b.add(
        "Resize",
        [p4, "", "", b.const("size3c", [1, 8, 16, 16])],
        ["up4c"],
        mode="linear",
        coordinate_transformation_mode="align_corners",
    )
    heads = []
    for level, p in (("3", p3), ("4c", up4c)):
        head = b.conv(f"head{level}", p, weights(3, 8, 3, 3), weights(3), pads=[1, 1, 1, 1])
        heads.append(
            b.add(
                "Reshape",
                [b.add("Sigmoid", [head], [f"scores{level}"]), b.const(f"rows{level}", [1, 3, -1])],
                [f"rows_{level}"],
            )
        )
    b.add("Concat", heads, ["y"], axis=2)
    shapes = {"c3": (1, 8, 16, 16), "c4": (1, 16, 8, 8), "c5": (1, 32, 4, 4)}
    inputs = {name: RNG.normal(0, 1, dims) for name, dims in shapes.items()}
    return b.model([value(n, F32, d) for n, d in shapes.items()], ["y"]), inputs


def decoder():
    """A segmenter's encoder-decoder: reflection padding, two strided convolutions, then transposed
    convolutions (kernel 2 stride 2; kernel 3 stride 2 with pads and output_padding) each concatenated with
    the encoder's feature map of its size, a PRelu, and a 1x1 classifier."""
    b = Block()
    padded = b.add("Pad", ["x", b.const("pads", [0, 0, 1, 1, 0, 0, 1, 1])], ["padded"], mode="reflect")
    e1 = b.add("Relu", [b.conv("enc1", padded, weights(8, 3, 3, 3), weights(8))], ["e1"])  # 16x16
    e2 = b.add(
        "Relu",
        [b.conv("enc2", e1, weights(16, 8, 3, 3), weights(16), strides=[2, 2], pads=[1, 1, 1, 1])],
        ["e2"],
    )  # 8x8
    e3 = b.add(
        "Relu",
        [b.conv("enc3", e2, weights(32, 16, 3, 3), weights(32), strides=[2, 2], pads=[1, 1, 1, 1])],
        ["e3"],
    )  # 4x4
    u2 = b.add(
        "ConvTranspose",
        [e3, b.const("up2_w", weights(32, 16, 2, 2)), b.const("up2_b", weights(16))],
        ["u2"],
        strides=[2, 2],
    )
    d2 = b.add(
        "PRelu", [b.add("Concat", [u2, e2], ["cat2"], axis=1), b.const("slope", weights(32, 1, 1))], ["d2"]
    )
    u1 = b.add(
        "ConvTranspose",
        [d2, b.const("up1_w", weights(32, 8, 3, 3))],
        ["u1"],
        strides=[2, 2],
        pads=[1, 1, 1, 1],
        output_padding=[1, 1],
    )
    d1 = b.add("Concat", [u1, e1], ["cat1"], axis=1)
    b.conv("classes", d1, weights(5, 16, 1, 1), weights(5))
    b.add("Identity", ["classes"], ["y"])
    return b.model([value("x", F32, (1, 3, 16, 16))], ["y"]), {"x": RNG.normal(0, 1, (1, 3, 16, 16))}


BLOCKS = {
    "inverted residual": inverted_residual,
    "channel shuffle": channel_shuffle,
    "transformer encoder": transformer_encoder,
    "feature pyramid": feature_pyramid,
    "decoder": decoder,
}


def emulated(onnx_model, inputs, folder):
    path = qzmfile.from_onnx(onnx_model, name="block").write(pathlib.Path(folder) / "block.qzm")
    return QZ_QZMRuntime(str(path)).run(inputs)["block"]


@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_float_block_matches_onnxruntime_and_the_reference(tmp_path, make):
    onnx_model, inputs = make()
    inputs = {k: v.astype(np.float32) for k, v in inputs.items()}
    got = emulated(onnx_model, inputs, tmp_path)
    runtime = onnxruntime_outputs(onnx_model, inputs)
    reference = dict(
        zip(
            [o.name for o in onnx_model.graph.output],
            ReferenceEvaluator(onnx_model).run(None, inputs),
            strict=True,
        )
    )
    for name, want in runtime.items():
        value_ = np.asarray(got[name])
        assert value_.shape == want.shape
        scale = float(np.max(np.abs(want)))
        # float32 rounding of the differently ordered sums: a few units in the last place of the largest value
        np.testing.assert_allclose(value_, want, rtol=1e-5, atol=1e-5 * scale, err_msg=name)
        np.testing.assert_allclose(value_, reference[name], rtol=1e-5, atol=1e-5 * scale, err_msg=name)


def quantised(onnx_model, inputs, variant):
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Calibration(CalibrationDataReader):
        def __init__(self):
            self.batches = iter(
                [
                    {k: RNG.normal(0, 1, v.shape).astype(np.float32) for k, v in inputs.items()}
                    for _ in range(8)
                ]
            )

        def get_next(self):
            return next(self.batches, None)

    with tempfile.TemporaryDirectory() as folder:
        source, target = pathlib.Path(folder, "float.onnx"), pathlib.Path(folder, "qdq.onnx")
        onnx.save(onnx_model, source)
        logging.getLogger().setLevel(logging.ERROR)
        with contextlib.redirect_stdout(io.StringIO()):
            quantize_static(
                str(source),
                str(target),
                Calibration(),
                quant_format=QuantFormat.QDQ if variant == "QDQ" else QuantFormat.QOperator,
                activation_type=QuantType.QUInt8,
                weight_type=QuantType.QInt8,
                reduce_range=True,  # see digits.py: onnxruntime's x86 kernels saturate full-range weights
            )
        return onnx.load(target)


def node_by_node(onnx_model, inputs):
    """onnxruntime without graph optimisations: each DequantizeLinear, float operator and QuantizeLinear
    apart, as ONNX defines them."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.log_severity_level = 3
    session = ort.InferenceSession(
        onnx_model.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    return dict(zip([o.name for o in session.get_outputs()], session.run(None, inputs), strict=True))


@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_qdq_block_is_within_one_step_of_onnxruntime(tmp_path, make):
    float_model, inputs = make()
    inputs = {k: v.astype(np.float32) for k, v in inputs.items()}
    onnx_model = quantised(float_model, inputs, "QDQ")
    ops = {n.op_type for n in onnx_model.graph.node}
    assert {"QuantizeLinear", "DequantizeLinear"} <= ops
    got = emulated(onnx_model, inputs, tmp_path)
    for name, want in node_by_node(onnx_model, inputs).items():
        step = output_step(onnx_model, name)
        assert step > 0, name
        difference = np.abs(np.asarray(got[name]) - want)
        assert difference.max() <= step * 1.001, name
        # one step is a float rounding on the other side of a half; most values agree exactly
        assert np.mean(difference == 0) >= 0.95, name


@pytest.mark.parametrize("make", BLOCKS.values(), ids=BLOCKS.keys())
def test_qoperator_block_is_within_a_step_per_fused_kernel_of_onnxruntime(tmp_path, make):
    """onnxruntime's com.microsoft integer kernels (QLinearAdd, QLinearSigmoid, ...) round some values the
    other way than DequantizeLinear -> float operator -> QuantizeLinear (docs/onnx-import.md): one step each,
    which may add up along a block's chain of them."""
    float_model, inputs = make()
    inputs = {k: v.astype(np.float32) for k, v in inputs.items()}
    onnx_model = quantised(float_model, inputs, "QOperator")
    fused = sum(n.domain == "com.microsoft" for n in onnx_model.graph.node)
    assert fused > 0
    got = emulated(onnx_model, inputs, tmp_path)
    for name, want in onnxruntime_outputs(onnx_model, inputs).items():
        step = output_step(onnx_model, name) or 1.0  # an output that stays quantised: steps of 1
        difference = np.abs(np.asarray(got[name], np.float32) - np.asarray(want, np.float32))
        assert difference.max() <= fused * step * 1.001, name
        assert np.mean(difference == 0) >= 0.85, name
