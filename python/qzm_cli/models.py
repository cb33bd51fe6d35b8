"""Loading model files, choosing models and preparing their inputs, for every qzm command."""

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from QZ_QZMRuntime import QZ_QZMRuntime

from .arguments import UsageError, one_line

# numpy holds every element type but the 4-bit ones and MAX; the formats are those run() compares with.
NUMPY_FORMATS = {
    "S8": "b",
    "U8": "B",
    "F16": "e",
    "S16": "h",
    "U16": "H",
    "F32": "f",
    "S32": "i",
    "U32": "I",
    "F64": "d",
    "S64": "l",
    "U64": "L",
    "BOOL8": "?",
}


@dataclass(frozen=True)
class InputSpec:
    """One model input as the catalogue describes it."""

    model: str
    name: str
    dtype_name: str
    shape: tuple[int, ...]

    @property
    def numpy_dtype(self) -> np.dtype | None:
        code = NUMPY_FORMATS.get(self.dtype_name)
        return None if code is None else np.dtype(code)

    def describe(self) -> str:
        return f"{self.dtype_name} {list(self.shape)}"


def load(model_files: list[str], prog: str = "qzm") -> QZ_QZMRuntime:
    """One runtime over every file; a file that does not load is a bad argument. Models of the same name
    load, but only the first can be reached by name: that is said once on standard error."""
    try:
        runtime = QZ_QZMRuntime(model_files[0]) if len(model_files) == 1 else QZ_QZMRuntime(model_files)
    except RuntimeError as error:
        raise UsageError(one_line(str(error))) from None
    names = runtime.model_names
    for name in dict.fromkeys(name for name in names if names.count(name) > 1):
        print(
            f"{prog}: warning: {names.count(name)} models are named {name!r}; "
            "only the first loaded can be run or chosen by name",
            file=sys.stderr,
        )
    return runtime


def choose_models(runtime: QZ_QZMRuntime, requested: list[str] | None, several: bool) -> list[str]:
    """The models named by --model (in the order given), or the only model of the set."""
    loaded = runtime.model_names
    if requested:
        for name in requested:
            if name not in loaded:
                raise UsageError(f"no model {name!r} is loaded (models: {', '.join(loaded) or 'none'})")
        duplicates = sorted({name for name in requested if requested.count(name) > 1})
        if duplicates:
            raise UsageError(f"--model {duplicates[0]} is given twice")
        if len(requested) > 1 and not several:
            raise UsageError("give one --model: this command runs one model")
        return list(requested)
    if not loaded:
        raise UsageError("the model files hold no model")
    if len(loaded) > 1:
        how = (
            "one with --model NAME, or several with --model A --model B"
            if several
            else "one with --model NAME"
        )
        raise UsageError(f"{len(loaded)} models are loaded ({', '.join(loaded)}): choose {how}")
    return loaded


def input_specs(runtime: QZ_QZMRuntime, models: list[str]) -> list[InputSpec]:
    names, dtypes, shapes = runtime.input_names, runtime.input_dtypes, runtime.input_shapes
    return [
        InputSpec(model, name, dtypes[model][name].name, tuple(shapes[model][name]))
        for model in models
        for name in names[model]
    ]


def match_input(specs: list[InputSpec], name: str) -> InputSpec:
    """The input an --input NAME means: an input name, or MODEL:INPUT where several models share it."""
    model, sep, tensor = name.partition(":")
    if sep:
        qualified = [spec for spec in specs if spec.model == model and spec.name == tensor]
        if qualified:
            return qualified[0]
    matches = [spec for spec in specs if spec.name == name]
    if len(matches) == 1:
        return matches[0]
    if matches:
        owners = " and ".join(spec.model for spec in matches)
        raise UsageError(f"input {name!r} belongs to models {owners}: write MODEL:{name}=FILE.npy")
    known = ", ".join(spec.name for spec in specs) or "none"
    raise UsageError(f"no input {name!r} in the chosen model(s) (inputs: {known})")


def read_array(spec: InputSpec, path: str) -> np.ndarray:
    """The array of a .npy file, checked against the input so that a mismatch is told before anything runs."""
    try:
        array = np.load(Path(path), allow_pickle=False)
    except (OSError, ValueError) as error:
        raise UsageError(f"cannot read {path} for input {spec.name!r}: {one_line(str(error))}") from None
    if not isinstance(array, np.ndarray):
        raise UsageError(f"{path} holds several arrays (.npz); input {spec.name!r} needs one .npy array")
    expected = spec.numpy_dtype
    # Equal kind and width is the same element type to the user (numpy spells int64 'l' or 'q'); run()
    # compares type codes, so such an array is handed over in the input's own spelling.
    same_type = expected is not None and (array.dtype.kind, array.dtype.itemsize) == (
        expected.kind,
        expected.itemsize,
    )
    fits_shape = array.ndim == len(spec.shape) and all(
        size < 0 or size == actual for size, actual in zip(spec.shape, array.shape, strict=False)
    )
    if not same_type or not fits_shape:
        raise UsageError(
            f"input {spec.name!r} of model {spec.model!r} takes {spec.describe()}, "
            f"but {path} holds {dtype_name_of(array.dtype)} {list(array.shape)}"
        )
    return array if array.dtype.char == expected.char else array.astype(expected)


def dtype_name_of(dtype: np.dtype) -> str:
    """The element type's name for a numpy dtype (numpy's own name when there is none)."""
    for name, code in NUMPY_FORMATS.items():
        if (dtype.kind, dtype.itemsize) == (np.dtype(code).kind, np.dtype(code).itemsize):
            return name
    return str(dtype)


def random_array(spec: InputSpec, rng: np.random.Generator) -> np.ndarray:
    """Values of the input's type and shape: the whole range of small integer types, normal floats."""
    dtype = spec.numpy_dtype
    if dtype is None:
        raise UsageError(
            f"input {spec.name!r} of model {spec.model!r} is {spec.dtype_name}, which numpy cannot hold: "
            "this model cannot be run from Python"
        )
    if any(size < 0 for size in spec.shape):
        raise UsageError(
            f"input {spec.name!r} of model {spec.model!r} has a dynamic shape {list(spec.shape)}: "
            f"give it with --input {spec.name}=FILE.npy"
        )
    if dtype.kind == "b":
        return rng.integers(0, 2, spec.shape).astype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        low, high = max(int(info.min), -(2**15)), min(int(info.max), 2**15 - 1)
        return rng.integers(low, high, spec.shape, endpoint=True).astype(dtype)
    return rng.standard_normal(spec.shape).astype(dtype)


def prepare_inputs(
    runtime: QZ_QZMRuntime,
    models: list[str],
    given: list[tuple[str, str]],
    rng: np.random.Generator | None,
) -> dict[str, dict[str, np.ndarray]]:
    """Model -> input -> array: the given files, and random arrays for the rest (or a refusal without rng)."""
    specs = input_specs(runtime, models)
    chosen: dict[tuple[str, str], np.ndarray] = {}
    for name, path in given:
        spec = match_input(specs, name)
        if (spec.model, spec.name) in chosen:
            raise UsageError(f"input {spec.name!r} of model {spec.model!r} is given twice")
        chosen[spec.model, spec.name] = read_array(spec, path)
    missing = [spec for spec in specs if (spec.model, spec.name) not in chosen]
    if missing and rng is None:
        listed = ", ".join(f"{spec.name} ({spec.describe()})" for spec in missing)
        raise UsageError(f"missing inputs: {listed}; give each with --input NAME=FILE.npy")
    for spec in missing:
        chosen[spec.model, spec.name] = random_array(spec, rng)
    inputs: dict[str, dict[str, np.ndarray]] = {model: {} for model in models}
    for spec in specs:
        inputs[spec.model][spec.name] = chosen[spec.model, spec.name]
    return inputs
