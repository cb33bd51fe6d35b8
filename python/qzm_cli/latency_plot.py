"""The latency plot of qzm bench: a histogram of the per-run times beside their series in run order."""

from pathlib import Path

from .latency import Summary


def write(path: Path, latencies_ms: list[float], summary: Summary, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only: no display is needed or wanted
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    figure, (histogram, series) = plt.subplots(1, 2, figsize=(11, 4), layout="constrained")
    # A few slow runs (the machine was busy) would squeeze every other run into one bin: the histogram
    # stops at p99 and says how many runs it leaves out; the series shows them all.
    p99 = summary.latency_ms["p99"]
    shown = [value for value in latencies_ms if value <= p99]
    left_out = len(latencies_ms) - len(shown)
    histogram.hist(shown, bins=min(50, max(10, len(shown) // 10)), color="tab:blue")
    for name, style in (("median", "-"), ("p99", "--")):
        value = summary.latency_ms[name]
        histogram.axvline(value, color="tab:red", linestyle=style, label=f"{name} {value:.3f} ms")
    note = f" ({left_out} slower runs not shown)" if left_out else ""
    histogram.set(xlabel="latency (ms)", ylabel="runs", title=f"distribution up to p99{note}")
    histogram.legend()
    series.plot(range(1, len(latencies_ms) + 1), latencies_ms, linewidth=0.8, color="tab:blue")
    series.set(xlabel="run", ylabel="latency (ms, log scale)", title="every run in order", yscale="log")
    # A log axis labels its ticks 2x10^-1 by default: plain numbers read at a glance.
    plain = FuncFormatter(lambda value, _position: f"{value:g}")
    series.yaxis.set_major_formatter(plain)
    series.yaxis.set_minor_formatter(plain)
    figure.suptitle(title)
    figure.savefig(path, format="png", dpi=100)
    plt.close(figure)
