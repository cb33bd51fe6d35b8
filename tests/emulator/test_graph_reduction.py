"""Softmax, ArgMax and the Reduce operators against onnx's reference evaluator: every axis, kept or
dropped dims, NaN, ties, and what they refuse at load."""

import numpy as np
import pytest
from graph_op_runs import Const, load_refusal, run_like_reference

pytest.importorskip("onnx")


def sample(shape, dtype="float32", seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.normal(scale=3, size=shape).astype(dtype)
    return rng.integers(-50, 50, shape).astype(dtype)


@pytest.mark.parametrize("axis", [None, 0, 1, 2, -1, -3])
@pytest.mark.parametrize("dtype", ["float32", "float64", "float16"])
def test_softmax_along_each_axis(tmp_path, axis, dtype):
    x = sample((2, 3, 4), dtype, seed=1) * 10  # large values: the maximum must be subtracted
    attrs = {} if axis is None else {"axis": axis}
    (got,), (want,) = run_like_reference(tmp_path, "Softmax", [x], **attrs)
    np.testing.assert_allclose(got, want, rtol=2e-3 if dtype == "float16" else 1e-5, atol=1e-7)


def test_softmax_of_a_row_with_nan_or_infinity(tmp_path):
    x = np.array([[1, np.nan, 2], [1, np.inf, 2], [-np.inf, 0, 0]], np.float32)
    with np.errstate(invalid="ignore"):
        (got,), (want,) = run_like_reference(tmp_path, "Softmax", [x])
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("axis", [0, 1, 2, -1])
@pytest.mark.parametrize("keepdims", [0, 1])
@pytest.mark.parametrize("select_last_index", [0, 1])
def test_argmax_picks_the_first_or_last_of_ties(tmp_path, axis, keepdims, select_last_index):
    x = np.random.default_rng(2).integers(0, 3, (3, 4, 5)).astype(np.float32)  # many ties
    attrs = dict(axis=axis, keepdims=keepdims, select_last_index=select_last_index)
    (got,), (want,) = run_like_reference(tmp_path, "ArgMax", [x], **attrs)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("select_last_index", [0, 1])
def test_argmax_takes_nan_as_the_largest(tmp_path, select_last_index):
    x = np.array([[1, np.nan, 5, np.nan], [np.inf, 2, np.inf, 0]], np.float32)
    (got,), (want,) = run_like_reference(tmp_path, "ArgMax", [x], axis=1, select_last_index=select_last_index)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int32", "int64", "float16", "float64"])
def test_argmax_in_other_types(tmp_path, dtype):
    x = sample((4, 6), dtype, seed=3)
    (got,), (want,) = run_like_reference(tmp_path, "ArgMax", [x], axis=1, keepdims=0)
    np.testing.assert_array_equal(got, want)


AXES = [None, [], [0], [1], [-1], [0, 2], [2, 0], [0, 1, 2], [1, 3]]


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMax", "ReduceMin", "ReduceMean"])
@pytest.mark.parametrize("axes", AXES, ids=str)
@pytest.mark.parametrize("keepdims", [0, 1])
def test_reductions_over_any_axes(tmp_path, op, axes, keepdims):
    x = sample((2, 3, 4, 5), seed=4)
    operands = [x] if axes is None else [x, Const(np.array(axes, np.int64))]
    (got,), (want,) = run_like_reference(tmp_path, op, operands, keepdims=keepdims)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMax", "ReduceMin", "ReduceMean"])
def test_empty_axes_with_noop_copy_the_input(tmp_path, op):
    x = sample((2, 3), seed=5)
    (got,), _ = run_like_reference(tmp_path, op, [x, Const(np.array([], np.int64))], noop_with_empty_axes=1)
    np.testing.assert_array_equal(got, x)


@pytest.mark.parametrize(
    "op, dtype",
    [("ReduceSum", "int32"), ("ReduceSum", "uint64"), ("ReduceMean", "int64"), ("ReduceMax", "int8")]
    + [("ReduceMax", "uint8"), ("ReduceSum", "float16"), ("ReduceMean", "float64")]
    + [("ReduceMin", "int8"), ("ReduceMin", "uint64"), ("ReduceMin", "float16")],
)
def test_reductions_in_other_types(tmp_path, op, dtype):
    x = sample((3, 7), dtype, seed=6)
    (got,), (want,) = run_like_reference(tmp_path, op, [x, Const(np.array([1], np.int64))])
    np.testing.assert_allclose(got, want, rtol=2e-3 if dtype == "float16" else 1e-6)


@pytest.mark.parametrize("op", ["ReduceMax", "ReduceMin"])
@pytest.mark.parametrize("dims", [(3, 4), (3, 0)])
def test_reduce_max_and_min_of_booleans_are_any_and_all(tmp_path, op, dims):
    x = np.random.default_rng(7).random(dims) > 0.3
    (got,), (want,) = run_like_reference(tmp_path, op, [x, Const(np.array([1], np.int64))], keepdims=0)
    np.testing.assert_array_equal(got, want)


def test_integer_sums_wrap_and_means_truncate(tmp_path):
    x = np.array([[2**31 - 1, 1, 0], [-7, 0, 0]], np.int32)
    for op in ("ReduceSum", "ReduceMean"):
        (got,), (want,) = run_like_reference(tmp_path, op, [x, Const(np.array([1], np.int64))], keepdims=0)
        np.testing.assert_array_equal(got, want, err_msg=op)


@pytest.mark.parametrize("op", ["ReduceMax", "ReduceMin"])
def test_reduce_max_and_min_keep_nan(tmp_path, op):
    x = np.array([[1, np.nan, 3], [-np.inf, -np.inf, -np.inf], [np.inf, np.inf, np.inf]], np.float32)
    (got,), (want,) = run_like_reference(tmp_path, op, [x, Const(np.array([1], np.int64))])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceMax", "ReduceMin"])
def test_reducing_an_empty_axis_gives_the_identity(tmp_path, op):
    x = np.zeros((2, 0, 3), np.float32)
    (got,), (want,) = run_like_reference(tmp_path, op, [x, Const(np.array([1], np.int64))], keepdims=0)
    np.testing.assert_array_equal(got, want)


X = np.zeros((2, 3), np.float32)
AXES_1 = Const(np.array([1], np.int64))
REFUSALS = {
    "softmax of integers": (
        "Softmax",
        [np.zeros(3, np.int32)],
        [("int32", (3,))],
        {},
        "'in0' has element type S32",
    ),
    "softmax axis outside": (
        "Softmax",
        [X],
        [("float32", (2, 3))],
        {"axis": 2},
        "axis 2 is outside the 2 dims",
    ),
    "argmax result not int64": ("ArgMax", [X], [("int32", (1, 3))], {}, "'out0' has element type S32"),
    "argmax of an empty axis": (
        "ArgMax",
        [np.zeros((0, 3), np.float32)],
        [("int64", (1, 3))],
        {},
        "axis 0 is empty: it has no largest element",
    ),
    "argmax keepdims ignored": ("ArgMax", [X], [("int64", (3,))], {}, "result 'out0' has dims [3]"),
    "axes as a tensor": (
        "ReduceSum",
        [X, np.array([1], np.int64)],
        [("float32", (2, 1))],
        {},
        "axes 'in1' must be a constant: the result's dims depend on them",
    ),
    "axis given twice": (
        "ReduceMax",
        [X, Const(np.array([1, -1], np.int64))],
        [("float32", (2, 1))],
        {},
        "axis -1 is given twice",
    ),
    "axes of int32": (
        "ReduceMean",
        [X, Const(np.array([1], np.int32))],
        [("float32", (2, 1))],
        {},
        "'const1' has element type S32, the operation takes S64",
    ),
    "axes attribute of older opsets": (
        "ReduceSum",
        [X],
        [("float32", (2, 1))],
        {"axes": [1]},
        "unknown attribute",
    ),
    "reduce sum of int8": (
        "ReduceSum",
        [X.astype(np.int8), AXES_1],
        [("int8", (2, 1))],
        {},
        "element type S8",
    ),
    "integer mean of nothing": (
        "ReduceMean",
        [np.zeros((2, 0), np.int32), AXES_1],
        [("int32", (2, 1))],
        {},
        "the mean of no elements has no integer value",
    ),
}


@pytest.mark.parametrize("op, operands, results, attrs, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_unsupported_forms_are_refused_at_load(tmp_path, capfd, op, operands, results, attrs, reason):
    assert reason in load_refusal(tmp_path, capfd, op, operands, results, **attrs)
