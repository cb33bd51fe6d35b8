"""Per-call cost of run() on the tiny model, in its three forms and with model_name=, beside onnxruntime
running the same computation and numpy copying the same bytes; and how much of it is the module's own.

The module's own overhead is run() minus the floor measured beside it: the same platform calls (properties,
memory, cache flushes, the task from creation to release) with the task on a worker thread started and
joined as run() does, in a native loop with none of the module's work. The floor needs the test hooks
(`./scripts/run_tests.sh` builds them); without them only the comparison is printed.
"""

from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from run_model_files import TINY_INPUT, TINY_MODEL, TINY_SHAPE, onnxruntime_session, tiny_model
from run_timing import best, interleaved, median, python_contender, us

try:
    import _qz_test_hooks as hooks
except ImportError:
    hooks = None

ROUNDS, NUMBER = 60, 100


def bench_per_call(folder: Path) -> None:
    path = tiny_model(folder)
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(path)
    data = np.ones(TINY_SHAPE, np.float32)
    contenders = {
        "run(array)": python_contender(lambda: runtime.run(data)),
        "run({input: array})": python_contender(lambda: runtime.run({TINY_INPUT: data})),
        "run({model: {input: array}})": python_contender(
            lambda: runtime.run({TINY_MODEL: {TINY_INPUT: data}})
        ),
        "run(array, model_name=)": python_contender(lambda: runtime.run(data, model_name=TINY_MODEL)),
        "numpy copy": python_contender(data.copy),
    }
    session = onnxruntime_session()
    if session is not None:
        contenders["onnxruntime run"] = python_contender(lambda: session.run(None, {TINY_INPUT: data}))
    if hooks is not None:
        contenders["floor: platform + worker"] = lambda number: hooks.platform_floor(
            path, TINY_MODEL, "floor", number
        )
        contenders["floor: platform only"] = lambda number: hooks.platform_floor(
            path, TINY_MODEL, "platform", number
        )
        contenders["floor: thread start+join"] = hooks.thread_start_join

    cpu: dict[str, list[float]] = {}
    samples = interleaved(contenders, ROUNDS, NUMBER, cpu)
    reference = "onnxruntime run" if session is not None else "numpy copy"
    print(
        f"\nper-call time on the tiny model (float32 {list(TINY_SHAPE)} copied to one output),"
        f" batches of {NUMBER} calls taking turns, {ROUNDS} rounds; CPU: the calling thread's own"
    )
    print(f"{'call':<30} {'best us':>8} {'median us':>10} {'CPU us':>7} {'median vs ' + reference:>29}")
    for name, timings in samples.items():
        ratio = median(timings) / median(samples[reference])
        print(
            f"{name:<30} {us(best(timings)):>8} {us(median(timings)):>10} {us(median(cpu[name])):>7}"
            f" {ratio:>28.2f}x"
        )
    if session is None:
        print("(onnxruntime is not installed: pip install onnxruntime to compare with it)")

    def extra(name: str, base: str) -> str:
        best_extra = best(samples[name]) - best(samples[base])
        median_extra = median(samples[name]) - median(samples[base])
        cpu_extra = median(cpu[name]) - median(cpu[base])
        return f"best {us(best_extra)} us, median {us(median_extra)} us, CPU {us(cpu_extra)} us"

    print(f"model_name= adds: {extra('run(array, model_name=)', 'run(array)')}")
    if hooks is None:
        print("(the test hooks are not installed: no floor, so no breakdown of the module's own overhead)")
        return
    own = extra("run(array)", "floor: platform + worker")
    print(f"module's own overhead, run(array) minus the floor: {own}")
    floor, platform, thread = (
        median(samples[f"floor: {part}"])
        for part in ("platform + worker", "platform only", "thread start+join")
    )
    print(
        f"the floor itself (medians): thread start+join {us(thread)} us, platform calls {us(platform)} us,"
        " the rest (the worker's own start-up work, and the task's round trip)"
        f" {us(floor - platform - thread)} us"
    )
