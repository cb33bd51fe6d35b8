"""Reading an ONNX model and its external data, from files that may have been made to mislead.

A model is an untrusted file: its external-data entries name other files, and its path may name a device
or a FIFO. Only regular files are read, never more bytes than a limit the caller can raise; external data
is read only for a model whose folder is known (its path, or `external_data_dir`), only from regular files
inside that folder (after `..` and symbolic links are resolved), and only the bytes its tensor needs.
"""

import contextlib
import errno
import os
import pathlib
import stat

import onnx
from onnx import TensorProto, helper

from .onnx_errors import OnnxImportError

# Larger than any model file or weight of a network that fits a board; a user can raise it.
DEFAULT_MAX_FILE_BYTES = 4 << 30

# Element types whose elements are packed two to a byte.
_HALF_BYTE_TYPES = frozenset(
    getattr(TensorProto, name) for name in ("INT4", "UINT4", "FLOAT4E2M1") if hasattr(TensorProto, name)
)


def load_model(
    model_or_path, external_data_dir=None, max_file_bytes=DEFAULT_MAX_FILE_BYTES
) -> onnx.ModelProto:
    """An onnx.ModelProto, a path to a .onnx file, or the file's bytes, with its external data read in.

    external_data_dir: the folder of a model given as bytes or a ModelProto whose tensors keep their data in
    external files (a path's own folder is used otherwise). max_file_bytes: the most bytes read from any
    one file.
    """
    if not isinstance(max_file_bytes, int) or isinstance(max_file_bytes, bool) or max_file_bytes < 0:
        raise TypeError(f"max_file_bytes must be a non-negative int, not {max_file_bytes!r}")
    if isinstance(model_or_path, onnx.ModelProto):
        model, folder = model_or_path, None
    elif isinstance(model_or_path, (bytes, bytearray, memoryview)):
        model, folder = _parse(bytes(model_or_path), "not an ONNX model"), None
    elif isinstance(model_or_path, (str, os.PathLike)):
        path = pathlib.Path(model_or_path)
        data = read_regular_file(path, max_file_bytes, f"cannot read {str(path)!r}")
        model, folder = _parse(data, f"{str(path)!r} is not an ONNX model"), path.parent
    else:
        raise TypeError(
            f"from_onnx takes an onnx.ModelProto, a path or bytes, not {type(model_or_path).__name__}"
        )
    if external_data_dir is not None:
        folder = pathlib.Path(external_data_dir)
    external = [
        tensor for tensor in _all_tensors(model.graph) if tensor.data_location == TensorProto.EXTERNAL
    ]
    if external:
        if isinstance(model_or_path, onnx.ModelProto):
            copy = onnx.ModelProto()  # the caller's model is left as it was given
            copy.CopyFrom(model)
            model = copy
            external = [t for t in _all_tensors(model.graph) if t.data_location == TensorProto.EXTERNAL]
        for tensor in external:
            _read_external_data(tensor, folder, max_file_bytes)
    return model


def read_regular_file(path: pathlib.Path, max_bytes: int, refusal: str) -> bytes:
    """The whole of a regular file of at most max_bytes bytes; anything else is refused with `refusal`."""
    with _open_regular(path, refusal) as (file, size):
        if size > max_bytes:
            raise OnnxImportError(f"{refusal}: it has {size} bytes, more than the limit of {max_bytes}")
        return _read_exactly(file, size, refusal)


@contextlib.contextmanager
def _open_regular(path, refusal: str, no_follow: bool = False):
    """(file, size) of a regular file, opened without blocking, so that a FIFO is refused instead of
    waiting for a writer forever."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    if no_follow:
        flags |= getattr(os, "O_NOFOLLOW", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        raise OnnxImportError(f"{refusal}: {error.strerror or error}") from None
    try:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            raise OnnxImportError(f"{refusal}: {os.strerror(errno.EISDIR)}")
        if not stat.S_ISREG(status.st_mode):
            raise OnnxImportError(f"{refusal}: not a regular file")
    except BaseException:
        os.close(descriptor)
        raise
    with os.fdopen(descriptor, "rb") as file:
        yield file, status.st_size


def _read_exactly(file, count: int, refusal: str) -> bytes:
    data = file.read(count)
    if len(data) != count:  # the file shrank while it was read
        raise OnnxImportError(f"{refusal}: the file ended after {len(data)} of {count} bytes")
    return data


def _parse(data: bytes, refusal: str) -> onnx.ModelProto:
    try:
        return onnx.load_model_from_string(data)
    except Exception as error:  # protobuf raises its own DecodeError, or ValueError / RuntimeWarning
        raise OnnxImportError(f"{refusal}: {_first_line(error)}") from None


def _first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


def _all_tensors(graph: onnx.GraphProto):
    """Every TensorProto of the graph and its subgraphs: initialisers, sparse ones and node attributes."""
    graphs = [graph]
    while graphs:
        current = graphs.pop()
        yield from current.initializer
        for sparse in current.sparse_initializer:
            yield sparse.values
            yield sparse.indices
        for node in current.node:
            for attr in node.attribute:
                if attr.HasField("t"):
                    yield attr.t
                yield from attr.tensors
                if attr.HasField("sparse_tensor"):
                    yield attr.sparse_tensor.values
                    yield attr.sparse_tensor.indices
                for sparse in attr.sparse_tensors:
                    yield sparse.values
                    yield sparse.indices
                if attr.HasField("g"):
                    graphs.append(attr.g)
                graphs.extend(attr.graphs)


def _text(value) -> str:
    return os.fsdecode(value) if isinstance(value, bytes) else value


def _needed_bytes(tensor: TensorProto, what: str) -> int:
    count = 1
    for dim in tensor.dims:
        if dim < 0:
            raise OnnxImportError(f"{what}: dimension {dim} is negative")
        count *= dim
    if tensor.data_type in _HALF_BYTE_TYPES:
        return (count + 1) // 2
    try:
        itemsize = helper.tensor_dtype_to_np_dtype(tensor.data_type).itemsize
    except Exception:
        itemsize = 0
    if tensor.data_type == TensorProto.STRING or itemsize == 0:
        raise OnnxImportError(f"{what}: element type {tensor.data_type} cannot be kept in external data")
    return count * itemsize


def _read_external_data(tensor: TensorProto, folder: pathlib.Path | None, max_bytes: int) -> None:
    """Replaces the tensor's external-data entry by the bytes it names, read as the module docstring says."""
    # A damaged file may hold entries that are not UTF-8, which protobuf hands out as bytes; a location is
    # a file name, which on this system may be any bytes.
    entries = {_text(entry.key): _text(entry.value) for entry in tensor.external_data}
    location = entries.get("location", "")
    what = f"tensor {tensor.name!r} (external data {location!r})"
    if folder is None:
        raise OnnxImportError(
            f"{what}: a model given as bytes or an onnx.ModelProto has no folder to read external data "
            "from; give the model's path, or its folder as external_data_dir"
        )
    if not location:
        raise OnnxImportError(f"{what}: the entry names no file")
    if "\0" in location:  # no file has such a name; the system would see only the part before it
        raise OnnxImportError(f"{what}: the location holds a zero byte")
    try:
        offset = int(entries.get("offset", "0"))
        length = int(entries["length"]) if "length" in entries else None
    except ValueError:
        raise OnnxImportError(f"{what}: offset and length must be whole numbers") from None
    needed = _needed_bytes(tensor, what)
    if offset < 0 or (length is not None and length != needed):
        raise OnnxImportError(
            f"{what}: offset {offset} and length {length} do not describe the {needed} bytes the tensor needs"
        )
    if needed > max_bytes:
        raise OnnxImportError(f"{what}: the tensor needs {needed} bytes, more than the limit of {max_bytes}")
    base = os.path.realpath(folder)
    target = os.path.realpath(os.path.join(base, location))
    if (
        pathlib.PurePath(location).is_absolute()
        or os.path.commonpath([base, target]) != base
        or target == base
    ):
        raise OnnxImportError(f"{what}: the file lies outside the model's folder {base!r}")
    refusal = f"{what}: cannot read it"
    with _open_regular(target, refusal, no_follow=True) as (file, size):
        if offset + needed > size:
            raise OnnxImportError(
                f"{what}: bytes {offset} to {offset + needed} lie past the end of the file ({size} bytes)"
            )
        with contextlib.suppress(OSError):
            file.seek(offset)
        if file.tell() != offset:
            raise OnnxImportError(f"{refusal}: cannot seek to byte {offset}")
        data = _read_exactly(file, needed, refusal)
    tensor.raw_data = data
    tensor.data_location = TensorProto.DEFAULT
    del tensor.external_data[:]
