"""The emulator's debug probes: per-operation times and the scratch tensors of the last run."""

import numpy as np
import pytest
from qz_emulator import control
from QZ_QZMRuntime import QZ_QZMRuntime
from qzmfile import QzmFile

DELAY_US = 1500


@pytest.fixture
def chain(tmp_path):
    """x -> relu -> s (scratch) -> copy -> y, then a delay: three operations, one scratch tensor."""
    qzm = QzmFile()
    model = qzm.add_model("chain")
    model.add_input("x", dtype="F32", dims=[2, 3])
    model.add_scratch("s", dtype="F32", dims=[2, 3])
    model.add_output("y", dtype="F32", dims=[2, 3])
    model.add_op("relu", inputs=["x"], outputs=["s"])
    model.add_op("copy", inputs=["s"], outputs=["y"])
    model.add_op("delay", microseconds=DELAY_US)
    return QZ_QZMRuntime(str(qzm.write(tmp_path / "chain.qzm")))


@pytest.fixture
def probes():
    yield control
    control.set_operation_timing(False)
    control.set_scratch_capture(False)


def test_each_operation_is_timed_in_graph_order_only_while_enabled(chain, probes):
    x = np.ones((2, 3), np.float32)
    chain.run(x)
    probes.set_operation_timing(True)
    for _ in range(3):
        chain.run(x)
    times = probes.operation_times()
    assert [(t["model"], t["position"], t["name"], t["count"]) for t in times] == [
        ("chain", 0, "relu", 3),
        ("chain", 1, "copy", 3),
        ("chain", 2, "delay", 3),
    ]
    # The delay sleeps at least its time on every run: the time lands on that operation.
    assert times[2]["seconds"] >= 3 * DELAY_US * 1e-6

    probes.set_operation_timing(False)
    assert probes.operation_times() == []
    chain.run(x)
    assert probes.operation_times() == []


def test_the_last_runs_scratch_tensors_are_kept_while_enabled(chain, probes):
    assert probes.captured_scratch("chain", 0) is None
    probes.set_scratch_capture(True)
    for values in ([[-1, 2, -3], [4, -5, 6]], [[1, -2, 3], [-4, 5, -6]]):
        chain.run(np.array(values, np.float32))
    kept = np.frombuffer(probes.captured_scratch("chain", 0), np.float32).reshape(2, 3)
    np.testing.assert_array_equal(kept, [[1, 0, 3], [0, 5, 0]])
    assert probes.captured_scratch("chain", 1) is None and probes.captured_scratch("other", 0) is None
    probes.set_scratch_capture(False)
    assert probes.captured_scratch("chain", 0) is None
