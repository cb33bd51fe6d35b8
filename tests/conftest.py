"""Fixtures shared by every test: a clean emulated accelerator and a place for model files."""

import gc
import os
import signal
import time

import pytest
from qz_emulator import control


@pytest.fixture(autouse=True)
def clean_emulator():
    """Every test starts with no armed failure, zeroed counters, no task records, and no failure reason
    that an earlier test left undescribed (it would join the text of the next failure of its status)."""
    control.disarm_all()
    control.forget_dnn_reason()
    control.reset_counters()
    control.clear_task_records()
    control.set_strict_coherence(True)
    control.set_poll_budgets()
    yield
    control.disarm_all()
    control.set_strict_coherence(True)


@pytest.fixture
def emulator():
    """The control interface, for tests that arm failures or read counters."""
    return control


@pytest.fixture
def no_leaks():
    """Asserts, after the test, that nothing the test made is still alive on the accelerator.

    Tests that keep output arrays or runtime objects alive must drop them before returning.
    """
    gc.collect()  # objects of earlier tests that only a collection frees must not count as this test's
    before = control.counters()
    yield
    gc.collect()
    after = control.counters()
    for name in ("live_blocks", "live_bytes", "model_sets_alive", "tasks_alive"):
        assert after[name] == before[name], f"{name}: {before[name]} before, {after[name]} after"


def _exit_code_of_child(check, timeout: float = 30.0):
    """Runs check() in a forked child process: its exit code (0 when check() returned True), None if hung."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if check() else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


@pytest.fixture
def in_child():
    """Runs a check in a forked child; see _exit_code_of_child."""
    return _exit_code_of_child
