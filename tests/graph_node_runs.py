"""One ONNX operator at a time on the emulated accelerator, against onnx's own reference evaluator.

A node's operands are given by position; those listed as constants are written as `const<position>`
parameters, the others become model inputs. The results take the reference's element types and shapes.
"""

import numpy as np
import onnx
import qzmfile
from onnx import helper
from onnx.reference import ReferenceEvaluator
from QZ_QZMRuntime import QZ_QZMRuntime


def _tensor_type(array):
    return helper.np_dtype_to_tensor_dtype(np.asarray(array).dtype)


def as_arrays(operands):
    """Operands as arrays; only trailing optional operands may be left out (None)."""
    while operands and operands[-1] is None:
        operands = operands[:-1]
    assert all(operand is not None for operand in operands), "an omitted operand before a given one"
    return [np.asarray(operand) for operand in operands]


def reference(op_type, operands, attributes=None, result_count=1, engine="onnx"):
    """The results one node gives on onnx's reference evaluator (engine "onnx") or on onnxruntime (engine
    "onnxruntime", single-threaded); trailing None operands are omitted inputs."""
    operands = as_arrays(operands)
    names = [f"in{i}" for i in range(len(operands))]
    outputs = [f"out{i}" for i in range(result_count)]
    node = helper.make_node(op_type, names, outputs, **(attributes or {}))
    graph = helper.make_graph(
        [node],
        "node",
        [
            helper.make_tensor_value_info(n, _tensor_type(operands[i]), operands[i].shape)
            for i, n in enumerate(names)
            if n
        ],
        [helper.make_empty_tensor_value_info(n) for n in outputs],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", onnx.defs.onnx_opset_version())])
    feeds = dict(zip(names, operands, strict=True))
    if engine == "onnxruntime":
        import onnxruntime

        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        typed = onnx.shape_inference.infer_shapes(model)  # onnxruntime wants typed outputs
        session = onnxruntime.InferenceSession(
            typed.SerializeToString(), options, providers=["CPUExecutionProvider"]
        )
        return session.run(None, feeds)
    return ReferenceEvaluator(model).run(None, feeds)


def as_parameter(value):
    """An ONNX attribute value as a .qzm parameter: ints, floats, int64 / float32 lists."""
    if isinstance(value, (list, tuple)):
        is_float = any(isinstance(v, float) for v in value)
        return np.array(value, dtype=np.float32 if is_float else np.int64)
    return value


def write_node(path, op_type, operands, attributes=None, results=(), constants=(), layouts=None):
    """A .qzm file with model "m" running one graph operation.

    results: (dtype, shape) per result; layouts: {operand position: add_input keyword arguments}.
    """
    operands = as_arrays(operands)
    qzm = qzmfile.QzmFile()
    model = qzm.add_model("m")
    inputs, params = [], {}
    for position, operand in enumerate(operands):
        if position in constants:
            params[f"const{position}"] = np.asarray(operand)
            continue
        name = f"in{position}"
        dtype = qzmfile.DataType.of_numpy(operand.dtype)
        model.add_input(name, dtype=dtype, dims=list(operand.shape), **(layouts or {}).get(position, {}))
        inputs.append(name)
    outputs = []
    for index, (dtype, shape) in enumerate(results):
        outputs.append(f"out{index}")
        model.add_output(outputs[-1], dtype=qzmfile.DataType.of_numpy(np.dtype(dtype)), dims=list(shape))
    for key, value in (attributes or {}).items():
        params[key] = as_parameter(value)
    model.add_op(op_type, inputs=inputs, outputs=outputs, **params)
    return qzm.write(path)


def run_node(
    tmp_path, op_type, operands, attributes=None, results=None, constants=(), layouts=None, engine="onnx"
):
    """The operation's results on the emulator, as a list (by default of the reference's types and shapes)."""
    operands = as_arrays(operands)
    if results is None:
        results = [(r.dtype, r.shape) for r in reference(op_type, operands, attributes, engine=engine)]
    path = write_node(tmp_path / "node.qzm", op_type, operands, attributes, results, constants, layouts)
    runtime = QZ_QZMRuntime(str(path))
    feeds = {f"in{i}": operand for i, operand in enumerate(operands) if i not in constants}
    outputs = runtime.run(feeds)["m"]
    return [np.array(outputs[f"out{i}"]) for i in range(len(results))]


def check_node(
    tmp_path,
    op_type,
    operands,
    attributes=None,
    constants=(),
    result_count=1,
    rtol=1e-5,
    atol=1e-5,
    engine="onnx",
):
    """Runs the node on the emulator and asserts it matches the reference (exactly for integer results)."""
    expected = reference(op_type, operands, attributes, result_count, engine)
    actual = run_node(
        tmp_path, op_type, operands, attributes, [(e.dtype, e.shape) for e in expected], constants=constants
    )
    for got, want in zip(actual, expected, strict=True):
        assert got.dtype == want.dtype and got.shape == want.shape
        if want.dtype.kind == "f":
            np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)
        else:
            np.testing.assert_array_equal(got, want)
    return actual


def load_refusal(tmp_path, capfd, op_type, operands, attributes=None, results=(), constants=()):
    """Loads a node the emulator must refuse; returns the reason it gives on standard error."""
    path = write_node(tmp_path / "refused.qzm", op_type, operands, attributes, results, constants)
    capfd.readouterr()
    try:
        QZ_QZMRuntime(str(path))
    except RuntimeError:
        pass
    else:
        raise AssertionError(f"{op_type} was loaded")
    err = capfd.readouterr().err.strip()
    prefix = f"qzDNN: cannot load {path}: model 'm': operation 0 ('{op_type}'): "
    assert err.startswith(prefix), err
    return err[len(prefix) :]
