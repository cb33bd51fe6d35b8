"""The committed type stub describes the built module: same classes, members, enum members and parameters."""

import ast
import inspect
import re
from pathlib import Path

import pytest
import QZ_QZMRuntime

STUB = Path(__file__).resolve().parents[1] / "src" / "python" / "QZ_QZMRuntime.pyi"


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
            if param and param != "self":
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
