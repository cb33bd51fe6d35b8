"""qzm check as a user runs it: the installed console script on small ONNX models and their .qzm files."""

import json

import numpy as np
import pytest

pytest.importorskip("onnx")

import onnx  # noqa: E402
import qzmfile  # noqa: E402
from graphs import F32, U8, const, model, value  # noqa: E402
from onnx import helper  # noqa: E402
from qzm_command import HIDE_ONNXRUNTIME, qzm  # noqa: E402


def scorer(offset=0.0):
    """x [1, 4] -> scores = softmax(x @ w) [1, 3] (class scores), image = relu(x) + offset [1, 1, 2, 2]."""
    w = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], np.float32)
    nodes = [
        helper.make_node("MatMul", ["x", "w"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["scores"], axis=-1),
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Add", ["r", "offset"], ["a"]),
        helper.make_node("Reshape", ["a", "image_shape"], ["image"]),
    ]
    initialisers = [
        const("w", w),
        const("offset", np.float32(offset)),
        const("image_shape", np.array([1, 1, 2, 2], np.int64)),
    ]
    return model(
        nodes, ["x"], [value("scores", F32, (1, 3)), value("image", F32, (1, 1, 2, 2))], initialisers
    )


def quantiser(dequantised=False):
    """x [1, 4] -> y uint8, scale 0.1, zero point 128; or y float, read back from those integers."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "scale", "zero"], ["q" if dequantised else "y"])]
    if dequantised:
        nodes.append(helper.make_node("DequantizeLinear", ["q", "scale", "zero"], ["y"]))
    initialisers = [const("scale", np.float32(0.1)), const("zero", np.uint8(128))]
    return model(nodes, ["x"], [value("y", F32 if dequantised else U8, (1, 4))], initialisers)


def identity():
    """The float original of quantiser(): x -> y unchanged."""
    return model([helper.make_node("Identity", ["x"], ["y"])], ["x"], ["y"])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("check")
    paths = {}
    made_models = (
        ("scorer", scorer()),
        ("shifted", scorer(0.25)),
        ("quantiser", quantiser()),
        ("dequantiser", quantiser(dequantised=True)),
    )
    for name, made in made_models:
        paths[f"{name}.onnx"] = folder / f"{name}.onnx"
        onnx.save(made, paths[f"{name}.onnx"])
        paths[f"{name}.qzm"] = qzmfile.from_onnx(made, name=name).write(folder / f"{name}.qzm")
    paths["identity.onnx"] = folder / "identity.onnx"
    onnx.save(identity(), paths["identity.onnx"])
    samples = np.random.default_rng(1).standard_normal((7, 1, 4)).astype(np.float32)
    np.save(folder / "samples.npy", samples)
    np.save(folder / "one.npy", samples[0])
    (folder / "dir").mkdir()
    np.save(folder / "dir" / "x.npy", samples[:3])
    # Quantising each of these leaves a rounding error of 0.03 for the first two, none for the others.
    np.save(folder / "halfway.npy", np.array([[0.13, -0.27, 0.5, 1.0]], np.float32))
    np.save(folder / "ints.npy", np.zeros((1, 4), np.int32))
    np.save(folder / "three.npy", samples[:3])
    return folder


@pytest.mark.parametrize("reference", ["onnxruntime", "onnx.reference"])
def test_an_imported_model_agrees_with_its_onnx_original(files, reference):
    prelude = HIDE_ONNXRUNTIME if reference == "onnx.reference" else None
    done = qzm("check", "scorer.onnx", "scorer.qzm", "--json", cwd=files, python_prelude=prelude)
    assert (done.returncode, done.stderr) == (0, "")
    report = json.loads(done.stdout)
    assert report["reference"].startswith(reference + " ")
    assert (report["ok"], report["model"], report["samples"], report["inputs"]) == (
        True,
        "scorer",
        10,
        {"x": "random"},
    )
    scores, image = report["outputs"]["scores"], report["outputs"]["image"]
    assert scores["max_abs"] < 1e-6 and scores["top1_agreement"] == 1.0 and scores["ok"]
    # An image-like output holds no class scores: its top-1 agreement does not apply.
    assert image["max_abs"] < 1e-6 and image["top1_agreement"] is None


def test_a_difference_beyond_the_tolerance_fails_and_is_measured(files):
    done = qzm("check", "scorer.onnx", "shifted.qzm", "--input", "x=samples.npy", "--json", cwd=files)
    assert done.returncode == 1, done.stderr
    report = json.loads(done.stdout)
    assert report["ok"] is False and report["samples"] == 7 and report["inputs"] == {"x": "samples.npy"}
    image = report["outputs"]["image"]
    samples = np.load(files / "samples.npy")
    expected = np.maximum(samples, 0)
    assert image["max_abs"] == pytest.approx(0.25, abs=1e-6)
    assert image["max_rel"] == pytest.approx(float(np.max(0.25 / np.abs(expected[expected != 0]))), rel=1e-5)
    assert (image["ok"], image["outside"], image["elements"]) == (False, 28, 28)
    assert report["outputs"]["scores"]["ok"] is True

    # A looser tolerance accepts the same difference.
    looser = qzm(
        "check", "scorer.onnx", "shifted.qzm", "--input", "x=samples.npy", "--atol", "0.3", cwd=files
    )
    assert looser.returncode == 0, looser.stderr
    assert "OK: every output lies within the tolerance" in looser.stdout


@pytest.mark.parametrize("qzm_file, kind", [("quantiser.qzm", "U8 quantised"), ("dequantiser.qzm", "F32")])
@pytest.mark.parametrize(
    "steps, status, outside", [("1", 0, 0), ("0.5", 0, 0), ("0.2", 1, 2)], ids=["1 step", "half", "0.2"]
)
def test_quantised_outputs_are_compared_in_quantisation_steps(files, qzm_file, kind, steps, status, outside):
    # A float output that a DequantizeLinear reads back from integers moves in the same steps.
    done = qzm(
        "check", "identity.onnx", qzm_file, "--input", "x=halfway.npy", "--steps", steps, "--json",
        cwd=files,
    )  # fmt: skip
    assert done.returncode == status, done.stderr
    y = json.loads(done.stdout)["outputs"]["y"]
    assert y["type"] == kind and y["outside"] == outside
    assert y["max_abs"] == pytest.approx(0.03, abs=1e-6)
    assert y["top1_agreement"] == 1.0


def test_inputs_come_from_one_sample_a_stack_or_a_folder(files):
    for args, samples in (
        (["--input", "x=one.npy"], 1),
        (["--input-dir", "dir"], 3),
        (["--samples", "4", "--seed", "9"], 4),
    ):
        done = qzm("check", "scorer.onnx", "scorer.qzm", *args, cwd=files)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"qzm check: model scorer, {samples} samples ")


def test_the_table_names_each_output_and_its_verdict(files):
    done = qzm("check", "scorer.onnx", "shifted.qzm", "--input", "x=samples.npy", cwd=files)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert (
        lines[0]
        == "qzm check: model shifted, 7 samples (x from samples.npy), reference "
        + (json.loads(qzm("check", "scorer.onnx", "scorer.qzm", "--json", cwd=files).stdout)["reference"])
    )
    [scores] = [line for line in lines if "scores" in line]
    [image] = [line for line in lines if "image" in line]
    assert "100.00%" in scores and " ok " in scores
    assert "OUTSIDE (28 of 28 values)" in image and " - " in image
    assert lines[-1] == "FAILED: 1 of 2 outputs lie outside the tolerance"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["missing.onnx", "scorer.qzm"], "missing.onnx: not a file"),
        (["samples.npy", "scorer.qzm"], None),
        (["scorer.onnx", "scorer.qzm", "--atol", "-1"], None),
        (
            ["scorer.onnx", "scorer.qzm", "--input", "x=ints.npy"],
            "input 'x' of model 'scorer' takes F32 [1, 4] (or N of them stacked, F32 [N, 1, 4]), "
            "but ints.npy holds S32 [1, 4]",
        ),
        (
            ["scorer.onnx", "scorer.qzm", "--input", "x=three.npy", "--samples", "5"],
            "--samples 5, but the input files hold 3 samples each",
        ),
        (["scorer.onnx", "scorer.qzm", "--input-dir", "nowhere"], "--input-dir nowhere: not a directory"),
        (
            ["identity.onnx", "scorer.qzm"],
            "output 'scores' of model 'scorer' is not an output of the ONNX model (outputs: y)",
        ),
    ],
    ids=["no onnx file", "not onnx", "negative atol", "input type", "samples", "dir", "output"],
)
def test_every_bad_argument_is_one_line_and_status_2(files, args, message):
    done = qzm("check", *args, cwd=files)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("qzm check: error: ")
    if message is not None:
        assert done.stderr == f"qzm check: error: {message}\n"
