"""libqzDNN through ctypes: every operation of the computation gives numpy's bytes, reading and writing
strided, padded layouts; computations that meet inconsistent tensors fail the task."""

import itertools
import time

import dnn_ctypes as d
import numpy as np
import pytest
from qzmfile import DataType, QzmFile

TASK_FAILED = 18
# Expected values come from numpy's own casts, which warn where float16 overflows to infinity.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
NUMERIC = [t for t in DataType if t.numpy_dtype is not None]


def single_op(tmp_path, op, x_fields, y_fields, **params):
    """A file with model "m": input "x", output "y" and the one operation op(x) -> y."""
    qzm = QzmFile()
    model = qzm.add_model("m")
    model.add_input("x", **x_fields)
    model.add_output("y", **y_fields)
    model.add_op(op, inputs=["x"], outputs=["y"], **params)
    return qzm.write(tmp_path / f"{op}.qzm")


def run_op(tmp_path, op, x, x_fields, y_fields, params=None, **run_options):
    """Runs op on x; returns (y as an array, y's raw bytes)."""
    with d.loaded(single_op(tmp_path, op, x_fields, y_fields, **(params or {}))) as model_set:
        outputs, raw = d.run(d.model_handle(model_set, "m"), [x], **run_options)
    return outputs[0], raw[0]


def fields(dtype, dims, **extra):
    return dict(dtype=dtype, dims=list(dims), **extra)


def copy_values(src: DataType, dst: DataType) -> np.ndarray:
    """Values of src whose conversion to dst numpy defines (floats to integers only in range)."""
    candidates = [0, 1, 2, 3, 100, 127, -1, -128, 2.5, -1.75, 1e-3, 70000, -70000]
    if src == DataType.BOOL8:
        return np.array([True, False, True], np.bool_)
    keep = []
    for value in candidates:
        if src.numpy_dtype.kind in "iu" and (value != int(value)):
            continue
        if (
            src.numpy_dtype.kind in "iu"
            and not np.iinfo(src.numpy_dtype).min <= value <= np.iinfo(src.numpy_dtype).max
        ):
            continue
        if src == DataType.F16 and abs(value) > 65504:
            continue
        if src.numpy_dtype.kind == "f" and dst.numpy_dtype.kind in "iu":
            info = np.iinfo(dst.numpy_dtype)
            if not info.min <= np.trunc(value) <= info.max:
                continue
        keep.append(value)
    return np.array(keep).astype(src.numpy_dtype)


@pytest.mark.parametrize("src, dst", list(itertools.product(NUMERIC, NUMERIC)), ids=lambda t: t.name)
def test_copy_converts_like_numpy_astype(tmp_path, src, dst):
    x = copy_values(src, dst)
    y, _ = run_op(tmp_path, "copy", x, fields(src, x.shape), fields(dst, x.shape))
    np.testing.assert_array_equal(y, x.astype(dst.numpy_dtype))
    assert y.dtype == dst.numpy_dtype


def test_half_precision_rounds_to_nearest_even(tmp_path):
    x = np.array(
        [1 / 3, 65504, 65519.99, 65520, -65520, 1e-8, 2**-24, 2**-25, 3 * 2**-25, 2**-14 * (1 - 2**-11), -0.0]
        + [2049, 2051, 2050.0000001, np.inf, -np.inf, np.nan, 6.1e-5, 1e300, -1e-300]
    )
    for source in (np.float64, np.float32):
        values = x.astype(source)
        y, _ = run_op(
            tmp_path, "copy", values, fields(DataType.of_numpy(source), x.shape), fields("F16", x.shape)
        )
        np.testing.assert_array_equal(y.view(np.uint16), values.astype(np.float16).view(np.uint16))
    ints = np.array([2049, 2051, 65519, 65520, -70000, 1], np.int32)
    y, _ = run_op(tmp_path, "copy", ints, fields("S32", ints.shape), fields("F16", ints.shape))
    np.testing.assert_array_equal(y, ints.astype(np.float16))


@pytest.mark.parametrize(
    "values, dst, expected",
    [
        ([np.nan, 3.9, -3.9], "S32", [0, 3, -3]),
        ([1e10, -1e10, 2.0**31], "S32", [2**31 - 1, -(2**31), 2**31 - 1]),
        ([-1.0, 300.0, 255.9], "U8", [0, 255, 255]),
        ([np.inf, -np.inf, 2.0**63], "S64", [2**63 - 1, -(2**63), 2**63 - 1]),
        ([2.0**64, -0.5, np.nan], "U64", [2**64 - 1, 0, 0]),
    ],
)
def test_floats_outside_an_integer_type_saturate_and_nan_gives_zero(tmp_path, values, dst, expected):
    x = np.array(values, np.float64)
    y, _ = run_op(tmp_path, "copy", x, fields("F64", x.shape), fields(dst, x.shape))
    assert y.tolist() == expected


def test_copy_reads_and_writes_padded_layouts_leaving_padding_alone(tmp_path):
    # The input's outer strides are dynamic (completed as staging would: rows of 64 bytes); the output's
    # rows of 20 bytes are padded to 32 and its blocks of rows to 128: that padding keeps the fill byte.
    x = np.arange(30, dtype=np.uint8).reshape(2, 3, 5)
    x_fields = fields("U8", [2, 3, 5], strides=[-1, -1, 1])
    y_fields = fields("F32", [2, 3, 5], strides=[128, 32, 4])
    y, raw = run_op(tmp_path, "copy", x, x_fields, y_fields, input_strides=[[192, 64, 1]], fill=0xAB)
    np.testing.assert_array_equal(y, x.astype(np.float32))
    expected = bytearray(b"\xab" * len(raw))
    for i, j in itertools.product(range(2), range(3)):
        expected[i * 128 + j * 32 : i * 128 + j * 32 + 20] = x[i, j].astype(np.float32).tobytes()
    assert raw == bytes(expected)


def test_copy_between_shapes_of_equal_count_keeps_row_major_order(tmp_path):
    x = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    y, _ = run_op(tmp_path, "copy", x, fields("S16", [2, 3, 4]), fields("S64", [4, -1]), output_dims=[[4, 6]])
    np.testing.assert_array_equal(y, x.reshape(4, 6))


def test_zero_dimensional_tensors(tmp_path):
    x = np.array(-7.5, np.float32)
    y, _ = run_op(tmp_path, "copy", x, fields("F32", []), fields("S8", []))
    assert y.shape == () and y == -7


def test_raw_copy_shows_the_staged_bytes_padding_included(tmp_path):
    x = np.arange(1, 31, dtype=np.uint8).reshape(2, 3, 5)
    x_fields = fields("U8", [2, 3, 5], strides=[-1, -1, 1])
    staged = d.stage(x, [192, 64, 1])
    assert len(staged) == 325
    _, raw = run_op(
        tmp_path, "raw_copy", x, x_fields, fields("U8", [400]), input_strides=[[192, 64, 1]], fill=0xEE
    )
    assert raw == staged + b"\xee" * 75
    _, raw = run_op(tmp_path, "raw_copy", x, x_fields, fields("U8", [100]), input_strides=[[192, 64, 1]])
    assert raw == staged[:100]


def broadcast_along(values, axis, shape):
    values = np.asarray(values, np.float64)
    if values.size == 1:
        return values.reshape(())
    view = [1] * len(shape)
    view[axis] = values.size
    return values.reshape(view)


QUANTISED = {
    "per tensor": (fields("U8", [2, 3], scales=[0.5], zero_points=[3], quant_type=1), "F32"),
    "per tensor without zero point": (fields("S8", [4], scales=[0.125], quant_type=1), "F64"),
    "per axis 0": (fields("S16", [3, 4], scales=[0.5, 2, 0.25], zero_points=[1, -2, 3], quant_type=1), "F32"),
    "per axis 1 shared zero point": (
        fields("U16", [2, 3, 4], scales=[1, 0.5, 0.1], zero_points=[5], quant_type=1, quant_axis=1),
        "F16",
    ),
    "per last axis, padded": (
        fields(
            "S32",
            [2, 3],
            strides=[64, 4],
            scales=[1, 2, 4],
            zero_points=[0, 1, 2],
            quant_type=1,
            quant_axis=1,
        ),
        "F64",
    ),
}


@pytest.mark.parametrize("q_fields, float_type", QUANTISED.values(), ids=QUANTISED.keys())
def test_dequantize_per_tensor_and_per_axis(tmp_path, q_fields, float_type):
    dtype = DataType[q_fields["dtype"]].numpy_dtype
    info = np.iinfo(dtype)
    x = np.random.default_rng(1).integers(
        max(info.min, -1000), min(info.max, 1000), q_fields["dims"], dtype=dtype
    )
    axis = q_fields.get("quant_axis", 0)
    scale = broadcast_along(np.float32(q_fields["scales"]), axis, x.shape)
    zero = broadcast_along(q_fields.get("zero_points", [0]), axis, x.shape)
    y, _ = run_op(tmp_path, "dequantize", x, q_fields, fields(float_type, q_fields["dims"]))
    expected = ((x.astype(np.float64) - zero) * scale).astype(DataType[float_type].numpy_dtype)
    np.testing.assert_array_equal(y, expected)


def numpy_quantize(x, scale, zero, dtype):
    scaled = np.rint(x.astype(np.float64) / scale)
    scaled = np.where(np.isnan(scaled), 0, scaled) + zero
    info = np.iinfo(dtype)
    return np.clip(scaled, info.min, info.max).astype(dtype)


def test_quantize_rounds_half_to_even_and_saturates(tmp_path):
    x = np.array([0.25, 0.75, 1.25, -0.25, -0.75, 100.0, -100.0, np.nan, 5.0, 1e30], np.float32)
    y_fields = fields("U8", x.shape, scales=[0.5], zero_points=[10], quant_type=1)
    y, _ = run_op(tmp_path, "quantize", x, fields("F32", x.shape), y_fields)
    assert y.tolist() == [10, 12, 12, 10, 8, 210, 0, 10, 20, 255]
    np.testing.assert_array_equal(y, numpy_quantize(x, np.float32(0.5), 10, np.uint8))


@pytest.mark.parametrize("q_fields, float_type", QUANTISED.values(), ids=QUANTISED.keys())
def test_quantize_per_tensor_and_per_axis(tmp_path, q_fields, float_type):
    dtype = DataType[q_fields["dtype"]].numpy_dtype
    x = (np.random.default_rng(2).standard_normal(q_fields["dims"]) * 300).astype(
        DataType[float_type].numpy_dtype
    )
    axis = q_fields.get("quant_axis", 0)
    scale = broadcast_along(np.float32(q_fields["scales"]), axis, x.shape)
    zero = broadcast_along(q_fields.get("zero_points", [0]), axis, x.shape)
    y, _ = run_op(tmp_path, "quantize", x, fields(float_type, q_fields["dims"]), q_fields)
    np.testing.assert_array_equal(y, numpy_quantize(x, scale, zero, dtype))


@pytest.mark.parametrize("with_bias", [True, False])
def test_matmul_treats_the_input_as_rows_of_k(tmp_path, with_bias):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2, 3, 4)).astype(np.float32)
    weights = rng.standard_normal((4, 5)).astype(np.float32)
    bias = rng.standard_normal(5).astype(np.float32)
    params = dict(weights=weights, bias=bias) if with_bias else dict(weights=weights)
    y, _ = run_op(tmp_path, "matmul", x, fields("F32", [2, 3, 4]), fields("F32", [6, 5]), params)
    expected = x.reshape(6, 4).astype(np.float64) @ weights.astype(np.float64)
    if with_bias:
        expected += bias
    np.testing.assert_allclose(y, expected.astype(np.float32), rtol=1e-6)


@pytest.mark.parametrize(
    "x, out, expected",
    [
        (np.array([-1.5, 0.0, 2.5, np.nan, -np.inf], np.float32), "F32", [0.0, 0.0, 2.5, np.nan, 0.0]),
        (np.array([-3, 5, -128, 127], np.int8), "U8", [0, 5, 0, 127]),
        (np.array([-2.0, 3.0], np.float16), "S32", [0, 3]),
        (np.array([7, 0], np.uint32), "U32", [7, 0]),
    ],
)
def test_relu_applies_in_the_input_type_then_converts(tmp_path, x, out, expected):
    y, _ = run_op(tmp_path, "relu", x, fields(DataType.of_numpy(x.dtype), x.shape), fields(out, x.shape))
    np.testing.assert_array_equal(y, np.array(expected, DataType[out].numpy_dtype))


@pytest.mark.parametrize("source, out", [(np.float32, "F32"), (np.float64, "F16"), (np.int16, "F64")])
def test_softmax_along_the_last_axis(tmp_path, source, out):
    x = (np.random.default_rng(4).standard_normal((3, 2, 5)) * 4).astype(source)
    y, _ = run_op(tmp_path, "softmax", x, fields(DataType.of_numpy(source), x.shape), fields(out, x.shape))
    shifted = np.exp(x.astype(np.float64) - x.max(axis=-1, keepdims=True))
    expected = (shifted / shifted.sum(axis=-1, keepdims=True)).astype(DataType[out].numpy_dtype)
    np.testing.assert_allclose(y, expected, rtol=1e-3 if out == "F16" else 1e-12)


@pytest.mark.parametrize(
    "x, out",
    [
        (np.array([[1, 5, 5, 2], [7, 0, 7, 1], [-1, -3, -1, -2]], np.float32), "S64"),
        (np.array([[1, np.nan, 9, np.nan], [np.inf, 1, 2, 3]], np.float64), "U8"),
        (np.array([[3, 250, 250], [0, 0, 1]], np.uint8), "S32"),
        (np.array([[2**62, 2**62 + 1]], np.int64), "U16"),
        (np.array([[0.5, -0.25]], np.float16), "S8"),
    ],
)
def test_argmax_gives_the_first_largest_index(tmp_path, x, out):
    y, _ = run_op(
        tmp_path, "argmax", x, fields(DataType.of_numpy(x.dtype), x.shape), fields(out, x.shape[:-1])
    )
    np.testing.assert_array_equal(y, np.argmax(x, axis=-1).astype(DataType[out].numpy_dtype))


def test_a_pipeline_through_scratch_tensors(tmp_path):
    rng = np.random.default_rng(5)
    weights = rng.standard_normal((6, 3)).astype(np.float32)
    qzm = QzmFile()
    model = qzm.add_model("classifier")
    model.add_input("pixels", "U8", [4, 6], scales=[0.02], zero_points=[128], quant_type=1)
    model.add_scratch("features", "F32", [4, 6])
    model.add_scratch("logits", "F32", [4, 3])
    model.add_output("probabilities", "F32", [4, 3], strides=[16, 4])
    model.add_output("label", "S32", [4])
    model.add_op("dequantize", inputs=["pixels"], outputs=["features"])
    model.add_op("matmul", inputs=["features"], outputs=["logits"], weights=weights)
    model.add_op("softmax", inputs=["logits"], outputs=["probabilities"])
    model.add_op("argmax", inputs=["logits"], outputs=["label"])
    pixels = rng.integers(0, 256, (4, 6), dtype=np.uint8)
    with d.loaded(qzm.write(tmp_path / "classifier.qzm")) as model_set:
        (probabilities, label), _ = d.run(d.model_handle(model_set, "classifier"), [pixels])
    logits = ((pixels.astype(np.float64) - 128) * np.float32(0.02)).astype(np.float32) @ weights
    expected = np.exp(logits - logits.max(-1, keepdims=True))
    np.testing.assert_allclose(probabilities, expected / expected.sum(-1, keepdims=True), rtol=1e-5)
    np.testing.assert_array_equal(label, logits.argmax(-1))


def test_delay_occupies_the_core_and_spin_burns_cpu(tmp_path):
    qzm = QzmFile()
    model = qzm.add_model("wait")
    model.add_op("delay", microseconds=30_000)
    model.add_op("spin", iterations=100_000)
    with d.loaded(qzm.write(tmp_path / "wait.qzm")) as model_set:
        handle = d.model_handle(model_set, "wait")
        started = time.monotonic()
        outputs, _ = d.run(handle, [])
        assert outputs == [] and time.monotonic() - started >= 0.03


RUNTIME_FAILURES = {
    "matmul rows": (
        "matmul",
        np.zeros((5,), np.float32),
        fields("F32", [-1]),
        fields("F32", [2, 2]),
        dict(weights=np.ones((2, 2), np.float32)),
        "element counts of 'x' (5) and 'y' (4) do not match",
    ),
    "per-axis scales": (
        "dequantize",
        np.zeros((2, 3), np.int8),
        fields("S8", [2, -1], scales=[1, 2], quant_type=1, quant_axis=1),
        fields("F32", [-1]),
        {},
        "tensor 'x' has 2 scales along axis 1 of size 3",
    ),
    "argmax rows": (
        "argmax",
        np.zeros((2, 4), np.float32),
        fields("F32", [2, -1]),
        fields("S32", [3]),
        {},
        "element counts of 'x' (8) and 'y' (3) do not match",
    ),
    "argmax of an empty axis": (
        "argmax",
        np.zeros((2, 0), np.float32),
        fields("F32", [2, -1]),
        fields("S32", [2]),
        {},
        "argmax of an empty axis",
    ),
}


@pytest.mark.parametrize(
    "op, x, x_fields, y_fields, params, reason", RUNTIME_FAILURES.values(), ids=RUNTIME_FAILURES
)
def test_inconsistent_tensors_at_run_time_fail_the_task(
    tmp_path, capfd, op, x, x_fields, y_fields, params, reason
):
    output_dims = [[6]] if y_fields["dims"] == [-1] else None
    with pytest.raises(d.DnnError) as failure:
        run_op(tmp_path, op, x, x_fields, y_fields, params, output_dims=output_dims)
    assert failure.value.status == TASK_FAILED
    assert reason in capfd.readouterr().err
