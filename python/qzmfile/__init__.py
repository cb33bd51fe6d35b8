"""Writes and reads .qzm model files.

    import numpy as np
    import qzmfile

    f = qzmfile.QzmFile(description=b"file text")
    m = f.add_model("classifier", description="a model")
    m.add_input("x", dtype="U8", dims=[1, 4], scales=[0.5], zero_points=[3], quant_type=1)
    m.add_output("y", dtype="F32", dims=[1, 4])
    m.add_op("dequantize", inputs=["x"], outputs=["y"])
    path = f.write("classifier.qzm")
    again = qzmfile.read(path)

The byte layout and the operations are described in docs/qzm-format.md. `from_onnx` imports an ONNX
model (needs the onnx package: pip install qz-qzmruntime[onnx]; see docs/onnx-import.md).
"""

from .builder import Desc, Model, Op, QzmFile, Tensor, TensorRef, make_tensor
from .codec import MAGIC, VERSION, FormatError, from_bytes, read
from .elements import MAX_DIMS, DataType, QuantType, dense_byte_size, dense_strides
from .onnx_errors import OnnxImportError

# The operations the emulated accelerator runs (the loader refuses others).
OPERATIONS = (
    "copy",
    "raw_copy",
    "dequantize",
    "quantize",
    "matmul",
    "relu",
    "softmax",
    "argmax",
    "delay",
    "spin",
)


def from_onnx(model_or_path, input_shapes=None, name=None, **limits) -> QzmFile:
    """A QzmFile with one model: the ONNX model (onnx.ModelProto, path or bytes) as the emulated accelerator
    runs it; input_shapes fixes dynamic input dimensions ({name: sizes}). Raises OnnxImportError for what
    the emulator cannot run, ImportError without the onnx package. The keywords external_data_dir,
    max_file_bytes and max_folded_bytes are qzmfile.onnx_import.from_onnx's."""
    from .onnx_import import from_onnx as import_onnx

    return import_onnx(model_or_path, input_shapes=input_shapes, name=name, **limits)


__all__ = [
    "MAGIC",
    "MAX_DIMS",
    "OPERATIONS",
    "VERSION",
    "DataType",
    "Desc",
    "FormatError",
    "Model",
    "OnnxImportError",
    "Op",
    "QuantType",
    "QzmFile",
    "Tensor",
    "TensorRef",
    "dense_byte_size",
    "dense_strides",
    "from_bytes",
    "from_onnx",
    "make_tensor",
    "read",
]
