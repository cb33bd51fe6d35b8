"""Threads hammering the emulated accelerator at once, for ThreadSanitizer (scripts/sanitize.sh tsan).

Python threads call the emulator through ctypes, which lets go of the interpreter lock, so memory
operations, task submissions, waits and releases really overlap with each other and with the four
emulated cores; runtime objects on their own threads add the module's worker threads. Exits non-zero
if any result is wrong or anything is left alive.

    python scripts/emulator_stress.py [ROUNDS]
"""

import ctypes
import pathlib
import sys
import tempfile
import threading

import numpy as np
import qzmfile
from qz_emulator import control
from qz_emulator._library import MemBlock, krt
from QZ_QZMRuntime import QZ_QZMRuntime


def memory_worker(rounds: int, failures: list) -> None:
    for size in range(rounds):
        block = MemBlock()
        if krt().qzKRTMallocCached(ctypes.byref(block), 64 + size % 5000, 0) != 0:
            failures.append("malloc")
            continue
        ctypes.memset(block.hostPtr, size % 256, 16)
        for mode in (2, 1):
            if krt().qzKRTMemFlush(ctypes.byref(block), mode) != 0:
                failures.append("flush")
        if krt().qzKRTFree(ctypes.byref(block)) != 0:
            failures.append("free")


def run_worker(model_file: str, rounds: int, failures: list) -> None:
    runtime = QZ_QZMRuntime(model_file)
    runtime.set_scheduling_params(priority={"a": 3, "b": 200}, jpu_cores={"a": [0, 1], "b": [2, 3]})
    for index in range(rounds):
        x = np.full((4, 8), index, np.float32)
        result = runtime.run({"a": {"x": x}, "b": {"x": x}})
        if not (np.array_equal(result["a"]["y"], x) and np.array_equal(result["b"]["y"], x)):
            failures.append("run")


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with tempfile.TemporaryDirectory() as directory:
        qzm = qzmfile.QzmFile()
        for name in ("a", "b"):
            model = qzm.add_model(name)
            model.add_input("x", "F32", [4, 8])
            model.add_output("y", "F32", [4, 8])
            model.add_op("copy", inputs=["x"], outputs=["y"])
        path = str(qzm.write(pathlib.Path(directory) / "stress.qzm"))
        failures: list = []
        threads = [threading.Thread(target=memory_worker, args=(rounds * 10, failures)) for _ in range(3)]
        threads += [threading.Thread(target=run_worker, args=(path, rounds, failures)) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    counters = control.counters()
    alive = {name: counters[name] for name in ("live_blocks", "tasks_alive", "model_sets_alive")}
    print(
        f"emulator stress: {len(threads)} threads, {rounds} rounds, failures {len(failures)}, alive {alive}"
    )
    return 1 if failures or any(alive.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
