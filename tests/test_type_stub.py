"""The committed type stub describes the built module (same classes, members, enum members and parameters),
documents every part of it, and lets a type checker catch what the module would refuse."""

import ast
import inspect
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import QZ_QZMRuntime

STUB = Path(__file__).resolve().parents[1] / "src" / "python" / "QZ_QZMRuntime.pyi"

# The binding collects run()'s keywords in **kwargs and accepts model_name alone (the run tests check the
# refusal of any other); the stub declares that keyword, so that a type checker catches a misspelt one.
KEYWORDS_OF_KWARGS = {"run": ["model_name"]}


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls: ast.ClassDef) -> dict[str, list[list[str]]]:
    """Member name -> parameter names of each declaration (overloads in order); [] for attributes."""
    members: dict[str, list[list[str]]] = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            params = [a.arg for a in node.args.args[1:]] + [a.arg for a in node.args.kwonlyargs]
            if node.args.kwarg:
                params.append("**" + node.args.kwarg.arg)
            members.setdefault(node.name, []).append(params)
        elif isinstance(node, ast.AnnAssign):
            members.setdefault(node.target.id, [])
    return members


def public(names) -> set[str]:
    return {name for name in names if not name.startswith("_")}


def split_top_level(signature: str) -> list[str]:
    """Splits at the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for char in signature:
        depth += {"[": 1, "(": 1, "]": -1, ")": -1}.get(char, 0)
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    return [*parts, current]


def built_overloads(function) -> list[list[str]]:
    """Parameter names of each overload, read from pybind11's generated signature lines."""
    doc = function.__doc__ or ""
    name = function.__name__
    signatures = re.findall(rf"^(?:\d+\. )?{name}\((.*)\) -> ", doc, flags=re.MULTILINE)
    overloads = []
    for signature in signatures:
        params = []
        for part in split_top_level(signature):
            param = part.split(":")[0].split("=")[0].strip()
            if param == "**kwargs" and name in KEYWORDS_OF_KWARGS:
                params.extend(KEYWORDS_OF_KWARGS[name])
            elif param and param != "self":
                params.append(param)
        overloads.append(params)
    return overloads


def test_stub_declares_the_module_classes():
    built = {name for name, value in vars(QZ_QZMRuntime).items() if inspect.isclass(value)}
    assert set(stub_classes()) == built
    assert ast.get_docstring(ast.parse(STUB.read_text())) == QZ_QZMRuntime.__doc__


@pytest.mark.parametrize("class_name", sorted(stub_classes()))
def test_stub_members_match(class_name):
    built_class = getattr(QZ_QZMRuntime, class_name)
    members = stub_members(stub_classes()[class_name])
    assert public(members) == public(dir(built_class))
    for name, declarations in members.items():
        if name.startswith("__") and name != "__init__":
            continue  # operators of the binding library, declared for type checkers only
        attribute = getattr(built_class, name)
        if declarations and callable(attribute) and not isinstance(attribute, type):
            assert built_overloads(attribute) == declarations, name


@pytest.mark.parametrize("enum_name", ["qzDNNDataType", "qzDNNQuantiType"])
def test_stub_enum_members_match(enum_name):
    declared = public(stub_members(stub_classes()[enum_name])) - {"name", "value"}
    assert declared == set(getattr(QZ_QZMRuntime, enum_name).__members__)


def test_stub_ships_with_the_module():
    # Beside the module for editors, and as a stub-only package for mypy.
    site = Path(QZ_QZMRuntime.__file__).parent
    for installed in (site / "QZ_QZMRuntime.pyi", site / "QZ_QZMRuntime-stubs" / "__init__.pyi"):
        assert installed.read_text() == STUB.read_text()


def undocumented(body: list[ast.stmt], where: str) -> list[str]:
    """Classes, functions and attributes without a docstring (for an attribute, a string right after it)."""
    missing = []
    for index, node in enumerate(body):
        if isinstance(node, ast.ClassDef | ast.FunctionDef):
            if ast.get_docstring(node) is None:
                missing.append(f"{where}{node.name}")
            if isinstance(node, ast.ClassDef):
                missing += undocumented(node.body, f"{node.name}.")
        elif isinstance(node, ast.AnnAssign):
            following = body[index + 1] if index + 1 < len(body) else None
            if not (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)):
                missing.append(f"{where}{node.target.id}")
    return missing


def test_every_class_member_and_overload_of_the_stub_is_documented():
    assert undocumented(ast.parse(STUB.read_text()).body, "") == []


def test_stub_run_takes_model_name_as_its_only_keyword():
    run_overloads = [
        node
        for node in stub_classes()["QZ_QZMRuntime"].body
        if isinstance(node, ast.FunctionDef) and node.name == "run"
    ]
    assert len(run_overloads) == 3
    for node in run_overloads:
        assert node.args.kwarg is None
        assert [(arg.arg, ast.unparse(arg.annotation)) for arg in node.args.kwonlyargs] == [
            ("model_name", "str")
        ]


USER_SCRIPT = """
    import numpy as np
    import qzmfile
    from qz_emulator import control
    from QZ_QZMRuntime import QZ_QZMRuntime, qzDNNDataType

    path = qzmfile.QzmFile().write("m.qzm")
    runtime = QZ_QZMRuntime(str(path))
    control.set_strict_coherence(True)
    shapes: dict[str, list[int]] = runtime.input_shapes["m"]
    dtype: qzDNNDataType = runtime.input_dtypes["m"]["x"]
    outputs = runtime.run(np.zeros(4, np.uint8), {keyword}="m")
    label: np.ndarray = outputs["m"]["y"]
"""


def test_mypy_catches_a_misspelt_run_keyword_and_passes_correct_code(tmp_path, request):
    pytest.importorskip("mypy")
    for name, keyword in (("correct", "model_name"), ("misspelt", "modelname")):
        (tmp_path / f"{name}.py").write_text(textwrap.dedent(USER_SCRIPT.format(keyword=keyword)))
    cache = request.config.cache.mkdir("mypy")  # kept between runs: a cold mypy reads all of numpy's stubs
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), "correct.py", "misspelt.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    # Only the misspelt keyword is an error: the module, qzmfile and qz_emulator are all typed.
    assert errors and all(line.startswith("misspelt.py:12: error:") for line in errors), result.stdout
    assert (
        'Unexpected keyword argument "modelname"' in errors[0] and 'did you mean "model_name"?' in errors[0]
    )
    assert result.returncode == 1
