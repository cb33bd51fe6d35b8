"""MaxPool, AveragePool and GlobalAveragePool on the emulator against onnx's reference evaluator."""

import numpy as np
import pytest
from graph_node_runs import check_node, load_refusal, run_node

rng = np.random.default_rng(5)


def floats(*shape, dtype=np.float32):
    return rng.standard_normal(shape).astype(dtype)


# (input shape, attributes) shared by both pools: every spatial rank, pads, strides, dilations, ceil_mode.
WINDOWS = {
    "1-d": ((1, 2, 9), dict(kernel_shape=[3])),
    "2-d": ((2, 3, 8, 8), dict(kernel_shape=[2, 2], strides=[2, 2])),
    "2-d asymmetric pads": ((1, 2, 7, 6), dict(kernel_shape=[3, 2], pads=[1, 0, 2, 1], strides=[2, 1])),
    "2-d dilations": ((1, 1, 9, 9), dict(kernel_shape=[2, 3], dilations=[3, 2])),
    "2-d ceil mode": ((1, 2, 7, 8), dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1)),
    # The last window would start in the end padding: ceil mode leaves it out.
    "2-d ceil mode, last window on the pad": (
        (1, 1, 7, 7),
        dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[3, 3], ceil_mode=1),
    ),
    "2-d ceil mode with dilations": ((1, 1, 8, 9), dict(kernel_shape=[2, 2], dilations=[2, 2], ceil_mode=1)),
    "3-d": ((1, 2, 5, 6, 7), dict(kernel_shape=[2, 3, 2], pads=[1, 0, 1, 0, 1, 1], strides=[2, 2, 1])),
    "3-d dilated ceil mode": (
        (1, 1, 9, 9, 9),
        dict(kernel_shape=[3, 3, 3], strides=[3, 3, 3], dilations=[2, 2, 2], ceil_mode=1),
    ),
}


@pytest.mark.parametrize("shape, attributes", WINDOWS.values(), ids=WINDOWS.keys())
def test_max_pool_and_its_indices(tmp_path, shape, attributes):
    x = floats(*shape)
    (y,) = check_node(tmp_path, "MaxPool", [x], attributes)
    # The reference evaluator leaves the image and channel out of some indices; ONNX counts them in.
    _, indices = run_node(tmp_path, "MaxPool", [x], attributes, [(y.dtype, y.shape), (np.int64, y.shape)])
    np.testing.assert_array_equal(x.ravel()[indices], y)
    plane = int(np.prod(shape[2:]))
    planes = np.arange(shape[0] * shape[1]).reshape(shape[:2] + (1,) * (len(shape) - 2))
    np.testing.assert_array_equal(indices // plane, np.broadcast_to(planes, y.shape))


@pytest.mark.parametrize("shape, attributes", WINDOWS.values(), ids=WINDOWS.keys())
@pytest.mark.parametrize("count_include_pad", [0, 1])
def test_average_pool_counts_pads_as_asked(tmp_path, shape, attributes, count_include_pad):
    # onnxruntime as the reference: where ceil mode makes the last window overhang the input, onnx's
    # reference evaluator pads both ends and so shifts every window.
    attributes = dict(attributes, count_include_pad=count_include_pad)
    check_node(tmp_path, "AveragePool", [floats(*shape)], attributes, engine="onnxruntime")


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.float16, np.float64])
def test_max_pool_other_element_types(tmp_path, dtype):
    if np.dtype(dtype).kind == "f":
        x = floats(1, 2, 6, 6, dtype=dtype)
    else:
        x = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max + 1, (1, 2, 6, 6)).astype(dtype)
    check_node(tmp_path, "MaxPool", [x], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2]))


@pytest.mark.parametrize("shape", [(1, 1, 4, 5), (2, 1, 3, 2, 4)], ids=["2-d", "3-d"])
def test_max_pool_column_major_indices(tmp_path, shape):
    # storage_order 1: indices count the first spatial axis fastest.
    x = floats(*shape)
    result_shape = shape[:2] + tuple(size - 1 for size in shape[2:])
    attributes = dict(kernel_shape=[2] * (len(shape) - 2), storage_order=1)
    y, indices = run_node(
        tmp_path, "MaxPool", [x], attributes, [(np.float32, result_shape), (np.int64, result_shape)]
    )
    plane = int(np.prod(shape[2:]))
    for position, index in np.ndenumerate(indices):
        n, c = position[:2]
        assert index // plane == n * shape[1] + c
        spatial = np.unravel_index(index % plane, shape[2:], order="F")
        assert x[(n, c, *spatial)] == y[position]


def test_max_pool_ties_and_nan(tmp_path):
    # The first of equal maxima is reported; NaN never wins against a number.
    x = np.array([[[[1, 3, 3, np.nan], [0, 3, np.nan, np.nan]]]], np.float32)
    y, indices = run_node(
        tmp_path,
        "MaxPool",
        [x],
        dict(kernel_shape=[2, 2], strides=[2, 2]),
        results=[(np.float32, (1, 1, 1, 2)), (np.int64, (1, 1, 1, 2))],
    )
    assert y.ravel().tolist() == [3, 3]
    assert indices.ravel().tolist() == [1, 2]


# 2-d and 1-d windows of the vector paths (a stride of 1 or 2 along the row) on rows that leave a partial
# vector, with padding on either side, beside a few of the single-value path (stride 3, rows too narrow).
VECTOR_WINDOWS = {
    "3x3 stride 2, width 37": ((2, 3, 13, 37), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    "3x3 stride 1, uneven pads": ((1, 2, 9, 45), dict(kernel_shape=[3, 3], pads=[1, 2, 2, 1])),
    "2x2 stride 2, width 67": ((1, 3, 11, 67), dict(kernel_shape=[2, 2], strides=[2, 2])),
    "3x2 dilated, stride 2 along the row": (
        (1, 2, 10, 70),
        dict(kernel_shape=[3, 2], strides=[1, 2], dilations=[2, 3], pads=[2, 1, 0, 2]),
    ),
    "5 taps stride 1, width 100": ((1, 2, 3, 100), dict(kernel_shape=[1, 5], pads=[0, 4, 0, 3])),
    "row narrower than a vector": ((1, 2, 6, 5), dict(kernel_shape=[2, 3], pads=[0, 1, 1, 1])),
    # Rows of a few vectors' worth or less take narrower vectors: half, a quarter, an eighth of a register.
    "3x3 stride 2, width 32": ((1, 3, 9, 32), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    "3x3 stride 2, width 19": ((1, 2, 5, 19), dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    "3x3 stride 1, width 11": ((1, 2, 5, 11), dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    "stride 3": ((1, 2, 12, 40), dict(kernel_shape=[3, 3], strides=[3, 3], pads=[1, 1, 1, 1])),
    "1-d stride 2": ((2, 3, 77), dict(kernel_shape=[5], strides=[2], pads=[2, 2])),
}


def window_taps(size, kernel, stride, dilation, pad_begin, pad_end):
    """Per output: the input positions of its taps (in order) and whether each falls inside the input,
    and the number of taps inside the padded input."""
    outputs = (size + pad_begin + pad_end - (kernel - 1) * dilation - 1) // stride + 1
    positions = np.arange(outputs)[:, None] * stride - pad_begin + np.arange(kernel)[None, :] * dilation
    inside = (positions >= 0) & (positions < size)
    return np.clip(positions, 0, size - 1), inside, (positions < size + pad_end).sum(axis=1)


def spatial_taps(shape, attributes):
    """window_taps along each spatial axis of an N x C x ... input (ceil_mode 0)."""
    rank = len(shape) - 2
    kernel = attributes["kernel_shape"]
    strides = attributes.get("strides", [1] * rank)
    dilations = attributes.get("dilations", [1] * rank)
    pads = attributes.get("pads", [0] * 2 * rank)
    return [
        window_taps(shape[2 + a], kernel[a], strides[a], dilations[a], pads[a], pads[rank + a])
        for a in range(rank)
    ]


def separable_pool(x, attributes, combine, dtype):
    """The emulator's order of combining a window's taps, in dtype: the rows under an output row element by
    element into one line (row after row), then each output's taps along that line (left to right)."""
    axes = spatial_taps(x.shape, attributes)
    (rows, row_inside, _), (columns, column_inside, _) = [window_taps(1, 1, 1, 1, 0, 0)] * (
        2 - len(axes)
    ) + axes
    x2 = (x if x.ndim == 4 else x[:, :, None, :]).astype(dtype)
    result = np.empty(x2.shape[:2] + (len(rows), len(columns)), dtype)
    for oh in range(len(rows)):
        under = rows[oh][row_inside[oh]]
        line = x2[:, :, under[0]]
        for ih in under[1:]:
            line = combine(line, x2[:, :, ih])
        value, started = np.zeros_like(result[:, :, oh]), np.zeros(len(columns), bool)
        for tw in range(columns.shape[1]):
            inside, tap = column_inside[:, tw], line[:, :, columns[:, tw]]
            value = np.where(inside & started, combine(value, tap), np.where(inside, tap, value))
            started |= inside
        result[:, :, oh] = value
    return result.reshape(x.shape[:2] + result.shape[2 + (x.ndim == 3) :])


def larger(a, b):
    """The maximum's step: b where it is larger or a is NaN. NaN loses to any number, a tie keeps the
    earlier tap and a window of NaN alone gives its last NaN, bit for bit."""
    if a.dtype.kind != "f":
        return np.maximum(a, b)
    return np.where((b > a) | np.isnan(a), b, a)


def average_pool_reference(x, attributes, count_include_pad):
    """The sums in float64 in the emulator's order, one division, one rounding to the element type; the
    default NaN where the window holds NaN (or infinities of both signs)."""
    sums = separable_pool(x, attributes, np.add, np.float64)
    divisor = np.ones((), np.int64)
    for _, inside, padded in spatial_taps(x.shape, attributes):
        divisor = np.multiply.outer(divisor, padded if count_include_pad else inside.sum(axis=1))
    with np.errstate(invalid="ignore"):
        means = sums / divisor
    return np.where(np.isnan(means), np.nan, means).astype(x.dtype)


def awkward_values(shape, dtype, seed):
    """Floats: normal, with NaN of three payloads, -inf, zeros of both signs, and windows of NaN only;
    integers crowding the type's extremes."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        x = rng.standard_normal(shape).astype(dtype)
        bits = np.dtype(f"u{dtype.itemsize}")
        sign = 1 << (8 * dtype.itemsize - 1)
        quiet = np.array(np.nan, dtype).view(bits)
        unusual = np.array(
            [quiet, quiet | 1, quiet | sign | 2, np.array(-np.inf, dtype).view(bits), 0, sign], bits
        )
        pick = rng.random(shape) < 0.5
        x[pick] = rng.choice(unusual, shape)[pick].view(dtype)
        x[..., :3] = rng.choice(unusual[:3], shape[:-1] + (3,)).view(dtype)  # the first windows: NaN alone
        return x
    info = np.iinfo(dtype)
    extremes = np.array([info.min, info.min + 1, info.max - 1, info.max], dtype)
    x = rng.integers(info.min, info.max, shape, endpoint=True).astype(dtype)
    return np.where(rng.random(shape) < 0.6, rng.choice(extremes, shape), x)


@pytest.mark.parametrize("shape, attributes", VECTOR_WINDOWS.values(), ids=VECTOR_WINDOWS.keys())
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int8, np.uint8])
def test_max_pool_is_the_largest_number_bit_for_bit(tmp_path, shape, attributes, dtype):
    x = awkward_values(shape, dtype, seed=len(shape) + shape[-1])
    expected = separable_pool(x, attributes, larger, dtype)
    (y,) = run_node(tmp_path, "MaxPool", [x], attributes, [(dtype, expected.shape)])
    assert y.tobytes() == expected.tobytes()


@pytest.mark.parametrize("shape, attributes", VECTOR_WINDOWS.values(), ids=VECTOR_WINDOWS.keys())
@pytest.mark.parametrize("count_include_pad", [0, 1])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_average_pool_sums_in_one_order_whatever_the_path(
    tmp_path, shape, attributes, count_include_pad, dtype
):
    x = awkward_values(shape, dtype, seed=shape[-1])
    attributes = dict(attributes, count_include_pad=count_include_pad)
    expected = average_pool_reference(x, attributes, count_include_pad)
    (y,) = run_node(tmp_path, "AveragePool", [x], attributes, [(dtype, expected.shape)])
    assert y.tobytes() == expected.tobytes()


@pytest.mark.parametrize("shape", [(2, 3, 5, 7), (1, 2, 3, 4, 5), (1, 4, 11)], ids=["2-d", "3-d", "1-d"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_global_average_pool(tmp_path, shape, dtype):
    check_node(tmp_path, "GlobalAveragePool", [floats(*shape, dtype=dtype)], rtol=1e-3, atol=1e-3)


def test_global_average_over_nan_is_the_default_nan(tmp_path):
    x = floats(2, 3, 5, 7)
    x[0, 1, 2, 3] = np.array(0xFFC00005, np.uint32).view(np.float32)
    x[1, 2, 0, 0], x[1, 2, 4, 6] = np.inf, -np.inf
    (y,) = run_node(tmp_path, "GlobalAveragePool", [x], results=[(np.float32, (2, 3, 1, 1))])
    nan = np.isnan(y.ravel())
    assert nan.tolist() == [False, True, False, False, False, True]
    assert set(y.ravel()[nan].view(np.uint32).tolist()) == {0x7FC00000}


REFUSALS = {
    "window over padding only": (
        "MaxPool",
        [floats(1, 1, 4, 4)],
        dict(kernel_shape=[2, 2], pads=[2, 2, 0, 0]),
        [(np.float32, (1, 1, 4, 4))],
        "output 0 along spatial dim 0 covers only padding (pads must be smaller than the window)",
    ),
    "no kernel_shape": (
        "AveragePool",
        [floats(1, 1, 4, 4)],
        {},
        [(np.float32, (1, 1, 4, 4))],
        "attribute 'kernel_shape' is required",
    ),
    "storage order 2": (
        "MaxPool",
        [floats(1, 1, 4, 4)],
        dict(kernel_shape=[2, 2], storage_order=2),
        [(np.float32, (1, 1, 3, 3))],
        "attribute 'storage_order' must be 0 or 1",
    ),
    "indices not int64": (
        "MaxPool",
        [floats(1, 1, 4, 4)],
        dict(kernel_shape=[2, 2]),
        [(np.float32, (1, 1, 3, 3)), (np.int32, (1, 1, 3, 3))],
        "'out1' has element type S32, the operation takes S64",
    ),
    "ceil_mode not a flag": (
        "MaxPool",
        [floats(1, 1, 4, 4)],
        dict(kernel_shape=[2, 2], ceil_mode=2),
        [(np.float32, (1, 1, 3, 3))],
        "attribute 'ceil_mode' must be 0 or 1",
    ),
    "wrong result dims": (
        "AveragePool",
        [floats(1, 1, 5, 5)],
        dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1),
        [(np.float32, (1, 1, 2, 2))],
        "result 'out0' has dims [1, 1, 2, 2], the operation makes [1, 1, 3, 3]",
    ),
    "integer average": (
        "AveragePool",
        [np.ones((1, 1, 4, 4), np.uint8)],
        dict(kernel_shape=[2, 2]),
        [(np.uint8, (1, 1, 3, 3))],
        "'in0' has element type U8, the operation takes F32, F64, F16",
    ),
    "global pool of a matrix": (
        "GlobalAveragePool",
        [floats(2, 3)],
        {},
        [(np.float32, (2, 3))],
        "input has 2 dims, the operation takes at least 3",
    ),
}


@pytest.mark.parametrize(
    "op_type, operands, attributes, results, reason", REFUSALS.values(), ids=REFUSALS.keys()
)
def test_unsupported_or_inconsistent_forms_are_refused_at_load(
    tmp_path, capfd, op_type, operands, attributes, results, reason
):
    assert load_refusal(tmp_path, capfd, op_type, operands, attributes, results) == reason
