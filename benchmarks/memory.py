"""Resident memory over a long run of tiny calls, and after everything the runs made is gone.

The start is taken after a first runtime has been made, run and dropped, so that the libraries' code and the
emulated cores are already in place: what is measured is what runs keep, not what a first run loads.
"""

import gc
import os
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from models import TINY_SHAPE, tiny_model, write_model

KIB, MIB = 1 << 10, 1 << 20
WARM_RUNS = 10_000


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bench_memory(folder: Path, runs: int) -> None:
    path = tiny_model(folder)
    data = np.ones(TINY_SHAPE, np.float32)
    QZ_QZMRuntime.QZ_QZMRuntime(path).run(data)
    gc.collect()
    start = rss_bytes()

    runtime = QZ_QZMRuntime.QZ_QZMRuntime(path)
    kept = [runtime.run(data) for _ in range(100)]  # outputs alive beside the runtime, dropped with it
    after_warm = None
    for index in range(1, runs + 1):
        runtime.run(data)
        if index == WARM_RUNS:
            after_warm = rss_bytes()
    after_runs = rss_bytes()
    del runtime, kept
    gc.collect()
    released = rss_bytes()

    # Large inputs: the emulated accelerator pools their freed memory and gives it back when the last model
    # set goes.
    flat = QZ_QZMRuntime.QZ_QZMRuntime(
        write_model(
            folder, "flat", lambda m: m.add_input("x", dtype="U8", dims=[-1], strides=[1], byte_size=-1)
        )
    )
    for mib in (1, 4, 16, 64):
        flat.run(np.ones(mib * MIB, np.uint8))
    pooled = rss_bytes()
    del flat
    gc.collect()
    pool_released = rss_bytes()

    growth = after_runs - (after_warm or after_runs)
    print(
        f"\nresident memory over {runs:,} runs of the tiny model (start: after a first runtime ran and went)"
    )
    print(f"  growth from run {WARM_RUNS:,} to run {runs:,}: {growth / KIB:+.0f} KiB")
    print(f"  after every runtime and output is gone, vs the start: {(released - start) / KIB:+.0f} KiB")
    print(
        f"  after staging 1, 4, 16 and 64 MiB inputs: {(pooled - start) / MIB:+.1f} MiB;"
        f" once that runtime is gone: {(pool_released - start) / KIB:+.0f} KiB vs the start"
    )
