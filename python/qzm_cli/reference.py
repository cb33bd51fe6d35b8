"""The reference side of qzm check: an ONNX model run by onnxruntime when it is installed, else by ONNX's
own reference evaluator (slow, but it needs nothing beyond the onnx package)."""

from pathlib import Path

import numpy as np

from . import console
from .arguments import UsageError, one_line


class Reference:
    def __init__(self, path: Path, model, session, description: str):
        self.path = path
        self.session = session
        self.description = description
        initialisers = {tensor.name for tensor in model.graph.initializer}
        self.input_types = {
            value.name: value.type.tensor_type.elem_type
            for value in model.graph.input
            if value.name not in initialisers
        }
        self.output_names = [value.name for value in model.graph.output]
        # Node results in graph order (ONNX lists nodes in an order that computes every value before use),
        # and the operator that makes each.
        self.producers = {name: node.op_type for node in model.graph.node for name in node.output if name}
        self.quantised = {node.input[0] for node in model.graph.node if node.op_type == "QuantizeLinear"}

    def feed(self, name: str, array: np.ndarray, quant) -> np.ndarray:
        """The array as the ONNX model takes it: the same values, or the real values of a quantised input
        when the ONNX model takes floats (the float original of a quantised model)."""
        from onnx import helper

        if name not in self.input_types:
            known = ", ".join(self.input_types) or "none"
            raise UsageError(f"input {name!r} of the .qzm is not an input of {self.path} (inputs: {known})")
        wanted = np.dtype(helper.tensor_dtype_to_np_dtype(self.input_types[name]))
        if (wanted.kind, wanted.itemsize) == (array.dtype.kind, array.dtype.itemsize):
            return array.astype(wanted, copy=False)
        if wanted.kind == "f" and array.dtype.kind in "iu" and quant.quant_type.name == "SCALE":
            scale, zero_point = quant.scale.astype(np.float64), quant.zero_point.astype(np.float64)
            if scale.size > 1:
                shape = [1] * array.ndim
                shape[quant.axis] = scale.size
                scale, zero_point = scale.reshape(shape), zero_point.reshape(shape)
            return ((array.astype(np.float64) - zero_point) * scale).astype(wanted)
        raise UsageError(f"input {name!r} is {array.dtype} in the .qzm but {wanted} in {self.path}")

    def run(self, names: list[str], feeds: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        try:
            produced = self.session.run(names, feeds)
        except Exception as error:  # either evaluator's own exception types: a failure of the reference
            raise RuntimeError(f"{self.description} cannot run {self.path}: {one_line(str(error))}") from None
        return dict(zip(names, produced, strict=True))


def with_every_value_as_output(model):
    """A copy of the model whose every node result is also a graph output, so that one run hands out the
    intermediate values too (their types are left to the evaluator, which knows them by then)."""
    import onnx

    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    listed = {value.name for value in copy.graph.output}
    for node in copy.graph.node:
        for name in node.output:
            if name and name not in listed:
                copy.graph.output.append(onnx.ValueInfoProto(name=name))
                listed.add(name)
    return copy


def load_reference(path: Path, every_value: bool = False, command: str = "qzm check") -> Reference:
    """every_value: every node result becomes an output, and onnxruntime runs the graph as written (no
    fusing of nodes, whose values would then be gone)."""
    console.require("onnx", "onnx", command)
    import onnx

    if not path.is_file():
        raise UsageError(f"{path}: not a file")
    try:
        model = onnx.load(str(path))
    except Exception as error:  # protobuf's and onnx's errors alike: not an ONNX file
        raise UsageError(f"cannot read {path} as an ONNX model: {one_line(str(error))}") from None
    try:
        import onnxruntime
    except ImportError:
        onnxruntime = None
    run_model = with_every_value_as_output(model) if every_value else model
    try:
        if onnxruntime is not None:
            options = onnxruntime.SessionOptions()
            options.log_severity_level = 3  # its warnings would come before qzm's own lines
            if every_value:
                options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
                source = run_model.SerializeToString()
            else:
                source = str(path)
            session = onnxruntime.InferenceSession(source, options, providers=["CPUExecutionProvider"])
            description = f"onnxruntime {onnxruntime.__version__}"
        else:
            from onnx.reference import ReferenceEvaluator

            session = ReferenceEvaluator(run_model)
            description = f"onnx.reference (onnx {onnx.__version__})"
    except Exception as error:
        raise UsageError(f"cannot load {path} as a reference: {one_line(str(error))}") from None
    return Reference(path, run_model, session, description)
