"""Pybind11 binding for QZ_QZMRuntime class"""

import collections.abc
import typing

import numpy
import numpy.typing

class qzDNNDataType:
    """Element type of a tensor, as the accelerator names it.

    Members are reached through the class (``qzDNNDataType.F32``), compare equal to
    their int value and convert with ``int()``. ``S4``, ``U4`` and ``MAX`` have no
    numpy type: a model input or output of such a type cannot be run from Python.
    """

    S4: typing.ClassVar[qzDNNDataType]
    """4-bit signed integer (no numpy type). Value 0."""
    U4: typing.ClassVar[qzDNNDataType]
    """4-bit unsigned integer (no numpy type). Value 1."""
    S8: typing.ClassVar[qzDNNDataType]
    """numpy int8 ('b'). Value 2."""
    U8: typing.ClassVar[qzDNNDataType]
    """numpy uint8 ('B'). Value 3."""
    F16: typing.ClassVar[qzDNNDataType]
    """numpy float16 ('e'). Value 4."""
    S16: typing.ClassVar[qzDNNDataType]
    """numpy int16 ('h'). Value 5."""
    U16: typing.ClassVar[qzDNNDataType]
    """numpy uint16 ('H'). Value 6."""
    F32: typing.ClassVar[qzDNNDataType]
    """numpy float32 ('f'). Value 7."""
    S32: typing.ClassVar[qzDNNDataType]
    """numpy int32 ('i'). Value 8."""
    U32: typing.ClassVar[qzDNNDataType]
    """numpy uint32 ('I'). Value 9."""
    F64: typing.ClassVar[qzDNNDataType]
    """numpy float64 ('d'). Value 10."""
    S64: typing.ClassVar[qzDNNDataType]
    """numpy int64 spelt 'l' (an array of type code 'q' is refused). Value 11."""
    U64: typing.ClassVar[qzDNNDataType]
    """numpy uint64 spelt 'L' (an array of type code 'Q' is refused). Value 12."""
    BOOL8: typing.ClassVar[qzDNNDataType]
    """numpy bool ('?'), one byte. Value 13."""
    MAX: typing.ClassVar[qzDNNDataType]
    """One past the last element type; describes no type (no numpy type). Value 14."""
    __members__: typing.ClassVar[dict[str, qzDNNDataType]]
    """Every member by name, in value order."""
    def __init__(self, value: typing.SupportsInt) -> None:
        """The member of that value: ``qzDNNDataType(7) == qzDNNDataType.F32``."""
    def __eq__(self, other: object) -> bool:
        """Equal to the member and to the int of the same value; members cannot be ordered."""
    def __ne__(self, other: object) -> bool:
        """Not equal to the member or int of the same value."""
    def __hash__(self) -> int:
        """Hashes as its int value."""
    def __index__(self) -> int:
        """The int value."""
    def __int__(self) -> int:
        """The int value: ``int(qzDNNDataType.BOOL8) == 13``."""
    @property
    def name(self) -> str:
        """The member's name, for instance ``"F32"``."""
    @property
    def value(self) -> int:
        """The member's int value, for instance ``7``."""

class qzDNNQuantiType:
    """Quantisation kind of a tensor: ``NONE`` (0) or ``SCALE`` (1, scales and zero points apply)."""

    NONE: typing.ClassVar[qzDNNQuantiType]
    """Not quantised. Value 0."""
    SCALE: typing.ClassVar[qzDNNQuantiType]
    """real = (q - zero_point) * scale, per tensor or per index along ``axis``. Value 1."""
    __members__: typing.ClassVar[dict[str, qzDNNQuantiType]]
    """Every member by name, in value order."""
    def __init__(self, value: typing.SupportsInt) -> None:
        """The member of that value: ``qzDNNQuantiType(1) == qzDNNQuantiType.SCALE``."""
    def __eq__(self, other: object) -> bool:
        """Equal to the member and to the int of the same value; members cannot be ordered."""
    def __ne__(self, other: object) -> bool:
        """Not equal to the member or int of the same value."""
    def __hash__(self) -> int:
        """Hashes as its int value."""
    def __index__(self) -> int:
        """The int value."""
    def __int__(self) -> int:
        """The int value."""
    @property
    def name(self) -> str:
        """The member's name, ``"NONE"`` or ``"SCALE"``."""
    @property
    def value(self) -> int:
        """The member's int value, 0 or 1."""

class QuantParams:
    """One tensor's quantisation: a read-only copy made by the runtime (it cannot be built from Python).

    Values of ``input_quants`` and ``output_quants``::

        quant = runtime.input_quants["classifier"]["features"]
        real = (features.astype("float32") - quant.zero_point) * quant.scale
    """

    @property
    def scale(self) -> numpy.typing.NDArray[numpy.float32]:
        """The scales, a new float32 array on every read (shape (0,) when there are none)."""
    @property
    def zero_point(self) -> numpy.typing.NDArray[numpy.int32]:
        """The zero points, a new int32 array on every read (shape (0,) when there are none)."""
    @property
    def quant_type(self) -> qzDNNQuantiType:
        """``qzDNNQuantiType.SCALE`` for a quantised tensor, ``NONE`` otherwise."""
    @property
    def axis(self) -> int:
        """The axis the scales run along when there are several of them."""

class SchedParam:
    """One model's scheduling settings, as ``sched_params`` reports them.

    A copy: changing it changes nothing in the runtime. Settings change only
    through ``QZ_QZMRuntime.set_scheduling_params``.
    """

    priority: int
    """Task priority, 0 to 255; the accelerator runs higher values first. Default 0."""
    customId: int
    """A 64-bit id handed to every task of the model. Default 0."""
    jpu_cores: list[int]
    """Accelerator cores (0 to 3) the model's tasks may run on; ``[-1]`` (the default) or ``[]``: any core."""
    deviceId: int
    """A 32-bit unsigned device id handed to every task of the model. Default 0."""
    def __init__(self) -> None:
        """An empty record: priority 0, customId 0, jpu_cores [] and deviceId 0."""

class QZ_QZMRuntime:
    """A set of .qzm model files loaded onto the JPU: their metadata, their scheduling, and ``run``.

    ::

        runtime = QZ_QZMRuntime("classifier.qzm")
        outputs = runtime.run(features)          # {"classifier": {"probabilities": ..., "label": ...}}

    Every property returns a new copy; dicts keyed by model list the models in load
    order, and each model's tensors in the model's order. The models stay loaded
    until the last reference to the object goes.
    """

    @typing.overload
    def __init__(self, model_file: str) -> None:
        """Loads one model file (its name must end in ".qzm").

        Raises RuntimeError "The input qzm model {path} does not exist.", "Invalid model file
        extension. Only .qzm supported." or, when the accelerator refuses the file,
        "DNN Error (code: ..., desc: ...) qzDNN initialize from {path} file failed."
        """
    @typing.overload
    def __init__(self, model_files: collections.abc.Sequence[str]) -> None:
        """Loads several model files as one set; models are listed file by file.

        Raises RuntimeError "No input qzm model files provided." for an empty list, and the
        one-file messages for a bad path (the extension message then names the path).
        """
    version: typing.ClassVar[str]
    """Version text of the accelerator's model runtime, readable without a model:
    ``QZ_QZMRuntime.version``."""
    @property
    def model_names(self) -> list[str]:
        """Names of the loaded models, file by file, in each file's order."""
    @property
    def model_count(self) -> int:
        """Number of loaded models (``len(model_names)``)."""
    @property
    def input_counts(self) -> dict[str, int]:
        """Model -> number of inputs: ``{"classifier": 1}``."""
    @property
    def input_names(self) -> dict[str, list[str]]:
        """Model -> input names in the model's order: ``{"classifier": ["features"]}``."""
    @property
    def input_descs(self) -> dict[str, dict[str, str]]:
        """Model -> input -> description ("" when the input has none)."""
    @property
    def input_shapes(self) -> dict[str, dict[str, list[int]]]:
        """Model -> input -> dims; a negative size is dynamic (fixed by each run's array)."""
    @property
    def input_dtypes(self) -> dict[str, dict[str, qzDNNDataType]]:
        """Model -> input -> element type: ``runtime.input_dtypes["classifier"]["features"].name == "U8"``."""
    @property
    def input_quants(self) -> dict[str, dict[str, QuantParams]]:
        """Model -> input -> quantisation (every input has one, ``NONE`` when not quantised)."""
    @property
    def input_strides(self) -> dict[str, dict[str, list[int]]]:
        """Model -> input -> byte strides of the accelerator's layout; a negative stride is dynamic."""
    @property
    def output_counts(self) -> dict[str, int]:
        """Model -> number of outputs."""
    @property
    def output_names(self) -> dict[str, list[str]]:
        """Model -> output names in the model's order (the order of ``run``'s output dicts)."""
    @property
    def output_descs(self) -> dict[str, dict[str, str]]:
        """Model -> output -> description ("" when the output has none)."""
    @property
    def output_shapes(self) -> dict[str, dict[str, list[int]]]:
        """Model -> output -> dims: the shape of the array ``run`` returns."""
    @property
    def output_dtypes(self) -> dict[str, dict[str, qzDNNDataType]]:
        """Model -> output -> element type: the numpy type of the array ``run`` returns."""
    @property
    def output_quants(self) -> dict[str, dict[str, QuantParams]]:
        """Model -> output -> quantisation, to turn a quantised output into real values."""
    @property
    def output_strides(self) -> dict[str, dict[str, list[int]]]:
        """Model -> output -> byte strides: the strides of the array ``run`` returns (gaps between rows kept)."""
    @property
    def model_descs(self) -> dict[str, str]:
        """Model -> description ("" when the model has none)."""
    @property
    def qzm_descs(self) -> dict[str, str]:
        """Model file path, exactly as passed to the constructor -> the file's description (one entry per path)."""
    @property
    def sched_params(self) -> dict[str, SchedParam]:
        """Model -> a copy of its scheduling settings (defaults: priority 0, jpu_cores [-1], ids 0)."""
    def set_scheduling_params(
        self,
        priority: collections.abc.Mapping[str, int] | None = None,
        jpu_cores: collections.abc.Mapping[str, collections.abc.Sequence[int]] | None = None,
        custom_id: collections.abc.Mapping[str, int] | None = None,
        device_id: collections.abc.Mapping[str, int] | None = None,
    ) -> None:
        """Changes the scheduling of the named models for every later run; omitted settings stay.

        ::

            runtime.set_scheduling_params(priority={"classifier": 10}, jpu_cores={"classifier": [0, 1]})

        Applied in the order priority, jpu_cores, custom_id, device_id, entry by entry: a bad
        entry raises RuntimeError and leaves what came before it applied. A value that does not
        fit its type (a negative device id, a str) raises TypeError before anything changes.
        """
    @typing.overload
    def run(self, input_tensor: numpy.ndarray, *, model_name: str = ...) -> dict[str, dict[str, numpy.ndarray]]:
        """Runs a model that has exactly one input on one array.

        ``model_name`` picks the model; it may be left out when one model is loaded.
        Returns {model: {output: array}}: the arrays look straight into accelerator memory,
        which each array returns when its last reference goes.

        ::

            label = runtime.run(features)["classifier"]["label"]
        """
    @typing.overload
    def run(
        self, input_tensors: collections.abc.Mapping[str, numpy.ndarray], *, model_name: str = ...
    ) -> dict[str, dict[str, numpy.ndarray]]:
        """Runs one model on a dict of input name -> array.

        ``model_name`` picks the model; it may be left out when one model is loaded.

        ::

            outputs = runtime.run({"a": a, "b": b}, model_name="pair")["pair"]
        """
    @typing.overload
    def run(
        self,
        multi_input_tensors: collections.abc.Mapping[str, collections.abc.Mapping[str, numpy.ndarray]],
        *,
        model_name: str = ...,
    ) -> dict[str, dict[str, numpy.ndarray]]:
        """Runs several models at once, each on its own accelerator task: {model: {input: array}}.

        With ``model_name``, only that model of the dict runs.

        ::

            outputs = runtime.run({"classifier": {"features": features}, "pair": {"a": a, "b": b}})
        """
