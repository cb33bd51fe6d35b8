"""Benchmarks of run(): staging, outputs, per-call cost and concurrency, beside baselines of the same run.

    .venv/bin/python benchmarks/bench_run.py      (once ./scripts/run_example.sh or run_tests.sh built .venv)

Cache emulation is switched off (both views of a block share memory, flushes only count), so the figures
measure the module, not the emulator's copying between CPU and accelerator views.
"""

import gc
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
import qzmfile
from qz_emulator import control

MIB = 1 << 20
SIZES_MIB = (1, 4, 16, 64)


def best_seconds(call, repeat: int, number: int = 1) -> float:
    """Fastest of `repeat` timings of `number` calls, per call: the least disturbed by the machine."""
    timings = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            call()
        timings.append((time.perf_counter() - start) / number)
    return min(timings)


def interleaved_best(calls: dict, repeat: int) -> dict:
    """Best time of each call, the calls taking turns so that all see the same machine."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(repeat):
        for name, call in calls.items():
            best[name] = min(best[name], best_seconds(call, 1))
    return best


def runtime_for(folder: Path, name: str, build) -> QZ_QZMRuntime.QZ_QZMRuntime:
    qzm = qzmfile.QzmFile()
    build(qzm.add_model(name))
    return QZ_QZMRuntime.QZ_QZMRuntime(str(qzm.write(folder / f"{name}.qzm")))


def repeats_for(nbytes: int) -> int:
    return max(20, min(2000, (1024 * MIB) // max(nbytes, 1)))


def bench_contiguous_staging(folder: Path) -> None:
    # A dynamic 1-D input: the array's bytes equal the block size, so staging is one block copy.
    # The task reads nothing, so run() minus run() of a 64-byte array is the staging cost.
    runtime = runtime_for(
        folder, "flat", lambda m: m.add_input("x", dtype="U8", dims=[-1], strides=[1], byte_size=-1)
    )
    tiny = np.zeros(64, np.uint8)
    print("\ncontiguous input staging (one block copy) vs numpy's copy of the same bytes")
    print(f"{'size':>8} {'numpy GB/s':>11} {'staging GB/s':>13} {'ratio':>6}")
    for mib in SIZES_MIB:
        data = np.random.default_rng(0).integers(0, 255, mib * MIB, dtype=np.uint8)
        best = interleaved_best(
            {
                "numpy": data.copy,
                "run": lambda data=data: runtime.run(data),
                "overhead": lambda: runtime.run(tiny),
            },
            repeats_for(data.nbytes),
        )
        report_ratio(mib, data.nbytes, best)


def report_ratio(mib: int, nbytes: int, best: dict) -> None:
    # run() of a tiny array costs everything but the copy: the difference is what staging the bytes costs
    staging = max(best["run"] - best["overhead"], 1e-9)
    print(
        f"{mib:>5} MiB {nbytes / best['numpy'] / 1e9:>11.2f} {nbytes / staging / 1e9:>13.2f}"
        f" {best['numpy'] / staging:>6.2f}"
    )


def bench_padded_staging(folder: Path) -> None:
    # Rows of 1000 bytes padded to 1024: the copy goes row by row into the model's strides.
    columns, stride = 1000, 1024
    runtime = runtime_for(
        folder,
        "padded",
        lambda m: m.add_input("x", dtype="U8", dims=[-1, columns], strides=[-1, 1], byte_size=-1),
    )
    tiny = np.zeros((1, columns), np.uint8)

    def numpy_padded_copy(data: np.ndarray) -> np.ndarray:
        destination = np.empty(data.shape[0] * stride, np.uint8)
        view = np.lib.stride_tricks.as_strided(destination, data.shape, (stride, 1))
        view[...] = data
        return destination

    print(
        f"\npadded input staging (rows of {columns} bytes to a {stride}-byte stride)"
        " vs numpy into a strided view"
    )
    print(f"{'size':>8} {'numpy GB/s':>11} {'staging GB/s':>13} {'ratio':>6}")
    for mib in SIZES_MIB:
        rows = mib * MIB // columns
        data = np.random.default_rng(1).integers(0, 255, (rows, columns), dtype=np.uint8)
        best = interleaved_best(
            {
                "numpy": lambda data=data: numpy_padded_copy(data),
                "run": lambda data=data: runtime.run(data),
                "overhead": lambda: runtime.run(tiny),
            },
            repeats_for(data.nbytes),
        )
        report_ratio(mib, data.nbytes, best)


def bench_outputs(folder: Path) -> None:
    print("\ncost of returning one output (a view on its block, nothing copied) by output size")
    print(f"{'size':>9} {'run() us':>9} {'vs 1 KiB':>9}")
    tiny = np.zeros(1, np.uint8)
    sizes = (1 << 10, 64 << 10, 1 * MIB, 16 * MIB, 64 * MIB)

    def build(model, size):
        model.add_input("x", dtype="U8", dims=[1])
        model.add_output("y", dtype="U8", dims=[size])

    runtimes = {
        size: runtime_for(folder, f"out{size}", lambda m, size=size: build(m, size)) for size in sizes
    }
    best = interleaved_best(
        {size: lambda runtime=runtime: runtime.run(tiny) for size, runtime in runtimes.items()}, 100
    )
    for size in sizes:
        label = f"{size >> 10} KiB" if size < MIB else f"{size // MIB} MiB"
        print(f"{label:>9} {best[size] * 1e6:>9.1f} {best[size] / best[sizes[0]]:>9.2f}")
    del runtimes
    gc.collect()


def bench_tiny_call(folder: Path) -> None:
    def build(model):
        model.add_input("x", dtype="F32", dims=[1, 4])
        model.add_output("y", dtype="F32", dims=[1, 4])
        model.add_op("copy", inputs=["x"], outputs=["y"])

    runtime = runtime_for(folder, "tiny", build)
    data = np.ones((1, 4), np.float32)
    seconds = best_seconds(lambda: runtime.run(data), repeat=20, number=200)
    numpy_seconds = best_seconds(data.copy, repeat=20, number=200)
    print(
        f"\nper-call time of run() on a tiny one-input model: {seconds * 1e6:.1f} us"
        f" (numpy copy: {numpy_seconds * 1e6:.2f} us)"
    )


def bench_concurrency(folder: Path) -> None:
    delay_us = 20_000

    def build(model):
        model.add_input("x", dtype="U8", dims=[1])
        model.add_output("y", dtype="U8", dims=[1])
        model.add_op("delay", inputs=[], outputs=[], microseconds=delay_us)
        model.add_op("copy", inputs=["x"], outputs=["y"])

    qzm = qzmfile.QzmFile()
    build(qzm.add_model("a"))
    build(qzm.add_model("b"))
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm.write(folder / "pair.qzm")))
    data = np.zeros(1, np.uint8)
    one_by_one = best_seconds(
        lambda: (runtime.run(data, model_name="a"), runtime.run(data, model_name="b")), repeat=10
    )
    together = best_seconds(lambda: runtime.run({"a": {"x": data}, "b": {"x": data}}), repeat=10)
    cores = sorted({record["core"] for record in control.task_records()[-2:]})
    print(
        f"\ntwo models of {delay_us / 1000:.0f} ms accelerator time each:"
        f" one call each {one_by_one * 1e3:.1f} ms, both in one call {together * 1e3:.1f} ms,"
        f" speed-up {one_by_one / together:.2f}x (last call ran on cores {cores})"
    )


def main() -> int:
    control.set_strict_coherence(False)
    print(
        f"QZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}, numpy {np.__version__},"
        f" Python {sys.version.split()[0]}"
    )
    with tempfile.TemporaryDirectory() as folder:
        for bench in (
            bench_contiguous_staging,
            bench_padded_staging,
            bench_outputs,
            bench_tiny_call,
            bench_concurrency,
        ):
            bench(Path(folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
