"""Rewrites of ONNX nodes the emulator does not run as they are into nodes it does run.

Three kinds:
- older opset forms of the emulated operators, rewritten to the latest form (Clip's min/max attributes
  become constant inputs, Softmax before opset 13 becomes Reshape -> Softmax -> Reshape, ...);
- ai.onnx.ml operators scikit-learn exports produce (LinearClassifier, LinearRegressor, Normalizer,
  Scaler, ArrayFeatureExtractor) written with standard operators that compute what onnxruntime computes;
- com.microsoft quantised operators (QLinearAdd, QGemm, ...) written as DequantizeLinear -> float operator
  -> QuantizeLinear, which stays within one quantisation step of onnxruntime's integer kernels.

Each function takes a `Lowering` (the node's context) and returns the replacement nodes as (node, opset)
pairs; they go through the importer again, so a replacement may itself be folded, converted or refused.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper

from .onnx_errors import OnnxImportError
from .onnx_graph import DEFAULT_DOMAIN, LATEST_OPSET, Graph, TensorType, attribute_values, type_name

FLOAT32_TRUE_MIN = np.float32(np.finfo(np.float32).smallest_subnormal)


class Lowering:
    """What a rewrite of one node may use: the graph so far, fresh names and constants; it collects the
    replacement nodes."""

    def __init__(self, graph: Graph, node: onnx.NodeProto, origin: str, used):
        self.graph = graph
        self.used = used  # values the model reads (graph outputs and inputs of its nodes)
        self.node = node
        self.origin = origin
        self.attrs = attribute_values(node)
        self.nodes: list[tuple[onnx.NodeProto, int]] = []

    def refuse(self, message: str):
        raise OnnxImportError(f"{self.origin}: {message}")

    def input(self, position: int) -> str:
        """The name of an input, '' when it is omitted."""
        return self.node.input[position] if position < len(self.node.input) else ""

    def output(self, position: int) -> str:
        return self.node.output[position] if position < len(self.node.output) else ""

    def type(self, name: str) -> TensorType:
        return self.graph.tensor_type(name, self.origin)

    def dims(self, name: str) -> tuple:
        return self.graph.static_dims(name, self.origin)

    def constant(self, name: str):
        return self.graph.constant(name) if name else None

    def const(self, base: str, array) -> str:
        return self.graph.add_constant(f"{self.node.output[0] or 'lowered'}_{base}", np.asarray(array))

    def add(self, op_type: str, inputs, output: str | None = None, opset: int = LATEST_OPSET, **attrs) -> str:
        """Appends one standard node; returns its (first) output's name."""
        output = output or self.graph.fresh(f"{self.node.output[0] or op_type}_{op_type.lower()}")
        self.nodes.append((helper.make_node(op_type, list(inputs), [output], **attrs), opset))
        return output

    def keep(self, **changes) -> list:
        """The node itself in the latest form: attributes removed (value None) or replaced."""
        attrs = {k: v for k, v in self.attrs.items() if k not in changes}
        attrs.update({k: v for k, v in changes.items() if v is not None})
        inputs = list(self.node.input)
        node = helper.make_node(
            self.node.op_type, inputs, list(self.node.output), name=self.node.name, **attrs
        )
        return [(node, LATEST_OPSET)]


def _string(value) -> str:
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


# --- older forms of emulated operators ------------------------------------------------------------------


def drop_consumed_inputs(low: Lowering, opset: int) -> list:
    """`consumed_inputs` (opset 1) was a memory hint without effect on the result."""
    return low.keep(consumed_inputs=None)


def legacy_broadcast(low: Lowering, opset: int) -> list:
    """Add/Sub/Mul/Div before opset 7: `broadcast=1` aligns B with A at `axis` (default: at A's end)."""
    axis = low.attrs.get("axis")
    if low.attrs.get("broadcast", 0) and axis is not None:
        a, b = low.input(0), low.input(1)
        rank_a, b_dims = len(low.dims(a)), low.dims(b)
        axis = axis + rank_a if axis < 0 else axis
        trailing = rank_a - axis - len(b_dims)
        if trailing < 0:
            low.refuse(f"attribute 'axis' = {low.attrs['axis']} does not fit the ranks of the inputs")
        if trailing:
            array = low.constant(b)
            if array is None:
                low.refuse("attribute 'axis' of the opset-6 form needs B to be a constant")
            node = helper.make_node(
                low.node.op_type,
                [a, low.const("b", array.reshape(*b_dims, *[1] * trailing))],
                list(low.node.output),
                name=low.node.name,
            )
            return [(node, LATEST_OPSET)]
    return low.keep(consumed_inputs=None, broadcast=None, axis=None)


def gemm_legacy(low: Lowering, opset: int) -> list:
    """Gemm before opset 7: `broadcast` only allowed what numpy broadcasting does."""
    return low.keep(broadcast=None)


def batchnorm_legacy(low: Lowering, opset: int) -> list:
    """BatchNormalization before opset 9: `spatial=0` (per-element statistics) and training are refused."""
    if low.attrs.get("spatial", 1) != 1:
        low.refuse(f"attribute 'spatial' = {low.attrs['spatial']} is not supported (only 1)")
    if opset < 7 and low.attrs.get("is_test", 0) == 0:
        low.refuse(
            "attribute 'is_test' = 0 (training statistics) is not supported: inference needs is_test=1"
        )
    return low.keep(spatial=None, is_test=None, consumed_inputs=None)


def clip_legacy(low: Lowering, opset: int) -> list:
    """Clip before opset 11 took min and max as attributes; they become constant inputs."""
    x = low.input(0)
    dtype = helper.tensor_dtype_to_np_dtype(low.type(x).elem_type)
    info = np.finfo(dtype)
    low_value = np.array(low.attrs.get("min", info.min), dtype=dtype)
    high_value = np.array(low.attrs.get("max", info.max), dtype=dtype)
    node = helper.make_node(
        "Clip",
        [x, low.const("min", low_value), low.const("max", high_value)],
        list(low.node.output),
        name=low.node.name,
    )
    return [(node, LATEST_OPSET)]


def softmax_legacy(low: Lowering, opset: int) -> list:
    """Softmax before opset 13 normalised the input seen as 2-D, split at `axis` (default 1)."""
    x, y = low.input(0), low.output(0)
    dims = low.dims(x)
    axis = low.attrs.get("axis", 1)
    axis = axis + len(dims) if axis < 0 else axis
    if not 0 <= axis < len(dims):
        low.refuse(f"attribute 'axis' = {low.attrs.get('axis')} is out of range for rank {len(dims)}")
    if axis == len(dims) - 1:
        return low.keep(axis=-1)
    rows = int(np.prod(dims[:axis], dtype=np.int64))
    flat = low.add("Reshape", [x, low.const("rows", np.array([rows, -1], np.int64))])
    normalised = low.add("Softmax", [flat], axis=1)
    low.add("Reshape", [normalised, low.const("shape", np.array(dims, np.int64))], output=y)
    return low.nodes


def reshape_legacy(low: Lowering, opset: int) -> list:
    """Reshape before opset 5 took the shape as an attribute."""
    if "shape" not in low.attrs:
        low.refuse("attribute 'shape' is missing")
    shape = low.const("shape", np.array(low.attrs["shape"], np.int64))
    node = helper.make_node("Reshape", [low.input(0), shape], list(low.node.output), name=low.node.name)
    return [(node, LATEST_OPSET)]


def axes_to_input(low: Lowering, opset: int) -> list:
    """ReduceSum before 13, ReduceMax and ReduceMean before 18, Squeeze and Unsqueeze before 13 took the
    axes as an attribute; they become a constant input (omitted when the attribute is)."""
    axes = low.attrs.get("axes")
    inputs = [low.input(0)]
    if axes is not None:
        inputs.append(low.const("axes", np.array(axes, np.int64)))
    node = helper.make_node(
        low.node.op_type,
        inputs,
        list(low.node.output),
        name=low.node.name,
        **{k: v for k, v in low.attrs.items() if k not in ("axes", "consumed_inputs")},
    )
    return [(node, LATEST_OPSET)]


def concat_legacy(low: Lowering, opset: int) -> list:
    """Concat before opset 4 defaulted `axis` to 1."""
    return low.keep(axis=low.attrs.get("axis", 1))


def cast_legacy(low: Lowering, opset: int) -> list:
    """Cast before opset 6 named the target type as a string."""
    to = low.attrs.get("to")
    if isinstance(to, bytes):
        try:
            to = TensorProto.DataType.Value(_string(to).upper())
        except ValueError:
            low.refuse(f"attribute 'to' = {_string(to)!r} is not an element type")
    return low.keep(to=to)


def dropout(low: Lowering, opset: int) -> list:
    """Dropout at inference passes its input through (from opset 12 its mask is then all true); training
    mode is refused."""
    if low.output(1) in low.used:
        if opset < 12:
            low.refuse(f"output 1 ({low.output(1)!r}, the mask) is not supported before opset 12")
        low.graph.set_constant(low.output(1), np.ones(low.dims(low.input(0)), np.bool_))
    if opset < 7 and low.attrs.get("is_test", 0) == 0:
        low.refuse("attribute 'is_test' = 0 (training) is not supported: inference needs is_test=1")
    training = low.input(2)
    if training:
        flag = low.constant(training)
        if flag is None or bool(np.asarray(flag).reshape(-1)[0]):
            low.refuse(f"input 2 ({training!r}, training_mode) must be a constant false")
    low.add("Identity", [low.input(0)], output=low.output(0))
    return low.nodes


# --- ai.onnx.ml -----------------------------------------------------------------------------------------

ML_INPUT_TYPES = (TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT32, TensorProto.INT64)


def _float_input(low: Lowering, name: str, rows_2d: bool) -> str:
    """The input as float32 (onnxruntime computes these operators in float32), as rows when rows_2d."""
    found = low.type(name)
    if found.elem_type not in ML_INPUT_TYPES:
        low.refuse(
            f"input 0 ({name!r}) has element type {type_name(found.elem_type)}, which is not supported"
        )
    if found.elem_type != TensorProto.FLOAT:
        name = low.add("Cast", [name], to=TensorProto.FLOAT)
    if rows_2d:
        if found.dims is None or len(found.dims) not in (1, 2):
            low.refuse(f"input 0 ({low.input(0)!r}) must have rank 1 or 2")
        if len(found.dims) == 1:
            name = low.add("Reshape", [name, low.const("row", np.array([1, -1], np.int64))])
    return name


def _floats(low: Lowering, attribute: str, required: bool = True) -> np.ndarray:
    values = low.attrs.get(attribute)
    if values is None or len(values) == 0:
        if required:
            low.refuse(f"attribute {attribute!r} is missing")
        return np.zeros(0, np.float32)
    return np.asarray(values, np.float32)


def _post_transform(low: Lowering, allowed) -> str:
    transform = _string(low.attrs.get("post_transform", b"NONE"))
    if transform not in allowed:
        low.refuse(f"attribute 'post_transform' = {transform!r} is not supported ({', '.join(allowed)} are)")
    return transform


def _labels_from_indices(low: Lowering, indices: str, labels: np.ndarray, output: str) -> None:
    """output = labels[indices] for an int64 indices tensor."""
    count = len(labels)
    step = labels[1] - labels[0] if count > 1 else 1
    if np.array_equal(labels, labels[0] + step * np.arange(count, dtype=labels.dtype)):
        value = indices
        if step != 1:
            value = low.add("Mul", [value, low.const("step", np.array(step, labels.dtype))])
        if labels[0] != 0:
            value = low.add("Add", [value, low.const("first", np.array(labels[0], labels.dtype))])
        low.add("Identity", [value], output=output)
    else:
        low.add("Gather", [low.const("labels", labels), indices], output=output, axis=0)


def linear_classifier(low: Lowering, opset: int) -> list:
    """scores = X @ coefficients.T + intercepts; label = classlabels[argmax(scores)]; the scores output
    after post_transform (NONE, SOFTMAX or LOGISTIC)."""
    if low.attrs.get("classlabels_strings"):
        low.refuse(
            "attribute 'classlabels_strings': string labels have no .qzm element type (use integer labels)"
        )
    labels = np.asarray(low.attrs.get("classlabels_ints") or [], np.int64)
    if labels.size == 0:
        low.refuse("attribute 'classlabels_ints' is missing")
    intercepts = _floats(low, "intercepts")
    coefficients = _floats(low, "coefficients")
    classes = intercepts.size
    if classes == 1:
        low.refuse(
            "a binary classifier with one coefficient row is not supported (its scores differ between "
            "onnxruntime and the ONNX reference); export it with one row per class"
        )
    if labels.size != classes or coefficients.size % classes:
        low.refuse(
            f"{labels.size} labels, {classes} intercepts and {coefficients.size} coefficients do not match"
        )
    transform = _post_transform(low, ("NONE", "SOFTMAX", "LOGISTIC"))
    x = _float_input(low, low.input(0), rows_2d=True)
    weights = low.const("coefficients", coefficients.reshape(classes, -1))
    scores_out = low.output(1) if transform == "NONE" else None
    scores = low.add("Gemm", [x, weights, low.const("intercepts", intercepts)], output=scores_out, transB=1)
    if low.output(1) and transform != "NONE":
        low.add({"SOFTMAX": "Softmax", "LOGISTIC": "Sigmoid"}[transform], [scores], output=low.output(1))
    if low.output(0):
        # argmax of the raw scores: the first of equal scores wins, as in onnxruntime
        best = low.add("ArgMax", [scores], axis=1, keepdims=0)
        _labels_from_indices(low, best, labels, low.output(0))
    return low.nodes


def linear_regressor(low: Lowering, opset: int) -> list:
    """Y = X @ coefficients.T + intercepts, post_transform NONE."""
    _post_transform(low, ("NONE",))
    targets = int(low.attrs.get("targets", 1))
    coefficients = _floats(low, "coefficients")
    intercepts = _floats(low, "intercepts", required=False)
    if targets < 1 or coefficients.size % targets or intercepts.size not in (0, targets):
        low.refuse(
            f"{targets} targets, {coefficients.size} coefficients and {intercepts.size} intercepts "
            "do not match"
        )
    x = _float_input(low, low.input(0), rows_2d=True)
    inputs = [x, low.const("coefficients", coefficients.reshape(targets, -1))]
    if intercepts.size:
        inputs.append(low.const("intercepts", intercepts))
    low.add("Gemm", inputs, output=low.output(0), transB=1)
    return low.nodes


def scaler(low: Lowering, opset: int) -> list:
    """Y = (X - offset) * scale along the last axis, in float32."""
    offset, scale = _floats(low, "offset"), _floats(low, "scale")
    x = _float_input(low, low.input(0), rows_2d=False)
    shifted = low.add("Sub", [x, low.const("offset", offset)])
    low.add("Mul", [shifted, low.const("scale", scale)], output=low.output(0))
    return low.nodes


def normalizer(low: Lowering, opset: int) -> list:
    """Each row divided by its L1 or L2 norm (a zero row stays zero, as in onnxruntime)."""
    norm = _string(low.attrs.get("norm", b"MAX"))
    if norm not in ("L1", "L2"):
        low.refuse(
            f"attribute 'norm' = {norm!r} is not supported (L1 and L2 are): dividing by a row's maximum "
            "only where it is not zero needs a comparison the emulator does not run"
        )
    dims = low.type(low.input(0)).dims
    if dims is None or len(dims) not in (1, 2):
        low.refuse(f"input 0 ({low.input(0)!r}) must have rank 1 or 2")
    x = _float_input(low, low.input(0), rows_2d=False)
    if norm == "L1":
        magnitude = x if _nonnegative(low, low.input(0)) else low.add("Abs", [x])
    else:
        magnitude = low.add("Mul", [x, x])
    total = low.add("ReduceSum", [magnitude, low.const("last_axis", np.array([-1], np.int64))], keepdims=1)
    # Only an all-zero row sums to less than the smallest float32: it then divides 0 by a tiny value
    total = low.add("Clip", [total, low.const("tiny", FLOAT32_TRUE_MIN)])
    if norm == "L2":
        total = low.add("Sqrt", [total])
    low.add("Div", [x, total], output=low.output(0))
    return low.nodes


def _nonnegative(low: Lowering, name: str) -> bool:
    """Whether a value is known to be >= 0 because a Softmax, Sigmoid or Relu wrote it."""
    for step in reversed(low.graph.steps):
        if name in step.node.output:
            return step.node.op_type in ("Softmax", "Sigmoid", "Relu")
    return False


def array_feature_extractor(low: Lowering, opset: int) -> list:
    """Z = X[..., Y] (Gather on the last axis of the flattened indices); a 1-D X gives [1, len(Y)]."""
    data, indices = low.input(0), low.input(1)
    index_type = low.type(indices).elem_type
    if index_type != TensorProto.INT64:
        low.refuse(f"input 1 ({indices!r}) has element type {type_name(index_type)}, not int64")
    rank = len(low.dims(data))
    if rank == 0:
        low.refuse(f"input 0 ({data!r}) must have at least one dimension")
    flat = low.add("Reshape", [indices, low.const("flat", np.array([-1], np.int64))])
    if rank > 1:
        low.add("Gather", [data, flat], output=low.output(0), axis=-1)
    else:
        picked = low.add("Gather", [data, flat], axis=0)
        low.add("Reshape", [picked, low.const("row", np.array([1, -1], np.int64))], output=low.output(0))
    return low.nodes


def zipmap(low: Lowering, opset: int) -> list:
    low.refuse(
        "ZipMap is not supported: its output is a sequence of maps, which a .qzm model cannot hold; "
        "export the model with zipmap off (skl2onnx: options={'zipmap': False})"
    )


# --- com.microsoft quantised operators -------------------------------------------------------------------


def _zero_point(low: Lowering, zero_point: str, like: str) -> str:
    """The zero point, or a zero of the quantised value's type when it is omitted (QuantizeLinear would
    otherwise produce uint8)."""
    if zero_point:
        return zero_point
    dtype = helper.tensor_dtype_to_np_dtype(low.type(like).elem_type)
    return low.const("zero_point", np.zeros((), dtype))


def _check_8bit(low: Lowering, name: str, position: int) -> None:
    elem_type = low.type(name).elem_type
    if elem_type not in (TensorProto.INT8, TensorProto.UINT8):
        low.refuse(f"input {position} ({name!r}) has element type {type_name(elem_type)}, not int8 or uint8")


def _per_tensor(low: Lowering, name: str) -> str:
    """A one-element 1-D constant scale or zero point as a scalar: the standard operators would read a 1-D
    one as per-axis."""
    array = low.constant(name)
    if array is not None and array.ndim == 1 and array.size == 1:
        return low.const("scalar", array.reshape(()))
    return name


def _dequantize(low: Lowering, x: str, scale: str, zero_point: str) -> str:
    inputs = [x, _per_tensor(low, scale)] + ([_per_tensor(low, zero_point)] if zero_point else [])
    return low.add("DequantizeLinear", inputs)


def _quantize(low: Lowering, real: str, scale: str, zero_point: str, like: str, output: str) -> str:
    zero_point = _per_tensor(low, _zero_point(low, zero_point, like))
    return low.add("QuantizeLinear", [real, _per_tensor(low, scale), zero_point], output=output)


def qlinear_binary(low: Lowering, opset: int) -> list:
    """QLinearAdd / QLinearMul (A, A_scale, A_zp, B, B_scale, B_zp, C_scale, C_zp)."""
    a, b = low.input(0), low.input(3)
    _check_8bit(low, a, 0)
    _check_8bit(low, b, 3)
    real_a = _dequantize(low, a, low.input(1), low.input(2))
    real_b = _dequantize(low, b, low.input(4), low.input(5))
    result = low.add(low.node.op_type.removeprefix("QLinear"), [real_a, real_b])
    _quantize(low, result, low.input(6), low.input(7), a, low.output(0))
    return low.nodes


def qlinear_unary(low: Lowering, opset: int) -> list:
    """QLinearSigmoid / QLinearLeakyRelu (X, X_scale, X_zp, Y_scale, Y_zp)."""
    x = low.input(0)
    _check_8bit(low, x, 0)
    real = _dequantize(low, x, low.input(1), low.input(2))
    op_type = low.node.op_type.removeprefix("QLinear")
    attrs = {"alpha": low.attrs["alpha"]} if op_type == "LeakyRelu" and "alpha" in low.attrs else {}
    result = low.add(op_type, [real], **attrs)
    _quantize(low, result, low.input(3), low.input(4), x, low.output(0))
    return low.nodes


def qlinear_softmax(low: Lowering, opset: int) -> list:
    """QLinearSoftmax (X, X_scale, X_zp, Y_scale, Y_zp); `opset` is the opset of the Softmax it replaces."""
    x = low.input(0)
    _check_8bit(low, x, 0)
    real = _dequantize(low, x, low.input(1), low.input(2))
    softmax_opset = int(low.attrs.get("opset", LATEST_OPSET))
    result = low.add("Softmax", [real], opset=softmax_opset, axis=int(low.attrs.get("axis", -1)))
    _quantize(low, result, low.input(3), low.input(4), x, low.output(0))
    return low.nodes


def _channels_first(low: Lowering, real: str, rank: int) -> str:
    return low.add("Transpose", [real], perm=[0, rank - 1, *range(1, rank - 1)])


def _channels_last(low: Lowering, real: str, rank: int) -> str:
    return low.add("Transpose", [real], perm=[0, *range(2, rank), 1])


def qlinear_pool(low: Lowering, opset: int) -> list:
    """QLinearGlobalAveragePool / QLinearAveragePool (X, x_scale, x_zp, y_scale, y_zp), channels last or
    first."""
    x = low.input(0)
    _check_8bit(low, x, 0)
    rank = len(low.dims(x))
    channels_last = bool(low.attrs.get("channels_last", 0))
    real = _dequantize(low, x, low.input(1), low.input(2))
    if channels_last:
        real = _channels_first(low, real, rank)
    op_type = low.node.op_type.removeprefix("QLinear")
    attrs = {k: v for k, v in low.attrs.items() if k != "channels_last"}
    pooled = low.add(op_type, [real], **attrs)
    if channels_last:
        pooled = _channels_last(low, pooled, rank)
    _quantize(low, pooled, low.input(3), low.input(4), x, low.output(0))
    return low.nodes


def qlinear_where(low: Lowering, opset: int) -> list:
    """QLinearWhere (condition, X, x_scale, x_zp, Y, y_scale, y_zp, z_scale, z_zp)."""
    x, y = low.input(1), low.input(4)
    _check_8bit(low, x, 1)
    _check_8bit(low, y, 4)
    real_x = _dequantize(low, x, low.input(2), low.input(3))
    real_y = _dequantize(low, y, low.input(5), low.input(6))
    picked = low.add("Where", [low.input(0), real_x, real_y])
    _quantize(low, picked, low.input(7), low.input(8), x, low.output(0))
    return low.nodes


def qlinear_concat(low: Lowering, opset: int) -> list:
    """QLinearConcat (Y_scale, Y_zp, then X, X_scale, X_zp for each input)."""
    triples = list(low.node.input[2:])
    if not triples or len(triples) % 3:
        low.refuse(
            f"{len(low.node.input)} inputs: expected Y_scale, Y_zero_point and (X, scale, zero point) triples"
        )
    reals = []
    for position in range(0, len(triples), 3):
        x = triples[position]
        _check_8bit(low, x, position + 2)
        reals.append(_dequantize(low, x, triples[position + 1], triples[position + 2]))
    if "axis" not in low.attrs:
        low.refuse("attribute 'axis' is missing")
    joined = low.add("Concat", reals, axis=low.attrs["axis"])
    _quantize(low, joined, low.input(0), low.input(1), triples[0], low.output(0))
    return low.nodes


def qgemm(low: Lowering, opset: int) -> list:
    """QGemm (A, a_scale, a_zp, B, b_scale, b_zp, C, y_scale, y_zp): alpha * A'B' + C', with C an int32
    accumulator term whose scale is alpha * a_scale * b_scale; float output when y_scale is omitted."""
    a, b, bias = low.input(0), low.input(3), low.input(6)
    _check_8bit(low, a, 0)
    _check_8bit(low, b, 3)
    trans_b = int(low.attrs.get("transB", 0))
    a_scale, b_scale = low.input(1), low.input(4)
    real_a = _dequantize(low, a, a_scale, low.input(2))
    b_scale_dims = low.type(b_scale).dims
    per_column = b_scale_dims is not None and len(b_scale_dims) == 1 and b_scale_dims[0] != 1
    if per_column:
        real_b = low.add(
            "DequantizeLinear",
            [b, b_scale, low.input(5)] if low.input(5) else [b, b_scale],
            axis=0 if trans_b else 1,
        )
    else:
        real_b = _dequantize(low, b, b_scale, low.input(5))
    inputs = [real_a, real_b]
    alpha = float(low.attrs.get("alpha", 1.0))
    if bias:
        if low.type(bias).elem_type != TensorProto.INT32:
            low.refuse(f"input 6 ({bias!r}) must be int32")
        bias_scale = low.add("Mul", [a_scale, b_scale])
        if alpha != 1.0:
            bias_scale = low.add("Mul", [bias_scale, low.const("alpha", np.float32(alpha))])
        bias_dims = low.dims(bias)
        attrs = {"axis": len(bias_dims) - 1} if per_column and bias_dims else {}
        inputs.append(low.add("DequantizeLinear", [bias, bias_scale], **attrs))
    attrs = {k: low.attrs[k] for k in ("transA", "transB") if k in low.attrs}
    if alpha != 1.0:
        attrs["alpha"] = alpha
    if low.input(7):
        result = low.add("Gemm", inputs, **attrs)
        _quantize(low, result, low.input(7), low.input(8), a, low.output(0))
    else:
        low.add("Gemm", inputs, output=low.output(0), **attrs)
    return low.nodes


def ms_quantize_alias(low: Lowering, opset: int) -> list:
    """com.microsoft QuantizeLinear / DequantizeLinear: the standard operators' per-tensor and per-axis
    forms."""
    node = helper.make_node(
        low.node.op_type,
        list(low.node.input),
        list(low.node.output),
        name=low.node.name,
        domain=DEFAULT_DOMAIN,
        **{k: v for k, v in low.attrs.items() if k == "axis"},
    )
    extra = set(low.attrs) - {"axis"}
    if extra:
        low.refuse(f"attribute {sorted(extra)[0]!r} is not supported")
    return [(node, LATEST_OPSET)]
