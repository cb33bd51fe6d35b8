"""qzm compare as a user runs it: a small quantised CNN, and a copy of it with one layer's scale wrong."""

import csv
import io
import json

import numpy as np
import pytest

pytest.importorskip("onnx")

import onnx  # noqa: E402
import qzmfile  # noqa: E402
from graphs import F32, const, model, value  # noqa: E402
from onnx import helper  # noqa: E402
from qzm_command import qzm  # noqa: E402


def quantised_cnn(conv_dequantise_scale=0.1):
    """QDQ int8: x [1, 1, 4, 4] -> conv 3x3 (2 channels) -> relu -> flatten -> matmul -> logits [1, 3].
    The conv's result is quantised with scale 0.1; conv_dequantise_scale is the scale its DequantizeLinear
    reads back with (0.1 when the model is right)."""
    rng = np.random.default_rng(5)

    def qdq(name, scale, back_scale=None):
        return [
            helper.make_node("QuantizeLinear", [name, f"{name}_scale", "zero"], [f"{name}_q"]),
            helper.make_node("DequantizeLinear", [f"{name}_q", f"{name}_back_scale", "zero"], [f"{name}_dq"]),
        ], [
            const(f"{name}_scale", np.float32(scale)),
            const(f"{name}_back_scale", np.float32(back_scale or scale)),
        ]

    nodes, initialisers = [], [const("zero", np.int8(0))]
    for name, scale, back in (("x", 0.03, None), ("conv", 0.1, conv_dequantise_scale), ("relu", 0.05, None)):
        made, values = qdq(name, scale, back)
        initialisers += values
        if name == "x":
            nodes += made
        elif name == "conv":
            nodes += [
                helper.make_node("DequantizeLinear", ["w1_q", "w1_scale", "zero"], ["w1"]),
                helper.make_node("Conv", ["x_dq", "w1"], ["conv"], pads=[1, 1, 1, 1]),
                *made,
            ]
        else:
            nodes += [helper.make_node("Relu", ["conv_dq"], ["relu"]), *made]
    nodes += [
        helper.make_node("Reshape", ["relu_dq", "flat_shape"], ["flat"]),
        helper.make_node("DequantizeLinear", ["w2_q", "w2_scale", "zero"], ["w2"]),
        helper.make_node("MatMul", ["flat", "w2"], ["logits"]),
    ]
    initialisers += [
        const("w1_q", rng.integers(-60, 61, (2, 1, 3, 3)).astype(np.int8)),
        const("w1_scale", np.float32(0.02)),
        const("w2_q", rng.integers(-60, 61, (32, 3)).astype(np.int8)),
        const("w2_scale", np.float32(0.01)),
        const("flat_shape", np.array([1, 32], np.int64)),
    ]
    return model(
        nodes, [value("x", F32, (1, 1, 4, 4))], [value("logits", F32, (1, 3))], initialisers, opset=21
    )


def float_cnn():
    """The float original of quantised_cnn(): the same layers and real weights, no quantisation."""
    quantised = {
        tensor.name: onnx.numpy_helper.to_array(tensor) for tensor in quantised_cnn().graph.initializer
    }
    nodes = [
        helper.make_node("Conv", ["x", "w1"], ["conv"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv"], ["relu"]),
        helper.make_node("Reshape", ["relu", "flat_shape"], ["flat"]),
        helper.make_node("MatMul", ["flat", "w2"], ["logits"]),
    ]
    initialisers = [
        const("w1", quantised["w1_q"].astype(np.float32) * quantised["w1_scale"]),
        const("w2", quantised["w2_q"].astype(np.float32) * quantised["w2_scale"]),
        const("flat_shape", quantised["flat_shape"]),
    ]
    return model(
        nodes, [value("x", F32, (1, 1, 4, 4))], [value("logits", F32, (1, 3))], initialisers, opset=21
    )


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    onnx.save(quantised_cnn(), folder / "cnn.onnx")
    onnx.save(float_cnn(), folder / "float.onnx")
    qzmfile.from_onnx(quantised_cnn(), name="cnn").write(folder / "cnn.qzm")
    # One layer read back with four times its scale: every value from there on is off.
    qzmfile.from_onnx(quantised_cnn(conv_dequantise_scale=0.4), name="cnn").write(folder / "broken.qzm")
    np.save(folder / "x.npy", np.random.default_rng(2).standard_normal((6, 1, 1, 4, 4)).astype(np.float32))
    return folder


def layers_of(report):
    return {layer["name"]: layer for layer in report["layers"]}


def test_the_model_against_its_own_onnx_original_agrees_everywhere(files):
    done = qzm("compare", "cnn.onnx", "cnn.qzm", "--input", "x=x.npy", "--json", cwd=files)
    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout)
    assert report["first_divergence"] is None and report["samples"] == 6
    names = [layer["name"] for layer in report["layers"]]
    # Graph order, and the quantised integer values among them. The convolution's float result is not among
    # them: the emulator computes the quantised convolution on the integers and rounds once.
    assert names.index("x_q") < names.index("conv_q") < names.index("relu_dq") and "conv" not in names
    assert names[-1] == "logits"
    for layer in report["layers"]:
        assert layer["cosine"] == pytest.approx(1.0, abs=1e-9), layer
        assert layer["identical"] or layer["snr_db"] > 80, layer
    assert layers_of(report)["conv_q"]["type"] == "S8 quantised"


@pytest.mark.parametrize("reference", ["onnxruntime", "onnx.reference"])
def test_a_layer_with_a_wrong_scale_is_singled_out(files, reference):
    prelude = "sys.modules['onnxruntime'] = None" if reference == "onnx.reference" else None
    done = qzm(
        "compare", "cnn.onnx", "broken.qzm", "--input", "x=x.npy", "--json", cwd=files, python_prelude=prelude
    )
    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout)
    assert report["reference"].startswith(reference + " ")
    assert report["first_divergence"] == "conv_dq"
    layers = layers_of(report)
    # Everything before it is untouched; from it on, the values are off.
    assert layers["x_q"]["identical"] and layers["conv_q"]["identical"]
    # Read back with 4 times the scale: the noise is 3 times the signal, an SNR of -20 log10(3).
    assert layers["conv_dq"]["snr_db"] == pytest.approx(-20 * np.log10(3), abs=1e-3)
    assert layers["conv_dq"]["cosine"] == pytest.approx(1.0, abs=1e-6)  # the same direction, 4 times as long
    assert layers["logits"]["snr_db"] < 20

    table = qzm("compare", "cnn.onnx", "broken.qzm", "--input", "x=x.npy", cwd=files)
    assert table.returncode == 0, table.stderr
    assert "<- first divergence" in [line for line in table.stdout.splitlines() if " conv_dq " in line][0]
    assert table.stdout.splitlines()[-1] == (
        f"first divergence: conv_dq (DequantizeLinear), SNR {-20 * np.log10(3):.1f} dB below 20 dB"
    )


def test_against_the_float_original_each_value_is_taken_as_the_quantised_network_carries_it(files):
    done = qzm("compare", "float.onnx", "cnn.qzm", "--input", "x=x.npy", "--json", cwd=files)
    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout)
    # The float values meet the .qzm's after its quantise-dequantise pairs; a value it does not quantise
    # (the reshaped activations, the logits) by its own name.
    assert [(layer["name"], layer["qzm_value"], layer["operator"]) for layer in report["layers"]] == [
        ("conv", "conv_dq", "Conv"),
        ("relu", "relu_dq", "Relu"),
        ("flat", "flat", "Reshape"),
        ("logits", "logits", "MatMul"),
    ]
    assert report["first_divergence"] is None
    for layer in report["layers"]:
        assert 20 < layer["snr_db"] < 80 and layer["cosine"] > 0.99, layer


def test_csv_holds_the_same_rows_as_json(files):
    args = ("compare", "cnn.onnx", "broken.qzm", "--samples", "3", "--seed", "4")
    as_json = json.loads(qzm(*args, "--json", cwd=files).stdout)
    as_csv = qzm(*args, "--csv", cwd=files)
    assert as_csv.returncode == 0, as_csv.stderr
    rows = list(csv.DictReader(io.StringIO(as_csv.stdout)))
    assert [row["name"] for row in rows] == [layer["name"] for layer in as_json["layers"]]
    for row, layer in zip(rows, as_json["layers"], strict=True):
        assert row["operator"] == layer["operator"] and row["type"] == layer["type"]
        assert float(row["max_abs"]) == pytest.approx(layer["max_abs"], rel=1e-5)
        snr = float(row["snr_db"])
        assert (
            snr == float("inf")
            if layer["snr_db"] is None
            else snr == pytest.approx(layer["snr_db"], rel=1e-5)
        )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["cnn.onnx", "cnn.qzm", "--json", "--csv"], None),
        (["cnn.onnx", "cnn.qzm", "--min-snr", "nan"], "--min-snr nan: give a number of decibels"),
        (["missing.onnx", "cnn.qzm"], "missing.onnx: not a file"),
    ],
    ids=["json and csv", "snr", "no reference"],
)
def test_every_bad_argument_is_one_line_and_status_2(files, args, message):
    done = qzm("compare", *args, cwd=files)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("qzm compare: error: ")
    if message is not None:
        assert done.stderr == f"qzm compare: error: {message}\n"
