"""MatMul, Gemm, QLinearMatMul and MatMulInteger on the emulator against onnx's reference evaluator."""

import numpy as np
import pytest
from graph_node_runs import check_node, load_refusal, run_node

rng = np.random.default_rng(7)


def floats(*shape, dtype=np.float32):
    return rng.standard_normal(shape).astype(dtype)


def ints(low, high, *shape, dtype):
    return rng.integers(low, high, shape).astype(dtype)


# Shapes cross the engine's tiles: 6-row tiles with remainders, 16-column panels with a partial last one,
# and depths above one cache block (256).
MATMUL_SHAPES = {
    "2-d": ((4, 3), (3, 5)),
    "tiles, partial panel and two depth blocks": ((13, 300), (300, 37)),
    "vector times matrix": ((7,), (7, 18)),
    "matrix times vector": ((9, 7), (7,)),
    "vector times vector": ((6,), (6,)),
    "batch times matrix": ((3, 5, 4), (4, 2)),
    "broadcast batches": ((2, 1, 3, 4), (5, 4, 17)),
    "vector times batch": ((4,), (3, 4, 2)),
    "empty depth": ((3, 0), (0, 4)),
}


@pytest.mark.parametrize("a_shape, b_shape", MATMUL_SHAPES.values(), ids=MATMUL_SHAPES.keys())
@pytest.mark.parametrize("b_constant", [False, True], ids=["b tensor", "b constant"])
def test_matmul_follows_numpy_matmul(tmp_path, a_shape, b_shape, b_constant):
    a, b = floats(*a_shape), floats(*b_shape)
    check_node(tmp_path, "MatMul", [a, b], constants={1} if b_constant else (), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.uint32, np.int64, np.uint64])
def test_matmul_other_element_types(tmp_path, dtype):
    if np.dtype(dtype).kind == "f":
        a, b = floats(2, 3, 20, dtype=dtype), floats(20, 17, dtype=dtype)
    else:
        # Large values: integer products wrap as numpy's do.
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, (2, 3, 20), dtype=dtype, endpoint=True)
        b = rng.integers(info.min, info.max, (20, 17), dtype=dtype, endpoint=True)
    (y,) = run_node(tmp_path, "MatMul", [a, b])
    if np.dtype(dtype).kind == "f":
        np.testing.assert_allclose(y, a @ b, rtol=1e-12)
    else:
        np.testing.assert_array_equal(y, a @ b)


GEMM_C_SHAPES = [None, (), (1,), (17,), (1, 17), (5, 1), (5, 17)]


@pytest.mark.parametrize("c_shape", GEMM_C_SHAPES, ids=str)
@pytest.mark.parametrize("trans_a, trans_b", [(0, 0), (1, 0), (0, 1), (1, 1)])
def test_gemm_transposes_scales_and_broadcasts_c(tmp_path, c_shape, trans_a, trans_b):
    a = floats(*((9, 5) if trans_a else (5, 9)))
    b = floats(*((17, 9) if trans_b else (9, 17)))
    c = None if c_shape is None else floats(*c_shape)
    attributes = dict(transA=trans_a, transB=trans_b, alpha=0.5, beta=-1.5)
    check_node(tmp_path, "Gemm", [a, b, c], attributes, rtol=1e-5, atol=1e-5)


def test_gemm_with_zero_beta_leaves_c_out(tmp_path):
    a, b = floats(3, 4), floats(4, 5)
    c = np.full((3, 5), np.nan, np.float32)
    (y,) = check_node(tmp_path, "Gemm", [a, b, c], dict(beta=0.0))
    assert not np.isnan(y).any()


@pytest.mark.parametrize("outputs", [10, 1], ids=["10 outputs", "1 output"])
@pytest.mark.parametrize("trans_b", [0, 1])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_gemm_with_constant_weights_as_a_dense_layer(tmp_path, outputs, trans_b, dtype):
    x, weights, bias = (
        floats(1, 300, dtype=dtype),
        floats(outputs, 300, dtype=dtype),
        floats(outputs, dtype=dtype),
    )
    weights = weights if trans_b else np.ascontiguousarray(weights.T)
    check_node(
        tmp_path, "Gemm", [x, weights, bias], dict(transB=trans_b), constants={1, 2}, rtol=1e-4, atol=1e-4
    )


def qlinear_matmul_operands(a_type, b_type, y_type, scale_type=np.float32, per_column=False, n=7):
    """QLinearMatMul operands with zero points inside each type's range; per_column gives b one scale and
    zero point per column."""

    def zero_point(dtype, count=None):
        low, high = (-20, 20) if np.dtype(dtype).kind == "i" else (100, 140)
        return ints(low, high, *((count,) if count else ()), dtype=dtype)

    info_a, info_b = np.iinfo(a_type), np.iinfo(b_type)
    a = ints(info_a.min, info_a.max + 1, 2, 5, 33, dtype=a_type)
    b = ints(info_b.min, info_b.max + 1, 33, n, dtype=b_type)
    b_scale = rng.uniform(0.002, 0.02, n if per_column else 1).astype(scale_type)
    b_zero_point = zero_point(b_type, n if per_column else None)
    return [
        a,
        np.array(0.02, scale_type),
        zero_point(a_type),
        b,
        b_scale,
        b_zero_point,
        np.array(0.9, scale_type),
        zero_point(y_type),
    ]


QLINEAR_FORMS = {
    "uint8": (np.uint8, np.uint8, np.uint8, np.float32, False),
    "int8": (np.int8, np.int8, np.int8, np.float32, False),
    "uint8 by int8 to int8": (np.uint8, np.int8, np.int8, np.float32, False),
    "per-column b": (np.uint8, np.int8, np.uint8, np.float32, True),
    "half scales": (np.int8, np.int8, np.uint8, np.float16, True),
}


@pytest.mark.parametrize("types", QLINEAR_FORMS.values(), ids=QLINEAR_FORMS.keys())
@pytest.mark.parametrize("b_constant", [False, True], ids=["b tensor", "b constant"])
def test_qlinear_matmul_requantises_like_the_reference(tmp_path, types, b_constant):
    a_type, b_type, y_type, scale_type, per_column = types
    operands = qlinear_matmul_operands(a_type, b_type, y_type, scale_type, per_column)
    check_node(tmp_path, "QLinearMatMul", operands, constants={3, 4, 5} if b_constant else ())


def test_qlinear_matmul_rounds_halves_to_even_and_saturates(tmp_path):
    # a_scale * b_scale / y_scale = 0.5: odd accumulators of column 0 land exactly on halves; column 1
    # (four times as large) leaves the int8 range at both ends.
    a = np.array([[1, 3, 5, 7, -1, -3, 127, -128]], np.int8).T
    b = np.array([[1, 4]], np.int8)
    one, half = np.array(1.0, np.float32), np.array(0.5, np.float32)
    (y,) = check_node(tmp_path, "QLinearMatMul", [a, one, np.int8(0), b, half, np.int8(0), one, np.int8(0)])
    assert y[:, 0].tolist() == [0, 2, 2, 4, 0, -2, 64, -64]
    assert y[:, 1].tolist() == [2, 6, 10, 14, -2, -6, 127, -128]


@pytest.mark.parametrize(
    "a_zero_point, b_zero_point",
    [
        (None, None),
        (np.uint8(12), None),
        (np.uint8(12), np.int8(-3)),
        (np.arange(5, dtype=np.uint8) * 20, None),  # one per row of a 2-d A
        (np.uint8(0), np.arange(-3, 4, dtype=np.int8)),  # one per column of B
    ],
    ids=["none", "a only", "both", "per row", "per column"],
)
def test_matmul_integer_accumulates_in_int32(tmp_path, a_zero_point, b_zero_point):
    a = ints(0, 256, 5, 40, dtype=np.uint8)
    b = ints(-128, 128, 40, 7, dtype=np.int8)
    # The reference evaluator broadcasts a vector zero point of A along its rows, not per row as ONNX
    # defines it: numpy gives the expected result.
    (y,) = run_node(
        tmp_path, "MatMulInteger", [a, b, a_zero_point, b_zero_point], results=[(np.int32, (5, 7))]
    )
    a_less = a.astype(np.int32) - (
        0 if a_zero_point is None else np.asarray(a_zero_point, np.int32).reshape(-1, 1)
    )
    b_less = b.astype(np.int32) - (0 if b_zero_point is None else np.asarray(b_zero_point, np.int32))
    assert y.dtype == np.int32
    np.testing.assert_array_equal(y, a_less @ b_less)


@pytest.mark.parametrize("columns", [20, 1])
def test_matmul_integer_batches_with_constant_b(tmp_path, columns):
    a = ints(-128, 128, 3, 4, 40, dtype=np.int8)
    b = ints(0, 256, 40, columns, dtype=np.uint8)
    check_node(tmp_path, "MatMulInteger", [a, b, np.int8(-5), np.uint8(130)], constants={1, 3})


@pytest.mark.parametrize("rows", [1, 6, 7])
@pytest.mark.parametrize(
    "b_type, b_zero_point",
    [(np.int8, np.int8(0)), (np.uint8, np.uint8(0)), (np.uint8, np.uint8(128))],
    ids=["int8 weights", "uint8 weights beyond int8", "uint8 weights about 128"],
)
def test_matmul_integer_with_constant_weights_is_exact_for_any_row_count(
    tmp_path, rows, b_type, b_zero_point
):
    # A dense layer's weights: an odd depth and a partial last panel of columns. Few rows stream 8-bit
    # weights where every value less its zero point fits in 8 bits, more rows take 16-bit ones.
    info = np.iinfo(b_type)
    a = ints(0, 256, rows, 301, dtype=np.uint8)
    b = ints(info.min, info.max + 1, 301, 37, dtype=b_type)
    b[0, 0], b[300, 36] = info.min, info.max
    (y,) = run_node(
        tmp_path,
        "MatMulInteger",
        [a, b, np.uint8(3), b_zero_point],
        constants={1, 3},
        results=[(np.int32, (rows, 37))],
    )
    expected = (a.astype(np.int64) - 3) @ (b.astype(np.int64) - int(b_zero_point))
    np.testing.assert_array_equal(y, expected)


REFUSALS = {
    "inner dims differ": (
        "MatMul",
        [floats(2, 3), floats(4, 5)],
        {},
        [(np.float32, (2, 5))],
        "'in0' [2, 3] and 'in1' [4, 5] cannot be multiplied: 3 columns against 4 rows",
    ),
    "batches do not broadcast": (
        "MatMul",
        [floats(2, 3, 4), floats(3, 4, 5)],
        {},
        [(np.float32, (3, 3, 5))],
        "batch dims of 'in0' [2, 3, 4] and 'in1' [3, 4, 5] do not broadcast",
    ),
    "wrong result dims": (
        "MatMul",
        [floats(2, 3), floats(3, 5)],
        {},
        [(np.float32, (5, 2))],
        "result 'out0' has dims [5, 2], the operation makes [2, 5]",
    ),
    "float16": (
        "MatMul",
        [floats(2, 3, dtype=np.float16), floats(3, 5, dtype=np.float16)],
        {},
        [(np.float16, (2, 5))],
        "'in0' has element type F16, the operation takes F32, F64, S32, U32, S64, U64",
    ),
    "gemm of integers": (
        "Gemm",
        [np.ones((2, 3), np.int32), np.ones((3, 5), np.int32)],
        {},
        [(np.int32, (2, 5))],
        "'in0' has element type S32, the operation takes F32, F64",
    ),
    "gemm c does not broadcast": (
        "Gemm",
        [floats(2, 3), floats(3, 5), floats(3)],
        {},
        [(np.float32, (2, 5))],
        "'in2' [3] does not broadcast to [2, 5]",
    ),
    "gemm transB not a flag": (
        "Gemm",
        [floats(2, 3), floats(3, 5)],
        {"transB": 2},
        [(np.float32, (2, 5))],
        "attribute 'transB' must be 0 or 1",
    ),
    "gemm unknown attribute": (
        "Gemm",
        [floats(2, 3), floats(3, 5)],
        {"broadcast": 1},
        [(np.float32, (2, 5))],
        "unknown attribute 'broadcast'",
    ),
    "qlinear per-row a scale": (
        "QLinearMatMul",
        [np.ones((2, 3), np.uint8), np.ones(2, np.float32), np.uint8(0), np.ones((3, 4), np.uint8)]
        + [np.float32(1), np.uint8(0), np.float32(1), np.uint8(0)],
        {},
        [(np.uint8, (2, 4))],
        "'in1' must hold one value (per-tensor quantisation)",
    ),
    "qlinear b zero point of another type": (
        "QLinearMatMul",
        [np.ones((2, 3), np.uint8), np.float32(1), np.uint8(0), np.ones((3, 4), np.uint8)]
        + [np.float32(1), np.int8(0), np.float32(1), np.uint8(0)],
        {},
        [(np.uint8, (2, 4))],
        "'in5' (S8) and 'in3' (U8) must have the same element type",
    ),
    "qlinear result of another type than its zero point": (
        "QLinearMatMul",
        [np.ones((2, 3), np.uint8), np.float32(1), np.uint8(0), np.ones((3, 4), np.uint8)]
        + [np.float32(1), np.uint8(0), np.float32(1), np.uint8(0)],
        {},
        [(np.int8, (2, 4))],
        "'in7' (U8) and 'out0' (S8) must have the same element type",
    ),
    "integer result not int32": (
        "MatMulInteger",
        [np.ones((2, 3), np.uint8), np.ones((3, 4), np.uint8)],
        {},
        [(np.int64, (2, 4))],
        "'out0' has element type S64, the operation takes S32",
    ),
    "per-row zero point of the wrong length": (
        "MatMulInteger",
        [np.ones((2, 3), np.uint8), np.ones((3, 4), np.uint8), np.zeros(3, np.uint8)],
        {},
        [(np.int32, (2, 4))],
        "zero point 'in2' of dims [3] has not one value per row of 'in0' [2, 3]",
    ),
}


@pytest.mark.parametrize(
    "op_type, operands, attributes, results, reason", REFUSALS.values(), ids=REFUSALS.keys()
)
def test_unsupported_or_inconsistent_forms_are_refused_at_load(
    tmp_path, capfd, op_type, operands, attributes, results, reason
):
    assert load_refusal(tmp_path, capfd, op_type, operands, attributes, results) == reason
