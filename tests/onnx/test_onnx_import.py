"""The ONNX importer without running a model: what it refuses and with which message, what it makes of the
graph (tensors, constants, quantisation properties), and that nothing it is given makes it crash."""

import subprocess
import sys

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

import qzmfile  # noqa: E402
from graphs import F32, I32, I64, LATEST, U8, const, model, unary, value  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from qzmfile import DataType, OnnxImportError, QuantType  # noqa: E402

I8 = TensorProto.INT8


def node(op_type, inputs, outputs, **attrs):
    return helper.make_node(op_type, inputs, outputs, **attrs)


def batchnorm(opset=LATEST, **attrs):
    params = [const(n, np.full(2, v, np.float32)) for n, v in (("s", 1), ("b", 0), ("m", 0), ("v", 1))]
    bn = node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], name="bn", **attrs)
    return model([bn], [value("x", F32, (1, 2, 3))], [value("y", F32, None)], params, opset=opset)


def ml(op_type, outputs=("y",), output_values=None, **attrs):
    n = node(op_type, ["x"], list(outputs), name="m", domain="ai.onnx.ml", **attrs)
    return model([n], ["x"], output_values or list(outputs), ml=1)


REFUSALS = {
    "operator": (
        model([node("Hardmax", ["x"], ["y"])], ["x"], ["y"]),
        None,
        "node #0 (Hardmax): operator Hardmax is not supported",
    ),
    "operator the emulator lacks": (
        model(
            [node("BitShift", ["c", "c"], ["y"], name="b", direction="LEFT")],
            [value("c", U8)],
            [value("y", U8)],
        ),
        None,
        "node 'b' (BitShift): operator BitShift is not supported",
    ),
    "attribute": (unary("Relu", name="r", foo=1), None, "node 'r' (Relu): attribute 'foo' is not supported"),
    "attribute value": (
        batchnorm(training_mode=1),
        None,
        "node 'bn' (BatchNormalization): attribute 'training_mode' = 1 is not supported (supported: 0)",
    ),
    "attribute of the wrong kind": (
        unary("Softmax", name="sm", axis=1.5),
        None,
        "node 'sm' (Softmax): attribute 'axis' is FLOAT, not INT",
    ),
    "blocked quantisation": (
        model(
            [node("QuantizeLinear", ["x", "s", "z"], ["y"], name="q", axis=1, block_size=2)],
            ["x"],
            [value("y", U8, None)],
            [const("s", np.ones((1, 2), np.float32)), const("z", np.zeros((1, 2), np.uint8))],
        ),
        None,
        "node 'q' (QuantizeLinear): attribute 'block_size' = 2 is not supported (supported: 0)",
    ),
    "auto_pad mode": (
        model(
            [node("Conv", ["x", "w"], ["y"], name="c", auto_pad="SAME_MIDDLE")],
            [value("x", F32, (1, 1, 4, 4))],
            ["y"],
            [const("w", np.ones((1, 1, 3, 3), np.float32))],
        ),
        None,
        "node 'c' (Conv): attribute 'auto_pad' = 'SAME_MIDDLE' is not an auto_pad mode",
    ),
    "element type an operator does not take": (
        unary("Conv", name="conv", elem_type=I32, dims=(1, 1, 3, 3)),
        None,
        "node 'conv' (Conv): input 0 ('x') has element type int32, which is not supported "
        "(supported: float16, float32, float64)",
    ),
    "element type ONNX allows and the emulator does not run": (
        model(
            [node("Gemm", ["x", "w"], ["y"], name="g")],
            [value("x", I32, (2, 3))],
            [value("y", I32, None)],
            [const("w", np.ones((3, 4), np.int32))],
        ),
        None,
        "node 'g' (Gemm): input 0 ('x') has element type int32, which is not supported "
        "(supported: float16, float32, float64)",
    ),
    "element types that differ": (
        model(
            [node("Add", ["x", "z"], ["y"], name="add")],
            [value("x"), value("z", I32)],
            [value("y", F32, None)],
        ),
        None,
        "node 'add' (Add): input 1 ('z') has element type int32, but input 0 ('x') has float32",
    ),
    "element type without a .qzm type": (
        unary("Cast", name="c", to=TensorProto.FLOAT8E4M3FN),
        None,
        "node 'c' (Cast): output 0 ('y') has element type float8e4m3fn, which is not supported (supported: "
        "bool, float16, float32, float64, int16, int32, int64, int8, uint16, uint32, uint64, uint8)",
    ),
    "input element type": (
        unary("Relu", elem_type=TensorProto.BFLOAT16),
        None,
        "input 'x' has element type bfloat16, which has no .qzm element type",
    ),
    "opset newer than onnx knows": (
        unary("Relu", opset=LATEST + 1),
        None,
        f"the model uses opset {LATEST + 1} of the default domain; the installed onnx package knows "
        f"opsets up "
        f"to {LATEST} (a newer onnx package may import it)",
    ),
    "older opset in training form": (
        batchnorm(opset=6),
        None,
        "node 'bn' (BatchNormalization): attribute 'is_test' = 0 (training statistics) is not supported: "
        "inference needs is_test=1",
    ),
    "domain not imported": (
        model([node("Normalizer", ["x"], ["y"], domain="ai.onnx.ml")], ["x"], ["y"]),
        None,
        "node #0 (ai.onnx.ml.Normalizer): the model imports no opset for domain 'ai.onnx.ml'",
    ),
    "shape error": (
        model(
            [node("Add", ["x", "z"], ["y"], name="add")],
            [value("x", F32, (2, 3)), value("z", F32, (4,))],
            ["y"],
        ),
        None,
        "node 'add' (Add): Incompatible dimensions",
    ),
    "dynamic dimension": (
        unary("Relu", dims=("N", 64)),
        None,
        "input 'x': dimension 0 ('N') is dynamic; fix it with input_shapes (--input-shape x=N,64, N a size)",
    ),
    "unnamed dynamic dimension": (
        unary("Relu", dims=(1, None)),
        None,
        "input 'x': dimension 1 is dynamic; fix it with input_shapes (--input-shape x=1,N, N a size)",
    ),
    "input without a shape": (
        unary("Relu", dims=None),
        None,
        "input 'x' has no shape: give it with input_shapes (--input-shape x=...)",
    ),
    "input_shapes of no input": (
        unary("Relu"),
        {"z": [1, 4]},
        "input_shapes names 'z', which is not an input of the model (inputs: 'x')",
    ),
    "input_shapes against a static size": (
        unary("Relu"),
        {"x": [1, 5]},
        "input_shapes['x']: dimension 1 is 4 in the model, not 5",
    ),
    "input_shapes of another rank": (
        unary("Relu"),
        {"x": [4]},
        "input_shapes['x'] gives 1 sizes; input 'x' has 2 dimensions",
    ),
    "computed Reshape shape": (
        model([node("Reshape", ["x", "s"], ["y"], name="r")], ["x", value("s", I64, (2,))], ["y"]),
        None,
        "node 'r' (Reshape): input 1 ('s') is computed at run time: the shape must be a constant, so "
        "that the "
        "result has static dims",
    ),
    "Dropout in training": (
        model(
            [node("Dropout", ["x", "r", "t"], ["y"], name="d")],
            ["x"],
            ["y"],
            [const("r", np.float32(0.5)), const("t", np.bool_(True))],
        ),
        None,
        "node 'd' (Dropout): input 2 ('t', training_mode) must be a constant false",
    ),
    "ZipMap": (
        ml(
            "ZipMap",
            output_values=[
                helper.make_value_info(
                    "y",
                    helper.make_sequence_type_proto(
                        helper.make_map_type_proto(I64, helper.make_tensor_type_proto(F32, []))
                    ),
                )
            ],
            classlabels_int64s=[0, 1, 2, 3],
        ),
        None,
        "node 'm' (ai.onnx.ml.ZipMap): ZipMap is not supported: its output is a sequence of maps, "
        "which a .qzm "
        "model cannot hold; export the model with zipmap off (skl2onnx: options={'zipmap': False})",
    ),
    "string class labels": (
        ml(
            "LinearClassifier",
            ("l", "p"),
            [value("l", TensorProto.STRING, None), value("p", F32, None)],
            classlabels_strings=["a", "b"],
            coefficients=[1.0] * 8,
            intercepts=[0.0, 0.0],
        ),
        None,
        "node 'm' (ai.onnx.ml.LinearClassifier): attribute 'classlabels_strings': string labels have no .qzm "
        "element type (use integer labels)",
    ),
    "binary classifier with one row": (
        ml(
            "LinearClassifier",
            ("l", "p"),
            [value("l", I64, None), value("p", F32, None)],
            classlabels_ints=[0, 1],
            coefficients=[1.0] * 4,
            intercepts=[0.0],
        ),
        None,
        "node 'm' (ai.onnx.ml.LinearClassifier): a binary classifier with one coefficient row is not "
        "supported "
        "(its scores differ between onnxruntime and the ONNX reference); export it with one row per class",
    ),
    "Normalizer MAX": (
        ml("Normalizer", norm="MAX"),
        None,
        "node 'm' (ai.onnx.ml.Normalizer): attribute 'norm' = 'MAX' is not supported (L1 and L2 are): "
        "dividing by a row's maximum only where it is not zero needs a comparison the emulator does not run",
    ),
    "sequence input": (
        model(
            [node("Identity", ["x"], ["y"])],
            [
                helper.make_value_info(
                    "x", helper.make_sequence_type_proto(helper.make_tensor_type_proto(F32, [2]))
                )
            ],
            [
                helper.make_value_info(
                    "y", helper.make_sequence_type_proto(helper.make_tensor_type_proto(F32, [2]))
                )
            ],
        ),
        None,
        "input 'x' is not a tensor (sequences, maps and optionals are not supported)",
    ),
    "cycle": (
        model([node("Relu", ["b"], ["a"], name="ra"), node("Relu", ["a"], ["b"], name="rb")], ["x"], ["a"]),
        None,
        "node 'ra' (Relu): the graph has a cycle through it",
    ),
    "value nobody writes": (
        model([node("Relu", ["ghost"], ["y"], name="r")], ["x"], ["y"]),
        None,
        "node 'r' (Relu) reads 'ghost', which no node, input or initialiser provides",
    ),
    "output nobody writes": (
        model([], ["x"], ["y"]),
        None,
        "the model outputs 'y', which no node, input or initialiser provides",
    ),
    "output listed twice": (
        model([node("Relu", ["x"], ["y"])], ["x"], ["y", "y"]),
        None,
        "output 'y' is listed twice",
    ),
}


@pytest.mark.parametrize("onnx_model, shapes, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusal_names_node_operator_and_cause(onnx_model, shapes, message):
    with pytest.raises(OnnxImportError) as refused:
        qzmfile.from_onnx(onnx_model, input_shapes=shapes)
    assert str(refused.value) == message


def test_refused_onnx_bytes_and_files(tmp_path):
    with pytest.raises(OnnxImportError, match=r"^not an ONNX model: "):
        qzmfile.from_onnx(b"\x08\x07\x12\xff\xff\xff\xff\x0f")
    with pytest.raises(OnnxImportError, match=r"^cannot read '.*missing.onnx': No such file or directory$"):
        qzmfile.from_onnx(tmp_path / "missing.onnx")
    with pytest.raises(OnnxImportError, match=r"^cannot read '.*': Is a directory$"):
        qzmfile.from_onnx(tmp_path)
    with pytest.raises(TypeError, match="from_onnx takes an onnx.ModelProto, a path or bytes, not int"):
        qzmfile.from_onnx(7)


def test_damaged_model_bytes_are_refused_never_crash():
    """Every byte of a small model replaced in turn: each result is a model or an OnnxImportError."""
    data = bytearray(
        model([node("Relu", ["x"], ["y"])], ["x"], ["y"], [const("w", [1.0])]).SerializeToString()
    )
    rng = np.random.default_rng(7)
    imported = refused = 0
    for position in range(len(data)):
        damaged = bytearray(data)
        damaged[position] = int(rng.integers(0, 256))
        try:
            qzmfile.from_onnx(bytes(damaged))
            imported += 1
        except OnnxImportError:
            refused += 1
    assert imported + refused == len(data) and refused > 0


def test_without_onnx_package_the_message_says_what_to_install():
    script = (
        "import sys; sys.modules['onnx'] = None\n"
        "import qzmfile\n"
        "try:\n    qzmfile.from_onnx(b'')\nexcept ImportError as e:\n    print(e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == "the ONNX importer needs the onnx package: pip install qz-qzmruntime[onnx]\n"


def test_the_table_writes_exactly_the_emulators_operators():
    from qzmfile import onnx_ops

    written = {spec.op_type for spec in onnx_ops.OPERATORS.values() if spec.emulated}
    assert written == onnx_ops.EMULATED_OPERATORS


# --- what the import makes ------------------------------------------------------------------------------


def ops(qzm):
    return [
        (op.name, [tuple(r) for r in op.inputs], [tuple(r) for r in op.outputs]) for op in qzm.models[0].ops
    ]


def test_tensors_constants_and_names():
    """Inputs, outputs and intermediates keep their ONNX names, element types and (fixed) shapes; an
    initialiser becomes a const<position> parameter; a dynamic dimension takes the given size."""
    graph = model(
        [node("MatMul", ["x", "w"], ["h"]), node("Relu", ["h"], ["y"])],
        [value("x", F32, ("batch", 3))],
        [value("y", F32, ("batch", 2))],
        [const("w", np.arange(6, dtype=np.float32).reshape(3, 2))],
    )
    qzm = qzmfile.from_onnx(graph.SerializeToString(), input_shapes={"x": [5, 3]}, name="mm")
    m = qzm.models[0]
    assert m.name == "mm"
    assert [(t.name, t.dtype, t.dims) for t in m.inputs] == [("x", DataType.F32, (5, 3))]
    assert [(t.name, t.dtype, t.dims) for t in m.outputs] == [("y", DataType.F32, (5, 2))]
    assert [(t.name, t.dims) for t in m.scratch] == [("h", (5, 2))]
    assert ops(qzm) == [
        ("MatMul", [("input", 0)], [("scratch", 0)]),
        ("Relu", [("scratch", 0)], [("output", 0)]),
    ]
    np.testing.assert_array_equal(m.ops[0].params["const1"], np.arange(6, dtype=np.float32).reshape(3, 2))


def test_outputs_no_node_writes_get_an_identity():
    graph = model([], ["x"], ["x", value("w", F32, (2,))], [const("w", np.array([1.5, 2.5], np.float32))])
    qzm = qzmfile.from_onnx(graph)
    assert ops(qzm) == [("Identity", [("input", 0)], [("output", 0)]), ("Identity", [], [("output", 1)])]
    np.testing.assert_array_equal(qzm.models[0].ops[1].params["const0"], [1.5, 2.5])


def test_shape_computations_fold_and_copies_vanish():
    """Shape -> Gather -> Concat -> Reshape (as exporters write a flatten) becomes one Reshape with a
    constant shape; Identity and same-type Cast nodes are not written."""
    nodes = [
        node("Identity", ["x"], ["x1"]),
        node("Shape", ["x1"], ["shape"]),
        node("Gather", ["shape", "zero"], ["batch"], axis=0),
        node("Unsqueeze", ["batch", "axes"], ["batch1"]),
        node("Concat", ["batch1", "minus_one"], ["target"], axis=0),
        node("Reshape", ["x1", "target"], ["flat"]),
        node("Cast", ["flat"], ["y"], to=F32),
    ]
    initializers = [const("zero", np.int64(0)), const("axes", [0]), const("minus_one", [-1])]
    graph = model(nodes, [value("x", F32, (2, 3, 4))], [value("y", F32, None)], initializers)
    qzm = qzmfile.from_onnx(graph)
    assert ops(qzm) == [("Reshape", [("input", 0)], [("output", 0)])]
    np.testing.assert_array_equal(qzm.models[0].ops[0].params["const1"], [2, -1])
    assert qzm.models[0].outputs[0].dims == (2, 12)


def test_older_forms_are_written_in_the_latest():
    clip6 = unary("Clip", opset=6, min=-1.0, max=2.0)
    (op,) = qzmfile.from_onnx(clip6).models[0].ops
    assert (op.name, float(op.params["const1"]), float(op.params["const2"])) == ("Clip", -1.0, 2.0)
    softmax11 = unary("Softmax", dims=(2, 3, 4), opset=11, axis=1)
    assert [op.name for op in qzmfile.from_onnx(softmax11).models[0].ops] == ["Reshape", "Softmax", "Reshape"]
    clip_max_only = model([node("Clip", ["x", "", "hi"], ["y"])], ["x"], ["y"], [const("hi", np.float32(3))])
    (op,) = qzmfile.from_onnx(clip_max_only).models[0].ops
    assert float(op.params["const1"]) == np.finfo(np.float32).min and float(op.params["const2"]) == 3.0


def test_auto_pad_becomes_explicit_pads():
    graph = model(
        [node("MaxPool", ["x"], ["y"], auto_pad="SAME_LOWER", kernel_shape=[3, 2], strides=[2, 2])],
        [value("x", F32, (1, 1, 5, 5))],
        ["y"],
    )
    (op,) = qzmfile.from_onnx(graph).models[0].ops
    assert "auto_pad" not in op.params
    np.testing.assert_array_equal(op.params["pads"], [1, 1, 1, 0])  # begins (H, W), then ends


def test_quantised_values_carry_scale_zero_point_and_axis():
    """An input read only by DequantizeLinear and the output of QuantizeLinear keep their quantisation in
    the tensor properties (per-tensor and per-axis)."""
    graph = model(
        [
            node("DequantizeLinear", ["q", "in_scale", "in_zero"], ["real"], axis=1),
            node("Relu", ["real"], ["positive"]),
            node("QuantizeLinear", ["positive", "out_scale", "out_zero"], ["y"]),
        ],
        [value("q", I8, (2, 3))],
        [value("y", U8, None)],
        [
            const("in_scale", np.array([0.5, 0.25, 2.0], np.float32)),
            const("in_zero", np.array([1, -2, 3], np.int8)),
            const("out_scale", np.float32(0.125)),
            const("out_zero", np.uint8(7)),
        ],
    )
    m = qzmfile.from_onnx(graph).models[0]
    q, y = m.inputs[0], m.outputs[0]
    assert (q.quant_type, q.scales, q.zero_points, q.quant_axis) == (
        QuantType.SCALE,
        (0.5, 0.25, 2.0),
        (1, -2, 3),
        1,
    )
    assert (y.quant_type, y.scales, y.zero_points, y.quant_axis) == (QuantType.SCALE, (0.125,), (7,), 0)
    assert m.scratch[0].quant_type == QuantType.NONE
