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


@pytest.mark.parametrize("shape", [(2, 3, 5, 7), (1, 2, 3, 4, 5), (1, 4, 11)], ids=["2-d", "3-d", "1-d"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_global_average_pool(tmp_path, shape, dtype):
    check_node(tmp_path, "GlobalAveragePool", [floats(*shape, dtype=dtype)], rtol=1e-3, atol=1e-3)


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
