"""Whole networks on the emulated accelerator against onnxruntime (one thread), side by side in one run.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python benchmarks/bench_models.py [--sizes 64 224] [--networks ...]

For each network of benchmarks/model_zoo.py at each input size, in float, QDQ and QOperator form
(onnxruntime's static quantisation): the emulator's median time per run on one emulated core and on two
(jpu_cores [0, 1]), onnxruntime's with one intra-op thread, their ratio, the emulator's achieved
giga-operations per second (2 x multiply-adds / time) beside numpy's float32 matmul on one core, minor page
faults per run after warm-up, and the time of the float model run again after every other model has run.
Runs take turns so that both sides see the same machine.
"""

import argparse
import os
import pathlib
import resource
import statistics
import sys
import tempfile
import time

import numpy as np
import onnx
import onnxruntime
import QZ_QZMRuntime
import qzmfile
from qz_emulator import control

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import model_zoo  # noqa: E402

FORMS = ("float", "qdq", "qoperator")


def numpy_gflops(size=1024, repeats=5) -> float:
    a = np.random.default_rng(0).normal(size=(size, size)).astype(np.float32)
    a @ a
    best = min(_timed(lambda: a @ a) for _ in range(repeats))
    return 2 * size**3 / best / 1e9


def _timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def medians(calls: dict, rounds: int, runs: int) -> dict:
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            for _ in range(runs):
                times[name].append(_timed(call))
    return {name: statistics.median(values) for name, values in times.items()}


def minor_faults_per_run(call, runs=20) -> float:
    call()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(runs):
        call()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / runs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=int, default=[64, 224])
    parser.add_argument("--networks", nargs="+", choices=model_zoo.NETWORKS, default=list(model_zoo.NETWORKS))
    parser.add_argument("--forms", nargs="+", choices=FORMS, default=list(FORMS))
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()

    control.set_strict_coherence(False)
    gflops = numpy_gflops()
    print(
        f"QZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}, onnxruntime {onnxruntime.__version__}, "
        f"numpy {np.__version__}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} at "
        f"{time.strftime('%Y-%m-%d %H:%M')}; numpy float32 matmul 1024^3 on one core: {gflops:.1f} GFLOP/s"
    )
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    header = (
        f"{'network':<10} {'size':>4} {'form':<9} {'emulator ms':>11} {'2 cores':>8} {'ort ms':>8} "
        f"{'ratio':>6} {'2-core x':>8} {'GOPS':>6} {'of numpy':>8} {'faults/run':>10}"
    )
    print(header)
    first_float = {}
    with tempfile.TemporaryDirectory() as temporary:
        folder = pathlib.Path(temporary)
        for size in arguments.sizes:
            for network in arguments.networks:
                float_model = model_zoo.NETWORKS[network](size)
                macs = model_zoo.multiply_adds(float_model)
                x = np.random.default_rng(1).normal(size=(1, 3, size, size)).astype(np.float32)
                for form in arguments.forms:
                    onnx_model = (
                        float_model if form == "float" else model_zoo.quantised(float_model, form, folder)
                    )
                    path = folder / f"{network}-{size}-{form}.onnx"
                    onnx.save(onnx_model, path)
                    qzm = qzmfile.from_onnx(path, name="net").write(folder / f"{network}-{size}-{form}.qzm")
                    one = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm))
                    two = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm))
                    one.set_scheduling_params(jpu_cores={"net": [0]})
                    two.set_scheduling_params(jpu_cores={"net": [0, 1]})
                    session = onnxruntime.InferenceSession(
                        str(path), options, providers=["CPUExecutionProvider"]
                    )
                    calls = {
                        "one": lambda one=one, x=x: one.run(x),
                        "two": lambda two=two, x=x: two.run(x),
                        "ort": lambda session=session, x=x: session.run(None, {"x": x}),
                    }
                    for call in calls.values():
                        call()
                    runs = max(1, int(0.2 / max(_timed(calls["one"]), 1e-4)))
                    times = medians(calls, arguments.rounds, runs)
                    faults = minor_faults_per_run(calls["one"])
                    gops = 2 * macs / times["one"] / 1e9
                    if form == "float":
                        first_float[(network, size)] = (qzm, x, times["one"])
                    one_ms, two_ms, ort_ms = (times[name] * 1e3 for name in ("one", "two", "ort"))
                    print(
                        f"{network:<10} {size:>4} {form:<9} {one_ms:>11.2f} {two_ms:>8.2f} {ort_ms:>8.2f} "
                        f"{one_ms / ort_ms:>6.2f} {one_ms / two_ms:>8.2f} {gops:>6.1f} {gops / gflops:>8.2f} "
                        f"{faults:>10.1f}",
                        flush=True,
                    )
                    del one, two, session, calls
        print("\nthe float models again, after every other model has run (time now / time first):")
        for (network, size), (qzm, x, first) in first_float.items():
            runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm))
            runtime.run(x)
            again = medians({"again": lambda runtime=runtime, x=x: runtime.run(x)}, arguments.rounds, 5)[
                "again"
            ]
            ratio = again / first
            print(f"  {network:<10} {size:>4}: {again * 1e3:.2f} ms / {first * 1e3:.2f} ms = {ratio:.2f}")
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
