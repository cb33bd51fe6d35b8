"""Soak: many runs of a small and of a 16 MiB model with platform failures armed at random.

Every failure must raise RuntimeError with a platform message, every other run must give the right
outputs, and at the end nothing may be left alive on the accelerator and the resident set must not
have grown after warm-up. Figures are recorded in docs/reliability.md.

    python scripts/soak.py [--small-runs N] [--large-runs N] [--failure-rate P] [--seed S]
"""

import argparse
import gc
import os
import pathlib
import random
import sys
import tempfile
import time

import numpy as np
import qzmfile
from qz_emulator import control
from QZ_QZMRuntime import QZ_QZMRuntime

# The platform operations of one run, each with how often a run calls it (skip_calls is drawn below that).
RUN_OPERATIONS = {
    "qzDNNGetInputTensorProperties": 1,
    "qzDNNGetOutputTensorProperties": 1,
    "qzKRTMallocCached": 2,
    "qzKRTMemFlush": 2,
    "qzDNNInferV2": 1,
    "qzKRTSubmitTask": 1,
    "qzKRTWaitTaskDone": 1,
    "qzDNNGetTaskOutputTensorProperties": 1,
    "qzKRTReleaseTask": 1,
    "qzKRTFree": 1,
}
LARGE_BYTES = 16 << 20


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_models(directory: pathlib.Path) -> str:
    qzm = qzmfile.QzmFile()
    small = qzm.add_model("small")
    small.add_input("x", "F32", [2, 3])
    small.add_output("y", "F32", [2, 3])
    small.add_op("copy", inputs=["x"], outputs=["y"])
    large = qzm.add_model("large")
    large.add_input("x", "U8", [LARGE_BYTES])
    large.add_output("y", "U8", [LARGE_BYTES])
    large.add_op("raw_copy", inputs=["x"], outputs=["y"])
    return str(qzm.write(directory / "soak.qzm"))


def soak(runtime, model: str, array: np.ndarray, runs: int, rate: float, rng: random.Random) -> dict:
    figures = {"runs": runs, "armed": 0, "failed": 0, "wrong": 0}
    warm_up = max(runs // 20, 1)
    started = time.perf_counter()
    for index in range(runs):
        if index == warm_up:
            gc.collect()
            figures["rss_after_warm_up"] = resident_bytes()
        if rng.random() < rate:
            operation = rng.choice(list(RUN_OPERATIONS))
            control.arm_failure(
                operation, 1000 + rng.randrange(100), skip_calls=rng.randrange(RUN_OPERATIONS[operation])
            )
            figures["armed"] += 1
        try:
            output = runtime.run(array, model_name=model)[model]["y"]
        except RuntimeError as error:
            figures["failed"] += 1
            if "Error (code: " not in str(error):
                raise
        else:
            if not np.array_equal(output, array):
                figures["wrong"] += 1
        finally:
            # An arm the run did not reach must not fire later, for instance when this run's output
            # is dropped: a failed free of an output block keeps the block, as it must.
            control.disarm_all()
            output = None
    gc.collect()
    figures["seconds"] = round(time.perf_counter() - started, 1)
    figures["rss_at_end"] = resident_bytes()
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small-runs", type=int, default=1_000_000)
    parser.add_argument("--large-runs", type=int, default=10_000)
    parser.add_argument("--failure-rate", type=float, default=0.001)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    # Failed runs write the platform's own lines to standard error; they are expected here.
    sys.stderr.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    with tempfile.TemporaryDirectory() as directory:
        runtime = QZ_QZMRuntime(write_models(pathlib.Path(directory)))
    results = {
        "small": soak(
            runtime,
            "small",
            np.arange(6, dtype=np.float32).reshape(2, 3),
            args.small_runs,
            args.failure_rate,
            rng,
        ),
        "large": soak(
            runtime, "large", np.arange(LARGE_BYTES, dtype=np.uint8), args.large_runs, args.failure_rate, rng
        ),
    }
    del runtime
    gc.collect()
    counters = control.counters()
    alive = {
        name: counters[name] for name in ("live_blocks", "live_bytes", "tasks_alive", "model_sets_alive")
    }
    ok = not any(alive.values()) and all(figures["wrong"] == 0 for figures in results.values())
    for name, figures in results.items():
        growth = figures["rss_at_end"] - figures["rss_after_warm_up"]
        figures["rss_growth_kib"] = growth // 1024
        ok = ok and growth < 8 << 20
        print(f"{name}: {figures}")
    print(f"alive at the end: {alive}; guard violations: {counters['guard_violations']}")
    print("soak", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
