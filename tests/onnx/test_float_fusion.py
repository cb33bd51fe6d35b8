"""A float Conv whose only reader is a Relu or a Clip runs as one operation that clips each result as it
stores it: its results must be the same bytes as the convolution's own results clipped afterwards, NaN
included, in every form the convolution takes (shifted views, unrolled columns, depthwise, pointwise)."""

import numpy as np
import pytest

pytest.importorskip("onnx")

import qzmfile  # noqa: E402
from graphs import const, model, value  # noqa: E402
from onnx import helper  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402

RNG = np.random.default_rng(88)
N = helper.make_node

# name: (input dims, weight dims, Conv attributes)
CONVS = {
    "3x3 shifted views": ((1, 6, 19, 21), (10, 6, 3, 3), dict(pads=[1, 1, 1, 1])),
    "strided columns": ((2, 6, 19, 21), (10, 6, 3, 3), dict(pads=[1, 0, 1, 2], strides=[2, 2])),
    "pointwise": ((1, 6, 9, 33), (13, 6, 1, 1), {}),
    "depthwise stride 2": ((1, 6, 19, 21), (6, 1, 3, 3), dict(pads=[1, 1, 1, 1], strides=[2, 2], group=6)),
    "depthwise 5x5, narrow": ((1, 6, 6, 5), (6, 1, 5, 5), dict(pads=[2, 2, 2, 2], group=6)),
}
# name: (node, initialisers, numpy equivalent of the activation)
ACTIVATIONS = {
    "relu": (N("Relu", ["c"], ["y"]), [], lambda c: np.where(c < 0, np.float32(0), c)),
    "clip 0..6": (
        N("Clip", ["c", "lo", "hi"], ["y"]),
        [const("lo", np.float32(0)), const("hi", np.float32(6))],
        lambda c: np.clip(c, 0, 6),
    ),
    "clip below only": (
        N("Clip", ["c", "lo"], ["y"]),
        [const("lo", np.float32(-1.5))],
        lambda c: np.clip(c, -1.5, None),
    ),
    "clip with low above high": (
        N("Clip", ["c", "lo", "hi"], ["y"]),
        [const("lo", np.float32(2)), const("hi", np.float32(-1))],
        lambda c: np.where(np.isnan(c), c, np.float32(-1)),
    ),
}


def run(tmp_path, name, nodes, initializers, x, outputs):
    onnx_model = model(
        nodes, [value("x", dims=x.shape)], [value(o, dims=None) for o in outputs], initializers
    )
    path = qzmfile.from_onnx(onnx_model, name="m").write(tmp_path / f"{name}.qzm")
    results = QZ_QZMRuntime(str(path)).run({"x": x})["m"]
    return [np.asarray(results[o]) for o in outputs]


@pytest.mark.parametrize("activation", ACTIVATIONS.values(), ids=ACTIVATIONS.keys())
@pytest.mark.parametrize("x_dims, w_dims, attributes", CONVS.values(), ids=CONVS.keys())
def test_conv_then_activation_equals_the_two_apart(tmp_path, x_dims, w_dims, attributes, activation):
    node, activation_constants, apply = activation
    x = RNG.normal(0, 2, x_dims).astype(np.float32)
    x[0, 0, 2, 3] = np.nan  # NaN results must stay NaN through the activation
    weights = [
        const("w", RNG.normal(0, 0.5, w_dims).astype(np.float32)),
        const("b", RNG.normal(size=w_dims[0]).astype(np.float32)),
    ]
    conv = N("Conv", ["x", "w", "b"], ["c"], **attributes)
    (alone,) = run(tmp_path, "alone", [conv], weights, x, ["c"])
    (fused,) = run(tmp_path, "fused", [conv, node], weights + activation_constants, x, ["y"])
    assert np.isnan(alone).any()
    np.testing.assert_array_equal(fused.view(np.uint32), apply(alone).view(np.uint32))


def test_a_conv_read_by_two_operations_keeps_its_own_result(tmp_path):
    x = RNG.normal(0, 2, (1, 6, 19, 21)).astype(np.float32)
    weights = [const("w", RNG.normal(0, 0.5, (10, 6, 3, 3)).astype(np.float32))]
    nodes = [N("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), N("Relu", ["c"], ["y"]), N("Neg", ["c"], ["z"])]
    y, z = run(tmp_path, "shared", nodes, weights, x, ["y", "z"])
    np.testing.assert_array_equal(y, np.maximum(-z, 0))
    assert (z > 0).any() and (z < 0).any()
