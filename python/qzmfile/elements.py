"""Element types, quantisation kinds and the dense layout rule of .qzm tensors."""

import enum
import math
from collections.abc import Sequence

import numpy as np


class DataType(enum.IntEnum):
    """Element type of a tensor, with the values the accelerator uses."""

    S4 = 0
    U4 = 1
    S8 = 2
    U8 = 3
    F16 = 4
    S16 = 5
    U16 = 6
    F32 = 7
    S32 = 8
    U32 = 9
    F64 = 10
    S64 = 11
    U64 = 12
    BOOL8 = 13
    MAX = 14

    @property
    def element_size(self) -> int | None:
        """Bytes per element; None for the 4-bit types and MAX, which have no byte size."""
        return _ELEMENT_SIZES.get(self)

    @property
    def numpy_dtype(self) -> np.dtype | None:
        """The numpy dtype holding this type; None for S4, U4 and MAX."""
        return _NUMPY_DTYPES.get(self)

    @classmethod
    def of_numpy(cls, dtype) -> "DataType":
        """The element type of a numpy dtype (int64 under either type code maps to S64)."""
        dtype = np.dtype(dtype)
        for member, candidate in _NUMPY_DTYPES.items():
            if dtype.kind == candidate.kind and dtype.itemsize == candidate.itemsize:
                return member
        raise ValueError(f"numpy dtype {dtype} has no .qzm element type")


class QuantType(enum.IntEnum):
    """Quantisation kind of a tensor."""

    NONE = 0
    SCALE = 1


_NUMPY_DTYPES = {
    DataType.S8: np.dtype(np.int8),
    DataType.U8: np.dtype(np.uint8),
    DataType.F16: np.dtype(np.float16),
    DataType.S16: np.dtype(np.int16),
    DataType.U16: np.dtype(np.uint16),
    DataType.F32: np.dtype(np.float32),
    DataType.S32: np.dtype(np.int32),
    DataType.U32: np.dtype(np.uint32),
    DataType.F64: np.dtype(np.float64),
    DataType.S64: np.dtype(np.int64),
    DataType.U64: np.dtype(np.uint64),
    DataType.BOOL8: np.dtype(np.bool_),
}
_ELEMENT_SIZES = {member: dtype.itemsize for member, dtype in _NUMPY_DTYPES.items()}

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
MAX_DIMS = 10


def as_data_type(value) -> "DataType | int":
    """A DataType from its name, a DataType or an int; ints outside 0..14 stay plain ints.

    Out-of-range values are allowed on purpose: they let a file describe a tensor
    whose element type the runtime has to refuse.
    """
    if isinstance(value, DataType):
        return value
    if isinstance(value, str):
        try:
            return DataType[value.upper()]
        except KeyError:
            raise ValueError(f"unknown element type name {value!r}") from None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        value = int(value)
        if not INT32_MIN <= value <= INT32_MAX:
            raise ValueError(f"element type {value} does not fit in int32")
        try:
            return DataType(value)
        except ValueError:
            return value
    raise TypeError(f"element type must be a name, a DataType or an int, not {type(value).__name__}")


def as_quant_type(value) -> "QuantType | int":
    """A QuantType for 0 and 1; any other int32 stays a plain int (the field is raw)."""
    if isinstance(value, str):
        try:
            return QuantType[value.upper()]
        except KeyError:
            raise ValueError(f"unknown quantisation kind {value!r}") from None
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        value = int(value)
        if not INT32_MIN <= value <= INT32_MAX:
            raise ValueError(f"quantisation kind {value} does not fit in int32")
        try:
            return QuantType(value)
        except ValueError:
            return value
    raise TypeError(f"quantisation kind must be an int or a QuantType, not {type(value).__name__}")


def layout_element_size(dtype) -> int:
    """The byte step of the innermost axis used by the default layout.

    Types with a byte size use it; the 4-bit types pack two elements per byte
    and take 1 as their innermost step; MAX and out-of-range types, which
    describe no real data, are laid out like one-byte types.
    """
    dtype = as_data_type(dtype)
    size = dtype.element_size if isinstance(dtype, DataType) else None
    return 1 if size is None else size


def _is_four_bit(dtype) -> bool:
    return dtype in (DataType.S4, DataType.U4)


def dense_strides(dims: Sequence[int], dtype) -> list[int]:
    """Dense row-major byte strides for dims, -1 (dynamic) where they depend on a dynamic size.

    The innermost stride is always the element size (static); each outer stride
    is the next axis's size times its stride, and becomes -1 once a dynamic
    size or stride is met. 4-bit rows hold two elements per byte, rounded up.
    """
    dtype = as_data_type(dtype)
    dims = [int(d) for d in dims]
    strides = [0] * len(dims)
    if not dims:
        return strides
    strides[-1] = layout_element_size(dtype)
    for axis in range(len(dims) - 2, -1, -1):
        inner_size, inner_stride = dims[axis + 1], strides[axis + 1]
        if inner_size < 0 or inner_stride < 0:
            strides[axis] = -1
        elif axis == len(dims) - 2 and _is_four_bit(dtype):
            strides[axis] = math.ceil(inner_size / 2)
        else:
            strides[axis] = inner_size * inner_stride
    return strides


def dense_byte_size(dims: Sequence[int], strides: Sequence[int], dtype) -> int:
    """dims[0] * strides[0] (the element size for a 0-d tensor); -1 when any dim or stride is dynamic."""
    dims, strides = list(dims), list(strides)
    if any(d < 0 for d in dims) or any(s < 0 for s in strides):
        return -1
    if not dims:
        return layout_element_size(dtype)
    if len(dims) == 1 and _is_four_bit(as_data_type(dtype)):
        return math.ceil(dims[0] / 2)
    return dims[0] * strides[0]
