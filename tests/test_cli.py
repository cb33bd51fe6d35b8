"""The qzm command, run as users run it: the installed console script, in a process of its own."""

import json
import os
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest
import qzmfile
from QZ_QZMRuntime import QZ_QZMRuntime

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import classifier  # noqa: E402 - the example's own model, as a new user meets it

QZM = Path(sys.executable).parent / "qzm"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def qzm(*args, cwd=None, python_prelude=None):
    """Runs qzm; python_prelude runs first in the same process (to hide an optional library)."""
    if python_prelude is None:
        command = [str(QZM), *map(str, args)]
    else:
        code = f"import sys; {python_prelude}; from qzm_cli.main import main; sys.exit(main(sys.argv[1:]))"
        command = [sys.executable, "-c", code, *map(str, args)]
    # The environment as Python sees it: pytest's own terminal width stays out of the tool's.
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=dict(os.environ), timeout=120)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The example's classifier, input files, and a file of two models that sleep on the accelerator."""
    folder = tmp_path_factory.mktemp("cli")
    model = classifier.write_classifier(folder / "classifier.qzm", classifier.make_weights())
    features = np.random.default_rng(3).integers(0, 256, (classifier.BATCH, classifier.FEATURES), np.uint8)
    np.save(folder / "features.npy", features)
    np.save(folder / "labels.npy", np.zeros(classifier.BATCH, np.int32))

    pair = qzmfile.QzmFile()
    for name, microseconds in (("fast", 1000), ("slow", 3000)):
        sleeper = pair.add_model(name)
        sleeper.add_input("[b]x", dtype="F32", dims=[2, 3], description="[red]not markup[/red]")
        sleeper.add_output("y", dtype="F32", dims=[2, 3])
        sleeper.add_op("copy", inputs=["[b]x"], outputs=["y"])
        sleeper.add_op("delay", microseconds=microseconds)
    return {
        "folder": folder,
        "classifier": model,
        "features": folder / "features.npy",
        "labels": folder / "labels.npy",
        "pair": pair.write(folder / "pair.qzm"),
    }


def test_inspect_json_reports_the_whole_catalogue_in_model_order(files):
    result = qzm("inspect", files["classifier"], "--json")
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    runtime = QZ_QZMRuntime(str(files["classifier"]))
    assert info["version"] == QZ_QZMRuntime.version
    assert info["files"] == {str(files["classifier"]): "Example: a two-layer quantised classifier"}
    [model] = info["models"]
    assert model["name"] == "classifier" and model["description"] == runtime.model_descs["classifier"]
    assert model["scheduling"] == {"priority": 0, "jpu_cores": [-1], "customId": 0, "deviceId": 0}
    for side in ("input", "output"):
        tensors = model[f"{side}s"]
        assert [tensor["name"] for tensor in tensors] == getattr(runtime, f"{side}_names")["classifier"]
        for tensor in tensors:
            name = tensor["name"]
            quant = getattr(runtime, f"{side}_quants")["classifier"][name]
            assert tensor["dtype"] == getattr(runtime, f"{side}_dtypes")["classifier"][name].name
            assert tensor["shape"] == getattr(runtime, f"{side}_shapes")["classifier"][name]
            assert tensor["strides"] == getattr(runtime, f"{side}_strides")["classifier"][name]
            assert tensor["description"] == getattr(runtime, f"{side}_descs")["classifier"][name]
            assert tensor["quant"] == {
                "type": quant.quant_type.name,
                "scale": quant.scale.tolist(),
                "zero_point": quant.zero_point.tolist(),
                "axis": quant.axis,
            }


def test_inspect_tables_show_names_and_descriptions_as_written(files):
    result = qzm("inspect", files["pair"])
    assert result.returncode == 0, result.stderr
    for text in ("model fast", "model slow", "[b]x", "[red]not markup[/red]", "F32", "[2, 3]", "[12, 4]"):
        assert text in result.stdout


def test_bench_times_runs_that_reach_the_accelerator(files):
    # Each run sleeps 1 ms on the accelerator: a time below that would mean run() was not what got timed.
    result = qzm("bench", files["pair"], "--model", "fast", "--runs", "20", "--warmup", "2", "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    samples = report["latencies_ms"]
    assert report["models"] == ["fast"] and report["runs"] == len(samples) == 20
    assert min(samples) >= 1.0
    expected = {name: np.percentile(samples, q) for name, q in (("median", 50), ("p90", 90), ("p99", 99))}
    figures = report["latency_ms"]
    assert figures["min"] == min(samples) and figures["max"] == max(samples)
    assert figures == pytest.approx(
        {**expected, "min": min(samples), "max": max(samples), "mean": np.mean(samples)}
    )
    assert report["runs_per_second"] == pytest.approx(20 / report["seconds"])
    assert report["seconds"] >= sum(samples) / 1e3
    # What it ran on, and the figures of starting up: the first run sleeps its millisecond too.
    assert (report["version"], report["runtime"], report["platform"]) == (
        metadata.version("qz-qzmruntime"),
        QZ_QZMRuntime.version,
        "emulated",
    )
    assert report["load_ms"] > 0 and report["first_run_ms"] >= 1.0 and report["peak_rss_mib"] > 10
    assert "per_op" not in report


def test_bench_per_op_times_each_graph_operation_of_the_runs(files):
    result = qzm("bench", files["pair"], "--model", "fast", "--runs", "20", "--per-op", "--json")
    assert result.returncode == 0, result.stderr
    per_op = json.loads(result.stdout)["per_op"]
    operations = per_op["operations"]
    assert sorted((op["position"], op["operation"], op["output"], op["count"]) for op in operations) == [
        (0, "copy", "y", 20),
        (1, "delay", None, 20),
    ]
    assert [op["total_ms"] for op in operations] == sorted(
        (op["total_ms"] for op in operations), reverse=True
    )
    [delay] = [op for op in operations if op["operation"] == "delay"]
    assert delay["total_ms"] >= 20 * 1.0 and delay["mean_us"] == pytest.approx(delay["total_ms"] * 1e3 / 20)
    assert sum(op["share"] for op in operations) == pytest.approx(1.0)
    assert per_op["operations_ms"] == pytest.approx(sum(op["total_ms"] for op in operations))
    assert per_op["operations_ms"] <= per_op["runs_ms"]

    table = qzm("bench", files["pair"], "--model", "fast", "--runs", "5", "--per-op", "1")
    assert table.returncode == 0, table.stderr
    assert "time per graph operation on the emulated accelerator: top 1 of 2" in table.stdout


def test_bench_of_several_models_runs_them_in_one_call(files):
    result = qzm("bench", files["pair"], "--model", "slow", "--model", "fast", "--seconds", "0.3", "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["models"] == ["slow", "fast"]
    assert report["seconds"] >= 0.3 and report["runs"] == len(report["latencies_ms"]) >= 1
    assert min(report["latencies_ms"]) >= 3.0  # every call waits for the slower model
    assert report["inferences_per_second"] == pytest.approx(2 * report["runs_per_second"])


def test_bench_prints_its_table_and_writes_the_plot(files):
    plot = files["folder"] / "latency.png"
    result = qzm(
        "bench",
        files["classifier"],
        "--runs",
        "30",
        "--plot",
        plot,
        "--input",
        f"features={files['features']}",
    )
    assert result.returncode == 0, result.stderr
    for text in (
        "classifier (input-dict form, given inputs, 5 warm-up runs)",
        "median",
        "p99",
        "30 runs in",
        "runs/s",
        f"plot written to {plot}",
        "loaded in ",
        "; first run ",
        "; peak memory (RSS) ",
    ):
        assert text in result.stdout
    assert plot.read_bytes().startswith(PNG_SIGNATURE) and plot.stat().st_size > 10_000


def test_run_writes_every_output_as_the_module_computes_it(files):
    out = files["folder"] / "outputs"
    result = qzm("run", files["classifier"], "--input", f"features={files['features']}", "--output-dir", out)
    assert result.returncode == 0, result.stderr
    expected = QZ_QZMRuntime(str(files["classifier"])).run(np.load(files["features"]))["classifier"]
    assert sorted(path.name for path in out.iterdir()) == ["label.npy", "probabilities.npy"]
    for name, array in expected.items():
        written = np.load(out / f"{name}.npy")
        assert written.dtype == array.dtype
        np.testing.assert_array_equal(written, array)

    shown = qzm("run", files["classifier"], "--input", f"features={files['features']}")
    assert shown.returncode == 0 and str(expected["label"].tolist()) in shown.stdout


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "qzm: error: choose a command: inspect, bench, run, check or compare (see qzm --help)"),
        (
            ["inspect"],
            "qzm inspect: error: the following arguments are required: MODEL.qzm (see qzm inspect --help)",
        ),
        (["inspect", "missing.qzm"], "qzm inspect: error: The input qzm model missing.qzm does not exist."),
        (
            ["inspect", "features.npy"],
            "qzm inspect: error: Invalid model file extension. Only .qzm supported.",
        ),
        (
            ["bench", "classifier.qzm", "--runs", "0"],
            "qzm bench: error: argument --runs: expected a whole number above 0, not '0' "
            "(see qzm bench --help)",
        ),
        (
            ["bench", "classifier.qzm", "--runs", "3", "--seconds", "1"],
            "qzm bench: error: argument --seconds: not allowed with argument --runs (see qzm bench --help)",
        ),
        (
            ["bench", "pair.qzm"],
            "qzm bench: error: 2 models are loaded (fast, slow): "
            "choose one with --model NAME, or several with --model A --model B",
        ),
        (
            ["bench", "pair.qzm", "--model", "nope"],
            "qzm bench: error: no model 'nope' is loaded (models: fast, slow)",
        ),
        (
            ["bench", "pair.qzm", "--model", "fast", "--model", "slow", "--input", "[b]x=features.npy"],
            "qzm bench: error: input '[b]x' belongs to models fast and slow: write MODEL:[b]x=FILE.npy",
        ),
        (
            ["bench", "classifier.qzm", "--input", "features"],
            "qzm bench: error: argument --input: expected NAME=FILE.npy, not 'features' "
            "(see qzm bench --help)",
        ),
        (
            ["bench", "classifier.qzm", "--input", "label=labels.npy"],
            "qzm bench: error: no input 'label' in the chosen model(s) (inputs: features)",
        ),
        (
            ["bench", "classifier.qzm", "--input", "features=labels.npy"],
            "qzm bench: error: input 'features' of model 'classifier' takes U8 [6, 8], "
            "but labels.npy holds S32 [6]",
        ),
        (
            ["bench", "classifier.qzm", "--input", "features=none.npy"],
            "qzm bench: error: cannot read none.npy for input 'features': "
            "[Errno 2] No such file or directory: 'none.npy'",
        ),
        (
            ["bench", "classifier.qzm", "--plot", "latency.jpg"],
            "qzm bench: error: --plot writes a PNG file: give a path ending in .png, not 'latency.jpg'",
        ),
        (
            ["bench", "classifier.qzm", "--plot", "nowhere/latency.png"],
            "qzm bench: error: --plot nowhere/latency.png: the directory 'nowhere' does not exist",
        ),
        (
            ["run", "classifier.qzm"],
            "qzm run: error: missing inputs: features (U8 [6, 8]); give each with --input NAME=FILE.npy",
        ),
        (
            ["run", "pair.qzm", "--input", "[b]x=features.npy"],
            "qzm run: error: 2 models are loaded (fast, slow): choose one with --model NAME",
        ),
        (
            ["run", "classifier.qzm", "--input", "features=features.npy", "--output-dir", "labels.npy"],
            "qzm run: error: --output-dir labels.npy: exists and is not a directory",
        ),
    ],
)
def test_every_bad_argument_is_one_line_and_status_2(files, args, message):
    result = qzm(*args, cwd=files["folder"])
    assert (result.returncode, result.stderr, result.stdout) == (2, message + "\n", "")


@pytest.mark.parametrize(
    ("make", "status", "desc", "reason"),
    [
        (lambda path: path.mkdir(), 8, "model file is not a regular file", "not a regular file"),
        (
            lambda path: path.write_bytes(b"not a model"),
            10,
            "not a qzm model file",
            "not a .qzm file (bad magic)",
        ),
    ],
    ids=["directory", "corrupt"],
)
def test_a_model_file_the_accelerator_refuses_is_one_line_with_its_reason(
    tmp_path, make, status, desc, reason
):
    path = tmp_path / "broken.qzm"
    make(path)
    result = qzm("inspect", path)
    assert (result.returncode, result.stdout, result.stderr.count("\n")) == (2, "", 1), result.stderr
    assert result.stderr == (
        f"qzm inspect: error: DNN Error (code: {status}, desc: {desc}: cannot load {path}: {reason}) "
        f"qzDNN initialize from {path} file failed.\n"
    )


def test_models_of_the_same_name_in_two_files_are_pointed_out(tmp_path):
    paths = [
        classifier.write_classifier(tmp_path / f"{name}.qzm", classifier.make_weights()) for name in "ab"
    ]
    result = qzm("inspect", *paths, "--json")
    assert result.returncode == 0 and json.loads(result.stdout)["models"][0]["name"] == "classifier"
    assert result.stderr == (
        "qzm inspect: warning: 2 models are named 'classifier'; only the first loaded can be run or chosen "
        "by name\n"
    )


def test_a_failing_run_is_one_line_and_status_1(tmp_path):
    # The module refuses the output type after the run; qzm passes its exact message on.
    qzm_file = qzmfile.QzmFile()
    model = qzm_file.add_model("m")
    model.add_input("x", dtype="U8", dims=[2])
    model.add_output("z", dtype="S4", dims=[4])
    path = qzm_file.write(tmp_path / "s4.qzm")
    np.save(tmp_path / "x.npy", np.zeros(2, np.uint8))
    result = qzm("run", path, "--input", f"x={tmp_path / 'x.npy'}")
    assert (result.returncode, result.stderr) == (1, "qzm run: ValueError: Unsupported qzDNNDataType\n")


def test_optional_libraries_are_asked_for_by_name(files):
    no_rich = qzm("inspect", files["classifier"], python_prelude="sys.modules['rich'] = None")
    assert (no_rich.returncode, no_rich.stderr) == (
        1,
        "qzm inspect: drawing tables needs rich: pip install 'qz-qzmruntime[cli]'\n",
    )
    # Machines reading JSON need no rich.
    json_only = qzm("inspect", files["classifier"], "--json", python_prelude="sys.modules['rich'] = None")
    assert json_only.returncode == 0 and json.loads(json_only.stdout)["models"][0]["name"] == "classifier"

    no_plot = qzm(
        "bench",
        files["classifier"],
        "--plot",
        files["folder"] / "x.png",
        python_prelude="sys.modules['matplotlib'] = None",
    )
    assert (no_plot.returncode, no_plot.stderr) == (
        2,
        "qzm bench: error: --plot needs matplotlib: pip install 'qz-qzmruntime[plot]'\n",
    )
    assert not (files["folder"] / "x.png").exists()
