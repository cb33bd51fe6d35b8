"""Resident memory over a long run of tiny calls, and after everything the runs made is gone.

The start is taken after a first runtime has been made, run and dropped, so that the libraries' code and the
emulated cores are already in place: what is measured is what runs keep, not what a first run loads.
"""

import ctypes
import gc
import os
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from run_model_files import TINY_SHAPE, tiny_model, write_model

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
    # set goes. The arrays are made first and dropped before the end, and the C heap is trimmed at the end, so
    # that what numpy and the C library keep of their own freed memory is told apart.
    arrays = [np.ones(mib * MIB, np.uint8) for mib in (1, 4, 16, 64)]
    with_arrays = rss_bytes()
    flat = QZ_QZMRuntime.QZ_QZMRuntime(
        write_model(
            folder, "flat", lambda m: m.add_input("x", dtype="U8", dims=[-1], strides=[1], byte_size=-1)
        )
    )
    for index in range(len(arrays)):
        flat.run(arrays[index])
    pooled = rss_bytes()
    del flat
    gc.collect()
    pool_released = rss_bytes()
    del arrays
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    trimmed = rss_bytes()

    growth = after_runs - (after_warm or after_runs)
    print(
        f"\nresident memory over {runs:,} runs of the tiny model (start: after a first runtime ran and went)"
    )
    print(f"  growth from run {WARM_RUNS:,} to run {runs:,}: {growth / KIB:+.0f} KiB")
    print(f"  after every runtime and output is gone, vs the start: {(released - start) / KIB:+.0f} KiB")
    pooled_mib, left_kib = (pooled - with_arrays) / MIB, (pool_released - with_arrays) / KIB
    print(
        f"  staging 1, 4, 16 and 64 MiB inputs adds {pooled_mib:+.1f} MiB (pooled views), {left_kib:+.0f} KiB"
    )
    trimmed_kib = (trimmed - start) / KIB
    print(
        f"    once that runtime is gone; with the inputs gone and the C heap trimmed: {trimmed_kib:+.0f} KiB"
    )
