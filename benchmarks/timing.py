"""Timing of the benchmarks: contenders take turns, so that all of them see the same machine."""

import statistics
import time
from collections.abc import Callable

# A contender times `number` calls of itself and returns the seconds per call.
Contender = Callable[[int], float]


def python_contender(call: Callable[[], object]) -> Contender:
    def timed(number: int) -> float:
        start = time.perf_counter()
        for _ in range(number):
            call()
        return (time.perf_counter() - start) / number

    return timed


def interleaved(contenders: dict[str, Contender], rounds: int, number: int) -> dict[str, list[float]]:
    """Per-call seconds of every batch of `number` calls, the contenders taking turns for `rounds` rounds."""
    samples = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, contender in contenders.items():
            samples[name].append(contender(number))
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
