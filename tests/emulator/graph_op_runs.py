"""One graph operation written into a model file, run through QZ_QZMRuntime, and the same node run by
onnx's reference evaluator, which is the independent account of what it must compute."""

import dnn_ctypes as d
import numpy as np
import qzmfile
from QZ_QZMRuntime import QZ_QZMRuntime

INVALID_MODEL = 13


class Const:
    """An operand written into the file as the array parameter const<position>."""

    def __init__(self, value):
        self.value = np.asarray(value)


def operand_array(operand) -> np.ndarray:
    return operand.value if isinstance(operand, Const) else np.asarray(operand)


def as_param(value):
    """An attribute in the file's form: lists become 1-d int64 or float32 arrays."""
    if isinstance(value, (list, tuple)):
        is_float = any(isinstance(v, float) for v in value)
        return np.array(value, dtype=np.float32 if is_float else np.int64)
    return value


def graph_model(op, operands, results, attrs, input_layouts=None):
    """A file with model "m" running op once.

    operands: arrays (model inputs in0, in1, ... in position order) or Const; a trailing None is an
    omitted optional operand. results: (dtype, dims) of out0, out1, ... input_layouts: strides and
    byte_size of inputs, by position.
    """
    qzm = qzmfile.QzmFile()
    model = qzm.add_model("m")
    inputs, params = [], {}
    for position, operand in enumerate(operands):
        if operand is None:
            continue
        if isinstance(operand, Const):
            params[f"const{position}"] = operand.value
            continue
        array = np.asarray(operand)
        layout = (input_layouts or {}).get(position, {})
        model.add_input(f"in{position}", qzmfile.DataType.of_numpy(array.dtype), list(array.shape), **layout)
        inputs.append(f"in{position}")
    outputs = []
    for index, (dtype, dims) in enumerate(results):
        model.add_output(f"out{index}", qzmfile.DataType.of_numpy(np.dtype(dtype)), list(dims))
        outputs.append(f"out{index}")
    params.update({name: as_param(value) for name, value in attrs.items()})
    model.add_op(op, inputs=inputs, outputs=outputs, **params)
    return qzm


def run_graph_op(tmp_path, op, operands, results, input_layouts=None, **attrs) -> list[np.ndarray]:
    """The results of op on the operands, as QZ_QZMRuntime hands them out."""
    path = graph_model(op, operands, results, attrs, input_layouts).write(tmp_path / f"{op}.qzm")
    feeds = {
        f"in{position}": np.asarray(operand)
        for position, operand in enumerate(operands)
        if operand is not None and not isinstance(operand, Const)
    }
    outputs = QZ_QZMRuntime(str(path)).run(feeds)["m"]
    return [np.array(outputs[f"out{index}"]) for index in range(len(results))]


def reference(op, operands, result_count=1, **attrs) -> list[np.ndarray]:
    """What onnx's reference evaluator makes of the node at the latest opset."""
    from onnx import helper
    from onnx.reference import ReferenceEvaluator

    names = ["" if operand is None else f"in{position}" for position, operand in enumerate(operands)]
    while names and names[-1] == "":
        names.pop()
    node = helper.make_node(op, names, [f"out{i}" for i in range(result_count)], **attrs)
    feeds = {name: operand_array(operands[i]) for i, name in enumerate(names) if name}
    return list(ReferenceEvaluator(node).run(None, feeds))


def run_like_reference(tmp_path, op, operands, result_count=1, input_layouts=None, **attrs):
    """Runs op with results shaped as the reference makes them; returns (emulated, expected)."""
    expected = reference(op, operands, result_count, **attrs)
    results = [(array.dtype, array.shape) for array in expected]
    emulated = run_graph_op(tmp_path, op, operands, results, input_layouts, **attrs)
    for got, want in zip(emulated, expected, strict=True):
        assert got.dtype == want.dtype and got.shape == want.shape
    return emulated, expected


def load_refusal(tmp_path, capfd, op, operands, results, **attrs) -> str:
    """Asserts that loading op is refused as an invalid model; returns the reason the emulator gave."""
    path = graph_model(op, operands, results, attrs).write(tmp_path / "refused.qzm")
    assert d.initialize([path])[0] == INVALID_MODEL
    err = capfd.readouterr().err
    prefix = f"qzDNN: cannot load {path}: model 'm': operation 0 ('{op}'): "
    assert err.startswith(prefix), err
    return err[len(prefix) :].strip()
