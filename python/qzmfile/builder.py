"""The objects of a .qzm file: file, models, tensors, operations and descriptions.

The add_* methods check their arguments. The objects themselves are plain
records: code that appends hand-made records to the lists (tests that need a
file the runtime must refuse) gets them written as they are.
"""

import dataclasses
import os
import pathlib
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from .elements import (
    INT32_MAX,
    INT32_MIN,
    INT64_MAX,
    INT64_MIN,
    MAX_DIMS,
    DataType,
    QuantType,
    as_data_type,
    as_quant_type,
    dense_byte_size,
    dense_strides,
)


@dataclasses.dataclass(frozen=True)
class Desc:
    """A description: bytes (None for a null text) and a kind (1 marks a text)."""

    data: bytes | None
    kind: int = 1

    def __post_init__(self):
        if self.data is not None and not isinstance(self.data, bytes):
            raise TypeError("Desc.data must be bytes or None")
        _check_int(self.kind, INT32_MIN, INT32_MAX, "description kind")

    @property
    def is_null(self) -> bool:
        return self.data is None


def as_desc(value) -> Desc:
    """None (null), str (UTF-8), bytes, or a Desc."""
    if value is None:
        return Desc(None)
    if isinstance(value, Desc):
        return value
    if isinstance(value, str):
        return Desc(value.encode())
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Desc(bytes(value))
    raise TypeError(f"description must be None, str, bytes or Desc, not {type(value).__name__}")


def as_name(value) -> str | bytes:
    """A name as str when it is valid UTF-8, else as bytes; never holds a NUL byte."""
    if isinstance(value, str):
        raw = value.encode()
    elif isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
    else:
        raise TypeError(f"name must be str or bytes, not {type(value).__name__}")
    if b"\0" in raw:
        raise ValueError(f"name {value!r} holds a NUL byte")
    try:
        return raw.decode()
    except UnicodeDecodeError:
        return raw


def name_bytes(name: str | bytes) -> bytes:
    return name.encode() if isinstance(name, str) else bytes(name)


class TensorRef(NamedTuple):
    """Which tensor an operation reads or writes: kind "input", "output" or "scratch", and its index."""

    kind: str
    index: int


TENSOR_KINDS = ("input", "output", "scratch")


@dataclasses.dataclass
class Tensor:
    """One input, output or scratch tensor, with every field of its properties."""

    name: str | bytes
    dtype: DataType | int
    dims: tuple[int, ...]
    strides: tuple[int, ...]
    byte_size: int
    scales: tuple[float, ...] = ()
    zero_points: tuple[int, ...] = ()
    quant_type: QuantType | int = QuantType.NONE
    quant_axis: int = 0
    description: Desc = dataclasses.field(default_factory=lambda: Desc(None))

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(self.dims)


@dataclasses.dataclass
class Op:
    """One operation of a model's computation: its kind, the tensors it reads and writes, its parameters.

    Read back, the name and the parameter names are str when they decode as UTF-8 and bytes otherwise.
    """

    name: str | bytes
    inputs: list[TensorRef]
    outputs: list[TensorRef]
    params: dict[str, "int | float | np.ndarray"] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Model:
    """One model: name, description, tensors and computation."""

    name: str | bytes
    description: Desc = dataclasses.field(default_factory=lambda: Desc(None))
    inputs: list[Tensor] = dataclasses.field(default_factory=list)
    outputs: list[Tensor] = dataclasses.field(default_factory=list)
    scratch: list[Tensor] = dataclasses.field(default_factory=list)
    ops: list[Op] = dataclasses.field(default_factory=list)

    def add_input(
        self,
        name,
        dtype,
        dims,
        strides=None,
        byte_size=None,
        scales=(),
        zero_points=(),
        quant_type=0,
        quant_axis=0,
        description=None,
    ) -> Tensor:
        """Adds an input; see make_tensor for the arguments."""
        tensor = make_tensor(
            name, dtype, dims, strides, byte_size, scales, zero_points, quant_type, quant_axis, description
        )
        self.inputs.append(tensor)
        return tensor

    def add_output(
        self,
        name,
        dtype,
        dims,
        strides=None,
        byte_size=None,
        scales=(),
        zero_points=(),
        quant_type=0,
        quant_axis=0,
        description=None,
    ) -> Tensor:
        """Adds an output; see make_tensor for the arguments."""
        tensor = make_tensor(
            name, dtype, dims, strides, byte_size, scales, zero_points, quant_type, quant_axis, description
        )
        self.outputs.append(tensor)
        return tensor

    def add_scratch(
        self, name, dtype, dims, scales=(), zero_points=(), quant_type=0, quant_axis=0, description=None
    ) -> Tensor:
        """Adds an intermediate tensor, allocated by the runtime per task.

        Scratch tensors are dense and static, of a type with a byte size.
        """
        tensor = make_tensor(
            name,
            dtype,
            dims,
            scales=scales,
            zero_points=zero_points,
            quant_type=quant_type,
            quant_axis=quant_axis,
            description=description,
        )
        if not isinstance(tensor.dtype, DataType) or tensor.dtype.element_size is None:
            raise ValueError(f"scratch tensor {tensor.name!r} needs an element type with a byte size")
        if any(d < 0 for d in tensor.dims):
            raise ValueError(f"scratch tensor {tensor.name!r} cannot have dynamic dims")
        self.scratch.append(tensor)
        return tensor

    def add_op(self, name: str, inputs=(), outputs=(), **params) -> Op:
        """Adds an operation reading `inputs` and writing `outputs`, in computation order.

        Tensors are named by their names (the tensor must exist already and the
        name must be unique among the model's inputs, outputs and scratch
        tensors) or given as ("input" | "output" | "scratch", index).
        Parameters are ints, floats or numpy arrays.
        """
        if not isinstance(name, str) or not name or "\0" in name:
            raise ValueError(f"operation name must be a non-empty str without NUL, not {name!r}")
        op = Op(
            name=name,
            inputs=[self.resolve(ref) for ref in inputs],
            outputs=[self.resolve(ref) for ref in outputs],
            params={key: as_param(key, value) for key, value in params.items()},
        )
        self.ops.append(op)
        return op

    def resolve(self, ref) -> TensorRef:
        """The TensorRef for a tensor name or a (kind, index) pair."""
        if isinstance(ref, tuple):
            if len(ref) != 2 or ref[0] not in TENSOR_KINDS:
                raise ValueError(f"tensor reference {ref!r} is not (kind, index) with kind in {TENSOR_KINDS}")
            kind, index = ref
            if not 0 <= index < len(self.tensors(kind)):
                raise ValueError(f"model {self.name!r} has no {kind} at index {index}")
            return TensorRef(kind, int(index))
        name = as_name(ref)
        matches = [
            TensorRef(kind, index)
            for kind in TENSOR_KINDS
            for index, tensor in enumerate(self.tensors(kind))
            if tensor.name == name
        ]
        if not matches:
            raise ValueError(f"model {self.name!r} has no tensor named {name!r}")
        if len(matches) > 1:
            raise ValueError(f"tensor name {name!r} is ambiguous in model {self.name!r}: use (kind, index)")
        return matches[0]

    def tensors(self, kind: str) -> list[Tensor]:
        return {"input": self.inputs, "output": self.outputs, "scratch": self.scratch}[kind]

    def tensor(self, ref: TensorRef) -> Tensor:
        return self.tensors(ref.kind)[ref.index]


@dataclasses.dataclass
class QzmFile:
    """A model file: a description and zero or more models."""

    description: Desc = dataclasses.field(default_factory=lambda: Desc(None))
    models: list[Model] = dataclasses.field(default_factory=list)

    def __init__(self, description=None, models: Sequence[Model] = ()):
        self.description = as_desc(description)
        self.models = list(models)

    def add_model(self, name, description=None) -> Model:
        model = Model(name=as_name(name), description=as_desc(description))
        self.models.append(model)
        return model

    def to_bytes(self) -> bytes:
        from .codec import encode

        return encode(self)

    def write(self, path: "str | os.PathLike") -> pathlib.Path:
        path = pathlib.Path(path)
        path.write_bytes(self.to_bytes())
        return path


def make_tensor(
    name,
    dtype,
    dims,
    strides=None,
    byte_size=None,
    scales=(),
    zero_points=(),
    quant_type=0,
    quant_axis=0,
    description=None,
) -> Tensor:
    """A checked Tensor.

    dims: up to 10 int32 sizes, negative meaning dynamic. strides: None for the
    dense layout of dense_strides, or up to 10 explicit int64 byte strides.
    byte_size: None for dense_byte_size, or an explicit int64.
    """
    dtype = as_data_type(dtype)
    dims = tuple(_check_int(d, INT32_MIN, INT32_MAX, "dim") for d in dims)
    if len(dims) > MAX_DIMS:
        raise ValueError(f"a tensor has at most {MAX_DIMS} dims, not {len(dims)}")
    if strides is None:
        strides = dense_strides(dims, dtype)
    strides = tuple(_check_int(s, INT64_MIN, INT64_MAX, "stride") for s in strides)
    if len(strides) != len(dims):
        raise ValueError(f"{len(strides)} strides given for {len(dims)} dims")
    if byte_size is None:
        byte_size = dense_byte_size(dims, strides, dtype)
    byte_size = _check_int(byte_size, INT64_MIN, INT64_MAX, "byte size")
    return Tensor(
        name=as_name(name),
        dtype=dtype,
        dims=dims,
        strides=strides,
        byte_size=byte_size,
        scales=tuple(float(v) for v in np.asarray(scales, dtype=np.float32).reshape(-1)),
        zero_points=tuple(_check_int(z, INT32_MIN, INT32_MAX, "zero point") for z in _flat(zero_points)),
        quant_type=as_quant_type(quant_type),
        quant_axis=_check_int(quant_axis, INT32_MIN, INT32_MAX, "quant axis"),
        description=as_desc(description),
    )


def as_param(key: str, value):
    """An operation parameter: int (int64), float (float64) or a numpy array of a type with a byte size."""
    if not isinstance(key, str) or not key or "\0" in key:
        raise ValueError(f"parameter name must be a non-empty str without NUL, not {key!r}")
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (int, np.integer)):
        return _check_int(value, INT64_MIN, INT64_MAX, f"parameter {key}")
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, np.ndarray):
        element = DataType.of_numpy(value.dtype)
        if value.ndim > MAX_DIMS:
            raise ValueError(f"parameter {key}: arrays have at most {MAX_DIMS} dims")
        return np.array(value, dtype=element.numpy_dtype, order="C")  # keeps 0-d arrays 0-d
    raise TypeError(f"parameter {key} must be an int, a float or a numpy array, not {type(value).__name__}")


def _flat(values):
    if isinstance(values, np.ndarray):
        return values.reshape(-1).tolist()
    return list(values)


def _check_int(value, low: int, high: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range [{low}, {high}]")
    return value
