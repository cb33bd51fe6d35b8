"""Staging of large inputs beside numpy copying the same bytes into a preallocated destination, and the cost
of returning outputs of growing size.

Staging is run() of the array minus run() of a tiny array on the same model (whose task reads nothing):
what the bytes cost. numpy copies into a destination allocated once, as a program that reuses its buffers
does, so the comparison is of copies, not of page faults.
"""

import gc
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from qz_emulator import control
from run_model_files import write_model
from run_timing import best, interleaved, python_contender

MIB = 1 << 20
SIZES_MIB = (1, 4, 16, 64)


def rounds_for(nbytes: int) -> int:
    return max(20, min(400, (512 * MIB) // max(nbytes, 1)))


def _report(mib: int, nbytes: int, samples: dict) -> None:
    staging = max(best(samples["run"]) - best(samples["overhead"]), 1e-9)
    numpy_seconds = best(samples["numpy"])
    numpy_rate, staging_rate = nbytes / numpy_seconds / 1e9, nbytes / staging / 1e9
    print(f"{mib:>5} MiB {numpy_rate:>11.2f} {staging_rate:>13.2f} {numpy_seconds / staging:>6.2f}")


def _header(title: str) -> None:
    print(f"\n{title}")
    print(f"{'size':>8} {'numpy GB/s':>11} {'staging GB/s':>13} {'ratio':>6}")


def bench_contiguous_staging(folder: Path, strict: bool = False) -> None:
    # A dynamic 1-D input: the array's bytes equal the block size, so staging is one block copy.
    path = write_model(
        folder, "flat", lambda m: m.add_input("x", dtype="U8", dims=[-1], strides=[1], byte_size=-1)
    )
    control.set_strict_coherence(strict)
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(path)
    tiny = np.zeros(64, np.uint8)
    if strict:
        _header(
            "contiguous staging with cache emulation on (the flush copies the CPU view to the accelerator's,"
            " standing for a board's cache maintenance) vs numpy's copy into a preallocated array"
        )
    else:
        _header("contiguous input staging (one block copy) vs numpy's copy into a preallocated array")
    for mib in SIZES_MIB:
        data = np.random.default_rng(0).integers(0, 255, mib * MIB, dtype=np.uint8)
        destination = np.empty_like(data)
        samples = interleaved(
            {
                "numpy": python_contender(
                    lambda data=data, destination=destination: np.copyto(destination, data)
                ),
                "run": python_contender(lambda data=data: runtime.run(data)),
                "overhead": python_contender(lambda: runtime.run(tiny)),
            },
            rounds_for(data.nbytes),
            1,
        )
        _report(mib, data.nbytes, samples)
    control.set_strict_coherence(False)


def bench_padded_staging(folder: Path) -> None:
    # Rows of 1000 bytes padded to 1024: the copy goes row by row into the model's strides.
    columns, stride = 1000, 1024
    path = write_model(
        folder,
        "padded",
        lambda m: m.add_input("x", dtype="U8", dims=[-1, columns], strides=[-1, 1], byte_size=-1),
    )
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(path)
    tiny = np.zeros((1, columns), np.uint8)
    _header(
        f"padded input staging (rows of {columns} bytes to a {stride}-byte stride)"
        " vs numpy into a preallocated strided view"
    )
    for mib in SIZES_MIB:
        rows = mib * MIB // columns
        data = np.random.default_rng(1).integers(0, 255, (rows, columns), dtype=np.uint8)
        destination = np.empty(rows * stride, np.uint8)
        view = np.lib.stride_tricks.as_strided(destination, data.shape, (stride, 1))

        def numpy_padded_copy(data=data, view=view):
            view[...] = data

        samples = interleaved(
            {
                "numpy": python_contender(numpy_padded_copy),
                "run": python_contender(lambda data=data: runtime.run(data)),
                "overhead": python_contender(lambda: runtime.run(tiny)),
            },
            rounds_for(data.nbytes),
            1,
        )
        _report(mib, data.nbytes, samples)


def bench_outputs(folder: Path) -> None:
    print("\ncost of returning one output (a view on its block, nothing copied) by output size")
    print(f"{'size':>9} {'run() us':>9} {'vs 1 KiB':>9}")
    tiny = np.zeros(1, np.uint8)
    sizes = (1 << 10, 64 << 10, 1 * MIB, 16 * MIB, 64 * MIB)

    def build(model, size):
        model.add_input("x", dtype="U8", dims=[1])
        model.add_output("y", dtype="U8", dims=[size])

    runtimes = {
        size: QZ_QZMRuntime.QZ_QZMRuntime(
            write_model(folder, f"out{size}", lambda m, size=size: build(m, size))
        )
        for size in sizes
    }
    samples = interleaved(
        {
            size: python_contender(lambda runtime=runtime: runtime.run(tiny))
            for size, runtime in runtimes.items()
        },
        100,
        1,
    )
    for size in sizes:
        label = f"{size >> 10} KiB" if size < MIB else f"{size // MIB} MiB"
        seconds = best(samples[size])
        print(f"{label:>9} {seconds * 1e6:>9.1f} {seconds / best(samples[sizes[0]]):>9.2f}")
    del runtimes
    gc.collect()


def bench_staging(folder: Path) -> None:
    bench_contiguous_staging(folder)
    bench_padded_staging(folder)
    bench_contiguous_staging(folder, strict=True)
    bench_outputs(folder)
