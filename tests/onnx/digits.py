"""Whole models on scikit-learn's bundled handwritten digits (8x8, offline), for the tests, the benchmark and
the figures in docs/onnx-import.md.

    .venv/bin/python tests/onnx/digits.py      prints the agreement of every model with onnxruntime

Models: LogisticRegression and MLPClassifier exported with skl2onnx (zipmap off), and a small CNN written
with onnx.helper (two 3x3 convolutions with max pooling; the convolutions are fixed-seed random features,
the classifier on top is fitted by least squares on them). Each is float or statically quantised with
onnxruntime (QDQ or QOperator format, calibrated on training digits).
"""

import contextlib
import functools
import io
import logging
import pathlib
import sys
import tempfile
import time
import warnings

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEED = 2026
KINDS = ("logistic", "mlp", "cnn")
VARIANTS = ("float", "qdq", "qoperator")


@functools.cache
def digits():
    """(train images, train labels, test images, test labels): float32 pixels 0..16, a fixed 25% held out."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # scikit-learn's loader against numpy 2.5
        images, labels = load_digits(return_X_y=True)
    train_x, test_x, train_y, test_y = train_test_split(
        images.astype(np.float32), labels, test_size=0.25, random_state=SEED, stratify=labels
    )
    return train_x, train_y, test_x, test_y


def input_of(kind: str, images: np.ndarray) -> np.ndarray:
    """The model's input for a batch of flat 64-pixel images."""
    return images.reshape(-1, 1, 8, 8) if kind == "cnn" else images


def input_name(kind: str) -> str:
    return "image" if kind == "cnn" else "X"


def sklearn_model(kind: str) -> onnx.ModelProto:
    """LogisticRegression or MLPClassifier fitted on the training digits, as ONNX (batch dimension
    dynamic)."""
    from skl2onnx import to_onnx
    from sklearn.linear_model import LogisticRegression
    from sklearn.neural_network import MLPClassifier
    from threadpoolctl import threadpool_limits

    train_x, train_y, _, _ = digits()
    if kind == "logistic":
        classifier = LogisticRegression(max_iter=300)
    else:
        classifier = MLPClassifier(hidden_layer_sizes=(32,), max_iter=100, random_state=SEED)
    # one BLAS thread: several BLAS and OpenMP pools sharing two cores make the fit a hundred times slower
    with warnings.catch_warnings(), threadpool_limits(1):
        warnings.simplefilter("ignore")  # convergence warnings: a few hundred iterations are plenty here
        classifier.fit(train_x / 16.0, train_y)
        # the scaling by 1/16 is part of the exported model, so that the model takes raw pixels
        exported = to_onnx(classifier, train_x[:1], options={"zipmap": False}, target_opset=21)
    return _with_input_scaling(exported, "X", 1.0 / 16.0)


def _with_input_scaling(model: onnx.ModelProto, name: str, factor: float) -> onnx.ModelProto:
    scaled = f"{name}_scaled"
    for node in model.graph.node:
        node.input[:] = [scaled if value == name else value for value in node.input]
    model.graph.initializer.append(numpy_helper.from_array(np.float32(factor), f"{name}_factor"))
    model.graph.node.insert(0, helper.make_node("Mul", [name, f"{name}_factor"], [scaled]))
    # skl2onnx may list the default domain twice; onnxruntime's quantiser needs it once
    opsets = {entry.domain: entry.version for entry in model.opset_import}
    del model.opset_import[:]
    model.opset_import.extend(helper.make_opsetid(d, v) for d, v in opsets.items())
    return model


def cnn_model() -> onnx.ModelProto:
    """image [N, 1, 8, 8] -> Conv 8x3x3 -> Relu -> MaxPool 2 -> Conv 16x3x3 -> Relu -> MaxPool 2 -> Flatten
    -> Gemm 64x10 -> Softmax (probabilities) and ArgMax (label)."""
    rng = np.random.default_rng(SEED)
    w1 = rng.normal(0, np.sqrt(2 / 9), (8, 1, 3, 3)).astype(np.float32)
    b1 = rng.normal(0, 0.05, 8).astype(np.float32)
    w2 = rng.normal(0, np.sqrt(2 / 72), (16, 8, 3, 3)).astype(np.float32)
    b2 = rng.normal(0, 0.05, 16).astype(np.float32)
    features = _cnn_graph(w1, b1, w2, b2, head=None)
    train_x, train_y, _, _ = digits()
    import onnxruntime as ort

    session = ort.InferenceSession(features.SerializeToString(), providers=["CPUExecutionProvider"])
    (activations,) = session.run(None, {"image": input_of("cnn", train_x)})
    weights, bias = _least_squares_classifier(activations, train_y)
    return _cnn_graph(w1, b1, w2, b2, head=(weights, bias))


def _least_squares_classifier(features: np.ndarray, labels: np.ndarray, ridge: float = 1.0):
    """Weights and bias of a linear classifier: ridge regression onto one-hot labels, scaled so that the
    softmax of its scores is a usable probability."""
    design = np.hstack([features, np.ones((len(features), 1), np.float32)]).astype(np.float64)
    targets = np.eye(10)[labels] * 8.0 - 4.0
    solution = np.linalg.solve(design.T @ design + ridge * np.eye(design.shape[1]), design.T @ targets)
    return solution[:-1].astype(np.float32), solution[-1].astype(np.float32)


def _cnn_graph(w1, b1, w2, b2, head) -> onnx.ModelProto:
    nodes = [
        helper.make_node("Mul", ["image", "pixel_scale"], ["scaled"]),
        helper.make_node("Conv", ["scaled", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("MaxPool", ["r2"], ["p2"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["p2"], ["features"], axis=1),
    ]
    initializers = [
        numpy_helper.from_array(np.float32(1 / 16), "pixel_scale"),
        *(numpy_helper.from_array(a, n) for a, n in ((w1, "w1"), (b1, "b1"), (w2, "w2"), (b2, "b2"))),
    ]
    image = helper.make_tensor_value_info("image", TensorProto.FLOAT, ["N", 1, 8, 8])
    if head is None:
        outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["N", 64])]
    else:
        weights, bias = head
        initializers += [numpy_helper.from_array(weights, "w3"), numpy_helper.from_array(bias, "b3")]
        nodes += [
            helper.make_node("Gemm", ["features", "w3", "b3"], ["scores"]),
            helper.make_node("Softmax", ["scores"], ["probabilities"], axis=1),
            helper.make_node("ArgMax", ["scores"], ["label"], axis=1, keepdims=0),
        ]
        outputs = [
            helper.make_tensor_value_info("label", TensorProto.INT64, ["N"]),
            helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, ["N", 10]),
        ]
    graph = helper.make_graph(nodes, "digits_cnn", [image], outputs, initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)], ir_version=10)


@functools.cache
def float_model(kind: str) -> onnx.ModelProto:
    return cnn_model() if kind == "cnn" else sklearn_model(kind)


@functools.cache
def model(kind: str, variant: str, batch: int) -> onnx.ModelProto:
    """The float model, or the model quantised statically with onnxruntime (QDQ or QOperator) on 200
    training digits. The logistic regression's LinearClassifier is quantised in its standard form
    (qzmfile.onnx_import.to_standard_onnx: Gemm ...), which onnxruntime's quantiser can read."""
    source = float_model(kind)
    if variant == "float":
        return source
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
    from qzmfile.onnx_import import to_standard_onnx

    name = input_name(kind)
    op_types = None
    if kind == "logistic":
        source = to_standard_onnx(source, {name: [batch, 64]})
        op_types = ["Gemm"]  # the Normalizer's row sums stay float, as they are in the original model
    train_x = digits()[0]

    class Calibration(CalibrationDataReader):
        def __init__(self):
            size = batch if kind == "logistic" else 1
            self.batches = iter(
                {name: input_of(kind, train_x[i : i + size])}
                for i in range(0, 200 * size, size)
                if i + size <= len(train_x)
            )

        def get_next(self):
            return next(self.batches, None)

    with tempfile.TemporaryDirectory() as folder:
        source_path, target_path = pathlib.Path(folder, "float.onnx"), pathlib.Path(folder, "quantised.onnx")
        onnx.save(source, source_path)
        fmt = QuantFormat.QDQ if variant == "qdq" else QuantFormat.QOperator
        # the quantiser prints its advice on pre-processing larger models, and some of its types
        logging.getLogger().setLevel(logging.ERROR)
        with contextlib.redirect_stdout(io.StringIO()):
            quantize_static(
                str(source_path),
                str(target_path),
                Calibration(),
                quant_format=fmt,
                activation_type=QuantType.QUInt8,
                weight_type=QuantType.QInt8,
                per_channel=kind == "cnn",
                # 7-bit weights: onnxruntime's uint8 x int8 kernels on x86 without VNNI add pairs of
                # products in saturating 16-bit lanes, which full-range weights overflow (its documented
                # advice is reduce_range there). Its results then differ from ONNX's int32 arithmetic,
                # which the emulator computes exactly; with 7-bit weights they are the same.
                reduce_range=True,
                op_types_to_quantize=op_types,
            )
        return onnx.load(target_path)


def onnxruntime_outputs(onnx_model: onnx.ModelProto, inputs: dict) -> dict:
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3
    session = ort.InferenceSession(
        onnx_model.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    names = [o.name for o in session.get_outputs()]
    return dict(zip(names, session.run(None, inputs), strict=True))


def output_step(onnx_model: onnx.ModelProto, output: str) -> float:
    """One quantisation step of a float output computed by DequantizeLinear (through Identity copies);
    0 for an output that is not dequantised."""
    producers = {o: n for n in onnx_model.graph.node for o in n.output}
    constants = {t.name: numpy_helper.to_array(t) for t in onnx_model.graph.initializer}
    node = producers.get(output)
    while node is not None and node.op_type == "Identity":
        node = producers.get(node.input[0])
    if node is None or node.op_type != "DequantizeLinear":
        return 0.0
    return float(np.max(constants[node.input[1]]))


def run_both(kind: str, variant: str, folder: pathlib.Path):
    """Imports the model for the whole test set, runs it on the emulated accelerator and with onnxruntime;
    returns (emulator outputs, onnxruntime outputs, test labels, onnx model)."""
    import qzmfile
    from QZ_QZMRuntime import QZ_QZMRuntime

    _, _, test_x, test_y = digits()
    batch = len(test_x)
    onnx_model = model(kind, variant, batch)
    images = input_of(kind, test_x)
    name = input_name(kind)
    qzm = qzmfile.from_onnx(onnx_model, input_shapes={name: list(images.shape)}, name=f"{kind}_{variant}")
    runtime = QZ_QZMRuntime(str(qzm.write(folder / f"{kind}_{variant}.qzm")))
    emulated = {k: np.array(v) for k, v in runtime.run({name: images})[f"{kind}_{variant}"].items()}
    del runtime
    return emulated, onnxruntime_outputs(onnx_model, {name: images}), test_y, onnx_model


def main() -> int:
    """Prints the whole-model figures recorded in docs/onnx-import.md."""
    print("model     variant    accuracy (emulator / onnxruntime)  agreement  max |probability difference|")
    with tempfile.TemporaryDirectory() as folder:
        for kind in KINDS:
            for variant in VARIANTS:
                start = time.perf_counter()
                emulated, reference, truth, onnx_model = run_both(kind, variant, pathlib.Path(folder))
                agree = np.mean(emulated["label"] == reference["label"])
                difference = np.abs(emulated["probabilities"] - reference["probabilities"]).max()
                step = output_step(onnx_model, "probabilities")
                steps = f" ({difference / step:.2f} steps)" if step else ""
                print(
                    f"{kind:9s} {variant:9s}  {np.mean(emulated['label'] == truth):.4f} / "
                    f"{np.mean(reference['label'] == truth):.4f}           {agree:.4f}     "
                    f"{difference:.2e}{steps}"
                    f"   [{time.perf_counter() - start:.1f} s]"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
