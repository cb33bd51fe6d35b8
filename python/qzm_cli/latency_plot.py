"""The latency plot of qzm bench: a histogram of the per-run times beside their series in run order."""

from pathlib import Path

import numpy as np

from .latency import Summary


def write(path: Path, latencies_ms: list[float], summary: Summary, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or wanted
    import matplotlib.pyplot as plt

    figure, (histogram, series) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained")
    # A few slow runs (the machine was busy) would squeeze every other run into one bin: the histogram
    # stops at p99 and says how many runs it leaves out; the series shows them all.
    p99 = summary.latency_ms["p99"]
    shown = [value for value in latencies_ms if value <= p99]
    left_out = len(latencies_ms) - len(shown)
    bins = min(50, max(10, len(shown) // 10))
    # When p99 lies far above the median (a loaded machine), even bins put nearly every run into the first
    # one: bins that widen with the latency, on a log axis, keep the bulk of the runs apart.
    spread = summary.latency_ms["median"] > 0 and p99 > 5 * summary.latency_ms["median"]
    if spread and min(shown) > 0:
        histogram.hist(shown, bins=np.geomspace(min(shown), p99, bins + 1), color="tab:blue")
        histogram.set_xscale("log")
        plain_log_axis(histogram.xaxis)
    else:
        histogram.hist(shown, bins=bins, color="tab:blue")
    for name, style in (("median", "-"), ("p99", "--")):
        value = summary.latency_ms[name]
        histogram.axvline(value, color="tab:red", linestyle=style, label=f"{name} {value:.3f} ms")
    note = f" ({left_out} slower runs not shown)" if left_out else ""
    xlabel = "latency (ms, log scale)" if histogram.get_xscale() == "log" else "latency (ms)"
    histogram.set(xlabel=xlabel, ylabel="runs", title=f"distribution up to p99{note}")
    histogram.legend()
    series.plot(range(1, len(latencies_ms) + 1), latencies_ms, linewidth=0.8, color="tab:blue")
    series.set(xlabel="run", ylabel="latency (ms, log scale)", title="every run in order", yscale="log")
    plain_log_axis(series.yaxis)
    figure.suptitle(title)
    figure.savefig(path, format="png", dpi=100)
    plt.close(figure)


def plain_log_axis(axis) -> None:
    """A log axis labels its ticks 2x10^-1 by default: plain numbers read at a glance, at the powers of ten
    and at 2 and 5 between them (every minor tick labelled would overlap)."""
    from matplotlib.ticker import FuncFormatter

    def minor(value: float, _position) -> str:
        return f"{value:g}" if f"{value:.0e}"[0] in "25" else ""

    axis.set_major_formatter(FuncFormatter(lambda value, _position: f"{value:g}"))
    axis.set_minor_formatter(FuncFormatter(minor))
