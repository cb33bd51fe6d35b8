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

The byte layout and the operations are described in docs/qzm-format.md.
"""

from .builder import Desc, Model, Op, QzmFile, Tensor, TensorRef, make_tensor
from .codec import MAGIC, VERSION, FormatError, from_bytes, read
from .elements import MAX_DIMS, DataType, QuantType, dense_byte_size, dense_strides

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

__all__ = [
    "MAGIC",
    "MAX_DIMS",
    "OPERATIONS",
    "VERSION",
    "DataType",
    "Desc",
    "FormatError",
    "Model",
    "Op",
    "QuantType",
    "QzmFile",
    "Tensor",
    "TensorRef",
    "dense_byte_size",
    "dense_strides",
    "from_bytes",
    "make_tensor",
    "read",
]
