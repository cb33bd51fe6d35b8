"""Model files of the benchmarks, and the ONNX twin of the tiny model for onnxruntime (optional)."""

from pathlib import Path

import qzmfile

TINY_MODEL, TINY_INPUT, TINY_SHAPE = "tiny", "x", (1, 16)


def write_model(folder: Path, name: str, build) -> str:
    qzm = qzmfile.QzmFile()
    build(qzm.add_model(name))
    return str(qzm.write(folder / f"{name}.qzm"))


def tiny_model(folder: Path) -> str:
    """One float32 [1, 16] input copied to one output: the smallest useful inference."""

    def build(model):
        model.add_input(TINY_INPUT, dtype="F32", dims=list(TINY_SHAPE))
        model.add_output("y", dtype="F32", dims=list(TINY_SHAPE))
        model.add_op("copy", inputs=[TINY_INPUT], outputs=["y"])

    return write_model(folder, TINY_MODEL, build)


def delay_model(folder: Path, name: str, microseconds: int) -> str:
    """A one-byte copy that keeps its accelerator core busy for `microseconds`."""

    def build(model):
        model.add_input("x", dtype="U8", dims=[1])
        model.add_output("y", dtype="U8", dims=[1])
        model.add_op("delay", inputs=[], outputs=[], microseconds=microseconds)
        model.add_op("copy", inputs=["x"], outputs=["y"])

    return write_model(folder, name, build)


# ONNX is protobuf; the model is small enough to encode by hand, which spares the benchmark the onnx package.
def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def _field(number: int, payload: bytes | int | str) -> bytes:
    if isinstance(payload, int):
        return _varint(number << 3) + _varint(payload)
    data = payload.encode() if isinstance(payload, str) else payload
    return _varint(number << 3 | 2) + _varint(len(data)) + data


def _float_tensor_info(name: str, shape: tuple[int, ...]) -> bytes:
    dims = b"".join(_field(1, _field(1, size)) for size in shape)  # TensorShapeProto.dim.dim_value
    tensor_type = _field(1, 1) + _field(2, dims)  # elem_type FLOAT, shape
    return _field(1, name) + _field(2, _field(1, tensor_type))  # ValueInfoProto: name, type.tensor_type


def tiny_onnx_model() -> bytes:
    """The tiny model as ONNX: Identity of a float32 [1, 16] input (opset 13)."""
    node = _field(1, TINY_INPUT) + _field(2, "y") + _field(4, "Identity")
    graph = (
        _field(1, node)
        + _field(2, "tiny")
        + _field(11, _float_tensor_info(TINY_INPUT, TINY_SHAPE))
        + _field(12, _float_tensor_info("y", TINY_SHAPE))
    )
    opset = _field(1, "") + _field(2, 13)
    return _field(1, 8) + _field(7, graph) + _field(8, opset)  # ir_version 8, graph, opset_import


def onnxruntime_session():
    """A single-threaded onnxruntime session of the tiny model, or None without onnxruntime."""
    try:
        import onnxruntime
    except ImportError:
        return None
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return onnxruntime.InferenceSession(tiny_onnx_model(), options, providers=["CPUExecutionProvider"])
