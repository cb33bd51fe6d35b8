"""Two models of one request run at the same time, on two emulated cores."""

from pathlib import Path

import numpy as np
import QZ_QZMRuntime
import qzmfile
from qz_emulator import control
from run_timing import best, interleaved, python_contender

DELAY_US = 20_000


def bench_concurrency(folder: Path) -> None:
    def build(model):
        model.add_input("x", dtype="U8", dims=[1])
        model.add_output("y", dtype="U8", dims=[1])
        model.add_op("delay", inputs=[], outputs=[], microseconds=DELAY_US)
        model.add_op("copy", inputs=["x"], outputs=["y"])

    qzm = qzmfile.QzmFile()
    build(qzm.add_model("a"))
    build(qzm.add_model("b"))
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm.write(folder / "pair.qzm")))
    data = np.zeros(1, np.uint8)
    samples = interleaved(
        {
            "one by one": python_contender(
                lambda: (runtime.run(data, model_name="a"), runtime.run(data, model_name="b"))
            ),
            "together": python_contender(lambda: runtime.run({"a": {"x": data}, "b": {"x": data}})),
        },
        10,
        1,
    )
    cores = sorted({record["core"] for record in control.task_records()[-2:]})
    one_by_one, together = best(samples["one by one"]), best(samples["together"])
    print(
        f"\ntwo models of {DELAY_US / 1000:.0f} ms accelerator time each:"
        f" one call each {one_by_one * 1e3:.1f} ms, both in one call {together * 1e3:.1f} ms,"
        f" speed-up {one_by_one / together:.2f}x (last call ran on cores {cores})"
    )
