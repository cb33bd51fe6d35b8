"""Operators the importer rewrites (ai.onnx.ml, com.microsoft quantised operators, older opset forms) run on
the emulated accelerator as onnxruntime runs the original node: float results within float32 rounding,
quantised ones within one quantisation step, labels exactly."""

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

import qzmfile  # noqa: E402
from digits import onnxruntime_outputs  # noqa: E402
from graphs import F32, I8, I64, U8, const, model, value  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402
from qzmfile.onnx_import import to_standard_onnx  # noqa: E402

RNG = np.random.default_rng(11)
OPSET = 21  # of the default domain next to ai.onnx.ml / com.microsoft: one onnxruntime implements


def ml_node(op_type, outputs=("y",), **attrs):
    return helper.make_node(op_type, ["x"], list(outputs), domain="ai.onnx.ml", **attrs)


def ms_node(op_type, inputs, **attrs):
    return helper.make_node(op_type, list(inputs), ["y"], domain="com.microsoft", **attrs)


def floats(*dims):
    return RNG.normal(0, 2, dims).astype(np.float32)


def q8(elem_type, *dims):
    low, high = (0, 256) if elem_type == U8 else (-128, 128)
    return RNG.integers(low, high, dims).astype(np.uint8 if elem_type == U8 else np.int8)


def scale_zero(prefix, elem_type, scale, zero):
    dtype = np.uint8 if elem_type == U8 else np.int8
    return [const(f"{prefix}_s", np.float32(scale)), const(f"{prefix}_z", dtype(zero))]


def ml_case(op_type, x, outputs=("y",), output_types=(F32,), **attrs):
    graph = model(
        [ml_node(op_type, outputs, **attrs)],
        [value("x", F32, x.shape)],
        [value(n, t, None) for n, t in zip(outputs, output_types, strict=True)],
        ml=1,
        opset=OPSET,
    )
    return graph, {"x": x}


def classifier_case(post_transform, labels):
    coefficients = floats(len(labels), 5).reshape(-1).tolist()
    return ml_case(
        "LinearClassifier",
        floats(6, 5),
        ("label", "scores"),
        (I64, F32),
        classlabels_ints=labels,
        coefficients=coefficients,
        intercepts=floats(len(labels)).tolist(),
        post_transform=post_transform,
    )


def qlinear_binary_case(op_type, elem_type):
    a, b = q8(elem_type, 2, 3, 4), q8(elem_type, 3, 1)  # broadcast
    zero = 128 if elem_type == U8 else 0
    graph = model(
        [ms_node(op_type, ["a", "a_s", "a_z", "b", "b_s", "b_z", "y_s", "y_z"])],
        [value("a", elem_type, a.shape), value("b", elem_type, b.shape)],
        [value("y", elem_type, None)],
        scale_zero("a", elem_type, 0.05, zero - 3)
        + scale_zero("b", elem_type, 0.02, zero + 5)
        + scale_zero("y", elem_type, 0.08 if op_type == "QLinearAdd" else 0.3, zero),
        ms=1,
        opset=OPSET,
    )
    return graph, {"a": a, "b": b}


def qlinear_unary_case(op_type, elem_type, dims=(2, 3, 4, 5), extra=(), **attrs):
    x = q8(elem_type, *dims)
    zero = 128 if elem_type == U8 else 0
    out_zero = (
        0
        if op_type == "QLinearSoftmax" and elem_type == U8
        else zero - 128
        if op_type == "QLinearSoftmax"
        else zero
    )
    inputs = ["x", "x_s", "x_z", "y_s", "y_z", *extra]
    graph = model(
        [ms_node(op_type, inputs, **attrs)],
        [value("x", elem_type, dims)],
        [value("y", elem_type, None)],
        scale_zero("x", elem_type, 0.07, zero + 2)
        + scale_zero("y", elem_type, 1 / 256 if "Softmax" in op_type else 0.05, out_zero),
        ms=1,
        opset=OPSET,
    )
    return graph, {"x": x}


def qlinear_concat_case(elem_type):
    a, b = q8(elem_type, 2, 3, 4), q8(elem_type, 2, 2, 4)
    zero = 128 if elem_type == U8 else 0
    graph = model(
        [ms_node("QLinearConcat", ["y_s", "y_z", "a", "a_s", "a_z", "b", "b_s", "b_z"], axis=1)],
        [value("a", elem_type, a.shape), value("b", elem_type, b.shape)],
        [value("y", elem_type, None)],
        scale_zero("y", elem_type, 0.05, zero)
        + scale_zero("a", elem_type, 0.05, zero)
        + scale_zero("b", elem_type, 0.03, zero + 4),
        ms=1,
        opset=OPSET,
    )
    return graph, {"a": a, "b": b}


def qlinear_where_case(elem_type):
    # its own generator: the other cases' values stay those they were written with
    rng = np.random.default_rng(16)
    low, high, dtype = (0, 256, np.uint8) if elem_type == U8 else (-128, 128, np.int8)
    x, y = rng.integers(low, high, (2, 3, 4)).astype(dtype), rng.integers(low, high, (3, 1)).astype(dtype)
    condition = rng.random((1, 3, 4)) > 0.5
    zero = 128 if elem_type == U8 else 0
    graph = model(
        [ms_node("QLinearWhere", ["c", "x", "x_s", "x_z", "w", "w_s", "w_z", "y_s", "y_z"])],
        [
            value("c", TensorProto.BOOL, condition.shape),
            value("x", elem_type, x.shape),
            value("w", elem_type, y.shape),
        ],
        [value("y", elem_type, None)],
        scale_zero("x", elem_type, 0.05, zero + 3)
        + scale_zero("w", elem_type, 0.02, zero - 5)
        + scale_zero("y", elem_type, 0.04, zero),
        ms=1,
        opset=OPSET,
    )
    return graph, {"c": condition, "x": x, "w": y}


def qgemm_case(elem_type, per_column, bias, quantised_output, trans_b=1, alpha=1.0):
    a = q8(elem_type, 4, 6)
    b = RNG.integers(-100, 100, (5, 6) if trans_b else (6, 5)).astype(np.int8)
    zero = 128 if elem_type == U8 else 0
    b_scale = np.linspace(0.01, 0.03, 5).astype(np.float32) if per_column else np.float32(0.02)
    initializers = [
        const("a_s", np.float32(0.04)),
        const("a_z", (np.uint8 if elem_type == U8 else np.int8)(zero + 3)),
        const("b", b),
        const("b_s", b_scale),
        const("b_z", np.zeros(b_scale.shape, np.int8)),
    ]
    inputs = ["a", "a_s", "a_z", "b", "b_s", "b_z"]
    if bias:
        initializers.append(const("c", RNG.integers(-2000, 2000, 5).astype(np.int32)))
        inputs.append("c")
    if quantised_output:
        inputs += ["y_s", "y_z"] if bias else ["", "y_s", "y_z"]
        initializers += scale_zero("y", elem_type, 0.2, zero)
    graph = model(
        [ms_node("QGemm", inputs, transB=trans_b, alpha=alpha)],
        [value("a", elem_type, a.shape)],
        [value("y", elem_type if quantised_output else F32, None)],
        initializers,
        ms=1,
        opset=OPSET,
    )
    return graph, {"a": a}


CASES = {
    "Normalizer L1": ml_case("Normalizer", floats(4, 6), norm="L1"),
    "Normalizer L2": ml_case("Normalizer", floats(4, 6), norm="L2"),
    "Normalizer L2 of a vector": ml_case("Normalizer", floats(6), norm="L2"),
    "Normalizer of a zero row": ml_case(
        "Normalizer", np.vstack([floats(1, 5), np.zeros((1, 5), np.float32)]), norm="L1"
    ),
    "Scaler": ml_case("Scaler", floats(3, 4), offset=[0.5, -1.0, 2.0, 0.0], scale=[2.0, 0.5, 1.5, 3.0]),
    "LinearRegressor": ml_case(
        "LinearRegressor", floats(3, 4), targets=2, coefficients=floats(8).tolist(), intercepts=[0.5, -0.5]
    ),
    "LinearClassifier SOFTMAX": classifier_case("SOFTMAX", [0, 1, 2, 3]),
    "LinearClassifier LOGISTIC, labels 10, 20, 30": classifier_case("LOGISTIC", [10, 20, 30]),
    "LinearClassifier NONE, labels 5, 4, 3": classifier_case("NONE", [5, 4, 3]),
    "LinearClassifier, labels 3, 1, 7": classifier_case("SOFTMAX", [3, 1, 7]),
    "ArrayFeatureExtractor of features": (
        model(
            [helper.make_node("ArrayFeatureExtractor", ["x", "i"], ["y"], domain="ai.onnx.ml")],
            [value("x", F32, (2, 3, 5))],
            [value("y", F32, None)],
            [const("i", np.array([[4], [0], [4]], np.int64))],
            ml=1,
            opset=OPSET,
        ),
        {"x": floats(2, 3, 5)},
    ),
    "ArrayFeatureExtractor of labels": (
        model(
            [helper.make_node("ArrayFeatureExtractor", ["t", "x"], ["y"], domain="ai.onnx.ml")],
            [value("x", I64, (4, 1))],
            [value("y", TensorProto.INT32, None)],
            [const("t", np.array([7, -2, 9], np.int32))],
            ml=1,
            opset=OPSET,
        ),
        {"x": np.array([[2], [0], [1], [2]], np.int64)},
    ),
    **{
        f"{op} {name}": qlinear_binary_case(op, t)
        for op in ("QLinearAdd", "QLinearMul")
        for name, t in (("uint8", U8), ("int8", I8))
    },
    **{
        f"QLinearSigmoid {name}": qlinear_unary_case("QLinearSigmoid", t)
        for name, t in (("uint8", U8), ("int8", I8))
    },
    "QLinearLeakyRelu": qlinear_unary_case("QLinearLeakyRelu", I8, alpha=0.2),
    "QLinearSoftmax": qlinear_unary_case("QLinearSoftmax", U8, dims=(3, 7), opset=13, axis=-1),
    "QLinearSoftmax before opset 13": qlinear_unary_case(
        "QLinearSoftmax", I8, dims=(2, 3, 4), opset=11, axis=1
    ),
    "QLinearGlobalAveragePool": qlinear_unary_case("QLinearGlobalAveragePool", U8, channels_last=0),
    "QLinearGlobalAveragePool channels last": qlinear_unary_case(
        "QLinearGlobalAveragePool", I8, channels_last=1
    ),
    "QLinearAveragePool": qlinear_unary_case(
        "QLinearAveragePool", U8, kernel_shape=[2, 3], strides=[2, 1], pads=[0, 1, 1, 0], count_include_pad=1
    ),
    **{f"QLinearConcat {name}": qlinear_concat_case(t) for name, t in (("uint8", U8), ("int8", I8))},
    **{f"QLinearWhere {name}": qlinear_where_case(t) for name, t in (("uint8", U8), ("int8", I8))},
    "QGemm per tensor, bias, quantised": qgemm_case(U8, per_column=False, bias=True, quantised_output=True),
    "QGemm per column, float output": qgemm_case(I8, per_column=True, bias=True, quantised_output=False),
    "QGemm alpha, no bias, B not transposed": qgemm_case(
        U8, per_column=False, bias=False, quantised_output=True, trans_b=0, alpha=0.5
    ),
    "Clip opset 6": (
        model([helper.make_node("Clip", ["x"], ["y"], min=-0.5, max=1.0)], ["x"], ["y"], opset=6),
        {"x": floats(1, 4)},
    ),
    "Softmax opset 11, axis 1 of 3": (
        model(
            [helper.make_node("Softmax", ["x"], ["y"], axis=1)], [value("x", F32, (2, 3, 4))], ["y"], opset=11
        ),
        {"x": floats(2, 3, 4)},
    ),
    "Dropout": (
        model([helper.make_node("Dropout", ["x"], ["y"], ratio=0.3)], ["x"], ["y"], opset=10),
        {"x": floats(1, 4)},
    ),
}


def assert_matches(got: dict, expected: dict) -> None:
    for name, want in expected.items():
        have = np.array(got[name])
        assert have.dtype == want.dtype and have.shape == want.shape, name
        if want.dtype.kind in "iu" and want.dtype.itemsize == 1:
            assert np.abs(have.astype(int) - want.astype(int)).max() <= 1, name  # one quantisation step
        elif want.dtype.kind in "iu":
            np.testing.assert_array_equal(have, want, err_msg=name)
        else:
            np.testing.assert_allclose(have, want, rtol=2e-6, atol=1e-6, err_msg=name)


@pytest.mark.parametrize("graph, inputs", CASES.values(), ids=CASES.keys())
def test_lowered_operator_matches_onnxruntime(tmp_path, graph, inputs):
    path = qzmfile.from_onnx(graph, name="m").write(tmp_path / "m.qzm")
    assert_matches(QZ_QZMRuntime(str(path)).run(inputs)["m"], onnxruntime_outputs(graph, inputs))


@pytest.mark.parametrize("graph, inputs", CASES.values(), ids=CASES.keys())
def test_standard_form_computes_the_same_in_onnxruntime(graph, inputs):
    """The rewrite itself, apart from the emulator: onnxruntime runs the standard form the importer makes
    (its graph optimisations off, so that it runs exactly those nodes) as it runs the original."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    standard = to_standard_onnx(graph)
    assert {node.domain for node in standard.graph.node} <= {""}
    session = ort.InferenceSession(standard.SerializeToString(), options, providers=["CPUExecutionProvider"])
    got = dict(zip([o.name for o in session.get_outputs()], session.run(None, inputs), strict=True))
    assert_matches(got, onnxruntime_outputs(graph, inputs))
