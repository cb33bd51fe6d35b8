"""The one table of ONNX operators the importer takes, and how each is written.

An operator in EMULATED_OPERATORS is written as the emulator's graph operation of the same name (see
docs/onnx-import.md, "How an operator is written"): its attributes become parameters, its constant inputs
`const<position>` parameters. Every other operator in OPERATORS is lowered (onnx_lowering) into emulated
ones. An operator, opset, attribute, attribute value or element type missing from this table is refused.
"""

import dataclasses
from collections.abc import Callable, Mapping

import numpy as np
import onnx
from onnx import TensorProto, helper

from . import onnx_lowering as lowering
from . import onnx_networks as networks
from .onnx_graph import DEFAULT_DOMAIN, LATEST_OPSET, ML_DOMAIN, MS_DOMAIN, QZM_TYPES, type_name

# The graph operations the emulator runs, with the semantics of ONNX's latest opset (LATEST_OPSET).
EMULATED_OPERATORS = frozenset(
    """Add Sub Mul Div MatMul Gemm Conv MaxPool AveragePool GlobalAveragePool BatchNormalization Relu
    LeakyRelu Clip Sigmoid Tanh Softmax ArgMax Flatten Reshape Transpose Concat Identity Cast QuantizeLinear
    DequantizeLinear QLinearConv QLinearMatMul MatMulInteger ConvInteger Abs Exp Neg Sqrt ReduceSum ReduceMax
    ReduceMean Squeeze Unsqueeze Gather Max Min Pow Erf Softplus Equal Less Greater LessOrEqual GreaterOrEqual
    Where ReduceMin Log And Or Xor Not""".split()
)

# Never evaluated at import even with constant inputs: quantised weights stay quantised on the accelerator.
NOT_FOLDED = frozenset({"QuantizeLinear", "DequantizeLinear"})


@dataclasses.dataclass(frozen=True)
class Attr:
    """How one attribute is taken.

    write: written as a parameter of the same name (False: accepted and not needed, e.g. BatchNormalization's
    momentum at inference). allowed: a test of the value, with `expected` saying what is supported.
    resolve: for attributes the emulator does not take (strings), a function (node, attrs, dims_of) giving
    the parameters that replace it.
    """

    write: bool = True
    allowed: Callable | None = None
    expected: str = ""
    resolve: Callable | None = None


KEEP = Attr()
DROP = Attr(write=False)


def only(*values, write=False) -> Attr:
    return Attr(
        write=write, allowed=lambda v: v in values, expected="supported: " + ", ".join(map(repr, values))
    )


@dataclasses.dataclass(frozen=True)
class OperatorSpec:
    """One operator: how a node of it is checked and written.

    oldest: the oldest opset whose form is taken; convert_below: opsets below it are rewritten to the
    latest form by `convert`. lower: for operators the emulator does not run, the rewrite into ones it runs.
    prepare: for operators the emulator runs, a rewrite tried first (float16 computed in float32, a check
    of the static shapes, ...): the replacement nodes, or None to take the node as it is.
    constant_inputs: input positions that must be constants (so every result has static dims).
    results: how many outputs the emulator writes; later ones may exist only while nothing reads them.
    default_operand: the value of an omitted input followed by given ones (position, graph, node).
    element_types: narrower element types than ONNX's, by input position.
    scalar_operands: positions of scales and zero points where a one-element 1-D constant means one value
    for the whole tensor (as onnxruntime reads it); it is written as a 0-d constant.
    """

    op_type: str
    attributes: Mapping[str, Attr] = dataclasses.field(default_factory=dict)
    domain: str = DEFAULT_DOMAIN
    oldest: int = 1
    convert_below: int = 0
    convert: Callable | None = None
    lower: Callable | None = None
    prepare: Callable | None = None
    constant_inputs: Mapping[int, str] = dataclasses.field(default_factory=dict)
    results: int = 1
    default_operand: Callable | None = None
    element_types: Mapping[int, frozenset] = dataclasses.field(default_factory=dict)
    scalar_operands: tuple[int, ...] = ()
    notes: str = ""

    @property
    def key(self) -> tuple[str, str]:
        return (self.domain, self.op_type)

    @property
    def emulated(self) -> bool:
        return self.lower is None


# --- auto_pad -> pads -----------------------------------------------------------------------------------


def _resolve_auto_pad(node, attrs, dims_of) -> dict:
    """SAME_UPPER / SAME_LOWER / VALID become explicit pads from the static shapes (VALID: none)."""
    mode = attrs["auto_pad"].decode() if isinstance(attrs["auto_pad"], bytes) else str(attrs["auto_pad"])
    if mode == "NOTSET":
        return {}
    if mode not in ("SAME_UPPER", "SAME_LOWER", "VALID"):
        raise ValueError(f"attribute 'auto_pad' = {mode!r} is not an auto_pad mode")
    spatial = dims_of(node.input[0])[2:]
    kernel = attrs.get("kernel_shape") or dims_of(node.input[_weight_position(node)])[2:]
    strides = attrs.get("strides") or [1] * len(spatial)
    dilations = attrs.get("dilations") or [1] * len(spatial)
    begins, ends = [], []
    for size, k, s, d in zip(spatial, kernel, strides, dilations, strict=True):
        if mode == "VALID":
            total = 0
        else:
            out = -(-size // s)
            total = max(0, (out - 1) * s + (k - 1) * d + 1 - size)
        small, large = total // 2, total - total // 2
        begins.append(small if mode != "SAME_LOWER" else large)
        ends.append(large if mode != "SAME_LOWER" else small)
    params = {"pads": np.array(begins + ends, np.int64)}
    # VALID keeps ceil_mode: a last window that runs past the input counts, as onnxruntime and ONNX's shape
    # inference have it; SAME's padding already makes ceil(in / stride) windows.
    if "ceil_mode" in attrs and mode != "VALID":
        params["ceil_mode"] = 0
    return params


def _weight_position(node) -> int:
    return 3 if node.op_type == "QLinearConv" else 1


AUTO_PAD = Attr(resolve=_resolve_auto_pad)
AXES = "the axes must be a constant, so that the result has static dims"
WINDOW = {"auto_pad": AUTO_PAD, "kernel_shape": KEEP, "pads": KEEP, "strides": KEEP, "dilations": KEEP}
CONV = {**WINDOW, "group": KEEP}
POOL = {**WINDOW, "ceil_mode": KEEP}


# --- omitted middle inputs --------------------------------------------------------------------------------


def _lowest_of_input0(position, type_of, node) -> np.ndarray:
    dtype = helper.tensor_dtype_to_np_dtype(type_of(node.input[0]).elem_type)
    info = np.finfo(dtype) if dtype.kind == "f" else np.iinfo(dtype)
    return np.array(info.min, dtype)


def _zero_like_input0(position, type_of, node) -> np.ndarray:
    return np.zeros((), helper.tensor_dtype_to_np_dtype(type_of(node.input[0]).elem_type))


# Narrower than ONNX: the emulator multiplies matrices in float32, float64 and 32/64-bit integers only
# (float16 is widened to float32 by the importer), Gemm only floats, and it quantises float32.
_FLOAT = frozenset({TensorProto.FLOAT})
_FLOAT_OR_DOUBLE = frozenset({TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE})
_NO_HALF = frozenset(
    {
        TensorProto.FLOAT,
        TensorProto.FLOAT16,
        TensorProto.DOUBLE,
        TensorProto.INT32,
        TensorProto.INT64,
        TensorProto.UINT32,
        TensorProto.UINT64,
    }
)


# --- the table ------------------------------------------------------------------------------------------

_SPECS = [
    # element-wise, numpy broadcasting
    *(
        OperatorSpec(op, convert_below=7, convert=lowering.legacy_broadcast)
        for op in ("Add", "Sub", "Mul", "Div")
    ),
    *(
        OperatorSpec(op, convert_below=6, convert=lowering.drop_consumed_inputs)
        for op in ("Relu", "Sigmoid", "Tanh", "Abs", "Exp", "Neg", "Sqrt", "Log")
    ),
    OperatorSpec("Erf", oldest=9),
    OperatorSpec("Softplus"),
    *(
        OperatorSpec(op, prepare=networks.pairwise, notes="more or fewer than two inputs: pair by pair")
        for op in ("Max", "Min")
    ),
    *(
        OperatorSpec(op, lower=networks.variadic, notes="Add pair by pair (Mean: then Div)")
        for op in ("Sum", "Mean")
    ),
    OperatorSpec(
        "Pow",
        oldest=7,
        prepare=networks.same_type_exponent,
        element_types={0: _FLOAT_OR_DOUBLE},
        notes="float; an exponent of another type is cast to the base's",
    ),
    *(OperatorSpec(op, oldest=7) for op in ("Equal", "Less", "Greater")),
    *(OperatorSpec(op, oldest=12) for op in ("LessOrEqual", "GreaterOrEqual")),
    OperatorSpec("Where", oldest=9),
    *(OperatorSpec(op, oldest=7) for op in ("And", "Or", "Xor")),
    OperatorSpec("Not"),
    OperatorSpec(
        "HardSigmoid",
        oldest=6,
        lower=networks.hard_sigmoid,
        notes="Clip(alpha * x + beta, 0, 1)",
    ),
    OperatorSpec("HardSwish", lower=networks.hard_swish, notes="x * HardSigmoid(x), alpha 1/6, beta 0.5"),
    OperatorSpec("Gelu", lower=networks.gelu, notes="with Erf, or Tanh for approximate='tanh'"),
    OperatorSpec("Mish", lower=networks.mish, notes="x * Tanh(Softplus(x))"),
    OperatorSpec("PRelu", oldest=7, lower=networks.prelu, notes="Where(x < 0, slope * x, x)"),
    OperatorSpec("Reciprocal", convert_below=6, lower=networks.reciprocal, notes="Div(1, x), float"),
    OperatorSpec("CastLike", lower=networks.cast_like, notes="Cast to the second input's element type"),
    OperatorSpec("LeakyRelu", {"alpha": KEEP}, convert_below=6, convert=lowering.drop_consumed_inputs),
    OperatorSpec(
        "Clip",
        convert_below=11,
        convert=lowering.clip_legacy,
        default_operand=_lowest_of_input0,
        notes="min omitted but max given: min is the lowest value of the type",
    ),
    OperatorSpec(
        "Cast",
        {"to": KEEP, "saturate": DROP, "round_mode": DROP},
        convert_below=6,
        convert=lowering.cast_legacy,
        notes="saturate and round_mode only concern 8-bit floats",
    ),
    OperatorSpec("Identity"),
    # matrices
    OperatorSpec(
        "MatMul",
        prepare=networks.through_float32,
        element_types={0: _NO_HALF, 1: _NO_HALF},
        notes="float16 computed in float32, rounded once",
    ),
    OperatorSpec(
        "Gemm",
        {"alpha": KEEP, "beta": KEEP, "transA": KEEP, "transB": KEEP},
        convert_below=7,
        convert=lowering.gemm_legacy,
        prepare=networks.through_float32,
        element_types={0: _FLOAT_OR_DOUBLE, 1: _FLOAT_OR_DOUBLE, 2: _FLOAT_OR_DOUBLE},
        notes="float16 computed in float32, rounded once; integer Gemm is not supported",
    ),
    OperatorSpec("MatMulInteger", default_operand=_zero_like_input0, scalar_operands=(2, 3)),
    OperatorSpec("QLinearMatMul", scalar_operands=(1, 2, 4, 5, 6, 7)),
    # convolution
    OperatorSpec(
        "Conv",
        CONV,
        prepare=networks.conv_prepare,
        element_types={0: _FLOAT_OR_DOUBLE, 1: _FLOAT_OR_DOUBLE, 2: _FLOAT_OR_DOUBLE},
        notes="float16 computed in float32, rounded once",
    ),
    OperatorSpec(
        "ConvInteger",
        CONV,
        prepare=networks.check_window,
        default_operand=_zero_like_input0,
        scalar_operands=(2, 3),
    ),
    OperatorSpec("QLinearConv", CONV, prepare=networks.check_window, scalar_operands=(1, 2, 4, 5, 6, 7)),
    OperatorSpec(
        "ConvTranspose",
        {**CONV, "output_padding": KEEP, "output_shape": KEEP},
        lower=networks.conv_transpose,
        constant_inputs={1: "the weights must be a constant"},
        notes="Conv over the input spread by the strides, weights flipped and transposed per group",
    ),
    # pooling and normalisation
    OperatorSpec("MaxPool", {**POOL, "storage_order": KEEP}, results=2, prepare=networks.check_window),
    OperatorSpec("AveragePool", {**POOL, "count_include_pad": KEEP}, prepare=networks.check_window),
    OperatorSpec("GlobalMaxPool", lower=networks.global_max_pool, notes="ReduceMax over the spatial axes"),
    OperatorSpec("GlobalAveragePool"),
    OperatorSpec(
        "BatchNormalization",
        {"epsilon": KEEP, "momentum": DROP, "training_mode": only(0)},
        convert_below=9,
        convert=lowering.batchnorm_legacy,
        notes="inference only: training_mode 0, the running-statistics outputs are not supported",
    ),
    OperatorSpec(
        "Softmax",
        {"axis": KEEP},
        convert_below=13,
        convert=lowering.softmax_legacy,
        notes="before opset 13 (2-D coercion) written as Reshape -> Softmax -> Reshape",
    ),
    *(
        OperatorSpec(
            op,
            {"keepdims": KEEP, "noop_with_empty_axes": KEEP},
            convert_below=since,
            convert=lowering.axes_to_input,
            constant_inputs={1: AXES},
        )
        for op, since in (("ReduceSum", 13), ("ReduceMax", 18), ("ReduceMean", 18))
    ),
    OperatorSpec(
        "ReduceMin",
        {"keepdims": KEEP, "noop_with_empty_axes": KEEP},
        convert_below=18,
        convert=lowering.axes_to_input,
        constant_inputs={1: AXES},
    ),
    OperatorSpec(
        "ReduceL2",
        {"keepdims": KEEP, "noop_with_empty_axes": KEEP},
        lower=networks.reduce_l2,
        constant_inputs={1: AXES},
        notes="Sqrt(ReduceSum(x * x)), float",
    ),
    OperatorSpec("ArgMax", {"axis": KEEP, "keepdims": KEEP, "select_last_index": KEEP}),
    OperatorSpec(
        "LayerNormalization",
        oldest=17,
        lower=networks.layer_normalization,
        notes="(x - mean) / sqrt(variance + epsilon), scaled and shifted; float16 normalised in float32; "
        "the Mean and InvStdDev results (training) are refused",
    ),
    OperatorSpec(
        "InstanceNormalization",
        oldest=6,
        lower=networks.instance_normalization,
        notes="as LayerNormalization",
    ),
    OperatorSpec(
        "GroupNormalization",
        oldest=18,
        lower=networks.group_normalization,
        notes="the groups as an axis of a Reshape; before opset 21 scale and bias per group",
    ),
    # shapes
    OperatorSpec("Flatten", {"axis": KEEP}),
    OperatorSpec(
        "Reshape",
        {"allowzero": KEEP},
        convert_below=5,
        convert=lowering.reshape_legacy,
        constant_inputs={1: "the shape must be a constant, so that the result has static dims"},
    ),
    OperatorSpec("Transpose", {"perm": KEEP}),
    OperatorSpec("Concat", {"axis": KEEP}, convert_below=4, convert=lowering.concat_legacy),
    *(
        OperatorSpec(op, convert_below=13, convert=lowering.axes_to_input, constant_inputs={1: AXES})
        for op in ("Squeeze", "Unsqueeze")
    ),
    OperatorSpec("Gather", {"axis": KEEP}),
    OperatorSpec(
        "Slice",
        lower=networks.slice_,
        constant_inputs={i: "starts, ends, axes and steps must be constants" for i in range(1, 5)},
        notes="a Gather of the positions kept, per sliced axis",
    ),
    OperatorSpec(
        "Split",
        lower=networks.split,
        constant_inputs={1: "the split must be a constant"},
        notes="a Gather per output",
    ),
    OperatorSpec(
        "Tile",
        oldest=6,
        lower=networks.tile,
        constant_inputs={1: "the repeats must be a constant"},
        notes="Gather",
    ),
    OperatorSpec(
        "Expand",
        oldest=8,
        lower=networks.expand,
        constant_inputs={1: "the shape must be a constant"},
        notes="Reshape, then a Gather of position 0 along each expanded axis",
    ),
    OperatorSpec(
        "Pad",
        oldest=2,
        lower=networks.pad,
        constant_inputs={i: "pads, constant_value and axes must be constants" for i in range(1, 4)},
        notes="constant: Concat with constant blocks; reflect, edge, wrap: Gather",
    ),
    *(
        OperatorSpec(op, lower=networks.depth_to_space, notes="Reshape -> Transpose -> Reshape")
        for op in ("DepthToSpace", "SpaceToDepth")
    ),
    OperatorSpec(
        "Resize",
        oldest=11,
        lower=networks.resize,
        constant_inputs={i: "roi, scales and sizes must be constants" for i in range(1, 4)},
        notes="nearest: Gather; linear (float): two Gathers, weights and a sum per resized axis; "
        "cubic, antialias and tf_crop_and_resize refused",
    ),
    OperatorSpec(
        "Upsample",
        oldest=7,
        lower=networks.upsample,
        constant_inputs={1: "the scales must be a constant"},
        notes="nearest by whole factors: Gather",
    ),
    # detector post-processing: refused, with the reason
    *(
        OperatorSpec(op, lower=networks.post_processing, notes="refused: export without post-processing")
        for op in ("NonMaxSuppression", "TopK", "NonZero", "RoiAlign")
    ),
    # quantisation
    OperatorSpec(
        "QuantizeLinear",
        {
            "axis": KEEP,
            "saturate": DROP,
            "block_size": only(0),
            "output_dtype": DROP,
            "precision": only(0, TensorProto.FLOAT, write=True),  # the division in the scale's type, or float
        },
        oldest=10,
        scalar_operands=(1, 2),
        element_types={0: _FLOAT, 1: _FLOAT},
        notes="per-tensor and per-axis; blocked quantisation is not supported",
    ),
    OperatorSpec(
        "DequantizeLinear",
        {"axis": KEEP, "block_size": only(0), "output_dtype": DROP},
        oldest=10,
        prepare=networks.dequantize_output_type,
        scalar_operands=(1, 2),
        element_types={1: _FLOAT},
        notes="per-tensor and per-axis; blocked quantisation is not supported",
    ),
    # lowered: inference form of Dropout
    OperatorSpec(
        "Dropout", lower=lowering.dropout, notes="Identity; from opset 12 an all-true mask; training refused"
    ),
    # lowered: ai.onnx.ml
    OperatorSpec(
        "LinearClassifier",
        domain=ML_DOMAIN,
        lower=lowering.linear_classifier,
        notes="Gemm, post_transform NONE/SOFTMAX/LOGISTIC, ArgMax and the labels",
    ),
    OperatorSpec("LinearRegressor", domain=ML_DOMAIN, lower=lowering.linear_regressor, notes="Gemm"),
    OperatorSpec("Normalizer", domain=ML_DOMAIN, lower=lowering.normalizer, notes="L1 and L2 row norms"),
    OperatorSpec("Scaler", domain=ML_DOMAIN, lower=lowering.scaler, notes="Sub and Mul"),
    OperatorSpec(
        "ArrayFeatureExtractor",
        domain=ML_DOMAIN,
        lower=lowering.array_feature_extractor,
        notes="a constant table of evenly spaced labels picked by computed indices",
    ),
    OperatorSpec("ZipMap", domain=ML_DOMAIN, lower=lowering.zipmap, notes="refused: export with zipmap off"),
    # lowered: com.microsoft, DequantizeLinear -> float operator -> QuantizeLinear
    *(
        OperatorSpec(op, domain=MS_DOMAIN, lower=lowering.qlinear_binary)
        for op in ("QLinearAdd", "QLinearMul")
    ),
    *(
        OperatorSpec(op, domain=MS_DOMAIN, lower=lowering.qlinear_unary)
        for op in ("QLinearSigmoid", "QLinearLeakyRelu")
    ),
    OperatorSpec("QLinearSoftmax", domain=MS_DOMAIN, lower=lowering.qlinear_softmax),
    *(
        OperatorSpec(op, domain=MS_DOMAIN, lower=lowering.qlinear_pool)
        for op in ("QLinearGlobalAveragePool", "QLinearAveragePool")
    ),
    OperatorSpec("QLinearConcat", domain=MS_DOMAIN, lower=lowering.qlinear_concat),
    OperatorSpec("QLinearWhere", domain=MS_DOMAIN, lower=lowering.qlinear_where),
    OperatorSpec("QGemm", domain=MS_DOMAIN, lower=lowering.qgemm),
    *(
        OperatorSpec(op, domain=MS_DOMAIN, lower=lowering.ms_quantize_alias)
        for op in ("QuantizeLinear", "DequantizeLinear")
    ),
]

OPERATORS: dict[tuple[str, str], OperatorSpec] = {spec.key: spec for spec in _SPECS}


# --- element types --------------------------------------------------------------------------------------


def _tensor_types(type_strings) -> frozenset:
    found = set()
    for text in type_strings:
        name = text.removeprefix("tensor(").removesuffix(")")
        if text.startswith("tensor(") and name in _ELEMENT_NAMES:
            found.add(_ELEMENT_NAMES[name])
    return frozenset(found & QZM_TYPES.keys())


_ELEMENT_NAMES = {
    "float": TensorProto.FLOAT,
    "uint8": TensorProto.UINT8,
    "int8": TensorProto.INT8,
    "uint16": TensorProto.UINT16,
    "int16": TensorProto.INT16,
    "int32": TensorProto.INT32,
    "int64": TensorProto.INT64,
    "bool": TensorProto.BOOL,
    "float16": TensorProto.FLOAT16,
    "double": TensorProto.DOUBLE,
    "uint32": TensorProto.UINT32,
    "uint64": TensorProto.UINT64,
}


def allowed_types(spec: OperatorSpec, side: str) -> list[tuple[str, str, frozenset]]:
    """For each formal input ("input") or output ("output") of the operator's latest form: its name, its type
    parameter and the element types taken (ONNX's type constraint, limited to .qzm types and the table's
    narrowing)."""
    cached = _TYPES_CACHE.get((spec.key, side))
    if cached is not None:
        return cached
    schema = onnx.defs.get_schema(spec.op_type, LATEST_OPSET, spec.domain)
    constraints = {c.type_param_str: c.allowed_type_strs for c in schema.type_constraints}
    formals = schema.inputs if side == "input" else schema.outputs
    found = []
    for position, formal in enumerate(formals):
        types = _tensor_types(constraints.get(formal.type_str, [formal.type_str]))
        if side == "input" and position in spec.element_types:
            types &= spec.element_types[position]
        found.append((formal.name, formal.type_str, types))
    _TYPES_CACHE[(spec.key, side)] = found
    return found


_TYPES_CACHE: dict = {}


def variadic(spec: OperatorSpec, side: str) -> bool:
    schema = onnx.defs.get_schema(spec.op_type, LATEST_OPSET, spec.domain)
    formals = schema.inputs if side == "input" else schema.outputs
    return bool(formals) and formals[-1].option == onnx.defs.OpSchema.FormalParameterOption.Variadic


def describe_types(types) -> str:
    return ", ".join(sorted(type_name(t) for t in types))
