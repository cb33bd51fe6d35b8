"""Latency figures of a benchmark: percentiles of the per-run times and the throughput."""

from dataclasses import dataclass

import numpy as np

PERCENTILES = {"min": 0, "median": 50, "p90": 90, "p99": 99, "max": 100}


@dataclass(frozen=True)
class Summary:
    runs: int
    models: int
    seconds: float  # wall time of the timed runs, from the first start to the last end
    latency_ms: dict[str, float]

    @property
    def runs_per_second(self) -> float:
        return self.runs / self.seconds if self.seconds > 0 else float("inf")

    @property
    def inferences_per_second(self) -> float:
        """Model inferences per second: each run of the multi-model form runs every chosen model."""
        return self.runs_per_second * self.models

    def as_dict(self) -> dict:
        return {
            "runs": self.runs,
            "seconds": self.seconds,
            "latency_ms": self.latency_ms,
            "runs_per_second": self.runs_per_second,
            "inferences_per_second": self.inferences_per_second,
        }


def summarise(latencies_s: list[float], wall_seconds: float, models: int) -> Summary:
    samples_ms = np.asarray(latencies_s, dtype=np.float64) * 1e3
    figures = {name: float(np.percentile(samples_ms, q)) for name, q in PERCENTILES.items()}
    figures["mean"] = float(samples_ms.mean())
    return Summary(runs=len(samples_ms), models=models, seconds=wall_seconds, latency_ms=figures)
