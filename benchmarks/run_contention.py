"""Per-call time under CPU contention: one busy process on every core of the machine, beside the same calls
on the machine as it is, with the median (p50) and the 99th percentile (p99) of calls timed one by one.

The busy processes stop by themselves after BUSY_LIMIT_S seconds, whatever happens to the benchmark, and
are stopped as soon as the measurement ends.
"""

import contextlib
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from qz_emulator import control
from run_model_files import TINY_INPUT, TINY_SHAPE, delay_model, onnxruntime_session, tiny_model
from run_timing import percentile, single_calls, us

BUSY_LIMIT_S = 120
CALLS = 3000
SLOW_TASK_US = 200
_BUSY_LOOP = (
    "import sys, time\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end:\n    pass\n"
)


@contextlib.contextmanager
def busy_cores(count: int):
    """`count` processes that keep a CPU busy each, for at most BUSY_LIMIT_S seconds."""
    busy = [subprocess.Popen([sys.executable, "-c", _BUSY_LOOP, str(BUSY_LIMIT_S)]) for _ in range(count)]
    try:
        time.sleep(0.3)  # all of them spinning before the first call is timed
        yield
    finally:
        for process in busy:
            process.kill()
        for process in busy:
            process.wait()


def bench_contention(folder: Path) -> None:
    tiny = QZ_QZMRuntime.QZ_QZMRuntime(tiny_model(folder))
    slow = QZ_QZMRuntime.QZ_QZMRuntime(delay_model(folder, "slow", SLOW_TASK_US))
    data = np.ones(TINY_SHAPE, np.float32)
    byte = np.zeros(1, np.uint8)

    def without_polling(call):
        def unpolled():
            control.set_poll_budgets(0, 0)
            try:
                call()
            finally:
                control.set_poll_budgets()

        return unpolled

    calls = {
        "run() tiny model": lambda: tiny.run(data),
        "  emulator polling off": without_polling(lambda: tiny.run(data)),
        f"run() {SLOW_TASK_US} us model": lambda: slow.run(byte),
        "  emulator polling off ": without_polling(lambda: slow.run(byte)),
        "numpy copy": data.copy,
    }
    session = onnxruntime_session()
    if session is not None:
        calls["onnxruntime run"] = lambda: session.run(None, {TINY_INPUT: data})

    def measure() -> dict[str, list[float]]:
        for call in calls.values():  # warm: first calls start threads and fill caches
            single_calls(call, 50)
        return {name: single_calls(call, CALLS) for name, call in calls.items()}

    as_is = measure()
    cpus = os.cpu_count() or 1
    with busy_cores(cpus):
        contended = measure()
    print(
        f"\nper-call time, {CALLS} calls timed one by one: as the machine is, and with {cpus} busy"
        f" process{'es' if cpus > 1 else ''} (one per CPU)"
    )
    print(f"{'call':<24} {'p50 us':>9} {'p99 us':>9} {'busy p50 us':>12} {'busy p99 us':>12}")
    for name in calls:
        print(
            f"{name:<24} {us(percentile(as_is[name], 0.5)):>9} {us(percentile(as_is[name], 0.99)):>9}"
            f" {us(percentile(contended[name], 0.5)):>12} {us(percentile(contended[name], 0.99)):>12}"
        )
