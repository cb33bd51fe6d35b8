"""Element-wise graph operators against onnx's reference evaluator: broadcasting arithmetic in every
element type, activations, Clip, BatchNormalization and Cast, and what each refuses at load."""

import itertools

import numpy as np
import pytest
from graph_op_runs import Const, graph_model, load_refusal, run_graph_op, run_like_reference
from QZ_QZMRuntime import QZ_QZMRuntime

pytest.importorskip("onnx")

ARITHMETIC_TYPES = [
    "float32",
    "float64",
    "float16",
    "int8",
    "uint8",
    "int16",
    "uint16",
    "int32",
    "int64",
    "uint32",
]


def values(shape, dtype, seed=0, nonzero=False):
    """Values of the type, spanning its range where it is narrow so that integer results wrap."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        array = rng.uniform(-4, 4, shape).astype(dtype)
    else:
        info = np.iinfo(dtype)
        low, high = max(info.min, -300), min(info.max, 300)
        array = rng.integers(low, high, shape, endpoint=True).astype(dtype)
    if nonzero:
        array[array == 0] = 3
    return array


# (a dims, b dims): same dims, a scalar, a channel vector against NCHW, both sides broadcast, fewer dims.
BROADCASTS = [
    ((2, 3, 4), (2, 3, 4)),
    ((2, 3, 4), ()),
    ((), (5,)),
    ((2, 3, 4, 5), (3, 1, 1)),
    ((3, 1), (1, 4)),
    ((5,), (2, 3, 5)),
    ((2, 1, 4), (1, 3, 1)),
    ((1, 1), (1, 1)),
]


@pytest.mark.parametrize("op", ["Add", "Sub", "Mul", "Div"])
@pytest.mark.parametrize("dtype", ARITHMETIC_TYPES)
def test_arithmetic_matches_reference_in_every_type(tmp_path, op, dtype):
    a = values((2, 3, 4), dtype, seed=1)
    b = values((3, 1), dtype, seed=2, nonzero=True)
    (got,), (want,) = run_like_reference(tmp_path, op, [a, b])
    if np.dtype(dtype).kind == "f":
        np.testing.assert_allclose(got, want, rtol=1e-3 if dtype == "float16" else 1e-6)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("a_dims, b_dims", BROADCASTS)
@pytest.mark.parametrize("constant", [False, True], ids=["tensors", "constant b"])
def test_broadcasting_lines_up_every_element(tmp_path, a_dims, b_dims, constant):
    a = values(a_dims, "float32", seed=3)
    b = values(b_dims, "float32", seed=4, nonzero=True)
    operand_b = Const(b) if constant else b
    for op in ("Sub", "Div"):  # not commutative: operands cannot swap unnoticed
        (got,), (want,) = run_like_reference(tmp_path, op, [a, operand_b])
        np.testing.assert_allclose(got, want, rtol=1e-6)


# Large enough for a task on two cores to divide them (256Ki result elements and more), in odd sizes so
# that the parts' bounds fall inside broadcast rows.
LARGE_BROADCASTS = [
    ((3, 31, 67, 43), (3, 31, 67, 43)),
    ((3, 31, 67, 43), (31, 1, 1)),
    ((3, 31, 67, 43), (67, 1)),
    ((1, 31, 1, 43), (3, 1, 67, 1)),
    ((), (270001,)),
]


def run_on_two_cores(tmp_path, op, operands, dtype):
    expected_dims = np.broadcast_shapes(*(np.shape(operand) for operand in operands))
    path = graph_model(op, operands, [(dtype, expected_dims)], {}).write(tmp_path / f"{op}.qzm")
    runtime = QZ_QZMRuntime(str(path))
    runtime.set_scheduling_params(jpu_cores={"m": [0, 1]})
    return runtime.run({f"in{i}": operand for i, operand in enumerate(operands)})["m"]["out0"]


@pytest.mark.parametrize("a_dims, b_dims", LARGE_BROADCASTS)
def test_broadcasts_divided_between_cores_are_numpys_bytes(tmp_path, a_dims, b_dims):
    a = values(a_dims, "float32", seed=7)
    b = values(b_dims, "float32", seed=8, nonzero=True)
    for op, numpy_op in (("Sub", np.subtract), ("Div", np.divide), ("Max", np.maximum)):
        got = run_on_two_cores(tmp_path, op, [a, b], np.float32)
        assert got.tobytes() == numpy_op(a, b).tobytes(), op


def test_a_division_by_zero_in_another_threads_part_fails_the_run(tmp_path, capfd):
    a = np.arange(270000, dtype=np.int32)
    b = np.ones(270000, np.int32)
    b[-1] = 0  # in the last part, which a helper thread computes
    with pytest.raises(RuntimeError):
        run_on_two_cores(tmp_path, "Div", [a, b], np.int32)
    assert "integer division by zero" in capfd.readouterr().err


@pytest.mark.parametrize("b_dims", [(270001,), ()], ids=["same dims", "scalar"])
def test_where_nan_meets_nan_the_first_operands_wins_on_any_cores(tmp_path, b_dims):
    rng = np.random.default_rng(9)
    quiet = 0x7FC00000
    a = (quiet | rng.integers(1, 1 << 20, 270001)).astype(np.uint32)
    b = np.asarray(quiet | 1 << 31 | rng.integers(1, 1 << 20, b_dims), np.uint32)
    a[::3] = np.float32(2.5).view(np.uint32)  # a number: b's NaN there
    a, b = a.view(np.float32), b.view(np.float32)
    expected = np.where(np.isnan(a), a, np.broadcast_to(b, a.shape))
    for op in ("Add", "Sub", "Mul", "Div"):
        got = run_on_two_cores(tmp_path, op, [a, b], np.float32)
        assert got.tobytes() == expected.tobytes(), op


def test_integer_division_truncates_and_wraps(tmp_path):
    a = np.array([7, -7, 7, -7, -(2**31), -(2**31), 0], np.int32)
    b = np.array([2, 2, -2, -2, -1, 1, 5], np.int32)
    (got,) = run_graph_op(tmp_path, "Div", [a, b], [("int32", a.shape)])
    np.testing.assert_array_equal(got, [3, -3, -3, 3, -(2**31), -(2**31), 0])


def test_integer_division_by_zero_fails_the_run(tmp_path, capfd):
    a = np.array([4, 5], np.int64)
    with pytest.raises(RuntimeError):
        run_graph_op(tmp_path, "Div", [a, Const(np.array([1, 0], np.int64))], [("int64", a.shape)])
    assert "integer division by zero" in capfd.readouterr().err


def test_float_division_by_zero_gives_ieee_results(tmp_path):
    a = np.array([1, -1, 0], np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        (got,), (want,) = run_like_reference(tmp_path, "Div", [a, np.zeros(3, np.float32)])
    np.testing.assert_array_equal(got, want)


def test_padded_model_input_is_read_at_its_strides(tmp_path):
    a = values((3, 4), "float32", seed=5)
    b = values((4,), "float32", seed=6)
    layouts = {0: dict(strides=[32, 4], byte_size=96)}  # rows padded to 8 floats
    (got,) = run_graph_op(tmp_path, "Add", [a, b], [("float32", (3, 4))], input_layouts=layouts)
    np.testing.assert_array_equal(got, a + b)


UNARY = {
    "Relu": ["float32", "float64", "float16", "int8", "int32", "int64"],
    "Abs": ["float32", "float64", "int8", "uint8", "int32", "int64"],
    "Neg": ["float32", "float64", "int8", "int32", "int64"],
    "Sigmoid": ["float32", "float64", "float16"],
    "Tanh": ["float32", "float64"],
    "Exp": ["float32", "float64"],
    "Sqrt": ["float32", "float64"],
}


@pytest.mark.parametrize("op, dtype", [(op, t) for op, types in UNARY.items() for t in types])
def test_unary_operators_match_reference(tmp_path, op, dtype):
    x = values((3, 5), dtype, seed=7)
    if op == "Sqrt":
        x = np.abs(x)
    if np.dtype(dtype).kind == "i":
        x.flat[0] = np.iinfo(dtype).min  # abs and negation of the lowest value wrap
    (got,), (want,) = run_like_reference(tmp_path, op, [x])
    if np.dtype(dtype).kind == "f":
        np.testing.assert_allclose(got, want, rtol=1e-3 if dtype == "float16" else 1e-6)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.filterwarnings(
    "ignore:overflow encountered in exp", "ignore:invalid value encountered in divide"
)
def test_activations_keep_nan_and_saturate_at_the_extremes(tmp_path):
    x = np.array([np.nan, -np.inf, np.inf, -100, 100, -0.0], np.float32)
    for op in ("Relu", "Sigmoid", "Tanh", "LeakyRelu"):
        (got,), (want,) = run_like_reference(tmp_path, op, [x])
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=op)


@pytest.mark.parametrize("attrs", [{}, {"alpha": 0.25}, {"alpha": -2.0}])
def test_leaky_relu_scales_the_negative_side_by_alpha(tmp_path, attrs):
    x = values((4, 6), "float32", seed=8)
    (got,), (want,) = run_like_reference(tmp_path, "LeakyRelu", [x], **attrs)
    np.testing.assert_allclose(got, want, rtol=1e-6)


CLIP_CASES = {
    "no bounds": [],
    "low bound only": [np.float32(-1)],
    "both bounds": [np.float32(-1), np.float32(2)],
    "low above high": [np.float32(3), np.float32(1)],
    "bounds as 1-element vectors": [np.array([-1], np.float32), np.array([0.5], np.float32)],
}


@pytest.mark.parametrize("bounds", CLIP_CASES.values(), ids=CLIP_CASES.keys())
@pytest.mark.parametrize("constant", [False, True], ids=["tensor bounds", "constant bounds"])
def test_clip_limits_to_its_bounds(tmp_path, bounds, constant):
    x = np.concatenate([values((10,), "float32", seed=9), [np.nan]]).astype(np.float32)
    operands = [x] + [Const(b) if constant else np.asarray(b) for b in bounds]
    (got,), (want,) = run_like_reference(tmp_path, "Clip", operands)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int32", "int64", "float16"])
def test_clip_in_other_types(tmp_path, dtype):
    x = values((12,), dtype, seed=10)
    low, high = np.array(2, dtype), np.array(90, dtype)
    (got,), (want,) = run_like_reference(tmp_path, "Clip", [x, Const(low), Const(high)])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("dims", [(2, 3, 4, 5), (4, 3), (1, 3, 2, 2, 2)])
@pytest.mark.parametrize("constant", [True, False], ids=["constant statistics", "tensor statistics"])
def test_batch_normalization_normalises_each_channel(tmp_path, dims, constant):
    rng = np.random.default_rng(11)
    x = rng.normal(size=dims).astype(np.float32)
    channels = dims[1]
    scale, bias, mean = (rng.normal(size=channels).astype(np.float32) for _ in range(3))
    variance = rng.uniform(0.1, 2, channels).astype(np.float32)
    statistics = [Const(v) if constant else v for v in (scale, bias, mean, variance)]
    (got,), (want,) = run_like_reference(tmp_path, "BatchNormalization", [x, *statistics], epsilon=1e-3)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_batch_normalization_in_double_with_float_statistics(tmp_path):
    rng = np.random.default_rng(12)
    x = rng.normal(size=(2, 3, 4)).astype(np.float64)
    statistics = [Const(rng.uniform(0.5, 1.5, 3).astype(np.float32)) for _ in range(4)]
    (got,), (want,) = run_like_reference(tmp_path, "BatchNormalization", [x, *statistics])
    np.testing.assert_allclose(got, want, rtol=1e-6)


CAST_TYPES = ["float32", "float64", "float16", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64"]
CAST_TYPES += ["uint64", "bool"]
ONNX_CODES = dict(
    float32=1, uint8=2, int8=3, uint16=4, int16=5, int32=6, int64=7, bool=9, float16=10, float64=11, uint32=12
)
ONNX_CODES.update(uint64=13)


def cast_source(src, dst):
    """Values of src whose cast to dst is defined (floats to integers only within the range)."""
    candidates = np.array([0, 1, 2, 3, 100, 127, -1, -128, 2.5, -1.75, 1e-3, 70000, -70000, 255.9])
    src, dst = np.dtype(src), np.dtype(dst)
    if src.kind == "b":
        return np.array([True, False, True])
    keep = []
    for value in candidates:
        if src.kind in "iu" and (value != int(value) or not np.iinfo(src).min <= value <= np.iinfo(src).max):
            continue
        if src == np.float16 and abs(value) > 65504:
            continue
        if (
            src.kind == "f"
            and dst.kind in "iu"
            and not np.iinfo(dst).min <= np.trunc(value) <= np.iinfo(dst).max
        ):
            continue
        keep.append(value)
    return np.array(keep).astype(src)


@pytest.mark.parametrize("src, dst", list(itertools.product(CAST_TYPES, CAST_TYPES)))
def test_cast_converts_like_astype(tmp_path, src, dst):
    x = cast_source(src, dst).reshape(1, -1)
    (got,) = run_graph_op(tmp_path, "Cast", [x], [(dst, x.shape)], to=ONNX_CODES[dst])
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(got, x.astype(dst))
    assert got.dtype == np.dtype(dst)


F32 = np.zeros((2, 3), np.float32)
REFUSALS = {
    "dims that do not broadcast": (
        "Add",
        [F32, np.zeros((3, 2), np.float32)],
        [("float32", (2, 3))],
        {},
        "operands 'in0' [2, 3] and 'in1' [3, 2] do not broadcast",
    ),
    "result of other dims": (
        "Mul",
        [F32, np.zeros(3, np.float32)],
        [("float32", (3, 2))],
        {},
        "result 'out0' has dims [3, 2], the operation makes [2, 3]",
    ),
    "mixed element types": (
        "Add",
        [F32, np.zeros(3, np.int32)],
        [("float32", (2, 3))],
        {},
        "'in0' (F32) and 'in1' (S32) must have the same element type",
    ),
    "result of another type": (
        "Relu",
        [F32],
        [("float64", (2, 3))],
        {},
        "'in0' (F32) and 'out0' (F64) must have the same element type",
    ),
    "sigmoid of integers": (
        "Sigmoid",
        [np.zeros(3, np.int32)],
        [("int32", (3,))],
        {},
        "'in0' has element type S32, the operation takes F16, F32, F64",
    ),
    "relu of unsigned integers": (
        "Relu",
        [np.zeros(3, np.uint8)],
        [("uint8", (3,))],
        {},
        "'in0' has element type U8, the operation takes S8, S16, S32, S64, F16, F32, F64",
    ),
    "attribute of another operator": (
        "Relu",
        [F32],
        [("float32", (2, 3))],
        {"alpha": 0.5},
        "unknown attribute 'alpha'",
    ),
    "clip bound of two elements": (
        "Clip",
        [F32, Const(np.zeros(2, np.float32))],
        [("float32", (2, 3))],
        {},
        "bound 'const1' must be a scalar, not [2]",
    ),
    "batch normalization in training": (
        "BatchNormalization",
        [F32] + [Const(np.ones(3, np.float32))] * 4,
        [("float32", (2, 3))],
        {"training_mode": 1},
        "attribute 'training_mode' must be 0 (inference)",
    ),
    "batch normalization statistics of another length": (
        "BatchNormalization",
        [F32] + [Const(np.ones(2, np.float32))] * 4,
        [("float32", (2, 3))],
        {},
        "'const1' has dims [2], the operation takes [3] (one per channel)",
    ),
    "cast without a target": ("Cast", [F32], [("int32", (2, 3))], {}, "attribute 'to' is required"),
    "cast to bfloat16": (
        "Cast",
        [F32],
        [("float16", (2, 3))],
        {"to": 16},
        "attribute 'to' = 16 names a type without an element type here",
    ),
    "cast result not of the target type": (
        "Cast",
        [F32],
        [("int32", (2, 3))],
        {"to": 7},
        "result 'out0' has element type S32, attribute 'to' makes S64",
    ),
}


@pytest.mark.parametrize("op, operands, results, attrs, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_unsupported_forms_are_refused_at_load(tmp_path, capfd, op, operands, results, attrs, reason):
    assert load_refusal(tmp_path, capfd, op, operands, results, **attrs) == reason
