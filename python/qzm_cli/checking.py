"""How far one output of the accelerator lies from its reference: differences, top-1 agreement, verdict."""

import math
from dataclasses import dataclass

import numpy as np

from .arguments import UsageError
from .models import dtype_name_of


@dataclass(frozen=True)
class Comparison:
    kind: str  # the element type, and "quantised" when its values stand for real ones
    max_abs: float
    max_rel: float
    top1_agreement: float | None  # None: the output is not one score per class (see is_class_scores)
    outside: int  # values outside the tolerance
    elements: int
    tolerance_text: str

    @property
    def ok(self) -> bool:
        return self.outside == 0

    def as_dict(self) -> dict:
        return {
            "type": self.kind,
            "max_abs": finite_or_none(self.max_abs),
            "max_rel": finite_or_none(self.max_rel),
            "top1_agreement": self.top1_agreement,
            "ok": self.ok,
            "outside": self.outside,
            "elements": self.elements,
            "tolerance": self.tolerance_text,
        }


def finite_or_none(value: float) -> float | None:
    """JSON has no infinity or NaN: a difference that is not a number (a NaN on one side) is null."""
    return value if math.isfinite(value) else None


def is_quantised(quant) -> bool:
    return quant.quant_type.name == "SCALE" and quant.scale.size > 0


def along_axis(values: np.ndarray, axis: int, ndim: int) -> np.ndarray:
    """Per-channel parameters shaped to broadcast over a stack of samples (axis counted within a sample)."""
    if values.size == 1:
        return values.reshape(())
    shape = [1] * (ndim + 1)
    shape[axis + 1] = values.size
    return values.reshape(shape)


def dequantise(stack: np.ndarray, quant, ndim: int) -> np.ndarray:
    scale = along_axis(quant.scale.astype(np.float64), quant.axis, ndim)
    zero_point = along_axis(quant.zero_point.astype(np.float64), quant.axis, ndim)
    return (stack.astype(np.float64) - zero_point) * scale


def is_class_scores(shape: tuple[int, ...]) -> bool:
    """Whether an output holds one score per class along its last axis: [classes], [batch, classes], with
    any axes of size 1 between them. An image-like output ([1, 3, 8, 8]) is not."""
    return len(shape) >= 1 and shape[-1] >= 2 and all(size == 1 for size in shape[1:-1])


@dataclass(frozen=True)
class Grid:
    """The steps a float output can take when a DequantizeLinear makes it: its scales, along axis."""

    scale: np.ndarray
    axis: int


def compare_output(
    emulated: np.ndarray,
    expected: np.ndarray,
    quant,
    atol: float,
    rtol: float,
    steps: float,
    name: str = "",
    grid: Grid | None = None,
) -> Comparison:
    """emulated and expected: one output of every sample, stacked along a first axis. grid: the output is
    float but dequantised from integers, so it moves in steps of its scale: --steps of them are allowed
    besides atol and rtol (a result one rounding step apart is one step off, not 1/255 off)."""
    if emulated.shape != expected.shape:
        if emulated.size != expected.size:
            raise UsageError(
                f"output {name!r}: the .qzm gives {list(emulated.shape[1:])} per sample, "
                f"the ONNX model {list(expected.shape[1:])}"
            )
        expected = expected.reshape(emulated.shape)
    per_sample = emulated.shape[1:]
    quantised = is_quantised(quant) and emulated.dtype.kind in "iu"
    ours = dequantise(emulated, quant, len(per_sample)) if quantised else emulated.astype(np.float64)
    # A reference of the same quantised type holds the same kind of values; a float reference (the float
    # original of a quantised model) is compared as it is.
    if quantised and expected.dtype.kind in "iu":
        theirs = dequantise(expected, quant, len(per_sample))
    else:
        theirs = expected.astype(np.float64)

    both_nan = np.isnan(ours) & np.isnan(theirs)
    with np.errstate(invalid="ignore"):
        same = (ours == theirs) | both_nan
        difference = np.where(same, 0.0, np.abs(ours - theirs))
    difference = np.where(np.isnan(difference), np.inf, difference)
    if quantised:
        allowed = steps * np.abs(along_axis(quant.scale.astype(np.float64), quant.axis, len(per_sample)))
        tolerance_text = f"{steps:g} step" + ("" if steps == 1 else "s")
        if quant.scale.size == 1:
            tolerance_text += f" ({steps * abs(float(quant.scale[0])):.4g})"
    else:
        allowed = atol + rtol * np.abs(theirs)
        tolerance_text = f"atol {atol:g} + rtol {rtol:g}"
        if grid is not None and grid.scale.size in (1, per_sample[grid.axis] if per_sample else 1):
            step = np.abs(along_axis(grid.scale.astype(np.float64), grid.axis, len(per_sample)))
            # atol on top: both sides are float32, so one step apart comes out a rounding error more or less
            allowed = np.maximum(allowed, steps * step + atol)
            tolerance_text += f", or {steps:g} step" + ("" if steps == 1 else "s")
            if grid.scale.size == 1:
                tolerance_text += f" ({steps * abs(float(grid.scale.reshape(-1)[0])):.4g})"
    outside = int(np.count_nonzero(~same & ~(difference <= allowed)))

    max_abs = float(difference.max()) if difference.size else 0.0
    nonzero = np.abs(theirs) > 0
    relative = difference[nonzero] / np.abs(theirs[nonzero])
    max_rel = float(relative.max()) if relative.size else 0.0

    top1 = None
    if is_class_scores(per_sample) and (quantised or emulated.dtype.kind == "f"):
        agree = np.argmax(ours, axis=-1) == np.argmax(theirs, axis=-1)
        top1 = float(agree.mean())
    kind = dtype_name_of(emulated.dtype) + (" quantised" if quantised else "")
    return Comparison(kind, max_abs, max_rel, top1, outside, int(emulated.size), tolerance_text)
