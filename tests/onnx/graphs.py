"""Small ONNX graphs for the importer tests, built with onnx.helper."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32, U8, I8, I32, I64 = (
    TensorProto.FLOAT,
    TensorProto.UINT8,
    TensorProto.INT8,
    TensorProto.INT32,
    TensorProto.INT64,
)
LATEST = onnx.defs.onnx_opset_version()


def value(name, elem_type=F32, dims=(1, 4)):
    return helper.make_tensor_value_info(name, elem_type, None if dims is None else list(dims))


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def model(nodes, inputs, outputs, initializers=(), opset=LATEST, ml=None, ms=None, ir_version=None):
    """A model of `nodes`; inputs and outputs are value() records or names (float32 [1, 4])."""
    inputs = [value(v) if isinstance(v, str) else v for v in inputs]
    outputs = [value(v) if isinstance(v, str) else v for v in outputs]
    opsets = [helper.make_opsetid("", opset)]
    if ml is not None:
        opsets.append(helper.make_opsetid("ai.onnx.ml", ml))
    if ms is not None:
        opsets.append(helper.make_opsetid("com.microsoft", ms))
    graph = helper.make_graph(list(nodes), "g", inputs, outputs, list(initializers))
    kwargs = {"ir_version": ir_version} if ir_version else {}
    return helper.make_model(graph, opset_imports=opsets, **kwargs)


def unary(op_type, *, name="n", elem_type=F32, dims=(1, 4), opset=LATEST, **attrs):
    """x -> op -> y."""
    node = helper.make_node(op_type, ["x"], ["y"], name=name, **attrs)
    return model([node], [value("x", elem_type, dims)], [value("y", elem_type, None)], opset=opset)
