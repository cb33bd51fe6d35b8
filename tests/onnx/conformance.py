"""Operator conformance: ONNX's own node test cases (onnx.backend.test.case.node: model, inputs, expected
outputs) for every operator the importer takes, through qzmfile.from_onnx -> QZ_QZMRuntime.run.

    .venv/bin/python tests/onnx/conformance.py --table       the table recorded in docs/onnx-import.md
    .venv/bin/python tests/onnx/conformance.py --details     every refused and failed case with its reason

A case passes when its outputs match the expected ones (exactly for integers and booleans, within float32
rounding for floats); it is refused when the importer refuses it (an operator, attribute, element type or
opset the emulator does not run); it fails when it imports but the emulator refuses to load it or computes
another result.
"""

import argparse
import collections
import contextlib
import dataclasses
import importlib
import os
import pathlib
import re
import sys
import tempfile
import warnings

import numpy as np
import onnx
import qzmfile
from onnx import numpy_helper
from qzmfile import onnx_ops

NODE_CASES = "onnx.backend.test.case.node"

# Cases whose expected values are written rounded (to 4 decimals): compared within the tolerance the case
# itself declares, as onnx's backend test runner does, instead of float32's few units in the last place.
ROUNDED_EXPECTATIONS = {"test_averagepool_2d_ceil_last_window_starts_on_pad"}

# Refusals for what the emulator does not run (the rest would be an importer fault).
EXPECTED_REFUSALS = (
    r"has element type \w+, which (is not supported|has no \.qzm element type)",
    r"is not a tensor",
    r"operator [\w.]+ is not supported",
    r"attribute '\w+' = .* is not supported",
    r"output \d+ \('[^']*'(, the mask)?\) is not supported",
    r"input 2 \('[^']*', training_mode\) must be a constant false",
    r"needs \w+, which the emulator does not run",
)


@dataclasses.dataclass
class Outcome:
    operator: str
    case: str
    status: str  # "passed", "refused" or "failed"
    reason: str = ""


def supported_operators() -> list[str]:
    """Operators of the default and ai.onnx.ml domains the importer takes (com.microsoft has no node
    tests)."""
    return sorted(
        spec.op_type
        for spec in onnx_ops.OPERATORS.values()
        if spec.domain in ("", "ai.onnx.ml") and spec.op_type != "ZipMap"
    )


def _modules_by_operator() -> dict[str, list[str]]:
    package = importlib.import_module(NODE_CASES)
    root = pathlib.Path(package.__file__).parent
    found = collections.defaultdict(list)
    for path in sorted(root.rglob("*.py")):
        module = ".".join(path.relative_to(root).with_suffix("").parts)
        for op_type in set(re.findall(r'make_node\(\s*"(\w+)"', path.read_text())):
            found[op_type].append(module)
    return found


def collect(operators=None) -> list[tuple[str, object]]:
    """(operator, TestCase) for every node test case of the operators, with the function-expanded variants
    ONNX generates next to them (attributed to the operator they expand)."""
    operators = set(operators or supported_operators())
    package = importlib.import_module(NODE_CASES)
    modules = _modules_by_operator()
    cases = []
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for module in sorted({m for op_type in operators for m in modules.get(op_type, [])}):
            before = len(package._NodeTestCases)
            importlib.import_module(f"{NODE_CASES}.{module}")
            cases.extend(package._NodeTestCases[before:])
    tested = {}
    for case in cases:
        if "_expanded" not in case.name:
            ops = [node.op_type for node in case.model.graph.node if node.op_type in operators]
            if ops:
                tested[case.name] = ops[0]
    found = []
    for case in cases:
        op_type = tested.get(case.name.split("_expanded")[0])
        if op_type is not None:
            found.append((op_type, case))
    return sorted(found, key=lambda item: (item[0], item[1].name))


@contextlib.contextmanager
def _standard_error():
    """Collects what the emulated libraries write on standard error (file descriptor 2) meanwhile."""
    lines: list[str] = []
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().decode("utf-8", "replace").splitlines())


def _as_array(value) -> np.ndarray:
    return numpy_helper.to_array(value) if isinstance(value, onnx.TensorProto) else np.asarray(value)


def _with_constant_operands(model: onnx.ModelProto, inputs: dict) -> onnx.ModelProto:
    """Operands the importer needs as constants (Reshape's shape: results must have static dims) become
    initialisers holding the case's own input values, as an exporter writes them."""
    names = set()
    for node in model.graph.node:
        spec = onnx_ops.OPERATORS.get(("", node.op_type))
        for position in spec.constant_inputs if spec else ():
            if position < len(node.input) and node.input[position] in inputs:
                names.add(node.input[position])
    if not names:
        return model
    frozen = onnx.ModelProto()
    frozen.CopyFrom(model)
    kept = [v for v in frozen.graph.input if v.name not in names]
    del frozen.graph.input[:]
    frozen.graph.input.extend(kept)
    frozen.graph.initializer.extend(numpy_helper.from_array(_as_array(inputs[n]), n) for n in sorted(names))
    return frozen


def _close(got: np.ndarray, want: np.ndarray, tolerance=None) -> str:
    """'' when got matches want (within tolerance, (rtol, atol), if given), else what differs."""
    if got.dtype != want.dtype or got.shape != want.shape:
        return f"{got.dtype}{list(got.shape)} where {want.dtype}{list(want.shape)} was expected"
    if want.dtype.kind == "f":
        # float32: a few units in the last place of the result, relative to its magnitude
        rtol, atol = tolerance or {2: (2e-3, 1e-3), 4: (1e-5, 1e-6), 8: (1e-12, 1e-14)}[want.dtype.itemsize]
        wrong = ~np.isclose(got, want, rtol=rtol, atol=atol, equal_nan=True)
    else:
        wrong = got != want
    if not wrong.any():
        return ""
    index = tuple(int(i) for i in np.argwhere(wrong)[0])
    first = f"first at {list(index)}: {got[index]!r} != {want[index]!r}"
    return f"{int(wrong.sum())} of {want.size} values differ, {first}"


def run_case(op_type: str, case, folder: pathlib.Path) -> Outcome:
    from QZ_QZMRuntime import QZ_QZMRuntime

    def outcome(status, reason=""):
        return Outcome(op_type, case.name, status, reason)

    for inputs, expected in case.data_sets:
        names = [v.name for v in case.model.graph.input]
        feeds = dict(zip(names, inputs, strict=False))
        model = _with_constant_operands(case.model, feeds)
        try:
            qzm = qzmfile.from_onnx(model, name="case")
        except qzmfile.OnnxImportError as error:
            reason = str(error)
            if not any(re.search(pattern, reason) for pattern in EXPECTED_REFUSALS):
                return outcome("failed", f"refused for a reason the emulator has no part in: {reason}")
            return outcome("refused", reason)
        path = qzm.write(folder / "case.qzm")
        with _standard_error() as said:
            try:
                runtime = QZ_QZMRuntime(str(path))
            except RuntimeError:
                runtime = None
        if runtime is None:
            return outcome("failed", f"the emulator refuses to load it: {said[-1].strip() if said else '?'}")
        given = {v.name: _as_array(feeds[v.name]) for v in model.graph.input}
        try:
            results = runtime.run(given)["case"]
        except Exception as error:  # the run itself must not fail on a model the emulator loaded
            return outcome("failed", f"run fails: {type(error).__name__}: {error}")
        tolerance = (case.rtol, case.atol) if case.name in ROUNDED_EXPECTATIONS else None
        for value, want in zip(case.model.graph.output, expected, strict=True):
            difference = _close(np.array(results[value.name]), _as_array(want), tolerance)
            if difference:
                return outcome("failed", f"output {value.name!r}: {difference}")
        del runtime, results
    return outcome("passed")


def run_all(operators=None) -> list[Outcome]:
    with tempfile.TemporaryDirectory() as folder:
        return [run_case(op_type, case, pathlib.Path(folder)) for op_type, case in collect(operators)]


def table(outcomes: list[Outcome]) -> str:
    counts = collections.defaultdict(collections.Counter)
    for outcome in outcomes:
        counts[outcome.operator][outcome.status] += 1
    lines = ["| operator | cases | passed | refused | failed |", "|---|---:|---:|---:|---:|"]
    total = collections.Counter()
    for op_type in sorted(counts):
        c = counts[op_type]
        total.update(c)
        lines.append(f"| {op_type} | {sum(c.values())} | {c['passed']} | {c['refused']} | {c['failed']} |")
    lines.append(
        f"| **all** | {sum(total.values())} | {total['passed']} | {total['refused']} | {total['failed']} |"
    )
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", action="store_true", help="print the table of operators")
    parser.add_argument("--details", action="store_true", help="print every refused and failed case")
    parser.add_argument("operators", nargs="*", help="only these operators")
    args = parser.parse_args(argv)
    outcomes = run_all(args.operators or None)
    if args.details:
        for outcome in outcomes:
            if outcome.status != "passed":
                print(f"{outcome.status:8s} {outcome.operator:20s} {outcome.case}: {outcome.reason}")
    if args.table or not args.details:
        print(table(outcomes))
    return 0 if all(o.status != "failed" for o in outcomes) else 1


if __name__ == "__main__":
    sys.exit(main())
