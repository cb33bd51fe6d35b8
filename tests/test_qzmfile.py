"""The model-file tool: every field survives a write and a read, the builder refuses bad arguments, and
the reader refuses damaged files."""

import struct

import numpy as np
import pytest
import qzmfile
from qzmfile import DataType, Desc, QuantType, QzmFile


def round_trip(qzm: QzmFile, tmp_path) -> QzmFile:
    return qzmfile.read(qzm.write(tmp_path / "model.qzm"))


TENSOR_CASES = {
    "0-d": dict(dtype="F32", dims=[]),
    "ten dims": dict(dtype="U8", dims=[1, 2, 1, 2, 1, 2, 1, 2, 1, 3]),
    "dynamic dims": dict(dtype="S16", dims=[1, -1, 8]),
    "explicit padded strides": dict(dtype="U8", dims=[2, 3, 5], strides=[-1, -1, 1], byte_size=-1),
    "explicit byte size": dict(dtype="F64", dims=[2, 2], strides=[64, 8], byte_size=128),
    "per-axis quantisation": dict(
        dtype="S8", dims=[2, 3], scales=[0.5, 0.25, 2.0], zero_points=[1, -2, 3], quant_type=1, quant_axis=1
    ),
    "raw quant fields": dict(
        dtype="U8", dims=[4], scales=[1e-3], zero_points=[], quant_type=7, quant_axis=-3
    ),
    "zero points only": dict(dtype="U16", dims=[4], zero_points=[2**31 - 1, -(2**31)]),
    "S4": dict(dtype="S4", dims=[3, 5]),
    "U4": dict(dtype=DataType.U4, dims=[7]),
    "MAX": dict(dtype=14, dims=[2]),
    "out-of-range type": dict(dtype=99, dims=[2]),
    "negative type": dict(dtype=-4, dims=[1]),
    "BOOL8": dict(dtype="BOOL8", dims=[2, 2]),
    "F16": dict(dtype="F16", dims=[3]),
    "extreme values": dict(
        dtype="U64", dims=[2**31 - 1, -(2**31)], strides=[2**63 - 1, -(2**63)], byte_size=-(2**63)
    ),
}


@pytest.mark.parametrize("fields", TENSOR_CASES.values(), ids=TENSOR_CASES.keys())
@pytest.mark.parametrize("side", ["input", "output"])
def test_every_tensor_field_round_trips(tmp_path, fields, side):
    qzm = QzmFile()
    model = qzm.add_model("m")
    written = getattr(model, f"add_{side}")("t", description=b"about t", **fields)
    again = getattr(round_trip(qzm, tmp_path).models[0], f"{side}s")[0]
    assert again == written
    assert again.dims == tuple(fields["dims"])
    if "strides" in fields:
        assert again.strides == tuple(fields["strides"])
    if "byte_size" in fields:
        assert again.byte_size == fields["byte_size"]
    assert again.scales == tuple(np.float32(s).item() for s in fields.get("scales", ()))
    assert again.zero_points == tuple(fields.get("zero_points", ()))
    assert int(again.dtype) == int(written.dtype)
    assert isinstance(again.dtype, DataType) == (0 <= int(again.dtype) <= 14)


@pytest.mark.parametrize(
    "dims, dtype, strides, byte_size",
    [
        ([], "F32", [], 4),
        ([4], "U8", [1], 4),
        ([2, 3, 5], "F32", [60, 20, 4], 120),
        ([1, -1, 8], "S16", [-1, 16, 2], -1),
        ([-1, 4], "U8", [4, 1], -1),
        ([2, 3, -1], "F64", [-1, -1, 8], -1),
        ([3, 5], "S4", [3, 1], 9),
        ([5], "U4", [1], 3),
        ([2, 2], "MAX", [2, 1], 4),
        ([2, 0, 3], "S32", [0, 12, 4], 0),
    ],
)
def test_default_layout_is_dense_and_dynamic_where_sizes_are(dims, dtype, strides, byte_size):
    assert qzmfile.dense_strides(dims, dtype) == strides
    tensor = qzmfile.make_tensor("t", dtype, dims)
    assert tensor.strides == tuple(strides)
    assert tensor.byte_size == byte_size


@pytest.mark.parametrize(
    "given, expected",
    [
        (None, Desc(None, 1)),
        ("text é", Desc("text é".encode(), 1)),
        (b"a\0b\xff", Desc(b"a\0b\xff", 1)),
        (b"", Desc(b"", 1)),
        (Desc(b"", 0), Desc(b"", 0)),
        (Desc(None, 5), Desc(None, 5)),
        (Desc(b"kind", -(2**31)), Desc(b"kind", -(2**31))),
    ],
)
def test_description_forms_round_trip_everywhere(tmp_path, given, expected):
    qzm = QzmFile(description=given)
    model = qzm.add_model("m", description=given)
    model.add_input("x", "U8", [1], description=given)
    model.add_output("y", "U8", [1], description=given)
    model.add_scratch("s", "U8", [1], description=given)
    again = round_trip(qzm, tmp_path)
    found = [
        again.description,
        again.models[0].description,
        again.models[0].inputs[0].description,
        again.models[0].outputs[0].description,
        again.models[0].scratch[0].description,
    ]
    assert found == [expected] * 5
    assert found[0].is_null == (expected.data is None)


@pytest.mark.parametrize(
    "given, expected",
    [("classifier", "classifier"), (b"bytes", "bytes"), (b"\xff\xfename", b"\xff\xfename"), ("", "")],
)
def test_names_are_str_when_utf8_and_bytes_otherwise(tmp_path, given, expected):
    qzm = QzmFile()
    qzm.add_model(given).add_input(given, "U8", [1])
    model = round_trip(qzm, tmp_path).models[0]
    assert model.name == expected
    assert model.inputs[0].name == expected


def test_models_scratch_and_ops_keep_their_order_and_params(tmp_path):
    qzm = QzmFile(description="two models")
    first = qzm.add_model("first")
    first.add_input("x", "F32", [2, 4])
    first.add_scratch("h", "F32", [2, 3])
    first.add_output("y", "F32", [2, 3])
    weights = np.arange(12, dtype=np.float32).reshape(4, 3)
    first.add_op("matmul", inputs=["x"], outputs=["h"], weights=weights, bias=np.ones(3, np.float32))
    first.add_op("relu", inputs=[("scratch", 0)], outputs=["y"])
    first.add_op(
        "params",
        count=-(2**63),
        flag=True,
        ratio=0.25,
        small=np.int8(-3),
        half=np.float16([1.5, -2.0]),
        flags=np.array([[True, False]]),
        wide=np.array([2**64 - 1], np.uint64),
        empty=np.zeros((0, 3), np.int32),
        scalar=np.array(0.5, np.float32),
    )
    qzm.add_model("second")
    again = round_trip(qzm, tmp_path)

    assert [m.name for m in again.models] == ["first", "second"]
    model = again.models[0]
    assert [t.name for t in model.scratch] == ["h"]
    assert [op.name for op in model.ops] == ["matmul", "relu", "params"]
    assert model.ops[0].inputs == [qzmfile.TensorRef("input", 0)]
    assert model.ops[0].outputs == [qzmfile.TensorRef("scratch", 0)]
    assert model.ops[1].inputs == [("scratch", 0)] and model.ops[1].outputs == [("output", 0)]
    np.testing.assert_array_equal(model.ops[0].params["weights"], weights)
    assert model.ops[0].params["weights"].dtype == np.float32
    params = model.ops[2].params
    assert list(params) == ["count", "flag", "ratio", "small", "half", "flags", "wide", "empty", "scalar"]
    assert (params["count"], params["flag"], params["ratio"], params["small"]) == (-(2**63), 1, 0.25, -3)
    assert isinstance(params["ratio"], float) and isinstance(params["count"], int)
    for key, dtype in [("half", np.float16), ("flags", np.bool_), ("wide", np.uint64), ("empty", np.int32)]:
        assert params[key].dtype == dtype
    np.testing.assert_array_equal(params["half"], [1.5, -2.0])
    np.testing.assert_array_equal(params["flags"], [[True, False]])
    assert params["wide"][0] == 2**64 - 1
    assert params["empty"].shape == (0, 3)
    assert params["scalar"].shape == () and params["scalar"] == 0.5  # a 0-d array stays 0-d


def test_a_file_without_models_round_trips(tmp_path):
    again = round_trip(QzmFile(), tmp_path)
    assert again.models == [] and again.description == Desc(None)


def test_write_returns_the_path(tmp_path):
    path = QzmFile().write(str(tmp_path / "x.qzm"))
    assert path == tmp_path / "x.qzm" and path.read_bytes().startswith(qzmfile.MAGIC)


def test_data_type_conversions():
    assert DataType.F16.element_size == 2 and DataType.F16.numpy_dtype == np.float16
    assert DataType.S64.numpy_dtype == np.int64 and DataType.BOOL8.numpy_dtype == np.bool_
    assert [t.element_size for t in (DataType.S4, DataType.U4, DataType.MAX)] == [None] * 3
    assert [t.numpy_dtype for t in (DataType.S4, DataType.U4, DataType.MAX)] == [None] * 3
    assert DataType.of_numpy(np.dtype("q")) == DataType.S64 == DataType.of_numpy(np.dtype("l"))
    assert (QuantType.NONE, QuantType.SCALE) == (0, 1)


def _model():
    model = QzmFile().add_model("m")
    model.add_input("x", "F32", [1, 4])
    model.add_output("y", "F32", [1, 4])
    return model


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda: QzmFile().add_model("a\0b"), ValueError),
        (lambda: QzmFile().add_model(3), TypeError),
        (lambda: QzmFile(description=3), TypeError),
        (lambda: Desc("text"), TypeError),
        (lambda: Desc(b"", 2**31), ValueError),
        (lambda: _model().add_input("z", "F32", [1] * 11), ValueError),
        (lambda: _model().add_input("z", "F32", [2**31]), ValueError),
        (lambda: _model().add_input("z", "F32", [1.5]), TypeError),
        (lambda: _model().add_input("z", "F32", [1, 2], strides=[4]), ValueError),
        (lambda: _model().add_input("z", "F32", [1], strides=[2**63]), ValueError),
        (lambda: _model().add_input("z", "F33", [1]), ValueError),
        (lambda: _model().add_input("z", 2**31, [1]), ValueError),
        (lambda: _model().add_input("z", 1.0, [1]), TypeError),
        (lambda: _model().add_input("z", "U8", [1], zero_points=[2**31]), ValueError),
        (lambda: _model().add_input("z", "U8", [1], quant_type=2**32), ValueError),
        (lambda: _model().add_input("z", "U8", [1], description=1), TypeError),
        (lambda: _model().add_scratch("s", "F32", [-1]), ValueError),
        (lambda: _model().add_scratch("s", "S4", [2]), ValueError),
        (lambda: _model().add_op("copy", inputs=["nope"], outputs=["y"]), ValueError),
        (lambda: _model().add_op("copy", inputs=[("input", 1)], outputs=["y"]), ValueError),
        (lambda: _model().add_op("copy", inputs=[("weights", 0)], outputs=["y"]), ValueError),
        (lambda: _model().add_op("", inputs=["x"], outputs=["y"]), ValueError),
        (lambda: _model().add_op("copy", inputs=["x"], outputs=["y"], bad=[1, 2]), TypeError),
        (lambda: _model().add_op("copy", inputs=["x"], outputs=["y"], big=2**63), ValueError),
        (lambda: _model().add_op("copy", inputs=["x"], outputs=["y"], text=np.array(["a"])), ValueError),
    ],
)
def test_builder_refuses_bad_arguments(build, error):
    with pytest.raises(error):
        build()


def test_an_ambiguous_tensor_name_needs_kind_and_index():
    model = QzmFile().add_model("m")
    model.add_input("t", "U8", [1])
    model.add_output("t", "U8", [1])
    with pytest.raises(ValueError, match="ambiguous"):
        model.add_op("copy", inputs=["t"], outputs=["t"])
    op = model.add_op("copy", inputs=[("input", 0)], outputs=[("output", 0)])
    assert op.inputs == [("input", 0)] and op.outputs == [("output", 0)]


def test_hand_made_records_are_written_unchecked(tmp_path):
    qzm = QzmFile()
    model = qzm.add_model("m")
    model.inputs.append(qzmfile.Tensor("wide", DataType.U8, (1,) * 11, (1,) * 11, 1))
    assert round_trip(qzm, tmp_path).models[0].inputs[0].dims == (1,) * 11


def _sample_bytes() -> bytes:
    qzm = QzmFile(description=b"file")
    model = qzm.add_model("m", description="model")
    model.add_input("x", "U8", [2, 3], scales=[0.5], zero_points=[1], quant_type=1, description="x")
    model.add_output("y", "F32", [2, 3])
    model.add_op("dequantize", inputs=["x"], outputs=["y"])
    model.add_op("matmul", inputs=["x"], outputs=["y"], weights=np.ones((3, 3), np.float32))
    return qzm.to_bytes()


def test_reader_refuses_every_truncation():
    data = _sample_bytes()
    qzmfile.from_bytes(data)
    for length in range(len(data)):
        with pytest.raises(qzmfile.FormatError):
            qzmfile.from_bytes(data[:length])


@pytest.mark.parametrize(
    "damage, offset, message",
    [
        (lambda d: b"\x89QZN" + d[4:], 0, "not a .qzm file (bad magic)"),
        (lambda d: d[:8] + (2).to_bytes(4, "little") + d[12:], 8, "unsupported .qzm version 2"),
        (lambda d: d + b"\0", len(_sample_bytes()), "1 unexpected bytes after the last model"),
        (
            lambda d: d[:12] + (0).to_bytes(4, "little") + b"\x02" + d[17:],
            12,
            "bad description header (flag 2, length",
        ),
        (
            lambda d: d[:17] + b"\xff\xff\xff\x7f" + d[21:],
            21,
            "truncated file: description needs 2147483647 bytes",
        ),
    ],
)
def test_reader_refuses_damaged_headers_naming_the_offset(damage, offset, message):
    with pytest.raises(qzmfile.FormatError) as error:
        qzmfile.from_bytes(damage(_sample_bytes()))
    assert str(error.value).startswith(f"at offset {offset}: {message}")


@pytest.mark.parametrize("extents", [(0, 2**64 - 1), (0, 2**62), (2**40, 2**40, 0)])
def test_an_empty_array_parameter_with_extents_numpy_cannot_hold_is_a_format_error(extents):
    qzm = QzmFile()
    qzm.add_model("m").add_op("delay", microseconds=1, table=np.zeros((0,) * len(extents), np.float32))
    data = qzm.to_bytes()
    shape_at = data.index(b"table") + len(b"table") + 1 + 4 + 4
    damaged = (
        data[:shape_at] + struct.pack(f"<{len(extents)}Q", *extents) + data[shape_at + 8 * len(extents) :]
    )
    with pytest.raises(qzmfile.FormatError) as error:
        qzmfile.from_bytes(damaged)
    assert str(error.value) == (
        f"at offset {shape_at - 8}: parameter 'table': shape {extents} is too large for an array"
    )


def test_names_that_are_not_utf8_read_back_as_bytes_and_write_back_byte_for_byte():
    qzm = QzmFile()
    model = qzm.add_model(b"m\xff")
    model.add_input(b"x\xfe", "U8", [2])
    model.ops.append(qzmfile.Op(name=b"op\xff", inputs=[], outputs=[], params={b"k\xfe": 3, "f": 0.5}))
    data = qzm.to_bytes()
    again = qzmfile.from_bytes(data)
    assert again.models[0].ops[0] == qzmfile.Op(
        name=b"op\xff", inputs=[], outputs=[], params={b"k\xfe": 3, "f": 0.5}
    )
    assert again.to_bytes() == data
