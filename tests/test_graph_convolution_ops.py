"""Conv, ConvInteger and QLinearConv on the emulator against onnx's reference evaluator."""

import numpy as np
import pytest
import qzmfile
from graph_node_runs import check_node, load_refusal, run_node
from QZ_QZMRuntime import QZ_QZMRuntime

rng = np.random.default_rng(11)


def floats(*shape, dtype=np.float32):
    return rng.standard_normal(shape).astype(dtype)


def ints(low, high, *shape, dtype):
    return rng.integers(low, high, shape).astype(dtype)


# (input shape, weight shape, attributes): every spatial rank, asymmetric pads, strides, dilations, groups.
CONV_CASES = {
    "1-d": ((2, 3, 17), (4, 3, 3), {}),
    "1-d padded and strided": ((1, 2, 20), (3, 2, 4), dict(pads=[2, 1], strides=[3])),
    "2-d same padding": ((1, 3, 9, 11), (8, 3, 3, 3), dict(pads=[1, 1, 1, 1])),
    "2-d asymmetric pads and strides": ((2, 3, 9, 11), (6, 3, 3, 3), dict(pads=[1, 0, 2, 1], strides=[2, 1])),
    "2-d dilations": ((1, 2, 12, 10), (5, 2, 3, 2), dict(dilations=[2, 3], pads=[0, 1, 1, 0])),
    "2-d strides and dilations": (
        (2, 3, 13, 17),
        (4, 3, 3, 3),
        dict(strides=[3, 2], dilations=[2, 3], pads=[1, 2, 0, 1]),
    ),
    "2-d pads wider than the kernel": ((1, 1, 4, 4), (2, 1, 2, 2), dict(pads=[3, 3, 3, 3])),
    "2-d groups": ((1, 4, 8, 8), (6, 2, 3, 3), dict(group=2, pads=[1, 1, 1, 1])),
    "2-d depthwise": ((1, 5, 8, 7), (5, 1, 3, 3), dict(group=5, pads=[1, 1, 1, 1], strides=[2, 2])),
    # Rows long enough for whole blocks of outputs between the padded edges; two filters per channel.
    "2-d depthwise wide rows": (
        (1, 3, 5, 45),
        (6, 1, 3, 3),
        dict(group=3, pads=[1, 2, 1, 0], dilations=[1, 2]),
    ),
    # Stride-2 rows of one to two vectors, parted into even and odd inputs: odd width, odd inputs first; even
    # width, even inputs first.
    "2-d depthwise rows of a vector or more": (
        (1, 4, 6, 13),
        (4, 1, 3, 3),
        dict(group=4, pads=[1, 1, 1, 1], strides=[2, 2]),
    ),
    "2-d depthwise even rows of a vector or more": (
        (1, 3, 5, 10),
        (3, 1, 3, 3),
        dict(group=3, strides=[2, 2]),
    ),
    "2-d single channel": ((2, 1, 28, 28), (8, 1, 3, 3), dict(pads=[1, 1, 1, 1])),
    "2-d pointwise": ((2, 7, 5, 6), (13, 7, 1, 1), {}),
    "2-d pointwise strided": ((1, 3, 6, 6), (4, 3, 1, 1), dict(strides=[2, 2])),
    "2-d kernel as large as the input": ((2, 4, 5, 6), (6, 2, 5, 6), dict(group=2)),
    "2-d many filters and taps": ((1, 16, 14, 14), (20, 16, 3, 3), dict(pads=[1, 1, 1, 1])),
    # Output planes of a few positions, computed with the filters as the product's columns.
    "2-d small planes in groups": ((2, 8, 5, 5), (24, 4, 3, 3), dict(group=2, strides=[2, 2])),
    "2-d small plane pointwise": ((1, 9, 2, 3), (17, 9, 1, 1), {}),
    # A 7 x 7 plane computes fewer dropped outputs as the product's rows than as its columns.
    "2-d seven by seven plane as rows": ((1, 8, 7, 7), (32, 8, 3, 3), dict(pads=[1, 1, 1, 1])),
    "3-d": ((1, 2, 5, 6, 7), (3, 2, 3, 2, 3), dict(pads=[1, 0, 1, 0, 1, 1], strides=[1, 2, 2])),
    "3-d unit strides": (
        (2, 2, 4, 5, 6),
        (3, 2, 2, 3, 3),
        dict(pads=[1, 0, 1, 0, 1, 1], dilations=[2, 1, 1]),
    ),
    "3-d depthwise": (
        (1, 2, 4, 5, 20),
        (4, 1, 2, 3, 3),
        dict(group=2, pads=[0, 1, 1, 1, 0, 1], dilations=[1, 1, 2]),
    ),
    "kernel_shape given": ((1, 1, 5, 5), (1, 1, 3, 3), dict(kernel_shape=[3, 3])),
}


@pytest.mark.parametrize("x_shape, w_shape, attributes", CONV_CASES.values(), ids=CONV_CASES.keys())
@pytest.mark.parametrize("bias", [False, True], ids=["no bias", "bias"])
def test_conv_matches_the_reference(tmp_path, x_shape, w_shape, attributes, bias):
    operands = [floats(*x_shape), floats(*w_shape)] + ([floats(w_shape[0])] if bias else [])
    check_node(tmp_path, "Conv", operands, attributes, constants={1, 2}, rtol=1e-4, atol=1e-4)


def test_conv_with_weights_as_a_tensor_and_in_double(tmp_path):
    x, w = floats(1, 4, 7, 7, dtype=np.float64), floats(2, 2, 3, 3, dtype=np.float64)
    check_node(tmp_path, "Conv", [x, w], dict(group=2, strides=[2, 2]), rtol=1e-12, atol=1e-12)


def test_conv_reads_a_padded_model_input(tmp_path):
    # Rows of the input padded to 64 bytes: the operation must see the elements, not the padding.
    x, w = floats(1, 2, 5, 6), floats(3, 2, 3, 3)
    layout = {0: dict(strides=[2 * 5 * 64, 5 * 64, 64, 4], byte_size=2 * 5 * 64)}
    expected = np.zeros((1, 3, 3, 4), np.float32)
    for f in range(3):
        for i in range(3):
            for j in range(4):
                expected[0, f, i, j] = np.sum(x[0, :, i : i + 3, j : j + 3] * w[f])
    (y,) = run_node(
        tmp_path, "Conv", [x, w], results=[(np.float32, (1, 3, 3, 4))], constants={1}, layouts=layout
    )
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


def conv_integer_operands(x_type, w_type, per_filter, filters=4, channels=3, group=1):
    x_info, w_info = np.iinfo(x_type), np.iinfo(w_type)
    x = ints(x_info.min, x_info.max + 1, 2, channels, 7, 6, dtype=x_type)
    w = ints(w_info.min, w_info.max + 1, filters, channels // group, 3, 3, dtype=w_type)
    x_zero_point = np.array(7 if x_info.min < 0 else 131, x_type)
    w_zero_point = ints(-9, 10, *((filters,) if per_filter else ()), dtype=w_type) + (
        0 if w_info.min < 0 else 120
    )
    return x, w, x_zero_point, w_zero_point.astype(w_type)


@pytest.mark.parametrize("x_type, w_type", [(np.uint8, np.uint8), (np.uint8, np.int8), (np.int8, np.int8)])
@pytest.mark.parametrize("per_filter", [False, True], ids=["per-tensor", "per-filter"])
@pytest.mark.parametrize("w_constant", [False, True], ids=["w tensor", "w constant"])
def test_conv_integer_pads_with_the_zero_point(tmp_path, x_type, w_type, per_filter, w_constant):
    x, w, x_zero_point, w_zero_point = conv_integer_operands(x_type, w_type, per_filter)
    attributes = dict(pads=[1, 2, 0, 1], strides=[1, 2])
    check_node(
        tmp_path, "ConvInteger", [x, w, x_zero_point, w_zero_point], attributes, {1, 3} if w_constant else ()
    )


@pytest.mark.parametrize(
    "group, w_channels, strides",
    [(2, 2, [1, 1]), (4, 1, [1, 1]), (4, 1, [1, 2])],
    ids=["groups", "depthwise", "depthwise strided"],
)
def test_conv_integer_groups_without_zero_points(tmp_path, group, w_channels, strides):
    x, w = ints(0, 256, 1, 4, 6, 40, dtype=np.uint8), ints(-128, 128, 8, w_channels, 3, 3, dtype=np.int8)
    attributes = dict(group=group, dilations=[2, 1], pads=[0, 1, 0, 1], strides=strides)
    check_node(tmp_path, "ConvInteger", [x, w], attributes)


# Depthwise planes in each of the forms their outputs are computed in: rows of whole vectors (blocks of
# four and single ones), rows narrower than a vector computed as one line, planes too small for a vector,
# kernels with too many taps for exact float sums, and small planes of many channels computed with the
# channels side by side (a channel count that is not a whole number of vectors, int8 input).
DEPTHWISE_INTEGER_PLANES = {
    "wide rows": ((1, 3, 6, 45), (3, 3), dict(pads=[1, 1, 1, 1]), np.uint8),
    "wide rows strided": ((1, 3, 7, 50), (3, 3), dict(pads=[1, 0, 1, 2], strides=[2, 2]), np.uint8),
    "rows of a block and a bit": ((1, 3, 5, 9), (3, 3), dict(pads=[1, 1, 1, 1]), np.uint8),
    "odd rows strided": ((1, 3, 6, 17), (3, 3), dict(pads=[1, 0, 1, 1], strides=[2, 2]), np.uint8),
    "short rows strided": ((1, 3, 5, 14), (3, 3), dict(pads=[1, 1, 1, 1], strides=[2, 2]), np.int8),
    "narrow rows as a line": ((2, 3, 9, 11), (3, 3), dict(pads=[1, 1, 1, 1], strides=[2, 2]), np.uint8),
    "planes smaller than a vector": ((1, 3, 2, 3), (3, 3), dict(pads=[1, 1, 1, 1], strides=[2, 2]), np.uint8),
    "17x17 kernel": ((1, 2, 18, 20), (17, 17), dict(pads=[8, 8, 8, 8]), np.uint8),
    "channels side by side": ((2, 11, 7, 6), (3, 3), dict(pads=[1, 1, 1, 1], strides=[2, 2]), np.uint8),
    "channels side by side, int8": (
        (1, 20, 6, 5),
        (3, 2),
        dict(pads=[2, 0, 1, 1], dilations=[2, 1]),
        np.int8,
    ),
}


@pytest.mark.parametrize(
    "x_shape, kernel, attributes, x_type", DEPTHWISE_INTEGER_PLANES.values(), ids=DEPTHWISE_INTEGER_PLANES
)
def test_qlinear_depthwise_conv_in_every_plane_layout(tmp_path, x_shape, kernel, attributes, x_type):
    channels = x_shape[1]
    x_info = np.iinfo(x_type)
    x = ints(x_info.min, x_info.max + 1, *x_shape, dtype=x_type)
    w = ints(-128, 128, channels, 1, *kernel, dtype=np.int8)
    w_scale = rng.uniform(0.0002, 0.001, channels).astype(np.float32)
    operands = [
        x,
        np.float32(0.03),
        np.array(131 if x_info.min == 0 else 3, x_type),
        w,
        w_scale,
        np.zeros(channels, np.int8),
        np.float32(0.25),
        np.array(100, np.uint8),
        ints(-30000, 30000, channels, dtype=np.int32),
    ]
    check_node(tmp_path, "QLinearConv", operands, dict(group=channels, **attributes), constants={3, 4, 5, 8})


def test_qlinear_pointwise_conv_of_a_plane_too_large_for_the_cache(tmp_path):
    # Sums of 8 filters x 67,591 positions: the plane is computed and requantised in blocks of columns,
    # the last one partial.
    x = ints(0, 256, 1, 3, 257, 263, dtype=np.uint8)
    w = ints(-128, 128, 8, 3, 1, 1, dtype=np.int8)
    operands = [
        x,
        np.float32(0.03),
        np.array(131, np.uint8),
        w,
        rng.uniform(0.002, 0.01, 8).astype(np.float32),
        np.zeros(8, np.int8),
        np.float32(0.25),
        np.array(100, np.uint8),
        ints(-3000, 3000, 8, dtype=np.int32),
    ]
    check_node(tmp_path, "QLinearConv", operands, {}, constants={3, 4, 5, 8})


# Products over small output planes: narrow panels of four columns where the weights leave few residual
# pairs (7-bit weights: none; bell-shaped full-range weights: a few), the general forms where they leave
# many (uniform full-range weights); 20 filters leave a partial tile of rows, 37 channels an odd number of
# groups of four along the depth; a 7x7 plane is whole panels and a narrow one.
SMALL_PLANES = {
    "2x2, 7-bit weights": ((1, 37, 2, 2), dict(pads=[1, 1, 1, 1]), "7-bit"),
    "2x2, a few residual pairs": ((1, 37, 2, 2), dict(pads=[1, 1, 1, 1]), "bell"),
    "2x2, many residual pairs": ((1, 37, 2, 2), dict(pads=[1, 1, 1, 1]), "uniform"),
    "3x3 strided, a few residual pairs": ((2, 37, 5, 6), dict(pads=[1, 1, 1, 1], strides=[2, 2]), "bell"),
    "7x7, a few residual pairs": ((1, 37, 7, 7), dict(pads=[1, 1, 1, 1]), "bell"),
    "7x7, many residual pairs": ((1, 37, 7, 7), dict(pads=[1, 1, 1, 1]), "uniform"),
}


def bell_weights(*shape):
    """Full-range int8 weights, most of them small, as trained ones are: few pairs need a residual."""
    return np.clip(np.round(rng.normal(0, 32, shape)), -127, 127).astype(np.int8)


def check_uint8_qlinear_conv(tmp_path, x, w, w_scales, attributes):
    """QLinearConv of uint8 x by constant int8 w (one scale per filter, from w_scales' range), with a bias."""
    filters = w.shape[0]
    operands = [
        x,
        np.float32(0.03),
        np.array(131, np.uint8),
        w,
        rng.uniform(*w_scales, filters).astype(np.float32),
        np.zeros(filters, np.int8),
        np.float32(0.25),
        np.array(100, np.uint8),
        ints(-30000, 30000, filters, dtype=np.int32),
    ]
    check_node(tmp_path, "QLinearConv", operands, attributes, constants={3, 4, 5, 8})


@pytest.mark.parametrize("x_shape, attributes, weights", SMALL_PLANES.values(), ids=SMALL_PLANES)
def test_qlinear_conv_over_small_planes(tmp_path, x_shape, attributes, weights):
    shape = (20, x_shape[1], 3, 3)
    if weights == "7-bit":
        w = ints(-64, 64, *shape, dtype=np.int8)
    elif weights == "bell":
        w = bell_weights(*shape)
    else:
        w = ints(-128, 128, *shape, dtype=np.int8)
    check_uint8_qlinear_conv(
        tmp_path, ints(0, 256, *x_shape, dtype=np.uint8), w, (0.0001, 0.0005), attributes
    )


def test_qlinear_conv_with_weights_beyond_the_cache(tmp_path):
    # 160 filters of 3 x 3 x 200 (288,000 bytes of weights) over a 6 x 6 plane: every panel of the input
    # is packed first and each block of filters swept over all of them (two whole panels, one narrow).
    x = ints(0, 256, 1, 200, 6, 6, dtype=np.uint8)
    check_uint8_qlinear_conv(tmp_path, x, bell_weights(160, 200, 3, 3), (0.00003, 0.0001), dict(pads=[1] * 4))


QLINEAR_CONV_FORMS = {
    "uint8": (np.uint8, np.uint8, np.uint8, False),
    "int8": (np.int8, np.int8, np.int8, False),
    "uint8 with per-filter int8 weights": (np.uint8, np.int8, np.uint8, True),
    "int8 to uint8 per filter": (np.int8, np.int8, np.uint8, True),
}


@pytest.mark.parametrize(
    "x_type, w_type, y_type, per_filter", QLINEAR_CONV_FORMS.values(), ids=QLINEAR_CONV_FORMS
)
@pytest.mark.parametrize("bias", [False, True], ids=["no bias", "bias"])
@pytest.mark.parametrize("strides", [[1, 1], [2, 1]], ids=["unit strides", "strided"])
def test_qlinear_conv_requantises_like_the_reference(
    tmp_path, x_type, w_type, y_type, per_filter, bias, strides
):
    x, w, x_zero_point, w_zero_point = conv_integer_operands(
        x_type, w_type, per_filter, filters=6, channels=4, group=2
    )
    w_scale = rng.uniform(0.002, 0.01, 6 if per_filter else ()).astype(np.float32)
    y_zero_point = np.array(-5 if np.iinfo(y_type).min < 0 else 100, y_type)
    operands = [x, np.float32(0.03), x_zero_point, w, w_scale, w_zero_point, np.float32(0.25), y_zero_point]
    if bias:
        operands.append(ints(-3000, 3000, 6, dtype=np.int32))
    attributes = dict(group=2, pads=[1, 1, 1, 1], strides=strides)
    check_node(tmp_path, "QLinearConv", operands, attributes, constants={3, 4, 5, 8})


@pytest.mark.parametrize("op", ["ConvInteger", "QLinearConv"])
@pytest.mark.parametrize(
    "x_shape, filters, strides",
    [((2, 4, 20, 24), 6, [1, 1]), ((2, 4, 21, 27), 6, [2, 3]), ((2, 4, 2, 3), 18, [1, 1])],
    ids=["large planes", "large planes strided", "small planes"],
)
def test_integer_conv_of_a_batch_of_grouped_planes(tmp_path, op, x_shape, filters, strides):
    # Planes this large are convolved as shifted views of the padded input
    # (split by the phases of the strides), each output row then taken from
    # the columns of the product it keeps; planes this small with the
    # filters as the columns of the product.
    x = ints(0, 256, *x_shape, dtype=np.uint8)
    w = ints(-128, 128, filters, 2, 3, 3, dtype=np.int8)
    x_zero_point, w_zero_point = np.array(131, np.uint8), np.array(0, np.int8)
    attributes = dict(group=2, pads=[1, 1, 1, 1], strides=strides)
    if op == "ConvInteger":
        check_node(tmp_path, op, [x, w, x_zero_point, w_zero_point], attributes, constants={1, 3})
        return
    w_scale = rng.uniform(0.002, 0.01, filters).astype(np.float32)
    operands = [
        x,
        np.float32(0.03),
        x_zero_point,
        w,
        w_scale,
        w_zero_point,
        np.float32(0.25),
        np.array(100, np.uint8),
    ]
    operands.append(ints(-3000, 3000, filters, dtype=np.int32))
    check_node(tmp_path, op, operands, attributes, constants={3, 4, 5, 8})


def test_qlinear_conv_rounds_halves_to_even(tmp_path):
    # A 1x1 convolution by weight 1 with multiplier 0.5: odd inputs fall on halves.
    x = np.array([1, 3, 5, 7, 9, 11, 253, 255], np.uint8).reshape(1, 1, 1, 8)
    w = np.ones((1, 1, 1, 1), np.uint8)
    one = np.float32(1)
    operands = [x, one, np.uint8(0), w, np.float32(0.5), np.uint8(0), one, np.uint8(0)]
    (y,) = check_node(tmp_path, "QLinearConv", operands)
    assert y.ravel().tolist() == [0, 2, 2, 4, 4, 6, 126, 128]


def conv_refusal(x_shape=(1, 2, 5, 5), w_shape=(3, 2, 3, 3), result=(1, 3, 3, 3), **attributes):
    return ("Conv", [floats(*x_shape), floats(*w_shape)], attributes, [(np.float32, result)])


REFUSALS = {
    "kernel_shape differs from the weights": (
        *conv_refusal(kernel_shape=[2, 2]),
        "attribute 'kernel_shape' [2, 2] differs from the weights' spatial dims [3, 3]",
    ),
    "group does not divide the channels": (
        *conv_refusal(x_shape=(1, 3, 5, 5), w_shape=(4, 1, 3, 3), result=(1, 4, 3, 3), group=2),
        "attribute 'group' 2 divides neither 3 input channels nor 4 filters evenly",
    ),
    "weights of another channel count": (
        *conv_refusal(w_shape=(3, 1, 3, 3)),
        "weights 'in1' [3, 1, 3, 3] have 1 channels per filter, the input gives 2 per group",
    ),
    "pads of the wrong length": (
        *conv_refusal(pads=[1, 1]),
        "attribute 'pads' has 2 values, the operation takes 4",
    ),
    "negative pads": (
        *conv_refusal(pads=[-1, 0, 0, 0]),
        "attribute 'pads' value -1 is not in [0, 16777216]",
    ),
    "zero stride": (*conv_refusal(strides=[0, 1]), "attribute 'strides' value 0 is not in [1, 16777216]"),
    "window wider than the padded input": (
        *conv_refusal(w_shape=(3, 2, 3, 3), dilations=[3, 1]),
        "the window (7 wide with dilations) is larger than the padded input (5) along spatial dim 0",
    ),
    "auto_pad": (*conv_refusal(auto_pad=1), "unknown attribute 'auto_pad'"),
    "wrong result dims": (
        *conv_refusal(result=(1, 3, 5, 5)),
        "result 'out0' has dims [1, 3, 5, 5], the operation makes [1, 3, 3, 3]",
    ),
    "four spatial dims": (
        *conv_refusal(x_shape=(1, 1, 3, 3, 3, 3), w_shape=(1, 1, 1, 1, 1, 1), result=(1, 1, 3, 3, 3, 3)),
        "input has 6 dims, the operation takes 3 to 5 (N, C and 1 to 3 spatial dims)",
    ),
    "half floats": (
        "Conv",
        [floats(1, 1, 3, 3, dtype=np.float16), floats(1, 1, 1, 1, dtype=np.float16)],
        {},
        [(np.float16, (1, 1, 3, 3))],
        "'in0' has element type F16, the operation takes F32, F64",
    ),
    "bias of the wrong length": (
        "Conv",
        [floats(1, 2, 5, 5), floats(3, 2, 3, 3), floats(2)],
        {},
        [(np.float32, (1, 3, 3, 3))],
        "bias 'in2' has dims [2], the operation takes [3] (one per filter)",
    ),
    "per-channel input zero point": (
        "ConvInteger",
        [np.ones((1, 2, 3, 3), np.uint8), np.ones((1, 2, 1, 1), np.uint8), np.zeros(2, np.uint8)],
        {},
        [(np.int32, (1, 1, 3, 3))],
        "'in2' of dims [2] must hold one value (per-tensor quantisation)",
    ),
    "weight scales not one per filter": (
        "QLinearConv",
        [np.ones((1, 2, 3, 3), np.uint8), np.float32(1), np.uint8(0), np.ones((3, 2, 1, 1), np.uint8)]
        + [np.ones(2, np.float32), np.uint8(0), np.float32(1), np.uint8(0)],
        {},
        [(np.uint8, (1, 3, 3, 3))],
        "'in4' of dims [2] is neither one value nor one per filter (3)",
    ),
    "bias not int32": (
        "QLinearConv",
        [np.ones((1, 2, 3, 3), np.uint8), np.float32(1), np.uint8(0), np.ones((3, 2, 1, 1), np.uint8)]
        + [np.float32(1), np.uint8(0), np.float32(1), np.uint8(0), np.zeros(3, np.float32)],
        {},
        [(np.uint8, (1, 3, 3, 3))],
        "'in8' has element type F32, the operation takes S32",
    ),
}


@pytest.mark.parametrize(
    "op_type, operands, attributes, results, reason", REFUSALS.values(), ids=REFUSALS.keys()
)
def test_unsupported_or_inconsistent_forms_are_refused_at_load(
    tmp_path, capfd, op_type, operands, attributes, results, reason
):
    assert load_refusal(tmp_path, capfd, op_type, operands, attributes, results) == reason


def test_convolutions_running_at_once_on_two_cores_keep_their_own_scratch(tmp_path):
    # Two models run in one call, each on an emulated core of its own: the kernels' scratch memory is
    # the calling thread's, so neither sees the other's unrolled input.
    cases = {
        "wide": (floats(1, 4, 30, 30), floats(8, 4, 3, 3), dict(pads=[1, 1, 1, 1])),
        "strided": (floats(1, 3, 17, 17), floats(5, 3, 3, 3), dict(strides=[2, 2])),
    }
    qzm = qzmfile.QzmFile()
    expected = {}
    for name, (x, w, attributes) in cases.items():
        (expected[name],) = check_node(
            tmp_path, "Conv", [x, w], attributes, constants={1}, rtol=1e-4, atol=1e-4
        )
        model = qzm.add_model(name)
        model.add_input("x", dtype="F32", dims=list(x.shape))
        model.add_output("y", dtype="F32", dims=list(expected[name].shape))
        params = {k: np.array(v, np.int64) for k, v in attributes.items()}
        model.add_op("Conv", inputs=["x"], outputs=["y"], const1=w, **params)
    runtime = QZ_QZMRuntime(str(qzm.write(tmp_path / "both.qzm")))
    for _ in range(20):
        results = runtime.run({name: {"x": x} for name, (x, _, _) in cases.items()})
        for name in cases:
            np.testing.assert_array_equal(np.array(results[name]["y"]), expected[name])
