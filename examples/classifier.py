"""A small quantised classifier, end to end on the (emulated) JPU.

Writes the model with the model-file tool, loads it, prints its catalogue,
runs it on a batch of real inputs and checks every prediction against a numpy
reference of the same computation.
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
import QZ_QZMRuntime
import qzmfile

FEATURES, HIDDEN, CLASSES, BATCH = 8, 16, 4, 6
INPUT_SCALE, INPUT_ZERO_POINT = 0.05, 128
PROB_SCALE, PROB_ZERO_POINT = 1.0 / 255.0, 0


def make_weights(seed: int = 7):
    rng = np.random.default_rng(seed)
    return {
        "w1": rng.normal(0.0, 0.5, (FEATURES, HIDDEN)).astype(np.float32),
        "b1": rng.normal(0.0, 0.1, HIDDEN).astype(np.float32),
        "w2": rng.normal(0.0, 0.5, (HIDDEN, CLASSES)).astype(np.float32),
        "b2": rng.normal(0.0, 0.1, CLASSES).astype(np.float32),
    }


def write_classifier(path: Path, weights: dict) -> Path:
    """x (uint8, quantised) -> dequantize -> dense -> relu -> dense -> softmax -> probabilities and class."""
    qzm = qzmfile.QzmFile(description="Example: a two-layer quantised classifier")
    model = qzm.add_model("classifier", description="8 features in, 4 classes out")
    model.add_input(
        "features",
        dtype="U8",
        dims=[BATCH, FEATURES],
        scales=[INPUT_SCALE],
        zero_points=[INPUT_ZERO_POINT],
        quant_type=qzmfile.QuantType.SCALE,
        description="quantised sensor features",
    )
    model.add_output(
        "probabilities",
        dtype="U8",
        dims=[BATCH, CLASSES],
        scales=[PROB_SCALE],
        zero_points=[PROB_ZERO_POINT],
        quant_type=qzmfile.QuantType.SCALE,
        description="class probabilities, quantised",
    )
    model.add_output("label", dtype="S32", dims=[BATCH], description="most likely class")
    for name, width in (("real", FEATURES), ("hidden", HIDDEN), ("active", HIDDEN), ("logits", CLASSES)):
        model.add_scratch(name, dtype="F32", dims=[BATCH, width])
    model.add_scratch("softmax", dtype="F32", dims=[BATCH, CLASSES])
    model.add_op("dequantize", inputs=["features"], outputs=["real"])
    model.add_op("matmul", inputs=["real"], outputs=["hidden"], weights=weights["w1"], bias=weights["b1"])
    model.add_op("relu", inputs=["hidden"], outputs=["active"])
    model.add_op("matmul", inputs=["active"], outputs=["logits"], weights=weights["w2"], bias=weights["b2"])
    model.add_op("softmax", inputs=["logits"], outputs=["softmax"])
    model.add_op("quantize", inputs=["softmax"], outputs=["probabilities"])
    model.add_op("argmax", inputs=["logits"], outputs=["label"])
    return qzm.write(path)


def reference(features: np.ndarray, weights: dict) -> tuple[np.ndarray, np.ndarray]:
    """The same computation in numpy, in float32."""
    real = (features.astype(np.float32) - np.float32(INPUT_ZERO_POINT)) * np.float32(INPUT_SCALE)
    hidden = np.maximum(real @ weights["w1"] + weights["b1"], np.float32(0))
    logits = hidden @ weights["w2"] + weights["b2"]
    exp = np.exp(logits - logits.max(axis=-1, keepdims=True))
    probabilities = exp / exp.sum(axis=-1, keepdims=True)
    quantised = np.clip(np.rint(probabilities / np.float32(PROB_SCALE)) + PROB_ZERO_POINT, 0, 255)
    return quantised.astype(np.uint8), logits.argmax(axis=-1).astype(np.int32)


def print_catalogue(runtime: QZ_QZMRuntime.QZ_QZMRuntime) -> None:
    print(f"QZ_QZMRuntime {QZ_QZMRuntime.QZ_QZMRuntime.version}: {runtime.model_count} model(s)")
    for model in runtime.model_names:
        print(f"model {model!r}: {runtime.model_descs[model]}")
        for side in ("input", "output"):
            shapes = getattr(runtime, f"{side}_shapes")[model]
            dtypes = getattr(runtime, f"{side}_dtypes")[model]
            quants = getattr(runtime, f"{side}_quants")[model]
            descs = getattr(runtime, f"{side}_descs")[model]
            for name in getattr(runtime, f"{side}_names")[model]:
                quant = quants[name]
                print(
                    f"  {side} {name!r}: {dtypes[name].name}{shapes[name]} "
                    f"{quant.quant_type.name} scale={quant.scale.tolist()}"
                    f" zero_point={quant.zero_point.tolist()}"
                    f" - {descs[name]}"
                )
        sched = runtime.sched_params[model]
        print(f"  scheduling: priority {sched.priority}, cores {sched.jpu_cores}")


def main() -> int:
    weights = make_weights()
    rng = np.random.default_rng(2026)
    features = rng.integers(0, 256, (BATCH, FEATURES), dtype=np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        path = write_classifier(Path(folder) / "classifier.qzm", weights)
        runtime = QZ_QZMRuntime.QZ_QZMRuntime(str(path))
        print_catalogue(runtime)
        runtime.set_scheduling_params(priority={"classifier": 10}, jpu_cores={"classifier": [0, 1]})
        outputs = runtime.run(features)["classifier"]

    expected_probabilities, expected_labels = reference(features, weights)
    print("\nsample  predicted  reference  probabilities (of 255)")
    for i in range(BATCH):
        print(
            f"{i:6d}  {outputs['label'][i]:9d}  {expected_labels[i]:9d}"
            f"  {outputs['probabilities'][i].tolist()}"
        )
    labels_match = np.array_equal(outputs["label"], expected_labels)
    # float32 sums may round differently in the last bit; a probability may land one step away
    worst = int(np.abs(outputs["probabilities"].astype(int) - expected_probabilities.astype(int)).max())
    print(f"\nlabels match the numpy reference: {labels_match}; largest probability difference: {worst}/255")
    return 0 if labels_match and worst <= 1 else 1


if __name__ == "__main__":
    sys.exit(main())
