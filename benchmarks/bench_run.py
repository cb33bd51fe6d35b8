"""Benchmarks of run(), each beside a baseline measured in the same process.

    .venv/bin/python benchmarks/bench_run.py [--only SECTION ...] [--runs N]

(once ./scripts/run_tests.sh, which also builds the test hooks the overhead breakdown needs, or
./scripts/run_example.sh built .venv; `pip install onnxruntime` adds onnxruntime to the comparison.)

Cache emulation is off except where a figure says otherwise (both views of a block share memory, flushes
only count), so the figures measure the module, not the emulator's copying between CPU and accelerator views.
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
from qz_emulator import control
from run_concurrency import bench_concurrency
from run_contention import bench_contention
from run_instructions import bench_instructions
from run_memory import bench_memory
from run_per_call import bench_per_call
from run_staging import bench_staging

SECTIONS = {
    "per-call": bench_per_call,
    "instructions": bench_instructions,
    "staging": bench_staging,
    "contention": bench_contention,
    "concurrency": bench_concurrency,
    "memory": None,  # takes the run count
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=SECTIONS, default=list(SECTIONS), help="sections to run")
    parser.add_argument("--runs", type=int, default=1_000_000, help="tiny runs of the memory section")
    arguments = parser.parse_args()

    control.set_strict_coherence(False)
    print(
        f"QZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}, numpy {np.__version__},"
        f" Python {sys.version.split()[0]}, {os.cpu_count()} CPUs,"
        f" load average {os.getloadavg()[0]:.2f} at {time.strftime('%Y-%m-%d %H:%M')}"
    )
    with tempfile.TemporaryDirectory() as folder:
        for name in arguments.only:
            if name == "memory":
                bench_memory(Path(folder), arguments.runs)
            else:
                SECTIONS[name](Path(folder))
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
