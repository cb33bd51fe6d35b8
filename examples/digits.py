"""Handwritten digits on the (emulated) JPU: a model trained and quantised with the usual tools, imported
from ONNX and run through QZ_QZMRuntime, checked against onnxruntime on the same model.

1. train a small neural network on scikit-learn's bundled 8x8 digits (offline, seconds);
2. export it to ONNX with skl2onnx (zipmap off: plain label and probability tensors);
3. quantise it with onnxruntime's static quantisation (QDQ, int8 weights, uint8 activations), calibrated
   on training digits;
4. import it with qzmfile.from_onnx and load it with QZ_QZMRuntime;
5. classify every held-out digit on the emulated accelerator, one run per digit as an application on the
   board would, and compare accuracy, predictions and per-run latency with onnxruntime.

The models, the .qzm and sample inputs stay in --output-dir (example-output/ by default), and the example
ends with qzm commands that use them.
"""

import os

# One thread for numpy's BLAS and OpenMP: their idle worker threads spin on a CPU after each call, and on a
# small machine they then take the CPUs that the emulated accelerator's worker and cores need (runs took
# milliseconds instead of microseconds). Set before numpy loads them.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import logging  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import onnxruntime  # noqa: E402
import QZ_QZMRuntime  # noqa: E402
import qzmfile  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402
from qzmfile.import_cli import summary  # noqa: E402
from skl2onnx import to_onnx  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from sklearn.neural_network import MLPClassifier  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

SEED = 2026


def train(train_x, train_y):
    """Standardised pixels -> 32 hidden units (ReLU) -> 10 classes."""
    model = make_pipeline(
        StandardScaler(), MLPClassifier(hidden_layer_sizes=(32,), max_iter=300, random_state=SEED)
    )
    # one BLAS thread: on a small machine, BLAS and OpenMP pools fighting over the cores slow training down
    with warnings.catch_warnings(), threadpool_limits(1):
        warnings.simplefilter("ignore")  # a few hundred iterations are plenty for 8x8 digits
        model.fit(train_x, train_y)
    return model


class TrainingDigits(CalibrationDataReader):
    """Feeds training digits one by one to onnxruntime's calibration."""

    def __init__(self, images):
        self.images = iter(images)

    def get_next(self):
        image = next(self.images, None)
        return None if image is None else {"X": image[None, :]}


def quantise(float_model: onnx.ModelProto, calibration_images, folder: Path) -> onnx.ModelProto:
    source, target = folder / "digits_float.onnx", folder / "digits_int8.onnx"
    onnx.save(float_model, source)
    logging.getLogger().setLevel(logging.ERROR)  # the quantiser's advice on pre-processing larger models
    quantize_static(
        str(source),
        str(target),
        TrainingDigits(calibration_images),
        quant_format=QuantFormat.QDQ,
        activation_type=QuantType.QUInt8,
        weight_type=QuantType.QInt8,
        # 7-bit weights, onnxruntime's advice for x86 without VNNI: its uint8 x int8 kernels there add pairs
        # of products in saturating 16-bit lanes, which full-range weights can overflow
        reduce_range=True,
    )
    return onnx.load(target)


def timed_runs(run, images) -> tuple[np.ndarray, float]:
    """Runs one image at a time; returns the predicted labels and the median time of one run."""
    labels, seconds = [], []
    for image in images:
        start = time.perf_counter()
        label = run(image[None, :])
        seconds.append(time.perf_counter() - start)
        labels.append(int(label[0]))
    return np.array(labels), statistics.median(seconds)


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--output-dir",
        type=Path,
        default=Path("example-output"),
        help="where the files go (default %(default)s)",
    )
    parser.add_argument(
        "--commands-from",
        type=Path,
        default=Path.cwd(),
        help="the folder the printed commands are to be typed in (default: the current one)",
    )
    parser.add_argument(
        "--venv", type=Path, default=Path(sys.prefix), help="the environment whose qzm the commands use"
    )
    return parser.parse_args(argv)


def relative(path: Path, start: Path) -> str:
    """The path as the user would type it from start: relative when it lies below start, else absolute."""
    path = path.resolve()
    try:
        return str(path.relative_to(start.resolve()))
    except ValueError:
        return str(path)


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    folder = args.output_dir
    folder.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # scikit-learn's loader against numpy 2.5
        images, digits = load_digits(return_X_y=True)
    train_x, test_x, train_y, test_y = train_test_split(
        images.astype(np.float32), digits, test_size=0.25, random_state=SEED, stratify=digits
    )
    start = time.perf_counter()
    classifier = train(train_x, train_y)
    print(f"trained on {len(train_x)} digits in {time.perf_counter() - start:.1f} s: {classifier}")

    float_model = to_onnx(classifier, train_x[:1], options={"zipmap": False}, target_opset=21)
    quantised = quantise(float_model, train_x[:200], folder)
    operators = sorted({node.op_type for node in quantised.graph.node})
    print(f"quantised with onnxruntime (QDQ): {', '.join(operators)}")

    qzm = qzmfile.from_onnx(quantised, input_shapes={"X": [1, 64]}, name="digits")
    path = qzm.write(folder / "digits.qzm")
    print(summary(qzm, path.name))
    runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(path))
    # One held-out digit as the model takes it, and every held-out digit stacked along a first axis:
    # qzm check runs each of them through both sides.
    np.save(folder / "digit.npy", test_x[:1])
    np.save(folder / "test_digits.npy", test_x[:, None, :])

    print(f"\nQZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}: model {runtime.model_names}")
    for side in ("input", "output"):
        for name in getattr(runtime, f"{side}_names")["digits"]:
            dtype = getattr(runtime, f"{side}_dtypes")["digits"][name].name
            shape = getattr(runtime, f"{side}_shapes")["digits"][name]
            print(f"  {side} {name!r}: {dtype}{shape}")

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    reference = onnxruntime.InferenceSession(
        quantised.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )

    emulated, emulated_seconds = timed_runs(lambda x: runtime.run({"X": x})["digits"]["label"], test_x)
    expected, reference_seconds = timed_runs(lambda x: reference.run(["label"], {"X": x})[0], test_x)

    agreement = np.mean(emulated == expected)
    print(f"\nheld-out digits: {len(test_x)}, one run each")
    print(f"  accuracy on the emulated JPU:   {np.mean(emulated == test_y):.2%}")
    print(f"  accuracy with onnxruntime:      {np.mean(expected == test_y):.2%}  (same quantised ONNX model)")
    print(f"  predictions that agree:         {agreement:.2%}  ({np.sum(emulated != expected)} differ)")
    print(
        f"  latency per run (median):       {emulated_seconds * 1e6:.0f} us emulated, "
        f"{reference_seconds * 1e6:.0f} us onnxruntime (1 thread)"
    )
    print(
        "\nThe .qzm above is an emulated model, not the maker's compiled file: on the board, compile the ONNX"
    )
    print("model with the maker's tools.")
    print_next_steps(folder, args.commands_from, args.venv)
    return 0 if agreement >= 0.995 else 1


def print_next_steps(folder: Path, start: Path, venv: Path) -> None:
    qzm = relative(venv / "bin" / "qzm", start)
    if "/" not in qzm:
        qzm = f"./{qzm}"
    files = {name: relative(folder / name, start) for name in ("digits_int8.onnx", "digits.qzm", "digit.npy")}
    files["test_digits.npy"] = relative(folder / "test_digits.npy", start)
    print(
        f"\nFiles in {relative(folder, start)}: digits_float.onnx, digits_int8.onnx, digits.qzm, digit.npy,"
    )
    print("test_digits.npy (every held-out digit). Next:")
    print(f"  {qzm} inspect {files['digits.qzm']}")
    print(f"  {qzm} bench {files['digits.qzm']} --input X={files['digit.npy']} --runs 1000")
    print(
        f"  {qzm} check {files['digits_int8.onnx']} {files['digits.qzm']} "
        f"--input X={files['test_digits.npy']}"
    )


if __name__ == "__main__":
    sys.exit(main())
