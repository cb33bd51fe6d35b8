"""Max, Min, Pow, Erf, Softplus, Log, the comparisons, the logical operators and Where against onnx's
reference evaluator: every element type they take, broadcasting, NaN and the extremes, and what each
refuses at load."""

import numpy as np
import pytest
from graph_op_runs import Const, load_refusal, run_like_reference

pytest.importorskip("onnx")

NUMERIC_TYPES = [
    "float32",
    "float64",
    "float16",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "int64",
    "uint64",
]


def values(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.uniform(-4, 4, shape).round(1).astype(dtype)  # rounded: ties occur
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -5), min(info.max, 5), shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("op", ["Max", "Min", "Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"])
@pytest.mark.parametrize("dtype", NUMERIC_TYPES)
def test_binary_operators_broadcast_in_every_type(tmp_path, op, dtype):
    a, b = values((2, 3, 4), dtype, 1), values((3, 1), dtype, 2)
    (got,), (want,) = run_like_reference(tmp_path, op, [a, b])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op", ["Max", "Min", "Equal", "Less", "Greater"])
def test_nan_makes_max_and_min_nan_and_compares_false(tmp_path, op):
    a = np.array([np.nan, 1, np.nan, -np.inf, 0.0], np.float32)
    b = np.array([1, np.nan, np.nan, np.inf, -0.0], np.float32)
    (got,), (want,) = run_like_reference(tmp_path, op, [a, b])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op", ["Equal", "And", "Or", "Xor"])
def test_booleans_compare_and_combine_with_broadcasting(tmp_path, op):
    a = np.array([[True, False], [True, True], [False, False]])
    (got,), (want,) = run_like_reference(tmp_path, op, [a, np.array([True, False])])
    np.testing.assert_array_equal(got, want)


def test_not(tmp_path):
    (got,), (want,) = run_like_reference(tmp_path, "Not", [np.array([[True, False, False]])])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", ["float32", "float64", "float16", "int8", "int16", "int64", "bool"])
def test_where_picks_whole_elements_of_any_type_with_broadcasting(tmp_path, dtype):
    rng = np.random.default_rng(3)
    condition = rng.random((3, 1, 4)) > 0.5
    x = rng.random((2, 4)) > 0.5 if dtype == "bool" else values((2, 4), dtype, 4)
    y = np.array(True) if dtype == "bool" else values((), dtype, 5)
    (got,), (want,) = run_like_reference(tmp_path, "Where", [condition, x, y])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", ["float32", "float64", "float16"])
def test_pow_erf_and_softplus_within_float_rounding(tmp_path, dtype):
    base = np.abs(values((4, 5), dtype, 6)) + np.array(0.5, dtype)
    exponent = values((5,), dtype, 7)
    tolerance = {"rtol": 2e-3} if dtype == "float16" else {"rtol": 2e-7 if dtype == "float32" else 1e-14}
    (got,), (want,) = run_like_reference(tmp_path, "Pow", [base, exponent])
    np.testing.assert_allclose(got, want, **tolerance)
    for op in ("Erf", "Softplus", "Log"):
        x = values((4, 5), dtype, 8)
        (got,), (want,) = run_like_reference(
            tmp_path, op, [np.abs(x) + np.array(0.1, dtype) if op == "Log" else x]
        )
        np.testing.assert_allclose(got, want, **tolerance, atol=1e-7, err_msg=op)


@pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")  # the references at NaN, 0 and -inf
def test_softplus_erf_and_log_at_the_extremes(tmp_path):
    x = np.array([-1000, -100, -20, -1e-8, 0, 1e-8, 20, 100, 1000, np.inf, -np.inf, np.nan], np.float32)
    (got,), _ = run_like_reference(tmp_path, "Softplus", [x])
    # log(1 + exp(x)) without overflow: x itself for large x, exp(x) for very negative x
    want = np.logaddexp(np.float64(0), x.astype(np.float64)).astype(np.float32)
    np.testing.assert_allclose(got, want, rtol=1e-7)
    for op in ("Erf", "Log"):  # Log: -inf at 0, NaN below
        (got,), (want,) = run_like_reference(tmp_path, op, [x])
        np.testing.assert_array_equal(got, want)


F32 = np.zeros((2, 3), np.float32)
REFUSALS = {
    "where with a float condition": (
        "Where",
        [F32, F32, F32],
        [("float32", (2, 3))],
        "'in0' has element type F32, the operation takes BOOL8",
    ),
    "where of two types": (
        "Where",
        [F32 > 0, F32, F32.astype(np.int32)],
        [("float32", (2, 3))],
        "'in1' (F32) and 'in2' (S32) must have the same element type",
    ),
    "less of booleans": (
        "Less",
        [F32 > 0, F32 > 0],
        [("bool", (2, 3))],
        "'in0' has element type BOOL8, the operation takes S8, U8, S16, U16, S32, U32, S64, U64, F16, F32, "
        "F64",
    ),
    "and of floats": (
        "And",
        [F32, F32],
        [("bool", (2, 3))],
        "'in0' has element type F32, the operation takes BOOL8",
    ),
    "comparison not to booleans": (
        "Greater",
        [F32, F32],
        [("float32", (2, 3))],
        "'out0' has element type F32, the operation takes BOOL8",
    ),
    "pow of integers": (
        "Pow",
        [F32.astype(np.int32), Const(np.int32(2))],
        [("int32", (2, 3))],
        "'in0' has element type S32, the operation takes F16, F32, F64",
    ),
    "max not broadcasting": (
        "Max",
        [F32, np.zeros((4,), np.float32)],
        [("float32", (2, 3))],
        "operands 'in0' [2, 3] and 'in1' [4] do not broadcast",
    ),
}


@pytest.mark.parametrize("op, operands, results, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_unsupported_forms_are_refused_at_load(tmp_path, capfd, op, operands, results, reason):
    assert load_refusal(tmp_path, capfd, op, operands, results) == reason
