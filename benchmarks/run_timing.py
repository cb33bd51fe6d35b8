"""Timing of the benchmarks: contenders take turns, so that all of them see the same machine."""

import statistics
import time
from collections.abc import Callable

# A contender makes `number` calls of itself.
Contender = Callable[[int], object]


def python_contender(call: Callable[[], object]) -> Contender:
    def calls(number: int) -> None:
        for _ in range(number):
            call()

    return calls


def interleaved(
    contenders: dict[str, Contender], rounds: int, number: int, cpu: dict[str, list[float]] | None = None
) -> dict[str, list[float]]:
    """Per-call seconds of every batch of `number` calls, the contenders taking turns for `rounds` rounds.

    With `cpu`, also the per-call CPU time of the calling thread in each batch: what a call costs the caller
    itself, which other processes on the machine disturb far less than the time that passes.
    """
    samples = {name: [] for name in contenders}
    if cpu is not None:
        cpu.update({name: [] for name in contenders})
    for _ in range(rounds):
        for name, contender in contenders.items():
            start, start_cpu = time.perf_counter(), time.thread_time()
            contender(number)
            end, end_cpu = time.perf_counter(), time.thread_time()
            samples[name].append((end - start) / number)
            if cpu is not None:
                cpu[name].append((end_cpu - start_cpu) / number)
    return samples


def best(samples: list[float]) -> float:
    """The least disturbed batch: noise on a shared machine only ever adds time."""
    return min(samples)


def median(samples: list[float]) -> float:
    return statistics.median(samples)


def percentile(samples: list[float], fraction: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def single_calls(call: Callable[[], object], count: int) -> list[float]:
    """Seconds of each of `count` calls, timed one by one."""
    timings = []
    clock = time.perf_counter
    for _ in range(count):
        start = clock()
        call()
        timings.append(clock() - start)
    return timings


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.1f}"
