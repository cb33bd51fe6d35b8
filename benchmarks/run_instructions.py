"""Instructions per call on the calling thread, counted by valgrind (callgrind), for run() on the tiny model
and for the floor beside it: a count that other programs on the machine cannot disturb, where times on a
shared machine vary by a factor of two or three from one minute to the next.

Each contender runs in a child process under callgrind twice, for SHORT and LONG calls; the difference
divided by LONG - SHORT is its cost per call, start-up and imports cancelled out. A run is called from a
Python loop, the floor from a native one, so the same Python loop calling a built-in (id) is counted too and
its share taken off the module's. Needs valgrind and the test hooks.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SHORT, LONG = 300, 2300
# The calling thread's count still moves by a few hundred instructions per call from one child to the next
# (what the C library's allocator does depends on when the worker frees), so each figure is the median of
# several children.
REPEATS = 3

# What a child runs in its loop, by name.
_CHILD = """
import sys
import numpy as np
import QZ_QZMRuntime
from qz_emulator import control
import _qz_test_hooks as hooks
form, path, model, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
control.set_strict_coherence(False)
runtime = QZ_QZMRuntime.QZ_QZMRuntime(path)
data = np.ones((1, 16), np.float32)
if form == "floor":
    hooks.platform_floor(path, model, "floor", calls)
else:
    call = {
        "run(array)": lambda: runtime.run(data),
        "run(array, model_name=)": lambda: runtime.run(data, model_name=model),
        "run({input: array})": lambda: runtime.run({"x": data}),
        "run({model: {input: array}})": lambda: runtime.run({model: {"x": data}}),
        "python call": lambda: id(data),
    }[form]
    for _ in range(calls):
        call()
"""

FORMS = (
    "run(array)",
    "run(array, model_name=)",
    "run({input: array})",
    "run({model: {input: array}})",
    "floor",
    "python call",
)


def _calling_thread_instructions(form: str, path: str, model: str, calls: int) -> int:
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--separate-threads=yes",
                f"--callgrind-out-file={out}",
                sys.executable,
                "-c",
                _CHILD,
                form,
                path,
                model,
                str(calls),
            ],
            check=True,
            capture_output=True,
            # A fixed hash seed: with a random one, the start-up's dicts differ from run to run and so
            # does its instruction count, by more than a hundred thousand.
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        main_thread = next(Path(folder).glob("callgrind.out-01"))
        listing = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(main_thread)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        for line in listing.splitlines():
            fields = line.split(None, 2)
            if len(fields) >= 2 and fields[0].replace(",", "").isdigit() and "PROGRAM TOTALS" in line:
                return int(fields[0].replace(",", ""))
    raise RuntimeError(f"no instruction total in callgrind's output for {form}")


def bench_instructions(folder: Path) -> None:
    from run_model_files import TINY_MODEL, tiny_model

    if shutil.which("valgrind") is None:
        print("\n(valgrind is not installed: no instruction counts)")
        return
    try:
        import _qz_test_hooks  # noqa: F401
    except ImportError:
        print("\n(the test hooks are not installed: no instruction counts)")
        return
    path = tiny_model(folder)
    per_call, spread = {}, {}
    for form in FORMS:
        estimates = sorted(
            (
                _calling_thread_instructions(form, path, TINY_MODEL, LONG)
                - _calling_thread_instructions(form, path, TINY_MODEL, SHORT)
            )
            / (LONG - SHORT)
            for _ in range(REPEATS)
        )
        per_call[form] = estimates[len(estimates) // 2]
        spread[form] = estimates[-1] - estimates[0]
    # The floor loops natively; a run is called from a Python loop, whose own share is that of the same
    # loop calling a built-in with the same argument.
    floor, python_call = per_call.pop("floor"), per_call.pop("python call")
    print(
        f"\ninstructions per call on the calling thread (callgrind, {LONG} minus {SHORT} calls;"
        f" median of {REPEATS} children, spread: highest minus lowest)"
    )
    print(
        f"{'call':<30} {'instructions':>12} {'spread':>7} {'beyond the floor':>17}"
        f" {'and the Python call':>20}"
    )
    for form, count in per_call.items():
        print(
            f"{form:<30} {count:>12.0f} {spread[form]:>7.0f} {count - floor:>17.0f}"
            f" {count - floor - python_call:>20.0f}"
        )
    print(f"{'floor':<30} {floor:>12.0f} {spread['floor']:>7.0f}")
    print(f"{'python call (id(array))':<30} {python_call:>12.0f} {spread['python call']:>7.0f}")
    own = per_call["run(array)"] - floor - python_call
    print(
        f"model_name= adds {per_call['run(array, model_name=)'] - per_call['run(array)']:.0f} instructions;"
        f" the module's own, run(array) beyond the floor and the Python call: {own:.0f}"
    )
