"""Instructions per call on the calling thread, counted by valgrind (callgrind), for run() on the tiny model
and for the floor beside it: a count that other programs on the machine cannot disturb, where times on a
shared machine vary by a factor of two or three from one minute to the next.

Each contender runs in a child process under callgrind twice, for SHORT and LONG calls; the difference
divided by LONG - SHORT is its cost per call, start-up and imports cancelled out. The calling thread's count
includes Python's own work to make the call, as the per-call times do, and leaves out the polling for the
worker's end. Needs valgrind and the test hooks.
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SHORT, LONG = 300, 1300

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
    }[form]
    for _ in range(calls):
        call()
"""

# The polling for a worker's end: how often it goes round depends on how the threads happen to be
# scheduled (under valgrind, one at a time), so it is left out of the counts.
_POLLING = ("pthread_tryjoin_np", "std::chrono::_V2::steady_clock::now()")

FORMS = (
    "run(array)",
    "run(array, model_name=)",
    "run({input: array})",
    "run({model: {input: array}})",
    "floor",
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
        )
        main_thread = next(Path(folder).glob("callgrind.out-01"))
        listing = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(main_thread)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        total, polling = None, 0
        for line in listing.splitlines():
            fields = line.split(None, 2)
            if len(fields) < 2 or not fields[0].replace(",", "").isdigit():
                continue
            count, what = int(fields[0].replace(",", "")), line
            if "PROGRAM TOTALS" in what:
                total = count
            elif "=>" not in what and any(name in what for name in _POLLING):
                polling += count
        if total is not None:
            return total - polling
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
    per_call = {}
    for form in FORMS:
        short = _calling_thread_instructions(form, path, TINY_MODEL, SHORT)
        long = _calling_thread_instructions(form, path, TINY_MODEL, LONG)
        per_call[form] = (long - short) / (LONG - SHORT)
    floor = per_call["floor"]
    print(f"\ninstructions per call on the calling thread (callgrind, {LONG} minus {SHORT} calls)")
    print(f"{'call':<30} {'instructions':>12} {'beyond the floor':>17}")
    for form, count in per_call.items():
        print(f"{form:<30} {count:>12.0f} {count - floor:>17.0f}")
    print(
        f"model_name= adds {per_call['run(array, model_name=)'] - per_call['run(array)']:.0f} instructions;"
        f" the module's own, run(array) beyond the floor: {per_call['run(array)'] - floor:.0f}"
    )
