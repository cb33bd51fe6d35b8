"""qzm bench: times run() on random or given inputs and reports latency percentiles and throughput."""

import argparse
import json
import resource
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
from QZ_QZMRuntime import QZ_QZMRuntime

from . import about, console, latency, models, operations
from .arguments import (
    UsageError,
    add_model_files,
    input_spec,
    non_negative_int,
    positive_int,
    positive_seconds,
)

DEFAULT_RUNS = 100
DEFAULT_TOP_OPERATIONS = 10
PROGRESS_INTERVAL_S = 0.05  # the display is redrawn at most this often, so it costs the runs nothing


def add_parser(commands) -> None:
    parser = commands.add_parser(
        "bench",
        help="time run() and report latency percentiles and throughput",
        description="Time run() of one model, or of several models at once (the multi-model form), "
        "on random inputs of the right type and shape or on inputs given as .npy files.",
    )
    add_model_files(parser)
    parser.add_argument(
        "--model",
        action="append",
        metavar="NAME",
        help="model to run; repeat it to run several models in one call (needed when the files hold several)",
    )
    amount = parser.add_mutually_exclusive_group()
    amount.add_argument("--runs", type=positive_int, metavar="N", help=f"timed runs (default {DEFAULT_RUNS})")
    amount.add_argument(
        "--seconds", type=positive_seconds, metavar="S", help="time runs for S seconds instead"
    )
    parser.add_argument(
        "--warmup", type=non_negative_int, default=5, metavar="N", help="untimed runs first (default 5)"
    )
    parser.add_argument(
        "--input",
        action="append",
        type=input_spec,
        default=[],
        metavar="NAME=FILE.npy",
        help="an input's values (MODEL:NAME when several models share the name); the others are random",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the random inputs (default 0)")
    parser.add_argument(
        "--per-op",
        type=positive_int,
        nargs="?",
        const=DEFAULT_TOP_OPERATIONS,
        metavar="N",
        help="time every graph operation on the emulated accelerator and show the N that take longest "
        f"(default {DEFAULT_TOP_OPERATIONS}); the timing itself adds a little to each run",
    )
    parser.add_argument("--json", action="store_true", help="print the figures and every run's time as JSON")
    parser.add_argument(
        "--plot", type=Path, metavar="FILE.png", help="write a latency histogram and per-run series"
    )
    parser.set_defaults(command=run, prog=parser.prog)


def check_plot_path(path: Path) -> None:
    """Refused before anything runs: a benchmark must not end in an unwritable plot."""
    if path.suffix.lower() != ".png":
        raise UsageError(f"--plot writes a PNG file: give a path ending in .png, not {str(path)!r}")
    if not path.parent.is_dir():
        raise UsageError(f"--plot {path}: the directory {str(path.parent)!r} does not exist")
    try:
        console.require("matplotlib", "plot", "--plot")
    except console.MissingDependency as missing:
        raise UsageError(str(missing)) from None


def time_runs(
    call: Callable[[], object], runs: int | None, seconds: float | None, progress
) -> tuple[list[float], float]:
    """Per-run times and the wall time of them all, in seconds; progress(done, elapsed) hears now and then."""
    latencies: list[float] = []
    started = time.perf_counter()
    next_report = started
    while True:
        before = time.perf_counter()
        result = call()
        after = time.perf_counter()
        del result  # outputs return their accelerator memory here, outside the timed call
        latencies.append(after - before)
        elapsed = after - started
        done = len(latencies) >= runs if runs is not None else elapsed >= seconds
        if done or after >= next_report:
            progress(len(latencies), elapsed)
            next_report = after + PROGRESS_INTERVAL_S
        if done:
            return latencies, time.perf_counter() - started


def run(args: argparse.Namespace) -> int:
    if args.plot is not None:
        check_plot_path(args.plot)
    if not args.json:
        console.require("rich", "cli", "drawing tables and the progress bar")
    if args.per_op is not None and about.platform() != "emulated":
        raise UsageError("--per-op times the emulated accelerator's operations: this build runs on the board")
    started = time.perf_counter()
    runtime = models.load(args.model_files, args.prog)
    load_seconds = time.perf_counter() - started
    chosen = models.choose_models(runtime, args.model, several=True)
    inputs = models.prepare_inputs(runtime, chosen, args.input, np.random.default_rng(args.seed))

    if len(chosen) == 1:
        model = chosen[0]
        one_model = inputs[model]

        def call():
            return runtime.run(one_model, model_name=model)
    else:

        def call():
            return runtime.run(inputs)

    # The first run pays for what later runs find ready (pages of accelerator memory, caches, lazily built
    # state), as an application's first inference after loading does: timed on its own, before the warm-up.
    before = time.perf_counter()
    first = call()
    first_run_seconds = time.perf_counter() - before
    del first
    for _ in range(args.warmup):
        call()
    runs = None if args.seconds is not None else (args.runs or DEFAULT_RUNS)
    if args.per_op is not None:
        from qz_emulator import control

        control.set_operation_timing(True)
    try:
        if args.json:
            latencies, wall = time_runs(call, runs, args.seconds, lambda done, elapsed: None)
        else:
            latencies, wall = time_with_progress_bar(call, runs, args.seconds)
    finally:
        if args.per_op is not None:
            operation_times = control.operation_times()
            control.set_operation_timing(False)
    summary = latency.summarise(latencies, wall, len(chosen))
    latencies_ms = [value * 1e3 for value in latencies]
    startup = {
        "load_ms": load_seconds * 1e3,
        "first_run_ms": first_run_seconds * 1e3,
        "peak_rss_mib": peak_rss_mib(),
    }
    per_op = None
    if args.per_op is not None:
        per_op = operations.summarise(operation_times, args.model_files, chosen, sum(latencies))

    if args.plot is not None:
        from . import latency_plot

        latency_plot.write(args.plot, latencies_ms, summary, f"qzm bench: {', '.join(chosen)}")
    given = {name for name, _ in args.input}
    if args.json:
        report = {
            "version": about.package_version(),
            "runtime": QZ_QZMRuntime.version,
            "platform": about.platform(),
            "models": chosen,
            "files": args.model_files,
            "warmup": args.warmup,
            "given_inputs": sorted(given),
            **startup,
            **summary.as_dict(),
            "latencies_ms": latencies_ms,
        }
        if per_op is not None:
            report["per_op"] = per_op
        if args.plot is not None:
            report["plot"] = str(args.plot)
        print(json.dumps(report, indent=2))
    else:
        every_input_given = len(given) == len(models.input_specs(runtime, chosen))
        print_summary(chosen, summary, startup, args, every_input_given)
        if per_op is not None:
            operations.print_table(per_op, args.per_op, several_models=len(chosen) > 1)
    return 0


def peak_rss_mib() -> float:
    """The process's largest resident memory so far (Linux counts ru_maxrss in KiB), in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def time_with_progress_bar(call, runs: int | None, seconds: float | None) -> tuple[list[float], float]:
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    counter = MofNCompleteColumn() if runs is not None else TextColumn("{task.fields[runs]} runs")
    with Progress(
        TextColumn("timing run()"),
        BarColumn(),
        counter,
        TimeElapsedColumn(),
        console=console.stderr_console(),
        transient=True,
    ) as bar:
        task = bar.add_task("runs", total=runs if runs is not None else seconds, runs=0)

        def report(done: int, elapsed: float) -> None:
            bar.update(task, completed=done if runs is not None else min(elapsed, seconds), runs=done)

        return time_runs(call, runs, seconds, report)


def print_summary(
    chosen: list[str],
    summary: latency.Summary,
    startup: dict,
    args: argparse.Namespace,
    every_input_given: bool,
) -> None:
    from rich.table import Table
    from rich.text import Text

    out = console.stdout_console()
    form = "one call runs every model (multi-model form)" if len(chosen) > 1 else "input-dict form"
    if every_input_given:
        inputs = "given inputs"
    else:
        inputs = "given and random inputs" if args.input else "random inputs"
    out.print(Text(f"qzm bench: {', '.join(chosen)} ({form}, {inputs}, {args.warmup} warm-up runs)"))
    out.print(
        Text(
            f"loaded in {startup['load_ms']:.1f} ms; first run {startup['first_run_ms']:.3f} ms; "
            f"peak memory (RSS) {startup['peak_rss_mib']:.1f} MiB"
        )
    )
    table = Table(title="latency of run() (ms)", title_justify="left")
    for name in summary.latency_ms:
        table.add_column(name, justify="right")
    table.add_row(*(f"{value:.3f}" for value in summary.latency_ms.values()))
    out.print(table)
    line = f"{summary.runs} runs in {summary.seconds:.3f} s: {summary.runs_per_second:,.1f} runs/s"
    if len(chosen) > 1:
        line += f", {summary.inferences_per_second:,.1f} model inferences/s"
    out.print(Text(line))
    if args.plot is not None:
        out.print(Text(f"plot written to {args.plot}"))
