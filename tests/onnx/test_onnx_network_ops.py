"""The operators of today's vision networks, one node at a time, in the forms exporters write, against
onnxruntime: exactly where the operator selects or rearranges its input (Slice, Split, Pad, Resize nearest,
...), within float32 rounding otherwise; and what the importer refuses, with its reason."""

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

import onnx  # noqa: E402
import qzmfile  # noqa: E402
from digits import onnxruntime_outputs  # noqa: E402
from graphs import const, model  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402

RNG = np.random.default_rng(161)
X = RNG.normal(0, 2, (1, 4, 6, 6)).astype(np.float32)
N = helper.make_node


def ints(*values):
    return np.array(values, np.int64)


def single(node, inputs, initializers=(), opset=21):
    """A model of one node; its outputs' types from ONNX's shape inference."""
    infos = [
        helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
        for n, a in inputs.items()
    ]
    built = model(
        [node],
        infos,
        [onnx.ValueInfoProto(name=o) for o in node.output],
        [const(n, a) for n, a in initializers],
        opset=opset,
    )
    inferred = onnx.shape_inference.infer_shapes(built)
    known = {v.name: v for v in [*inferred.graph.value_info, *inferred.graph.output]}
    for output in built.graph.output:
        output.CopyFrom(known[output.name])
    return built


def run(tmp_path, onnx_model, inputs):
    path = qzmfile.from_onnx(onnx_model, name="m").write(tmp_path / "m.qzm")
    return QZ_QZMRuntime(str(path)).run(inputs)["m"]


# (node, initialisers, inputs): the result must equal onnxruntime's exactly
EXACT = {
    "slice with negative steps and clamped ends": (
        N("Slice", ["x", "s", "e", "a", "st"], ["y"]),
        [("s", ints(1, -1, 10)), ("e", ints(5, -100, 0)), ("a", ints(2, 3, 1)), ("st", ints(2, -2, -1))],
    ),
    "slice of the class token": (N("Slice", ["x", "s", "e"], ["y"]), [("s", ints(0, 0)), ("e", ints(1, 1))]),
    "split by sizes": (N("Split", ["x", "sp"], ["y1", "y2"], axis=1), [("sp", ints(1, 3))]),
    "split into uneven num_outputs": (
        N("Split", ["x"], ["y1", "y2", "y3", "y4"], axis=-1, num_outputs=4),
        [],
    ),
    "pad constant, crop and axes": (
        N("Pad", ["x", "p", "v", "a"], ["y"]),
        [("p", ints(2, -1, 0, 3)), ("v", np.float32(-7)), ("a", ints(1, 3))],
    ),
    "pad reflect": (N("Pad", ["x", "p"], ["y"], mode="reflect"), [("p", ints(0, 0, 1, 5, 0, 0, 2, 3))]),
    "pad edge": (N("Pad", ["x", "p"], ["y"], mode="edge"), [("p", ints(0, 1, 3, 0, 0, 0, 0, 4))]),
    "pad wrap": (N("Pad", ["x", "p"], ["y"], mode="wrap"), [("p", ints(0, 0, 2, 1, 0, 0, 1, 2))]),
    "tile": (N("Tile", ["x", "r"], ["y"]), [("r", ints(2, 1, 1, 3))]),
    "expand to more dims": (N("Expand", ["x", "s"], ["y"]), [("s", ints(3, 1, 4, 1, 1))]),
    "depth to space DCR": (N("DepthToSpace", ["x"], ["y"], blocksize=2), []),
    "depth to space CRD": (N("DepthToSpace", ["x"], ["y"], blocksize=2, mode="CRD"), []),
    "space to depth": (N("SpaceToDepth", ["x"], ["y"], blocksize=3), []),
    "resize nearest by scales": (
        N("Resize", ["x", "", "s"], ["y"]),
        [("s", np.array([1, 1, 2, 0.5], np.float32))],
    ),
    "resize nearest asymmetric floor to sizes": (
        N(
            "Resize",
            ["x", "", "", "z"],
            ["y"],
            coordinate_transformation_mode="asymmetric",
            nearest_mode="floor",
        ),
        [("z", ints(1, 4, 13, 5))],
    ),
    "resize nearest round_prefer_ceil half_pixel": (
        N("Resize", ["x", "", "", "z"], ["y"], nearest_mode="round_prefer_ceil"),
        [("z", ints(1, 4, 9, 4))],
    ),
    "resize nearest tf_half_pixel_for_nn ceil": (
        N(
            "Resize",
            ["x", "", "s"],
            ["y"],
            coordinate_transformation_mode="tf_half_pixel_for_nn",
            nearest_mode="ceil",
        ),
        [("s", np.array([1, 1, 1.5, 3], np.float32))],
    ),
    "resize nearest on two axes by sizes": (
        N("Resize", ["x", "", "", "z"], ["y"], axes=[3, 2]),
        [("z", ints(12, 3))],
    ),
    "global max pool": (N("GlobalMaxPool", ["x"], ["y"]), []),
    "max of three": (N("Max", ["x", "c", "x"], ["y"]), [("c", np.float32(0.5))]),
    "min of one": (N("Min", ["x"], ["y"]), []),
    "reduce min": (N("ReduceMin", ["x", "a"], ["y"], keepdims=0), [("a", ints(1, -1))]),
    "prelu per channel": (
        N("PRelu", ["x", "s"], ["y"]),
        [("s", RNG.normal(0, 1, (4, 1, 1)).astype(np.float32))],
    ),
    "cast like int32": (N("CastLike", ["x", "t"], ["y"]), [("t", np.array([1], np.int32))]),
    "max pool VALID with ceil_mode": (
        N("MaxPool", ["x"], ["y"], kernel_shape=[3, 2], strides=[2, 3], auto_pad="VALID", ceil_mode=1),
        [],
    ),
}


@pytest.mark.parametrize("opset", [13, 21])
def test_split_evenly_with_or_without_num_outputs(tmp_path, opset):
    attrs = {"num_outputs": 2} if opset >= 18 else {}
    onnx_model = single(N("Split", ["x"], ["y1", "y2"], axis=2, **attrs), {"x": X}, opset=opset)
    got = run(tmp_path, onnx_model, {"x": X})
    np.testing.assert_array_equal(np.asarray(got["y1"]), X[:, :, :3])
    np.testing.assert_array_equal(np.asarray(got["y2"]), X[:, :, 3:])


@pytest.mark.parametrize("node, initializers", EXACT.values(), ids=EXACT.keys())
def test_selections_equal_onnxruntime(tmp_path, node, initializers):
    onnx_model = single(node, {"x": X}, initializers)
    got = run(tmp_path, onnx_model, {"x": X})
    for name, want in onnxruntime_outputs(onnx_model, {"x": X}).items():
        np.testing.assert_array_equal(np.asarray(got[name]), want, err_msg=name)


@pytest.mark.parametrize("coordinates", ["half_pixel", "align_corners", "asymmetric", "pytorch_half_pixel"])
def test_linear_resize_of_8_bit_values_truncates_as_onnxruntime(tmp_path, coordinates):
    """QOperator models resize uint8 values directly: interpolated in float32, truncated back."""
    x = RNG.integers(0, 256, (1, 3, 8, 8)).astype(np.uint8)
    node = N("Resize", ["x", "", "", "z"], ["y"], mode="linear", coordinate_transformation_mode=coordinates)
    onnx_model = single(node, {"x": x}, [("z", ints(1, 3, 13, 5))])
    got = run(tmp_path, onnx_model, {"x": x})["y"]
    np.testing.assert_array_equal(np.asarray(got), onnxruntime_outputs(onnx_model, {"x": x})["y"])


def weights(*dims):
    return RNG.normal(0, 0.5, dims).astype(np.float32)


# (node, initialisers): within float32 rounding of onnxruntime
ROUNDED = {
    "hard sigmoid": (N("HardSigmoid", ["x"], ["y"], alpha=0.3, beta=0.4), []),
    "hard swish": (N("HardSwish", ["x"], ["y"]), []),
    "erf gelu": (N("Gelu", ["x"], ["y"]), []),
    "tanh gelu": (N("Gelu", ["x"], ["y"], approximate="tanh"), []),
    "mish": (N("Mish", ["x"], ["y"]), []),
    "softplus": (N("Softplus", ["x"], ["y"]), []),
    "reciprocal": (N("Reciprocal", ["x"], ["y"]), []),
    "pow by an integer exponent": (N("Pow", ["x", "e"], ["y"]), [("e", np.int64(3))]),
    "sum and mean": (N("Mean", ["x", "c", "x"], ["y"]), [("c", weights(6))]),
    "layer normalization over two axes": (
        N("LayerNormalization", ["x", "s", "b"], ["y", "mean", "inv"], axis=-2, epsilon=1e-3),
        [("s", weights(6, 6)), ("b", weights(6))],
    ),
    "instance normalization": (
        N("InstanceNormalization", ["x", "s", "b"], ["y"]),
        [("s", weights(4)), ("b", weights(4))],
    ),
    "group normalization": (
        N("GroupNormalization", ["x", "s", "b"], ["y"], num_groups=2),
        [("s", weights(4)), ("b", weights(4))],
    ),
    "reduce l2": (N("ReduceL2", ["x", "a"], ["y"]), [("a", ints(2, 3))]),
    "resize bilinear half_pixel": (
        N("Resize", ["x", "", "s"], ["y"], mode="linear"),
        [("s", np.array([1, 1, 2, 1.5], np.float32))],
    ),
    "resize bilinear align_corners to sizes": (
        N("Resize", ["x", "", "", "z"], ["y"], mode="linear", coordinate_transformation_mode="align_corners"),
        [("z", ints(1, 4, 13, 5))],
    ),
    "resize linear pytorch_half_pixel, one axis": (
        N(
            "Resize",
            ["x", "", "", "z"],
            ["y"],
            mode="linear",
            coordinate_transformation_mode="pytorch_half_pixel",
        ),
        [("z", ints(1, 4, 6, 1))],
    ),
    "conv transpose with pads and output_padding": (
        N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 1]),
        [("w", weights(4, 3, 3, 3)), ("b", weights(3))],
    ),
    "conv transpose grouped, dilated, asymmetric pads": (
        N("ConvTranspose", ["x", "w"], ["y"], strides=[2, 1], group=2, dilations=[1, 2], pads=[0, 3, 2, 0]),
        [("w", weights(4, 2, 2, 3))],
    ),
    "conv transpose SAME_UPPER": (
        N("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2], auto_pad="SAME_UPPER"),
        [("w", weights(4, 2, 3, 3))],
    ),
    "conv transpose to an output_shape": (
        N("ConvTranspose", ["x", "w"], ["y"], strides=[3, 2], output_shape=[19, 12]),
        [("w", weights(4, 1, 3, 3))],
    ),
    "conv transpose with pads larger than the kernel": (
        N("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2], pads=[3, 0, 2, 4]),
        [("w", weights(4, 2, 3, 3))],
    ),
}


@pytest.mark.parametrize("node, initializers", ROUNDED.values(), ids=ROUNDED.keys())
def test_computations_agree_with_onnxruntime(tmp_path, node, initializers):
    onnx_model = single(node, {"x": X}, initializers)
    got = run(tmp_path, onnx_model, {"x": X})
    for name, want in onnxruntime_outputs(onnx_model, {"x": X}).items():
        np.testing.assert_allclose(np.asarray(got[name]), want, rtol=2e-6, atol=2e-6, err_msg=name)


@pytest.mark.parametrize(
    "node, initializers",
    [
        (
            N("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1], strides=[2, 2]),
            [("w", weights(3, 4, 3, 3)), ("b", weights(3))],
        ),
        (N("MatMul", ["x", "w"], ["y"]), [("w", weights(6, 5))]),
        (N("Gemm", ["x", "w", "b"], ["y"], transB=1, alpha=0.5), [("w", weights(5, 6)), ("b", weights(5))]),
    ],
    ids=["Conv", "MatMul", "Gemm"],
)
def test_float16_is_computed_in_float32_and_rounded_once(tmp_path, node, initializers):
    x = X.reshape(-1, 6)[:8] if node.op_type == "Gemm" else X
    x16 = x.astype(np.float16)
    halves = [(n, a.astype(np.float16)) for n, a in initializers]
    got = np.asarray(run(tmp_path, single(node, {"x": x16}, halves), {"x": x16})["y"])
    wide = onnxruntime_outputs(
        single(node, {"x": x16.astype(np.float32)}, [(n, a.astype(np.float32)) for n, a in halves]),
        {"x": x16.astype(np.float32)},
    )["y"]
    assert got.dtype == np.float16
    np.testing.assert_array_equal(got, wide.astype(np.float16))


def test_dequantize_to_float16_is_dequantized_then_cast(tmp_path):
    q = RNG.integers(0, 256, (3, 4)).astype(np.uint8)
    node = N("DequantizeLinear", ["q", "s", "z"], ["y"], output_dtype=TensorProto.FLOAT16)
    onnx_model = single(node, {"q": q}, [("s", np.float32(0.037)), ("z", np.uint8(121))], opset=25)
    got = np.asarray(run(tmp_path, onnx_model, {"q": q})["y"])
    assert got.dtype == np.float16
    np.testing.assert_array_equal(got, ((q.astype(np.float32) - 121) * np.float32(0.037)).astype(np.float16))


def test_qdq_transposed_convolution_keeps_its_weights_quantised(tmp_path):
    w_q = RNG.integers(-100, 100, (4, 3, 2, 2)).astype(np.int8)
    scales = np.array([0.01, 0.02, 0.03], np.float32)
    nodes = [
        N("DequantizeLinear", ["wq", "ws", "wz"], ["w"], axis=1),
        N("ConvTranspose", ["x", "w"], ["y"], strides=[2, 2], group=1),
    ]
    infos = [helper.make_tensor_value_info("x", TensorProto.FLOAT, X.shape)]
    inits = [const("wq", w_q), const("ws", scales), const("wz", np.zeros(3, np.int8))]
    onnx_model = model(
        nodes, infos, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits, opset=21
    )
    qzm = qzmfile.from_onnx(onnx_model, name="m")
    got = QZ_QZMRuntime(str(qzm.write(tmp_path / "m.qzm"))).run({"x": X})["m"]["y"]
    np.testing.assert_allclose(
        np.asarray(got), onnxruntime_outputs(onnx_model, {"x": X})["y"], rtol=2e-6, atol=2e-6
    )
    assert "DequantizeLinear" in [op.name for op in qzm.models[0].ops]


POST_PROCESSING = (
    "detector post-processing decides how many results there are at run time, and every tensor the "
    "accelerator holds has static dims: export the network without its post-processing (ending at the "
    "heads' boxes and scores) and select the detections on the host"
)
REFUSED = {
    "non-maximum suppression": (
        N("NonMaxSuppression", ["x", "x"], ["y"], name="nms"),
        [],
        f"node 'nms' (NonMaxSuppression): operator NonMaxSuppression is not supported: {POST_PROCESSING}",
    ),
    "top-k with a computed k": (
        N("TopK", ["x", "k"], ["v", "i"], name="topk"),
        [],
        f"node 'topk' (TopK): operator TopK is not supported: {POST_PROCESSING}",
    ),
    "top-k with a constant k": (
        N("TopK", ["x", "k"], ["v", "i"], name="topk"),
        [("k", ints(2))],
        "node 'topk' (TopK): operator TopK is not supported (the emulator has no sorting operator); in a "
        f"detector it belongs to the post-processing: {POST_PROCESSING}",
    ),
    "kernel larger than the padded input": (
        N("Conv", ["x", "w"], ["y"], name="c", dilations=[3, 1], pads=[0, 0, 0, 1]),
        [("w", weights(2, 4, 3, 3))],
        "node 'c' (Conv): input 0 ('x') has 6 elements along spatial axis 0 (6 padded), fewer than the "
        "dilated kernel's 7",
    ),
    "pooling window larger than the input": (
        N("MaxPool", ["x"], ["y"], name="p", kernel_shape=[7, 1]),
        [],
        "node 'p' (MaxPool): input 0 ('x') has 6 elements along spatial axis 0 (6 padded), fewer than the "
        "dilated kernel's 7",
    ),
    "pooling pads as wide as the window": (
        N("AveragePool", ["x"], ["y"], name="p", kernel_shape=[2, 2], pads=[0, 2, 0, 0]),
        [],
        "node 'p' (AveragePool): pads [0, 2, 0, 0] are not all smaller than the window: a window over "
        "padding only has no maximum or average",
    ),
    "computed slice bounds": (
        N("Slice", ["x", "x_shape", "x_shape"], ["y"], name="s"),
        [],
        "node 's' (Slice): input 1 ('x_shape', starts) is computed at run time: it must be a constant, so "
        "that the result has static dims",
    ),
    "cubic resize": (
        N("Resize", ["x", "", "s"], ["y"], name="r", mode="cubic"),
        [("s", np.array([1, 1, 2, 2], np.float32))],
        "node 'r' (Resize): attribute 'mode' = 'cubic' is not supported (nearest and linear are)",
    ),
    "tf_crop_and_resize": (
        N("Resize", ["x", "", "s"], ["y"], name="r", coordinate_transformation_mode="tf_crop_and_resize"),
        [("s", np.array([1, 1, 2, 2], np.float32))],
        "node 'r' (Resize): attribute 'coordinate_transformation_mode' = 'tf_crop_and_resize' is not "
        "supported (half_pixel, pytorch_half_pixel, align_corners, asymmetric, tf_half_pixel_for_nn are)",
    ),
    "reflection wider than the axis": (
        N("Pad", ["x", "p"], ["y"], name="p", mode="reflect"),
        [("p", ints(0, 0, 6, 0, 0, 0, 0, 0))],
        "node 'p' (Pad): reflect padding of 6 needs an axis longer than 6",
    ),
    "layer normalization of integers": (
        N("LayerNormalization", ["xi", "xi"], ["y"], name="ln"),
        [],
        "node 'ln' (LayerNormalization): input 0 ('xi') has element type int32, which is not supported "
        "(supported: float16, float32, float64)",
    ),
}


@pytest.mark.parametrize("node, initializers, message", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_name_the_node_and_the_reason(node, initializers, message):
    inputs = {"x": X, "xi": X.astype(np.int32), "k": ints(2)}
    names = {n for n in node.input if n} - {n for n, _ in initializers}
    infos = [
        helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(inputs[n].dtype), inputs[n].shape)
        for n in sorted(names & inputs.keys())
    ]
    nodes = [node]
    if "x_shape" in node.input:
        nodes.insert(0, N("ReduceMax", ["x"], ["x_shape_f"], keepdims=0))
        nodes.insert(1, N("Cast", ["x_shape_f"], ["x_shape"], to=TensorProto.INT64))
    outputs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in node.output]
    onnx_model = model(nodes, infos, outputs, [const(n, a) for n, a in initializers], opset=21)
    with pytest.raises(qzmfile.OnnxImportError) as refused:
        qzmfile.from_onnx(onnx_model)
    assert str(refused.value) == message


def test_standard_form_of_a_layer_normalization_runs_in_onnxruntime():
    """The rewrite's ReduceMean takes its axes as an input, a form of opset 18: the standard model says so."""
    from qzmfile.onnx_import import to_standard_onnx

    node = N("LayerNormalization", ["x", "s", "b"], ["y"])
    original = single(node, {"x": X}, [("s", weights(6)), ("b", weights(6))], opset=17)
    standard = to_standard_onnx(original)
    assert {n.op_type for n in standard.graph.node} >= {"ReduceMean", "Sqrt", "Div"}
    np.testing.assert_allclose(
        onnxruntime_outputs(standard, {"x": X})["y"],
        onnxruntime_outputs(original, {"x": X})["y"],
        rtol=2e-6,
        atol=2e-6,
    )


def test_upsample_by_whole_factors_repeats_elements(tmp_path):
    """Older exporters' Upsample (opset 9): nearest by whole factors, as onnxruntime computes it."""
    node = N("Upsample", ["x", "s"], ["y"], mode="nearest")
    onnx_model = single(node, {"x": X}, [("s", np.array([1, 1, 2, 3], np.float32))], opset=9)
    got = run(tmp_path, onnx_model, {"x": X})["y"]
    np.testing.assert_array_equal(np.asarray(got), onnxruntime_outputs(onnx_model, {"x": X})["y"])
    linear = single(
        N("Upsample", ["x", "s"], ["y"], mode="linear"), {"x": X}, [("s", np.ones(4, np.float32))], opset=9
    )
    with pytest.raises(qzmfile.OnnxImportError) as refused:
        qzmfile.from_onnx(linear)
    assert str(refused.value) == (
        "node #0 (Upsample): Upsample with mode 'linear' and scales [1.0, 1.0, 1.0, 1.0] is not supported "
        "(nearest by whole factors is; export with Resize, opset 11 or later)"
    )
