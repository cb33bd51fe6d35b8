"""Byte encoding of .qzm files, version 1 (layout in docs/qzm-format.md).

All numbers are little-endian. The reader checks every count and length
against the bytes that remain, so a damaged file raises FormatError and never
makes it allocate more than the file could describe.
"""

import math
import os
import pathlib
import struct

import numpy as np

from .builder import TENSOR_KINDS, Desc, Model, Op, QzmFile, Tensor, TensorRef, name_bytes
from .elements import MAX_DIMS, DataType, as_data_type, as_quant_type

MAGIC = b"\x89QZM\r\n\x1a\n"
VERSION = 1

PARAM_INT, PARAM_FLOAT, PARAM_ARRAY = 1, 2, 3

# Fewest bytes an item can take: a read count larger than the remaining bytes
# divided by these is refused before anything is allocated for it.
MIN_DESC_BYTES = 4 + 1 + 4
MIN_TENSOR_BYTES = 4 + MIN_DESC_BYTES + 4 + 4 + 8 + 4 + 4 + 4 + 4
MIN_OP_BYTES = 4 + 4 + 4 + 4
MIN_MODEL_BYTES = 4 + MIN_DESC_BYTES + 4 * 4
MIN_PARAM_BYTES = 4 + 1 + 4

# Largest extent, and largest byte count, a numpy array can have.
INTP_MAX = np.iinfo(np.intp).max


class FormatError(ValueError):
    """A file that is not a well-formed .qzm file of a supported version."""


def encode(qzm: QzmFile) -> bytes:
    out = bytearray(MAGIC)
    out += struct.pack("<I", VERSION)
    _put_desc(out, qzm.description)
    out += struct.pack("<I", len(qzm.models))
    for model in qzm.models:
        _put_model(out, model)
    return bytes(out)


def decode(data: bytes) -> QzmFile:
    """The objects a .qzm file holds; FormatError, naming the offset, for any malformed file."""
    reader = _Reader(bytes(data))
    if reader.take(len(MAGIC), "magic") != MAGIC:
        reader.fail("not a .qzm file (bad magic)", at=0)
    version = reader.u32("version")
    if version != VERSION:
        reader.fail(f"unsupported .qzm version {version} (this reader knows {VERSION})", at=len(MAGIC))
    qzm = QzmFile()
    qzm.description = _get_desc(reader)
    qzm.models = [_get_model(reader) for _ in range(reader.count(MIN_MODEL_BYTES, "model count"))]
    if reader.remaining:
        reader.fail(f"{reader.remaining} unexpected bytes after the last model")
    return qzm


def read(path: "str | os.PathLike") -> QzmFile:
    """Reads a .qzm file back into the same objects that wrote it."""
    return decode(pathlib.Path(path).read_bytes())


def from_bytes(data: bytes) -> QzmFile:
    return decode(data)


def _put_string(out: bytearray, raw: bytes) -> None:
    out += struct.pack("<I", len(raw))
    out += raw


def _put_desc(out: bytearray, desc: Desc) -> None:
    data = b"" if desc.data is None else desc.data
    out += struct.pack("<iBI", desc.kind, 0 if desc.data is None else 1, len(data))
    out += data


def _put_tensor(out: bytearray, tensor: Tensor) -> None:
    if len(tensor.dims) != len(tensor.strides):
        raise ValueError(f"tensor {tensor.name!r}: {len(tensor.dims)} dims but {len(tensor.strides)} strides")
    _put_string(out, name_bytes(tensor.name))
    _put_desc(out, tensor.description)
    out += struct.pack("<iI", int(tensor.dtype), len(tensor.dims))
    out += struct.pack(f"<{len(tensor.dims)}i", *tensor.dims)
    out += struct.pack(f"<{len(tensor.strides)}q", *tensor.strides)
    out += struct.pack("<qii", tensor.byte_size, int(tensor.quant_type), tensor.quant_axis)
    out += struct.pack(f"<I{len(tensor.scales)}f", len(tensor.scales), *tensor.scales)
    out += struct.pack(f"<I{len(tensor.zero_points)}i", len(tensor.zero_points), *tensor.zero_points)


def _put_refs(out: bytearray, refs) -> None:
    out += struct.pack("<I", len(refs))
    for ref in refs:
        out += struct.pack("<II", TENSOR_KINDS.index(ref.kind), ref.index)


def _put_param(out: bytearray, key: str, value) -> None:
    _put_string(out, name_bytes(key))
    if isinstance(value, np.ndarray):
        element = DataType.of_numpy(value.dtype)
        array = np.asarray(value, dtype=element.numpy_dtype.newbyteorder("<"), order="C")
        out += struct.pack(f"<BiI{array.ndim}Q", PARAM_ARRAY, int(element), array.ndim, *array.shape)
        out += array.tobytes()
    elif isinstance(value, float):
        out += struct.pack("<Bd", PARAM_FLOAT, value)
    else:
        out += struct.pack("<Bq", PARAM_INT, value)


def _put_model(out: bytearray, model: Model) -> None:
    _put_string(out, name_bytes(model.name))
    _put_desc(out, model.description)
    for tensors in (model.inputs, model.outputs, model.scratch):
        out += struct.pack("<I", len(tensors))
        for tensor in tensors:
            _put_tensor(out, tensor)
    out += struct.pack("<I", len(model.ops))
    for op in model.ops:
        _put_string(out, name_bytes(op.name))
        _put_refs(out, op.inputs)
        _put_refs(out, op.outputs)
        out += struct.pack("<I", len(op.params))
        for key, value in op.params.items():
            _put_param(out, key, value)


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.offset = 0

    @property
    def remaining(self) -> int:
        return len(self.data) - self.offset

    def fail(self, message: str, at: int | None = None):
        """Raises FormatError naming the offset (the current one unless `at` is given)."""
        raise FormatError(f"at offset {self.offset if at is None else at}: {message}")

    def take(self, size: int, what: str) -> bytes:
        if size > self.remaining:
            self.fail(f"truncated file: {what} needs {size} bytes, {self.remaining} left")
        chunk = self.data[self.offset : self.offset + size]
        self.offset += size
        return chunk

    def unpack(self, fmt: str, what: str):
        fmt = "<" + fmt
        return struct.unpack(fmt, self.take(struct.calcsize(fmt), what))

    def u32(self, what: str) -> int:
        return self.unpack("I", what)[0]

    def count(self, min_item_bytes: int, what: str) -> int:
        start = self.offset
        value = self.u32(what)
        if value * min_item_bytes > self.remaining:
            self.fail(f"{what} {value} is more than the remaining {self.remaining} bytes can hold", at=start)
        return value


def _get_name(reader: _Reader, what: str) -> str | bytes:
    raw = reader.take(reader.count(1, f"{what} length"), what)
    try:
        return raw.decode()
    except UnicodeDecodeError:
        return raw


def _get_desc(reader: _Reader) -> Desc:
    start = reader.offset
    kind, present, length = reader.unpack("iBI", "description header")
    if present not in (0, 1) or (present == 0 and length != 0):
        reader.fail(f"bad description header (flag {present}, length {length})", at=start)
    data = reader.take(length, "description")
    return Desc(data if present else None, kind)


def _get_tensor(reader: _Reader) -> Tensor:
    name = _get_name(reader, "tensor name")
    description = _get_desc(reader)
    start = reader.offset
    dtype, ndim = reader.unpack("iI", "tensor header")
    if ndim * 12 > reader.remaining:
        reader.fail(f"tensor {name!r}: {ndim} dims do not fit in the file", at=start)
    dims = reader.unpack(f"{ndim}i", "dims")
    strides = reader.unpack(f"{ndim}q", "strides")
    byte_size, quant_type, quant_axis = reader.unpack("qii", "tensor sizes")
    scales = reader.unpack(f"{reader.count(4, 'scale count')}f", "scales")
    zero_points = reader.unpack(f"{reader.count(4, 'zero-point count')}i", "zero points")
    return Tensor(
        name=name,
        dtype=as_data_type(dtype),
        dims=tuple(dims),
        strides=tuple(strides),
        byte_size=byte_size,
        scales=tuple(scales),
        zero_points=tuple(zero_points),
        quant_type=as_quant_type(quant_type),
        quant_axis=quant_axis,
        description=description,
    )


def _get_refs(reader: _Reader) -> list[TensorRef]:
    refs = []
    for _ in range(reader.count(8, "tensor reference count")):
        start = reader.offset
        kind, index = reader.unpack("II", "tensor reference")
        if kind >= len(TENSOR_KINDS):
            reader.fail(f"bad tensor reference kind {kind}", at=start)
        refs.append(TensorRef(TENSOR_KINDS[kind], index))
    return refs


def _get_param(reader: _Reader):
    key = _get_name(reader, "parameter name")
    start = reader.offset
    (kind,) = reader.unpack("B", "parameter kind")
    if kind == PARAM_INT:
        return key, reader.unpack("q", "int parameter")[0]
    if kind == PARAM_FLOAT:
        return key, reader.unpack("d", "float parameter")[0]
    if kind != PARAM_ARRAY:
        reader.fail(f"parameter {key!r}: unknown kind {kind}", at=start)
    start = reader.offset
    element, ndim = reader.unpack("iI", "array header")
    if ndim > MAX_DIMS:
        reader.fail(f"parameter {key!r}: {ndim} dims, at most {MAX_DIMS}", at=start)
    if ndim * 8 > reader.remaining:
        reader.fail(f"parameter {key!r}: {ndim} dims do not fit in the file", at=start)
    shape = reader.unpack(f"{ndim}Q", "array shape")
    dtype = as_data_type(element)
    if not isinstance(dtype, DataType) or dtype.numpy_dtype is None:
        reader.fail(f"parameter {key!r}: element type {element} has no byte size", at=start)
    size = dtype.numpy_dtype.itemsize
    for extent in shape:
        size *= extent
    raw = reader.take(size, f"array parameter {key!r}")
    # An empty array may still name extents numpy cannot hold (past its index type).
    nonzero_bytes = math.prod(extent for extent in shape if extent) * dtype.numpy_dtype.itemsize
    if any(extent > INTP_MAX for extent in shape) or nonzero_bytes > INTP_MAX:
        reader.fail(f"parameter {key!r}: shape {tuple(shape)} is too large for an array", at=start)
    array = np.frombuffer(raw, dtype=dtype.numpy_dtype.newbyteorder("<")).astype(dtype.numpy_dtype)
    return key, array.reshape(shape)


def _get_model(reader: _Reader) -> Model:
    model = Model(name=_get_name(reader, "model name"), description=_get_desc(reader))
    for tensors in (model.inputs, model.outputs, model.scratch):
        tensors.extend(_get_tensor(reader) for _ in range(reader.count(MIN_TENSOR_BYTES, "tensor count")))
    for _ in range(reader.count(MIN_OP_BYTES, "operation count")):
        op = Op(name=_get_name(reader, "operation name"), inputs=_get_refs(reader), outputs=_get_refs(reader))
        op.params = dict(_get_param(reader) for _ in range(reader.count(MIN_PARAM_BYTES, "parameter count")))
        model.ops.append(op)
    return model
