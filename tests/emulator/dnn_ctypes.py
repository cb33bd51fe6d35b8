"""ctypes access to libqzDNN for the emulator's own tests: model sets, metadata, and tasks driven end to end
through libqzKRT's memory and task operations, without the QZ_QZMRuntime module.
"""

import contextlib
import ctypes

import numpy as np
import qzmfile
from qz_emulator._library import MemBlock, SubmitOptions, Tensor, TensorProperties, dnn, krt

FLUSH_TO_CPU, FLUSH_TO_DEVICE = 1, 2


class DnnError(Exception):
    def __init__(self, operation: str, status: int):
        super().__init__(f"{operation} returned {status} ({dnn().qzDNNGetErrorDesc(status)!r})")
        self.status = status


def check(operation: str, status: int) -> None:
    if status != 0:
        raise DnnError(operation, status)


def initialize(paths) -> tuple[int, int | None]:
    """(status, model-set handle) of loading the paths as one set."""
    encoded = [str(path).encode() for path in paths]
    array = (ctypes.c_char_p * max(len(encoded), 1))(*encoded)
    handle = ctypes.c_void_p()
    status = dnn().qzDNNInitializeFromFiles(ctypes.byref(handle), array, len(encoded))
    return status, handle.value


@contextlib.contextmanager
def loaded(*paths):
    """A model set of the paths, released afterwards."""
    status, handle = initialize(paths)
    check("qzDNNInitializeFromFiles", status)
    try:
        yield handle
    finally:
        check("qzDNNRelease", dnn().qzDNNRelease(handle))


def model_names(model_set) -> list[bytes]:
    names = ctypes.POINTER(ctypes.c_char_p)()
    count = ctypes.c_int32(-1)
    check(
        "qzDNNGetModelNameList",
        dnn().qzDNNGetModelNameList(ctypes.byref(names), ctypes.byref(count), model_set),
    )
    return [names[i] for i in range(count.value)]


def model_handle(model_set, name) -> int:
    handle = ctypes.c_void_p()
    raw = name.encode() if isinstance(name, str) else name
    check("qzDNNGetModelHandle", dnn().qzDNNGetModelHandle(ctypes.byref(handle), model_set, raw))
    return handle.value


def description(getter, *args) -> tuple[bytes | None, int, int]:
    """(bytes or None for a null text, length, kind) of a description query."""
    text, length, kind = ctypes.c_char_p(), ctypes.c_uint32(77), ctypes.c_int32(77)
    check(getter, getattr(dnn(), getter)(ctypes.byref(text), ctypes.byref(length), ctypes.byref(kind), *args))
    pointer = ctypes.cast(text, ctypes.c_void_p).value
    data = None if pointer is None else ctypes.string_at(pointer, length.value)
    return data, length.value, kind.value


def count(getter: str, model) -> int:
    value = ctypes.c_int32(-1)
    check(getter, getattr(dnn(), getter)(ctypes.byref(value), model))
    return value.value


def tensor_name(getter: str, model, index: int) -> bytes:
    name = ctypes.c_char_p()
    check(getter, getattr(dnn(), getter)(ctypes.byref(name), model, index))
    return name.value


def properties(getter: str, model, index: int) -> TensorProperties:
    props = TensorProperties()
    check(getter, getattr(dnn(), getter)(ctypes.byref(props), model, index))
    return props


def props_dict(props: TensorProperties) -> dict:
    ndim = props.numDimensions
    return {
        "dims": tuple(props.dims[:ndim]),
        "strides": tuple(props.strides[:ndim]),
        "dtype": props.elementType,
        "byte_size": props.byteSize,
        "scales": tuple(props.scaleValues[i] for i in range(props.scaleCount)),
        "zero_points": tuple(props.zeroPointValues[i] for i in range(props.zeroPointCount)),
        "quant_type": props.quantType,
        "quant_axis": props.quantAxis,
    }


# Tasks -------------------------------------------------------------------------------------------


def alloc(size: int) -> MemBlock:
    block = MemBlock()
    status = krt().qzKRTMallocCached(ctypes.byref(block), size, 0)
    assert status == 0, status
    return block


def free(block: MemBlock) -> None:
    assert krt().qzKRTFree(ctypes.byref(block)) == 0


def footprint(dims, strides, element_size: int) -> int:
    """Bytes a layout with a packed innermost axis reaches."""
    if not dims:
        return element_size
    if 0 in dims:
        return 0
    return sum((d - 1) * s for d, s in zip(dims[:-1], strides[:-1], strict=True)) + dims[-1] * element_size


def stage(array: np.ndarray, strides) -> bytes:
    """The bytes of a laid-out tensor: each innermost row of the array at its strided offset."""
    array = np.ascontiguousarray(array)
    size = footprint(array.shape, strides, array.itemsize)
    buffer = bytearray(size)
    if array.size == 0:
        return bytes(buffer)
    rows = array.reshape(-1, array.shape[-1]) if array.ndim else array.reshape(1, 1)
    for row_number, index in enumerate(np.ndindex(*array.shape[:-1]) if array.ndim else [()]):
        offset = sum(i * s for i, s in zip(index, strides, strict=False))
        data = rows[row_number].tobytes()
        buffer[offset : offset + len(data)] = data
    return bytes(buffer)


def unstage(data: bytes, dtype, dims, strides) -> np.ndarray:
    """The array a laid-out tensor's bytes hold (innermost axis packed)."""
    dtype = np.dtype(dtype)
    if not dims:
        return np.frombuffer(data[: dtype.itemsize], dtype=dtype).reshape(())
    out = np.empty(dims, dtype=dtype)
    for index in np.ndindex(*dims[:-1]):
        offset = sum(i * s for i, s in zip(index, strides, strict=False))
        out[index] = np.frombuffer(data[offset : offset + dims[-1] * dtype.itemsize], dtype=dtype)
    return out


def make_tensor(props: TensorProperties, block: MemBlock) -> Tensor:
    return Tensor(memory=block, props=props)


def write_block(block: MemBlock, data: bytes) -> None:
    ctypes.memmove(block.hostPtr, data, len(data))
    assert krt().qzKRTMemFlush(ctypes.byref(block), FLUSH_TO_DEVICE) == 0


def read_block(block: MemBlock) -> bytes:
    assert krt().qzKRTMemFlush(ctypes.byref(block), FLUSH_TO_CPU) == 0
    return ctypes.string_at(block.hostPtr, block.size)


def infer(model, inputs, outputs) -> tuple[int, int | None]:
    """(status, task handle) of qzDNNInferV2 on lists of Tensor records (None for a null pointer)."""
    task = ctypes.c_void_p()

    def array(records):
        if records is None:
            return None
        return (Tensor * max(len(records), 1))(*records)

    status = dnn().qzDNNInferV2(ctypes.byref(task), array(outputs), array(inputs), model)
    return status, task.value


def submit_and_wait(task) -> None:
    assert krt().qzKRTSubmitTask(task, ctypes.byref(SubmitOptions(coreMask=0x80))) == 0
    assert krt().qzKRTWaitTaskDone(task, 0) == 0


def task_output_properties(task, index: int, subtask: int = 0) -> tuple[int, TensorProperties]:
    props = TensorProperties()
    status = dnn().qzDNNGetTaskOutputTensorProperties(ctypes.byref(props), task, subtask, index)
    return status, props


def complete_strides(props: TensorProperties) -> None:
    """Dense strides in place of dynamic ones (the innermost is left as the model has it)."""
    for axis in range(props.numDimensions - 2, -1, -1):
        if props.strides[axis] < 0:
            props.strides[axis] = props.dims[axis + 1] * props.strides[axis + 1]


def run(model, arrays, output_dims=None, input_strides=None, output_strides=None, fill=0, output_sizes=None):
    """Runs one task of the model end to end; returns (output arrays, output raw bytes).

    Dynamic input dims take the array's sizes, dynamic output dims must be given in output_dims; strides
    given in input_strides / output_strides replace the model's, and dynamic ones left over are completed
    densely. Lists hold None where the model's properties should be used. Output blocks start filled
    with the byte `fill` and are as large as their layout reaches, or output_sizes[i] where given.
    """
    blocks = []
    try:
        input_records = []
        for index, array in enumerate(arrays):
            props = properties("qzDNNGetInputTensorProperties", model, index)
            for axis in range(props.numDimensions):
                if props.dims[axis] < 0:
                    props.dims[axis] = array.shape[axis]
            if input_strides and input_strides[index] is not None:
                for axis, stride in enumerate(input_strides[index]):
                    props.strides[axis] = stride
            complete_strides(props)
            strides = list(props.strides[: props.numDimensions])
            data = stage(array, strides)
            block = alloc(max(len(data), 1))
            blocks.append(block)
            write_block(block, data)
            input_records.append(make_tensor(props, block))
        output_records = []
        for index in range(count("qzDNNGetOutputCount", model)):
            props = properties("qzDNNGetOutputTensorProperties", model, index)
            if output_dims and output_dims[index] is not None:
                for axis, dim in enumerate(output_dims[index]):
                    props.dims[axis] = dim
            if output_strides and output_strides[index] is not None:
                for axis, stride in enumerate(output_strides[index]):
                    props.strides[axis] = stride
            complete_strides(props)
            ndim = props.numDimensions
            element_size = max(qzmfile.DataType(props.elementType).element_size or 1, 1)
            size = footprint(list(props.dims[:ndim]), list(props.strides[:ndim]), element_size)
            if output_sizes and output_sizes[index] is not None:
                size = output_sizes[index]
            block = alloc(max(size, 1))
            blocks.append(block)
            write_block(block, bytes([fill]) * block.size)
            output_records.append(make_tensor(props, block))
        status, task = infer(model, input_records, output_records)
        check("qzDNNInferV2", status)
        try:
            submit_and_wait(task)
            results, raw = [], []
            for index, record in enumerate(output_records):
                status, props = task_output_properties(task, index)
                check("qzDNNGetTaskOutputTensorProperties", status)
                data = read_block(record.memory)
                raw.append(data)
                ndim = props.numDimensions
                dtype = qzmfile.DataType(props.elementType).numpy_dtype
                if dtype is not None:
                    results.append(unstage(data, dtype, list(props.dims[:ndim]), list(props.strides[:ndim])))
                else:
                    results.append(None)
            return results, raw
        finally:
            assert krt().qzKRTReleaseTask(task) == 0
    finally:
        for block in blocks:
            free(block)
