"""The digits CNN imported from ONNX on the emulated accelerator against onnxruntime on the same ONNX model.

    .venv/bin/python benchmarks/bench_onnx_cnn.py   (once a script of scripts/ built .venv)

Both sides run one inference at a time on one thread (onnxruntime: intra- and inter-op threads 1; the
emulator runs a task on one emulated core), taking turns so that both see the same machine. Each figure is
the median of many runs: QZ_QZMRuntime.run() with its staging and output arrays, InferenceSession.run()
with its own. Beside them, run() of a model that only copies the same input to an output: the cost of a
call (task, staging, hand-overs with the emulated core) that any model pays. Cache emulation is off (both
views of a block share memory), as in bench_run.py, so the emulator's copying between CPU and accelerator
views is not counted.
"""

import gc
import pathlib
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "onnx"))
import digits  # noqa: E402  (the CNN and the quantised variants the tests check)

ROUNDS, RUNS_PER_ROUND = 15, 40


def median_seconds(calls: dict) -> dict:
    """Median time of one call of each, the calls taking turns round after round."""
    times = {name: [] for name in calls}
    for _ in range(ROUNDS):
        for name, call in calls.items():
            for _ in range(RUNS_PER_ROUND):
                start = time.perf_counter()
                call()
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def onnxruntime_session(model: onnx.ModelProto) -> onnxruntime.InferenceSession:
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    options.execution_mode = onnxruntime.ExecutionMode.ORT_SEQUENTIAL
    options.log_severity_level = 3
    return onnxruntime.InferenceSession(
        model.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )


def measure(variant: str, batch: int, folder: pathlib.Path) -> dict | None:
    """Median seconds of one inference on each side; None when the predictions differ."""
    model = digits.model("cnn", variant, batch)
    images = digits.input_of("cnn", digits.digits()[2][:batch])
    qzm = qzmfile.from_onnx(model, input_shapes={"image": list(images.shape)}, name="cnn")
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(qzm.write(folder / "cnn.qzm")))
    session = onnxruntime_session(model)
    emulated = np.array(runtime.run({"image": images})["cnn"]["label"])
    if not np.array_equal(emulated, session.run(["label"], {"image": images})[0]):
        return None
    # the cost of a call itself: run() of a model that copies the same input to its output
    copy = qzmfile.QzmFile()
    copy_model = copy.add_model("copy")
    copy_model.add_input("image", "F32", list(images.shape))
    copy_model.add_output("out", "F32", list(images.shape))
    copy_model.add_op("Identity", inputs=["image"], outputs=["out"])
    baseline = QZ_QZMRuntime.QZ_QZMRuntime(str(copy.write(folder / "copy.qzm")))
    return median_seconds(
        {
            "emulator": lambda: runtime.run({"image": images}),
            "onnxruntime": lambda: session.run(None, {"image": images}),
            "call": lambda: baseline.run({"image": images}),
        }
    )


def main() -> int:
    control.set_strict_coherence(False)
    print(
        f"QZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}, onnxruntime {onnxruntime.__version__}, "
        f"onnx {onnx.__version__}, numpy {np.__version__}, Python {sys.version.split()[0]}"
    )
    print("digits CNN: Conv 8x3x3, Relu, MaxPool, Conv 16x3x3, Relu, MaxPool, Gemm, Softmax and ArgMax")
    print(f"median of {ROUNDS * RUNS_PER_ROUND} runs per figure, one thread on each side\n")
    print(
        f"{'model':12s} {'batch':>5s} {'emulator us':>12s} {'onnxruntime us':>15s} {'ratio':>6s}"
        f" {'run() of a copy us':>19s} {'ratio without it':>17s}"
    )
    with tempfile.TemporaryDirectory() as folder:
        for variant in digits.VARIANTS:
            for batch in (1, 16):
                medians = measure(variant, batch, pathlib.Path(folder))
                gc.collect()
                if medians is None:
                    print(f"{variant}: predictions differ from onnxruntime", file=sys.stderr)
                    return 1
                ratio = medians["emulator"] / medians["onnxruntime"]
                computing = (medians["emulator"] - medians["call"]) / medians["onnxruntime"]
                print(
                    f"{variant:12s} {batch:5d} {medians['emulator'] * 1e6:12.1f} "
                    f"{medians['onnxruntime'] * 1e6:15.1f} {ratio:6.2f} {medians['call'] * 1e6:19.1f}"
                    f" {computing:17.2f}"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
