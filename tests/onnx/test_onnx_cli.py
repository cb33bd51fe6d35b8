"""qzm-import as a user runs it: a subprocess with the installed console script."""

import pathlib
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("onnx")

import onnx  # noqa: E402
import qzmfile  # noqa: E402
from graphs import model, unary  # noqa: E402
from onnx import helper  # noqa: E402

SCRIPT = shutil.which("qzm-import", path=str(pathlib.Path(sys.executable).parent))


def run(*args):
    return subprocess.run([SCRIPT, *map(str, args)], capture_output=True, text=True, timeout=120)


def test_console_script_is_installed():
    assert SCRIPT is not None


def test_import_writes_the_model_and_a_summary(tmp_path):
    source = tmp_path / "relu.onnx"
    onnx.save(unary("Relu", dims=("N", 4)), source)
    done = run(source, "-o", tmp_path / "out.qzm", "--input-shape", "x=3,4", "--name", "rectifier")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        f"wrote {tmp_path / 'out.qzm'}: model 'rectifier'\n"
        "  inputs:  x F32[3, 4]\n"
        "  outputs: y F32[3, 4]\n"
        "  1 operations (Relu), 0 scratch tensors\n"
    )
    (written,) = qzmfile.read(tmp_path / "out.qzm").models
    assert (written.name, written.inputs[0].dims, [op.name for op in written.ops]) == (
        "rectifier",
        (3, 4),
        ["Relu"],
    )


def test_default_output_is_next_to_the_model(tmp_path):
    source = tmp_path / "relu.onnx"
    onnx.save(unary("Relu"), source)
    assert run(source).returncode == 0
    assert qzmfile.read(tmp_path / "relu.qzm").models[0].name == "g"


@pytest.mark.parametrize(
    "graph_name, expected",
    [("g", "g"), ("ONNX(Pipeline)", "relu-v2"), ("", "relu-v2"), ("my model", "relu-v2"), ("_net2", "_net2")],
)
def test_a_graph_name_that_is_not_an_identifier_gives_way_to_the_file_stem(tmp_path, graph_name, expected):
    made = unary("Relu")
    made.graph.name = graph_name
    source = tmp_path / "relu-v2.onnx"
    onnx.save(made, source)
    assert run(source).returncode == 0
    assert qzmfile.read(tmp_path / "relu-v2.qzm").models[0].name == expected


@pytest.mark.parametrize(
    "make, args, message",
    [
        (
            lambda: unary("Relu", dims=("N", 4)),
            [],
            "input 'x': dimension 0 ('N') is dynamic; fix it with input_shapes "
            "(--input-shape x=N,4, N a size)",
        ),
        (
            lambda: model([helper.make_node("Hardmax", ["x"], ["y"], name="hm")], ["x"], ["y"]),
            [],
            "node 'hm' (Hardmax): operator Hardmax is not supported "
            "(supported operators and forms: docs/onnx-import.md)",
        ),
        (
            lambda: unary("Relu"),
            ["--input-shape", "x=2,4,1"],
            "input_shapes['x'] gives 3 sizes; input 'x' has 2 dimensions",
        ),
        (lambda: b"garbage", [], None),
    ],
    ids=["dynamic dimension", "operator", "input shape", "not ONNX"],
)
def test_refusal_is_one_line_exit_2_and_no_file(tmp_path, make, args, message):
    source, target = tmp_path / "m.onnx", tmp_path / "m.qzm"
    made = make()
    source.write_bytes(made if isinstance(made, bytes) else made.SerializeToString())
    done = run(source, "-o", target, *args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("qzm-import: ")
    if message is not None:
        assert done.stderr == f"qzm-import: {message}\n"
    assert not target.exists()


def test_bad_arguments_and_missing_onnx(tmp_path):
    done = run(tmp_path / "m.onnx", "--input-shape", "x=1,a")
    assert done.returncode == 2 and "sizes must be integers separated by commas" in done.stderr
    script = (
        "import sys; sys.modules['onnx'] = None\n"
        "from qzmfile.import_cli import main\n"
        "sys.exit(main(['m.onnx']))"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (
        1,
        "qzm-import: the ONNX importer needs the onnx package: pip install qz-qzmruntime[onnx]\n",
    )
