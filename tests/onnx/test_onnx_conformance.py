"""Every node test case ONNX ships for an operator the importer takes, through import -> QZ_QZMRuntime.run:
none may fail (import, then refuse to load or compute another result). Refusals of what the emulator does
not run pass. The table of figures: tests/onnx/conformance.py --table."""

import pytest

pytest.importorskip("onnx")

import conformance  # noqa: E402

CASES = conformance.collect()


@pytest.mark.parametrize("op_type, case", CASES, ids=[f"{op}-{case.name}" for op, case in CASES])
def test_node_case(tmp_path, op_type, case):
    outcome = conformance.run_case(op_type, case, tmp_path)
    assert outcome.status != "failed", outcome.reason


def test_every_operator_has_cases():
    covered = {op_type for op_type, _ in CASES}
    # ONNX ships no node test case for these (they are covered by test_onnx_lowered.py)
    untested = {"LinearClassifier", "LinearRegressor", "Normalizer", "Scaler"}
    assert covered == set(conformance.supported_operators()) - untested
