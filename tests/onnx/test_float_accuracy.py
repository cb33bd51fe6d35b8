"""Long float reductions (convolutions and dense layers) stay as accurate as a blocked BLAS: their error
against the float64 result of the same float32 operands is a few units of float32 rounding, not one unit
per term, so a later quantisation rounds the way exact arithmetic would except within a hair of a tie."""

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

import qzmfile  # noqa: E402
from graphs import F32, const, model, value  # noqa: E402
from onnx import helper  # noqa: E402
from QZ_QZMRuntime import QZ_QZMRuntime  # noqa: E402

# Summed one term after another, these reductions erred by 2.0e-6 (conv) and 1.9e-6 (gemm) of their largest
# value; onnxruntime by 2.1e-7 and 3.6e-7.
BOUND = 5e-7


@pytest.mark.parametrize(
    "kind, x_shape, w_shape",
    [("conv", (1, 256, 12, 12), (32, 256, 3, 3)), ("gemm", (4, 9216), (64, 9216))],
    ids=["conv-2304-terms", "gemm-9216-terms"],
)
def test_a_long_reduction_errs_by_a_few_roundings_not_one_per_term(tmp_path, kind, x_shape, w_shape):
    rng = np.random.default_rng(5)
    x = rng.normal(size=x_shape).astype(np.float32)
    w = (rng.normal(size=w_shape) / np.sqrt(np.prod(w_shape[1:]))).astype(np.float32) + np.float32(0.01)
    x64, w64 = x.astype(np.float64), w.astype(np.float64)
    if kind == "conv":
        node = helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])
        windows = np.lib.stride_tricks.sliding_window_view(
            np.pad(x64, ((0, 0), (0, 0), (1, 1), (1, 1))), (3, 3), (2, 3)
        )
        exact = np.einsum("nchwij,fcij->nfhw", windows, w64)
    else:
        node = helper.make_node("Gemm", ["x", "w"], ["y"], transB=1)
        exact = x64 @ w64.T
    onnx_model = model([node], [value("x", F32, x_shape)], [value("y", F32, exact.shape)], [const("w", w)])
    path = qzmfile.from_onnx(onnx_model).write(tmp_path / "long.qzm")
    result = QZ_QZMRuntime(str(path)).run(x)["g"]["y"]
    error = np.abs(result - exact).max() / np.abs(exact).max()
    assert error < BOUND


def test_a_wide_product_of_two_inputs_is_as_accurate_and_the_same_on_two_cores(tmp_path):
    # B arrives at run time, so its rows are copied group by group of panels; 645 columns make 40 whole
    # panels (more than one group) and a partial one, and 300 terms three blocks of depth.
    rng = np.random.default_rng(7)
    a = rng.normal(size=(13, 300)).astype(np.float32)
    b = (rng.normal(size=(300, 645)) / np.sqrt(300)).astype(np.float32) + np.float32(0.01)
    exact = a.astype(np.float64) @ b.astype(np.float64)
    node = helper.make_node("MatMul", ["a", "b"], ["y"])
    onnx_model = model(
        [node], [value("a", F32, a.shape), value("b", F32, b.shape)], [value("y", F32, exact.shape)]
    )
    runtime = QZ_QZMRuntime(str(qzmfile.from_onnx(onnx_model).write(tmp_path / "wide.qzm")))
    results = []
    for cores in ([0], [0, 1]):
        runtime.set_scheduling_params(jpu_cores={"g": cores})
        results.append(runtime.run({"a": a, "b": b})["g"]["y"].copy())
    assert np.abs(results[0] - exact).max() / np.abs(exact).max() < BOUND
    np.testing.assert_array_equal(results[1], results[0])
