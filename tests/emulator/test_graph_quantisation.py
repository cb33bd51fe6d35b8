"""QuantizeLinear and DequantizeLinear against onnx's reference evaluator: per tensor and per axis,
every integer type, rounding half to even, saturation, and their refusals."""

import numpy as np
import pytest
from graph_op_runs import Const, load_refusal, run_graph_op, run_like_reference

pytest.importorskip("onnx")

# Halves round to even, values beyond the range saturate.
X = np.array([0, 0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 3.49, -3.51, 1000, -1000, 12.25], np.float32).reshape(3, 4)
QUANTISED = ["int8", "uint8", "int16", "uint16"]


@pytest.mark.parametrize("dtype", QUANTISED)
@pytest.mark.parametrize("constant", [True, False], ids=["constant scale", "tensor scale"])
def test_quantize_per_tensor(tmp_path, dtype, constant):
    scale, zero = np.float32(0.5), np.array(3 if dtype[0] == "i" else 130, dtype)
    operands = [X, Const(scale) if constant else scale, Const(zero) if constant else zero]
    (got,), (want,) = run_like_reference(tmp_path, "QuantizeLinear", operands)
    np.testing.assert_array_equal(got, want)


def test_quantize_without_zero_point_makes_uint8(tmp_path):
    (got,), (want,) = run_like_reference(tmp_path, "QuantizeLinear", [X, Const(np.float32(1))])
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("output_dtype, dtype", [(3, "int8"), (5, "int16")])
def test_quantize_to_output_dtype_without_zero_point(tmp_path, output_dtype, dtype):
    (got,), (want,) = run_like_reference(
        tmp_path, "QuantizeLinear", [X, Const(np.float32(0.25))], output_dtype=output_dtype
    )
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("axis", [0, 1, -1, -2])
@pytest.mark.parametrize("constant", [True, False], ids=["constant scales", "tensor scales"])
def test_quantize_per_axis(tmp_path, axis, constant):
    size = X.shape[axis]
    scale = np.linspace(0.25, 2, size).astype(np.float32)
    zero = np.arange(size, dtype=np.int8) - 1
    operands = [X, Const(scale) if constant else scale, Const(zero) if constant else zero]
    (got,), (want,) = run_like_reference(tmp_path, "QuantizeLinear", operands, axis=axis)
    np.testing.assert_array_equal(got, want)


def test_quantize_of_nan_and_infinities(tmp_path):
    x = np.array([np.nan, np.inf, -np.inf, 1e30], np.float32)
    (got,) = run_graph_op(
        tmp_path, "QuantizeLinear", [x, Const(np.float32(1)), Const(np.int8(0))], [("int8", x.shape)]
    )
    np.testing.assert_array_equal(got, [-128, 127, -128, 127])


@pytest.mark.parametrize("dtype", QUANTISED + ["int32"])
@pytest.mark.parametrize("zero_point", [True, False], ids=["zero point", "no zero point"])
def test_dequantize_per_tensor(tmp_path, dtype, zero_point):
    info = np.iinfo(dtype)
    x = np.array([info.min, info.max, 0, 1, 7, info.max // 3], dtype)
    operands = [x, Const(np.float32(0.37))]
    if zero_point:
        operands.append(Const(np.array(0 if dtype == "int32" else 5, dtype)))
    (got,), (want,) = run_like_reference(tmp_path, "DequantizeLinear", operands)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("axis", [1, 0, -1])
@pytest.mark.parametrize("constant", [True, False], ids=["constant scales", "tensor scales"])
def test_dequantize_per_axis(tmp_path, axis, constant):
    x = np.arange(-12, 12, dtype=np.int8).reshape(2, 3, 4)
    size = x.shape[axis]
    scale = np.linspace(0.1, 0.9, size).astype(np.float32)
    zero = (np.arange(size) * 3 - 2).astype(np.int8)
    operands = [x, Const(scale) if constant else scale, Const(zero) if constant else zero]
    (got,), (want,) = run_like_reference(tmp_path, "DequantizeLinear", operands, axis=axis)
    np.testing.assert_array_equal(got, want)


def test_padded_quantised_input(tmp_path):
    x = np.arange(12, dtype=np.uint8).reshape(3, 4)
    layouts = {0: dict(strides=[16, 1], byte_size=48)}
    (got,) = run_graph_op(
        tmp_path,
        "DequantizeLinear",
        [x, Const(np.float32(0.5)), Const(np.uint8(2))],
        [("float32", (3, 4))],
        input_layouts=layouts,
    )
    np.testing.assert_array_equal(got, (x.astype(np.float32) - 2) * 0.5)


F = np.zeros((2, 3), np.float32)
S8 = np.zeros((2, 3), np.int8)
REFUSALS = {
    "blocked quantisation": (
        "QuantizeLinear",
        [F, Const(np.ones((2, 1), np.float32))],
        [("uint8", (2, 3))],
        {"block_size": 3},
        "scale 'const1' has 2 dims: blocked quantisation is not supported",
    ),
    "block_size with a vector scale": (
        "DequantizeLinear",
        [S8, Const(np.ones(3, np.float32))],
        [("float32", (2, 3))],
        {"block_size": 2},
        "attribute 'block_size' must be 0: blocked quantisation is not supported",
    ),
    "scales not matching the axis": (
        "QuantizeLinear",
        [F, Const(np.ones(2, np.float32))],
        [("uint8", (2, 3))],
        {},
        "scale 'const1' has 2 values for axis 1 of size 3",
    ),
    "zero points not matching the scales": (
        "DequantizeLinear",
        [S8, Const(np.ones(3, np.float32)), Const(np.zeros(2, np.int8))],
        [("float32", (2, 3))],
        {},
        "zero point 'const2' [2] does not match scale 'const1' [3]",
    ),
    "result not of the zero point's type": (
        "QuantizeLinear",
        [F, Const(np.float32(1)), Const(np.int8(0))],
        [("uint8", (2, 3))],
        {},
        "result 'out0' has element type U8, the operation makes S8",
    ),
    "output_dtype against the zero point": (
        "QuantizeLinear",
        [F, Const(np.float32(1)), Const(np.int8(0))],
        [("int8", (2, 3))],
        {"output_dtype": 2},
        "zero point 'const2' (S8) is not of attribute 'output_dtype' (U8)",
    ),
    "quantising to 4 bits": (
        "QuantizeLinear",
        [F, Const(np.float32(1))],
        [("uint8", (2, 3))],
        {"output_dtype": 21},
        "attribute 'output_dtype' = 21 is not supported",
    ),
    "quantising doubles": (
        "QuantizeLinear",
        [F.astype(np.float64), Const(np.float64(1))],
        [("uint8", (2, 3))],
        {},
        "'in0' has element type F64, the operation takes F32",
    ),
    "division in double precision": (
        "QuantizeLinear",
        [F, Const(np.float32(1))],
        [("uint8", (2, 3))],
        {"precision": 11},
        "attribute 'precision' = 11 is not supported (0 or 1, float)",
    ),
    "dequantising to float16": (
        "DequantizeLinear",
        [S8, Const(np.float32(1))],
        [("float16", (2, 3))],
        {},
        "'out0' has element type F16, the operation takes F32",
    ),
    "zero point of another type": (
        "DequantizeLinear",
        [S8, Const(np.float32(1)), Const(np.uint8(0))],
        [("float32", (2, 3))],
        {},
        "'in0' (S8) and 'const2' (U8) must have the same element type",
    ),
}


@pytest.mark.parametrize("op, operands, results, attrs, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_unsupported_forms_are_refused_at_load(tmp_path, capfd, op, operands, results, attrs, reason):
    assert load_refusal(tmp_path, capfd, op, operands, results, **attrs) == reason
