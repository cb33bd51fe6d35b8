"""The reference for quantised networks: the same ONNX graph evaluated in float64 (every float tensor and
scale widened, then ONNX's reference evaluator), which is within about 1e-12 of exact real arithmetic at
these sizes, so its quantised results are those of one exact rounding except within a hair of a tie."""

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper
from onnx.reference import ReferenceEvaluator
from qzmfile.onnx_import import to_standard_onnx

# DequantizeLinear and QuantizeLinear of the reference evaluator need this opset.
_REFERENCE_OPSET = 21


def float64_model(model: onnx.ModelProto) -> onnx.ModelProto:
    """The model in its standard form (com.microsoft operators rewritten) with float32 widened to float64."""
    wide = to_standard_onnx(model)
    graph = wide.graph
    for tensor in graph.initializer:
        if tensor.data_type == TensorProto.FLOAT:
            tensor.CopyFrom(
                numpy_helper.from_array(numpy_helper.to_array(tensor).astype(np.float64), tensor.name)
            )
    for value in [*graph.input, *graph.output, *graph.value_info]:
        if value.type.tensor_type.elem_type == TensorProto.FLOAT:
            value.type.tensor_type.elem_type = TensorProto.DOUBLE
    for node in graph.node:
        for attr in node.attribute:
            if attr.name == "to" and attr.i == TensorProto.FLOAT:
                attr.i = TensorProto.DOUBLE
            if attr.type == onnx.AttributeProto.TENSOR and attr.t.data_type == TensorProto.FLOAT:
                widened = numpy_helper.to_array(attr.t).astype(np.float64)
                attr.t.CopyFrom(numpy_helper.from_array(widened, attr.t.name))
    for opset in wide.opset_import:
        if opset.domain in ("", "ai.onnx"):
            opset.version = max(opset.version, _REFERENCE_OPSET)
    return wide


def evaluate_float64(model: onnx.ModelProto, feeds: dict) -> list:
    widened = {
        name: value.astype(np.float64) if value.dtype == np.float32 else value
        for name, value in feeds.items()
    }
    return ReferenceEvaluator(float64_model(model)).run(None, widened)


def with_outputs(model: onnx.ModelProto, names) -> onnx.ModelProto:
    """The model with the named intermediate values as further outputs (types left to inference)."""
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    for name in names:
        copy.graph.output.append(onnx.helper.make_value_info(name, onnx.TypeProto()))
    return copy
