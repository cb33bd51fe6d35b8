"""Whole models through import -> QZ_QZMRuntime.run, against onnxruntime on the same ONNX model: scikit-learn
LogisticRegression and MLPClassifier (skl2onnx) and a small CNN, float and statically quantised (QDQ and
QOperator), on the held-out handwritten digits."""

import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
pytest.importorskip("sklearn")
pytest.importorskip("skl2onnx")

import digits  # noqa: E402


@pytest.mark.parametrize("variant", digits.VARIANTS)
@pytest.mark.parametrize("kind", digits.KINDS)
def test_model_matches_onnxruntime(tmp_path, kind, variant):
    emulated, reference, _, onnx_model = digits.run_both(kind, variant, tmp_path)
    assert emulated["label"].dtype == reference["label"].dtype == np.int64
    agreement = np.mean(emulated["label"] == reference["label"])
    assert agreement >= 0.995, f"predictions agree on {agreement:.2%} of the digits"
    step = digits.output_step(onnx_model, "probabilities")
    if step:  # dequantised probabilities: within one quantisation step
        assert np.abs(emulated["probabilities"] - reference["probabilities"]).max() <= step * 1.001
    else:
        np.testing.assert_allclose(
            emulated["probabilities"], reference["probabilities"], rtol=1e-5, atol=1e-6
        )


@pytest.mark.parametrize("variant", digits.VARIANTS)
@pytest.mark.parametrize("kind", digits.KINDS)
def test_standard_form_predicts_as_the_original(kind, variant):
    """Apart from the emulator: the standard ONNX form the importer makes, run by onnxruntime, predicts
    every digit as the original model does."""
    from qzmfile.onnx_import import to_standard_onnx

    test_x = digits.digits()[2]
    onnx_model = digits.model(kind, variant, len(test_x))
    images = {digits.input_name(kind): digits.input_of(kind, test_x)}
    standard = to_standard_onnx(onnx_model, {name: list(a.shape) for name, a in images.items()})
    got, want = digits.onnxruntime_outputs(standard, images), digits.onnxruntime_outputs(onnx_model, images)
    np.testing.assert_array_equal(got["label"], want["label"])


def test_quantised_input_keeps_its_quantisation(tmp_path):
    """A model whose input is the quantised image (the QDQ CNN without its first QuantizeLinear) shows the
    input's scale and zero point in input_quants, as the board would."""
    import onnx
    import qzmfile
    from QZ_QZMRuntime import QZ_QZMRuntime, qzDNNQuantiType

    quantised = onnx.ModelProto()
    quantised.CopyFrom(digits.model("cnn", "qdq", 1))
    graph = quantised.graph
    first_q = next(n for n in graph.node if n.op_type == "QuantizeLinear" and n.input[0] == "image")
    scale, zero = (next(t for t in graph.initializer if t.name == first_q.input[i]) for i in (1, 2))
    graph.node.remove(first_q)
    graph.input[0].CopyFrom(
        onnx.helper.make_tensor_value_info(first_q.output[0], zero.data_type, [1, 1, 8, 8])
    )
    path = qzmfile.from_onnx(quantised, name="cnn").write(tmp_path / "cnn.qzm")
    quant = QZ_QZMRuntime(str(path)).input_quants["cnn"][first_q.output[0]]
    assert quant.quant_type == qzDNNQuantiType.SCALE
    np.testing.assert_array_equal(quant.scale, onnx.numpy_helper.to_array(scale).reshape(-1))
    np.testing.assert_array_equal(quant.zero_point, onnx.numpy_helper.to_array(zero).reshape(-1))
