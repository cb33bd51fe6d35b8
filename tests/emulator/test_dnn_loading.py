"""libqzDNN through ctypes: loading model sets, the metadata of every kind, handles, failure points, and
refusal of damaged or invalid files."""

import contextlib
import ctypes
import os
import struct
import threading
import time

import dnn_ctypes as d
import numpy as np
import pytest
import qzmfile
from qz_emulator import control
from qz_emulator._library import TensorProperties, dnn
from qzmfile import Desc, QzmFile

NULL_ARGUMENT, INVALID_ARGUMENT, UNKNOWN_SET, UNKNOWN_MODEL, MODEL_NOT_FOUND, INDEX_OUT_OF_RANGE = (
    1,
    2,
    3,
    4,
    5,
    6,
)
FILE_OPEN, NOT_REGULAR, BAD_MAGIC, BAD_VERSION, CORRUPT, INVALID_MODEL = 7, 8, 10, 11, 12, 13


def write(tmp_path, name: str, *models: str, description=None):
    qzm = QzmFile(description=description)
    for model in models:
        m = qzm.add_model(model)
        m.add_input("x", "F32", [1, 2])
        m.add_output("y", "F32", [1, 2])
        m.add_op("relu", inputs=["x"], outputs=["y"])
    return qzm.write(tmp_path / name)


def test_models_of_several_files_are_listed_in_file_order(tmp_path):
    first = write(tmp_path, "first.qzm", "a", "b", description="first file")
    second = write(tmp_path, "second.qzm", "c", description=b"second\0file")
    with d.loaded(first, second) as model_set:
        assert d.model_names(model_set) == [b"a", b"b", b"c"]
        handles = [d.model_handle(model_set, name) for name in "abc"]
        assert len(set(handles)) == 3
        assert d.description("qzDNNGetQZMDesc", model_set, 0) == (b"first file", 10, 1)
        assert d.description("qzDNNGetQZMDesc", model_set, 1) == (b"second\0file", 11, 1)
        text, length, kind = ctypes.c_char_p(), ctypes.c_uint32(), ctypes.c_int32()
        status = dnn().qzDNNGetQZMDesc(
            ctypes.byref(text), ctypes.byref(length), ctypes.byref(kind), model_set, 2
        )
        assert status == INDEX_OUT_OF_RANGE


def test_the_same_path_twice_lists_its_models_twice(tmp_path):
    path = write(tmp_path, "twice.qzm", "a", "b", description="twice")
    with d.loaded(path, path) as model_set:
        assert d.model_names(model_set) == [b"a", b"b", b"a", b"b"]
        assert d.description("qzDNNGetQZMDesc", model_set, 1) == (b"twice", 5, 1)
        handle = d.model_handle(model_set, "a")
        assert d.count("qzDNNGetInputCount", handle) == 1


def test_a_file_without_models_gives_an_empty_set(tmp_path):
    path = QzmFile().write(tmp_path / "empty.qzm")
    with d.loaded(path) as model_set:
        assert d.model_names(model_set) == []
        assert d.description("qzDNNGetQZMDesc", model_set, 0) == (None, 0, 1)
        handle = ctypes.c_void_p()
        assert dnn().qzDNNGetModelHandle(ctypes.byref(handle), model_set, b"a") == MODEL_NOT_FOUND


def test_sets_are_counted_and_released_once(tmp_path):
    path = write(tmp_path, "m.qzm", "a")
    alive = control.counters()["model_sets_alive"]
    status, model_set = d.initialize([path])
    assert status == 0 and control.counters()["model_sets_alive"] == alive + 1
    model = d.model_handle(model_set, "a")
    assert dnn().qzDNNRelease(model_set) == 0
    assert control.counters()["model_sets_alive"] == alive
    assert dnn().qzDNNRelease(model_set) == UNKNOWN_SET
    assert dnn().qzDNNRelease(ctypes.c_void_p(0x1234)) == UNKNOWN_SET
    assert dnn().qzDNNRelease(None) == UNKNOWN_SET
    count = ctypes.c_int32()
    assert dnn().qzDNNGetInputCount(ctypes.byref(count), model) == UNKNOWN_MODEL
    names, number = ctypes.POINTER(ctypes.c_char_p)(), ctypes.c_int32()
    assert dnn().qzDNNGetModelNameList(ctypes.byref(names), ctypes.byref(number), model_set) == UNKNOWN_SET


def test_initialize_refuses_bad_arguments_and_paths(tmp_path, capfd):
    good = write(tmp_path, "good.qzm", "a")
    (tmp_path / "dir.qzm").mkdir()
    handle = ctypes.c_void_p()
    paths = (ctypes.c_char_p * 1)(str(good).encode())
    alive = control.counters()["model_sets_alive"]
    assert dnn().qzDNNInitializeFromFiles(ctypes.byref(handle), paths, 0) == INVALID_ARGUMENT
    assert dnn().qzDNNInitializeFromFiles(ctypes.byref(handle), paths, -1) == INVALID_ARGUMENT
    assert dnn().qzDNNInitializeFromFiles(ctypes.byref(handle), None, 1) == NULL_ARGUMENT
    assert dnn().qzDNNInitializeFromFiles(None, paths, 1) == NULL_ARGUMENT
    assert (
        dnn().qzDNNInitializeFromFiles(ctypes.byref(handle), (ctypes.c_char_p * 1)(None), 1) == NULL_ARGUMENT
    )
    assert d.initialize([good, tmp_path / "missing.qzm"])[0] == FILE_OPEN
    assert d.initialize([tmp_path / "dir.qzm"])[0] == NOT_REGULAR
    assert control.counters()["model_sets_alive"] == alive
    err = capfd.readouterr().err
    assert f"qzDNN: cannot load {tmp_path / 'missing.qzm'}: " in err
    assert f"qzDNN: cannot load {tmp_path / 'dir.qzm'}: not a regular file\n" in err
    # The last refusal's reason waits on this thread for its status's description, which takes it once;
    # it replaced the reason of the one before. A test (or tool) that never asks can drop it.
    not_regular = "model file is not a regular file"
    assert control.dnn_error_desc(FILE_OPEN) == "model file cannot be opened"
    assert control.dnn_error_desc(NOT_REGULAR) == (
        f"{not_regular}: cannot load {tmp_path / 'dir.qzm'}: not a regular file"
    )
    assert control.dnn_error_desc(NOT_REGULAR) == not_regular
    assert d.initialize([tmp_path / "dir.qzm"])[0] == NOT_REGULAR
    control.forget_dnn_reason()
    assert control.dnn_error_desc(NOT_REGULAR) == not_regular


def metadata_file(tmp_path):
    qzm = QzmFile(description=Desc(b"", 1))
    model = qzm.add_model(b"\xffmodel", description=Desc(b"x\0y", 7))
    model.add_input("plain", "U8", [1, 4], description="plain input")
    model.add_input(
        "padded",
        "U8",
        [2, 3, 5],
        strides=[-1, -1, 1],
        scales=[0.5, 0.25],
        zero_points=[3],
        quant_type=1,
        quant_axis=1,
        description=None,
    )
    model.add_input("nibbles", "S4", [1, -1, 8], description=Desc(None, 0))
    model.add_input("odd", 99, [3], byte_size=12345, quant_type=-7, quant_axis=42, description=Desc(b"", 1))
    model.add_output("scalar", "F64", [], description=Desc(b"kind 2", 2))
    model.add_output("max", "MAX", [2])
    qzm.add_model("bare")
    return qzm, qzm.write(tmp_path / "meta.qzm")


def test_every_metadata_field_round_trips(tmp_path):
    qzm, path = metadata_file(tmp_path)
    with d.loaded(path) as model_set:
        assert d.model_names(model_set) == [b"\xffmodel", b"bare"]
        assert d.description("qzDNNGetQZMDesc", model_set, 0) == (b"", 0, 1)
        written = qzm.models[0]
        model = d.model_handle(model_set, b"\xffmodel")
        assert d.description("qzDNNGetModelDesc", model) == (b"x\0y", 3, 7)
        for side, tensors in (("Input", written.inputs), ("Output", written.outputs)):
            assert d.count(f"qzDNNGet{side}Count", model) == len(tensors)
            for index, tensor in enumerate(tensors):
                assert d.tensor_name(f"qzDNNGet{side}Name", model, index) == tensor.name.encode()
                props = d.properties(f"qzDNNGet{side}TensorProperties", model, index)
                assert d.props_dict(props) == {
                    "dims": tensor.dims,
                    "strides": tensor.strides,
                    "dtype": int(tensor.dtype),
                    "byte_size": tensor.byte_size,
                    "scales": tensor.scales,
                    "zero_points": tensor.zero_points,
                    "quant_type": int(tensor.quant_type),
                    "quant_axis": tensor.quant_axis,
                }
                # Entries past numDimensions are zero, and empty arrays are null.
                assert list(props.dims[props.numDimensions :]) == [0] * (10 - props.numDimensions)
                assert list(props.strides[props.numDimensions :]) == [0] * (10 - props.numDimensions)
                assert bool(props.scaleValues) == bool(tensor.scales)
                assert bool(props.zeroPointValues) == bool(tensor.zero_points)
                data, length, kind = d.description(f"qzDNNGet{side}Desc", model, index)
                assert (data, kind) == (tensor.description.data, tensor.description.kind)
                assert length == len(tensor.description.data or b"")
        bare = d.model_handle(model_set, "bare")
        assert d.count("qzDNNGetInputCount", bare) == d.count("qzDNNGetOutputCount", bare) == 0
        assert d.description("qzDNNGetModelDesc", bare) == (None, 0, 1)


def test_metadata_queries_refuse_bad_handles_indices_and_pointers(tmp_path):
    _, path = metadata_file(tmp_path)
    with d.loaded(path) as model_set:
        model = d.model_handle(model_set, b"\xffmodel")
        name, props = ctypes.c_char_p(), TensorProperties()
        text, length, kind = ctypes.c_char_p(), ctypes.c_uint32(), ctypes.c_int32()
        for index in (-1, 4, 2**31 - 1):
            assert dnn().qzDNNGetInputName(ctypes.byref(name), model, index) == INDEX_OUT_OF_RANGE
            assert (
                dnn().qzDNNGetInputTensorProperties(ctypes.byref(props), model, index) == INDEX_OUT_OF_RANGE
            )
        assert dnn().qzDNNGetOutputName(ctypes.byref(name), model, 2) == INDEX_OUT_OF_RANGE
        desc_args = (ctypes.byref(text), ctypes.byref(length), ctypes.byref(kind))
        assert dnn().qzDNNGetOutputDesc(*desc_args, model, 2) == INDEX_OUT_OF_RANGE
        assert dnn().qzDNNGetInputDesc(*desc_args, model_set, 0) == UNKNOWN_MODEL
        assert dnn().qzDNNGetModelDesc(*desc_args, None) == UNKNOWN_MODEL
        assert dnn().qzDNNGetInputName(None, model, 0) == NULL_ARGUMENT
        assert dnn().qzDNNGetOutputTensorProperties(None, model, 0) == NULL_ARGUMENT
        assert dnn().qzDNNGetInputCount(None, model) == NULL_ARGUMENT
        assert dnn().qzDNNGetModelDesc(None, ctypes.byref(length), ctypes.byref(kind), model) == NULL_ARGUMENT
        assert dnn().qzDNNGetModelHandle(None, model_set, b"bare") == NULL_ARGUMENT
        handle = ctypes.c_void_p()
        assert dnn().qzDNNGetModelHandle(ctypes.byref(handle), model_set, None) == NULL_ARGUMENT
        assert dnn().qzDNNGetModelHandle(ctypes.byref(handle), model, b"bare") == UNKNOWN_SET
        names = ctypes.POINTER(ctypes.c_char_p)()
        assert dnn().qzDNNGetModelNameList(ctypes.byref(names), None, model_set) == NULL_ARGUMENT


def test_armed_failures_match_the_operation_model_and_tensor(tmp_path):
    _, path = metadata_file(tmp_path)
    control.arm_failure("qzDNNInitializeFromFiles", 77)
    assert d.initialize([path]) == (77, None)
    with d.loaded(path) as model_set:
        model = d.model_handle(model_set, b"\xffmodel")
        control.arm_failure("qzDNNGetInputName", 41, model="bare")
        control.arm_failure("qzDNNGetInputTensorProperties", 42, tensor="padded")
        control.arm_failure("qzDNNGetOutputDesc", 43, skip_calls=1)
        name, props = ctypes.c_char_p(), TensorProperties()
        assert dnn().qzDNNGetInputName(ctypes.byref(name), model, 0) == 0
        assert dnn().qzDNNGetInputTensorProperties(ctypes.byref(props), model, 0) == 0
        assert dnn().qzDNNGetInputTensorProperties(ctypes.byref(props), model, 1) == 42
        assert dnn().qzDNNGetInputTensorProperties(ctypes.byref(props), model, 1) == 0
        text, length, kind = ctypes.c_char_p(), ctypes.c_uint32(), ctypes.c_int32()
        desc_args = (ctypes.byref(text), ctypes.byref(length), ctypes.byref(kind))
        assert dnn().qzDNNGetOutputDesc(*desc_args, model, 0) == 0
        assert dnn().qzDNNGetOutputDesc(*desc_args, model, 1) == 43
        control.arm_failure("qzDNNGetModelHandle", 44, model="bare")
        handle = ctypes.c_void_p()
        assert dnn().qzDNNGetModelHandle(ctypes.byref(handle), model_set, b"\xffmodel") == 0
        assert dnn().qzDNNGetModelHandle(ctypes.byref(handle), model_set, b"bare") == 44
        control.arm_failure("qzDNNGetQZMDesc", 45)
        assert dnn().qzDNNGetQZMDesc(*desc_args, model_set, 0) == 45
        control.arm_failure("qzDNNRelease", 46)
        assert dnn().qzDNNRelease(model_set) == 46  # still loaded: the context manager releases it


def test_error_texts_and_version():
    texts = [control.dnn_error_desc(status) for status in range(22)]
    assert texts[0] == "success" and texts[13] == "invalid model in qzm file"
    assert len(set(texts)) == 22 and "unknown status" not in texts
    assert control.dnn_error_desc(22) == control.dnn_error_desc(-1) == "unknown status"
    assert dnn().qzDNNGetVersion() == b"qzDNN emulator 1.0.0 (qzm format 1)"


@pytest.mark.parametrize(
    "operation, call",
    [
        ("qzDNNGetVersion", lambda: dnn().qzDNNGetVersion()),
        ("qzDNNGetErrorDesc", lambda: dnn().qzDNNGetErrorDesc(13)),
    ],
)
def test_an_armed_text_operation_hands_out_a_null_text_once(operation, call):
    text = call()
    control.arm_failure(operation, 1)
    assert call() is None
    assert call() == text


# Damaged and invalid files ----------------------------------------------------------------------------


def sample_file() -> QzmFile:
    qzm = QzmFile(description="sample")
    model = qzm.add_model("MODEL", description="a model")
    model.add_input("INPUT", "U8", [2, 3], scales=[0.5], zero_points=[1], quant_type=1)
    model.add_scratch("SCRATCH", "F32", [2, 3])
    model.add_output("OUTPUT", "F32", [2, 2])
    model.add_op("dequantize", inputs=["INPUT"], outputs=["SCRATCH"])
    model.add_op("matmul", inputs=["SCRATCH"], outputs=["OUTPUT"], weights=np.ones((3, 2), np.float32))
    model.add_op("delay", microseconds=1)
    return qzm


def test_every_truncation_is_refused_cleanly(tmp_path):
    data = sample_file().to_bytes()
    path = tmp_path / "cut.qzm"
    alive = control.counters()["model_sets_alive"]
    for length in range(len(data)):
        path.write_bytes(data[:length])
        status, _ = d.initialize([path])
        assert status in (BAD_MAGIC, CORRUPT), (length, status)
    assert control.counters()["model_sets_alive"] == alive


def patch(data: bytes, marker: bytes, offset: int, value: bytes) -> bytes:
    """data with value written at offset from the first occurrence of marker."""
    at = data.index(marker) + offset
    return data[:at] + value + data[at + len(value) :]


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


# Offsets from a tensor's name: its description (9 bytes) and element type (4) come before its ndim.
NDIM_AFTER = lambda name: len(name) + 9 + 4  # noqa: E731

DAMAGE = {
    "bad magic": (lambda b: b"QZM1" + b[4:], BAD_MAGIC),
    "empty file": (lambda b: b"", BAD_MAGIC),
    "bad version": (lambda b: b[:8] + u32(2) + b[12:], BAD_VERSION),
    "trailing byte": (lambda b: b + b"\0", CORRUPT),
    "model count beyond data": (lambda b: patch(b, b"sample", 6, u32(1000)), CORRUPT),
    "name length beyond data": (lambda b: patch(b, b"MODEL", -4, u32(2**32 - 1)), CORRUPT),
    "description length beyond data": (lambda b: patch(b, b"a model", -4, u32(2**31)), CORRUPT),
    "bad description flag": (lambda b: patch(b, b"a model", -5, b"\x02"), CORRUPT),
    "null description with bytes": (lambda b: patch(b, b"a model", -5, b"\x00"), CORRUPT),
    "scale count beyond data": (
        lambda b: patch(b, b"INPUT", NDIM_AFTER(b"INPUT") + 4 + 8 + 16 + 8 + 4 + 4, u32(10**6)),
        CORRUPT,
    ),
    "ndim above 10": (lambda b: patch(b, b"INPUT", NDIM_AFTER(b"INPUT"), u32(11)), INVALID_MODEL),
    "ndim huge": (lambda b: patch(b, b"INPUT", NDIM_AFTER(b"INPUT"), u32(2**32 - 1)), INVALID_MODEL),
    "NUL in a name": (lambda b: patch(b, b"MODEL", 2, b"\0"), INVALID_MODEL),
    "unknown operation": (lambda b: patch(b, b"dequantize", 0, b"dequantise"), INVALID_MODEL),
    "reference past the table": (lambda b: patch(b, b"dequantize", 10 + 4 + 4, u32(1)), INVALID_MODEL),
    "reference of unknown kind": (lambda b: patch(b, b"dequantize", 10 + 4, u32(3)), INVALID_MODEL),
    "reference count beyond data": (lambda b: patch(b, b"dequantize", 10, u32(2**20)), CORRUPT),
    "unknown parameter kind": (lambda b: patch(b, b"microseconds", 12, b"\x04"), CORRUPT),
    "array beyond data": (lambda b: patch(b, b"weights", 7 + 1 + 4 + 4, struct.pack("<Q", 2**40)), CORRUPT),
    "array size overflow": (lambda b: patch(b, b"weights", 7 + 1 + 4 + 4, struct.pack("<Q", 2**62)), CORRUPT),
    "array of a type without bytes": (
        lambda b: patch(b, b"weights", 7 + 1, struct.pack("<i", 0)),
        INVALID_MODEL,
    ),
    "array of 11 dims": (lambda b: patch(b, b"weights", 7 + 1 + 4, u32(11)), INVALID_MODEL),
}


@pytest.mark.parametrize("damage, status", DAMAGE.values(), ids=DAMAGE.keys())
def test_damaged_files_are_refused_with_their_status(tmp_path, capfd, damage, status):
    path = tmp_path / "damaged.qzm"
    path.write_bytes(damage(sample_file().to_bytes()))
    assert d.initialize([path])[0] == status
    assert capfd.readouterr().err.startswith(f"qzDNN: cannot load {path}: ")


def invalid_model(build):
    qzm = QzmFile()
    model = qzm.add_model("m")
    model.add_input("q", "U8", [2, 3], scales=[0.5], quant_type=1)
    model.add_input("f", "F32", [2, 3])
    model.add_input("dyn", "F32", [-1, 3])
    model.add_output("out", "F32", [2, 3])
    model.add_output("small", "S32", [2])
    model.add_output("four", "S4", [6])
    build(model)
    return qzm


def hand_made_scratch(model):
    model.scratch.append(qzmfile.Tensor("s", qzmfile.DataType.S4, (2,), (1,), 1))


def dynamic_scratch(model):
    model.scratch.append(qzmfile.Tensor("s", qzmfile.DataType.F32, (-1,), (4,), -1))


def huge_scratch(model):
    model.scratch.append(qzmfile.Tensor("s", qzmfile.DataType.F64, (2**31 - 1,) * 3, (0, 0, 8), 0))


INVALID = {
    "too many inputs": (lambda m: m.add_op("copy", inputs=["q", "f"], outputs=["out"]), "takes 1 input"),
    "no output": (lambda m: m.add_op("relu", inputs=["f"]), "takes 1 input and 1 output"),
    "writes an input": (
        lambda m: m.add_op("copy", inputs=["f"], outputs=["q"]),
        "writes the model input 'q'",
    ),
    "count mismatch": (lambda m: m.add_op("copy", inputs=["f"], outputs=["small"]), "do not match"),
    "4-bit copy": (lambda m: m.add_op("copy", inputs=["f"], outputs=["four"]), "has no byte size"),
    "unquantised dequantize": (lambda m: m.add_op("dequantize", inputs=["f"], outputs=["out"]), "integer"),
    "dequantize to integer": (lambda m: m.add_op("dequantize", inputs=["q"], outputs=["small"]), "float"),
    "quantize without scales": (
        lambda m: m.add_op("quantize", inputs=["f"], outputs=["small"]),
        "not quantised",
    ),
    "unknown parameter": (
        lambda m: m.add_op("relu", inputs=["f"], outputs=["out"], alpha=0.1),
        "unknown param",
    ),
    "delay without time": (lambda m: m.add_op("delay"), "needs the int parameter 'microseconds'"),
    "negative spin": (lambda m: m.add_op("spin", iterations=-1), "non-negative int"),
    "float delay": (lambda m: m.add_op("delay", microseconds=1.0), "non-negative int"),
    "matmul without weights": (lambda m: m.add_op("matmul", inputs=["f"], outputs=["out"]), "'weights'"),
    "matmul weights not 2-d": (
        lambda m: m.add_op("matmul", inputs=["f"], outputs=["out"], weights=np.ones(3, np.float32)),
        "2-d float32",
    ),
    "matmul weights float64": (
        lambda m: m.add_op("matmul", inputs=["f"], outputs=["out"], weights=np.ones((3, 3))),
        "2-d float32",
    ),
    "matmul shapes": (
        lambda m: m.add_op("matmul", inputs=["f"], outputs=["out"], weights=np.ones((3, 2), np.float32)),
        "do not match",
    ),
    "matmul bias length": (
        lambda m: m.add_op(
            "matmul",
            inputs=["f"],
            outputs=["out"],
            weights=np.ones((3, 3), np.float32),
            bias=np.ones(2, np.float32),
        ),
        "bias has 2 values",
    ),
    "matmul of integers": (
        lambda m: m.add_op("matmul", inputs=["q"], outputs=["out"], weights=np.ones((3, 3), np.float32)),
        "float32",
    ),
    "argmax to float": (lambda m: m.add_op("argmax", inputs=["f"], outputs=["out"]), "integer"),
    "argmax to 4-bit": (lambda m: m.add_op("argmax", inputs=["f"], outputs=["four"]), "integer"),
    "argmax counts": (
        lambda m: (m.add_output("three", "S32", [3]), m.add_op("argmax", inputs=["f"], outputs=["three"])),
        "do not match",
    ),
    "argmax of an empty axis": (
        lambda m: (
            m.add_input("none", "F32", [2, 0]),
            m.add_op("argmax", inputs=["none"], outputs=["small"]),
        ),
        "empty axis",
    ),
    "softmax to integer": (lambda m: m.add_op("softmax", inputs=["f"], outputs=["small"]), "float"),
    "4-bit scratch": (hand_made_scratch, "has no byte size"),
    "dynamic scratch": (dynamic_scratch, "dynamic dim"),
    "scratch beyond addressable memory": (huge_scratch, "is too large"),
}


@pytest.mark.parametrize("build, reason", INVALID.values(), ids=INVALID.keys())
def test_invalid_computations_are_refused_at_load(tmp_path, capfd, build, reason):
    path = invalid_model(build).write(tmp_path / "invalid.qzm")
    assert d.initialize([path])[0] == INVALID_MODEL
    err = capfd.readouterr().err
    assert err.startswith(f"qzDNN: cannot load {path}: model 'm': ") and reason in err


@pytest.mark.parametrize(
    "quantisation, reason",
    [
        (dict(scales=[], quant_type=1), "has no scale"),
        (dict(scales=[0.5], zero_points=[1, 2], quant_type=1), "one scale but 2 zero points"),
        (dict(scales=[0.5, 1.0], quant_type=1, quant_axis=2), "axis 2 outside its 2 dims"),
        (dict(scales=[0.5, 1.0], quant_type=1, quant_axis=1), "2 scales along axis 1 of size 3"),
        (dict(scales=[0.5, 1.0], zero_points=[1, 2, 3], quant_type=1), "2 scales but 3 zero points"),
        (dict(scales=[0.5], quant_type=0), "not quantised (quantType 0)"),
    ],
)
def test_unusable_quantisation_is_refused_at_load(tmp_path, capfd, quantisation, reason):
    qzm = QzmFile()
    model = qzm.add_model("m")
    model.add_input("x", "F32", [2, 3])
    model.add_output("y", "S8", [2, 3], **quantisation)
    model.add_op("quantize", inputs=["x"], outputs=["y"])
    assert d.initialize([qzm.write(tmp_path / "q.qzm")])[0] == INVALID_MODEL
    assert reason in capfd.readouterr().err


def test_a_bad_file_after_good_ones_refuses_the_whole_set(tmp_path):
    good = write(tmp_path, "good.qzm", "a")
    bad = tmp_path / "bad.qzm"
    bad.write_bytes(b"\x89QZM\r\n\x1a\n" + u32(1))
    alive = control.counters()["model_sets_alive"]
    assert d.initialize([good, good, bad])[0] == CORRUPT
    assert control.counters()["model_sets_alive"] == alive


def overlapping_output_model(tmp_path, op, dims, strides, byte_size):
    """x (F32) written by `op` into y (S8) laid out with `strides`, whose rows may overlap."""
    qzm = QzmFile()
    model = qzm.add_model("m")
    model.add_input("x", "F32", [-1, -1] if dims[0] < 0 else dims)
    model.add_output("y", "S8", dims, strides=strides, byte_size=byte_size, scales=[1.0], quant_type=1)
    model.add_op(op, inputs=["x"], outputs=["y"])
    return qzm.write(tmp_path / "overlap.qzm")


@pytest.mark.parametrize(
    ("op", "strides", "refused"),
    [
        pytest.param("quantize", [2, 1], True, id="rows-overlap"),
        pytest.param("quantize", [300, 1], False, id="rows-touch"),
        pytest.param("raw_copy", [2, 1], False, id="bytes-only"),
    ],
)
def test_overlapping_elements_that_an_element_wise_operation_would_walk_are_refused_at_load(
    tmp_path, capfd, op, strides, refused
):
    # 90,000 elements in 898 bytes: an element-wise task's work would not be bounded by its block.
    path = overlapping_output_model(tmp_path, op, [300, 300], strides, 898 if refused else 90_000)
    status, model_set = d.initialize([path])
    if not refused:
        assert status == 0
        d.check("qzDNNRelease", dnn().qzDNNRelease(model_set))
        return
    assert status == INVALID_MODEL
    assert capfd.readouterr().err == (
        f"qzDNN: cannot load {path}: model 'm': tensor 'y' has overlapping elements: "
        "the stride of axis 0 (2) is less than the 300 bytes one step of it spans\n"
    )


def test_overlapping_elements_completed_for_a_dynamic_layout_are_refused_when_the_task_is_built(tmp_path):
    path = overlapping_output_model(tmp_path, "quantize", [-1, -1], [-1, 1], -1)
    with d.loaded(path) as model_set:
        model = d.model_handle(model_set, "m")
        with pytest.raises(d.DnnError) as error:
            d.run(model, [np.zeros((30, 30), np.float32)], output_dims=[(30, 30)], output_strides=[(2, 1)])
        assert error.value.status == 14
        outputs, _ = d.run(model, [np.ones((30, 30), np.float32)], output_dims=[(30, 30)])
        np.testing.assert_array_equal(outputs[0], np.ones((30, 30), np.int8))


def _wait_until_blocked_in_write(thread, seconds=5.0):
    """Waits until the thread sleeps in a write system call (x86-64: write 1, writev 20; Arm: 64, 66)."""
    deadline = time.monotonic() + seconds
    path = f"/proc/self/task/{thread.native_id}/syscall"
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError, ValueError, IndexError):
            with open(path) as status:
                if int(status.read().split()[0]) in (1, 20, 64, 66):
                    return
        time.sleep(0.01)
    raise AssertionError("the reporting thread never blocked in its write")


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_child_forked_while_another_thread_is_reporting_a_problem_reports_its_own(tmp_path, in_child):
    # Standard error is a full pipe, so a refused load blocks in its report, holding the report's lock
    # across the fork; the child's own refused load must still come back.
    missing = tmp_path / "absent.qzm"
    read_end, write_end = os.pipe()
    saved_stderr = os.dup(2)
    os.set_blocking(write_end, False)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(write_end, b"x" * 65536)
    os.set_blocking(write_end, True)
    os.dup2(write_end, 2)
    reporter = threading.Thread(target=d.initialize, args=([missing],))
    try:
        reporter.start()
        _wait_until_blocked_in_write(reporter)

        def refuse_in_the_child():
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 2)
            return d.initialize([missing])[0] == FILE_OPEN

        assert in_child(refuse_in_the_child, timeout=10.0) == 0
    finally:
        os.dup2(saved_stderr, 2)
        os.close(write_end)
        while reporter.is_alive() and os.read(read_end, 65536):
            pass
        reporter.join()
        os.close(read_end)
        os.close(saved_stderr)
