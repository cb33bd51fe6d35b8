"""Rewrites of the operators today's vision networks add to the basic ones (mobile, shuffle, attention,
detection and segmentation architectures) into operators the emulator runs.

Each is exact where the operator is a selection or a rearrangement of its input (Slice, Split, Pad, Tile,
Expand, nearest Resize, DepthToSpace are `Gather`, `Concat`, `Reshape` and `Transpose` with constant
indices), and otherwise the composition ONNX's own function definitions give (HardSwish, LayerNormalization,
Gelu, ...), which agrees with onnxruntime within float32 rounding. Functions take a `Lowering` and return its
nodes, as those of onnx_lowering.
"""

import warnings
import weakref

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .onnx_graph import FLOAT_TYPES, LATEST_OPSET, TensorType, elem_type_of, tensor_type_of, type_name
from .onnx_lowering import Lowering, _string

# --- element types and dims, node by node -------------------------------------------------------------------
#
# The checks run on every Conv, MatMul, pooling, ... of a model, and the rewrites on every activation: asking
# the graph (ONNX's inference over every node emitted so far, each time a value is new) would make an import
# quadratic in the model's size. Types are inferred here one node at a time from its inputs' and remembered;
# whatever this cannot infer is asked of the graph, whose inference also gives the model's errors.


class _NodeTypes:
    def __init__(self):
        self.types: dict[str, TensorType] = {}
        self.producer: dict[str, onnx.NodeProto] = {}
        self.indexed = 0


_NODE_TYPES: "weakref.WeakKeyDictionary" = weakref.WeakKeyDictionary()
_DATA_ELEMENTS = 1 << 16  # constants handed to inference as data (shapes, axes), as the graph does


def _direct_type(low: Lowering, name: str) -> TensorType | None:
    array = low.graph.constant(name)
    if array is not None:
        return TensorType(elem_type_of(array), tuple(array.shape))
    for value in low.graph.inputs:
        if value.name == name:
            return tensor_type_of(value.type)
    return None


def _infer_node(low: Lowering, node: onnx.NodeProto, known: dict) -> dict | None:
    try:
        schema = onnx.defs.get_schema(node.op_type, LATEST_OPSET, node.domain)
        types, data = {}, {}
        for name in dict.fromkeys(n for n in node.input if n):
            found = known[name]
            types[name] = helper.make_tensor_type_proto(found.elem_type, found.dims)
            array = low.graph.constant(name)
            if array is not None and array.size <= _DATA_ELEMENTS:
                data[name] = numpy_helper.from_array(np.asarray(array), name)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            inferred = onnx.shape_inference.infer_node_outputs(
                schema, node, types, data, opset_imports=[helper.make_opsetid("", LATEST_OPSET)]
            )
    except Exception:
        return None
    return {name: tensor_type_of(proto) for name, proto in inferred.items()}


def _type(low: Lowering, name: str) -> TensorType:
    state = _NODE_TYPES.setdefault(low.graph, _NodeTypes())
    for step in low.graph.steps[state.indexed :]:
        for output in step.node.output:
            if output:
                state.producer[output] = step.node
    state.indexed = len(low.graph.steps)
    pending = [name]
    while pending:
        current = pending[-1]
        if current in state.types:
            pending.pop()
            continue
        direct = _direct_type(low, current)
        if direct is not None:
            state.types[current] = direct
            pending.pop()
            continue
        node = state.producer.get(current)
        if node is None:
            return low.type(name)
        missing = [n for n in node.input if n and n not in state.types]
        if missing:
            if any(n in pending for n in missing):
                return low.type(name)
            pending.extend(missing)
            continue
        results = _infer_node(low, node, state.types)
        if not results or results.get(current) is None:
            return low.type(name)
        state.types.update({k: v for k, v in results.items() if v is not None})
        pending.pop()
    return state.types[name]


def _dims(low: Lowering, name: str) -> tuple:
    found = _type(low, name)
    return found.dims if found.static else low.dims(name)


# --- helpers ----------------------------------------------------------------------------------------------


def _finish(low: Lowering, value: str) -> list:
    """Makes `value` the node's (first) output: a copy, which the import drops, when it is another value."""
    if value != low.output(0):
        low.add("Identity", [value], output=low.output(0))
    return low.nodes


def _gather(low: Lowering, x: str, indices, axis: int, output: str | None = None) -> str:
    return low.add(
        "Gather", [x, low.const("indices", np.asarray(indices, np.int64))], output=output, axis=axis
    )


def _constant_input(low: Lowering, position: int, what: str) -> np.ndarray | None:
    """A constant input as an array, None when omitted; refused when computed at run time."""
    name = low.input(position)
    if not name:
        return None
    array = low.constant(name)
    if array is None:
        low.refuse(
            f"input {position} ({name!r}, {what}) is computed at run time: it must be a constant, so that "
            "the result has static dims"
        )
    return np.asarray(array)


def _dtype(low: Lowering, name: str) -> np.dtype:
    return helper.tensor_dtype_to_np_dtype(_type(low, name).elem_type)


def _require_float(low: Lowering, name: str, position: int = 0) -> None:
    elem_type = _type(low, name).elem_type
    if elem_type not in FLOAT_TYPES:
        low.refuse(
            f"input {position} ({name!r}) has element type {type_name(elem_type)}, which is not supported "
            "(supported: float16, float32, float64)"
        )


def _scalar(low: Lowering, base: str, value, like) -> str:
    """A 0-d constant of the element type of `like` (a value's name, or a numpy dtype)."""
    dtype = like if isinstance(like, np.dtype) else _dtype(low, like)
    return low.const(base, np.array(value, dtype))


def _axis(low: Lowering, axis: int, rank: int, what: str = "axis") -> int:
    if not -rank <= axis < rank:
        low.refuse(f"{what} {axis} is out of range for rank {rank}")
    return axis + rank if axis < 0 else axis


def _axes(low: Lowering, axes, rank: int) -> list[int]:
    found = [_axis(low, int(a), rank) for a in axes]
    if len(set(found)) != len(found):
        low.refuse(f"axes {list(map(int, axes))} repeat an axis")
    return found


def _in_float32(low: Lowering, x: str) -> tuple[str, bool, np.dtype]:
    """float16 values widened to float32 for a computation ONNX defines in float32 (stash_type 1); whether
    they were, and the computation's element type."""
    if _type(low, x).elem_type == TensorProto.FLOAT16:
        return low.add("Cast", [x], to=TensorProto.FLOAT), True, np.dtype(np.float32)
    return x, False, _dtype(low, x)


# --- selections and rearrangements ------------------------------------------------------------------------


def _slice_indices(dim: int, start: int, end: int, step: int) -> np.ndarray:
    """The positions Slice takes along one axis, with ONNX's clamping of start and end."""
    start = start + dim if start < 0 else start
    end = end + dim if end < 0 else end
    if step > 0:
        start, end = min(max(start, 0), dim), min(max(end, 0), dim)
    else:
        start, end = min(max(start, 0), dim - 1), min(max(end, -1), dim - 1)
    return np.arange(start, end, step, dtype=np.int64)


def slice_(low: Lowering, opset: int) -> list:
    """Slice: one Gather of the positions kept per sliced axis."""
    x = low.input(0)
    dims = _dims(low, x)
    if opset < 10:
        starts, ends = low.attrs.get("starts"), low.attrs.get("ends")
        if starts is None or ends is None:
            low.refuse("attributes 'starts' and 'ends' are required")
        axes, steps = low.attrs.get("axes"), None
    else:
        starts = _constant_input(low, 1, "starts")
        ends = _constant_input(low, 2, "ends")
        axes = _constant_input(low, 3, "axes")
        steps = _constant_input(low, 4, "steps")
    starts, ends = np.asarray(starts, np.int64).reshape(-1), np.asarray(ends, np.int64).reshape(-1)
    axes = range(len(starts)) if axes is None else np.asarray(axes, np.int64).reshape(-1)
    steps = np.ones(len(starts), np.int64) if steps is None else np.asarray(steps, np.int64).reshape(-1)
    if not len(starts) == len(ends) == len(axes) == len(steps):
        low.refuse("starts, ends, axes and steps differ in length")
    if np.any(steps == 0):
        low.refuse("a step of 0 is not a slice")
    value = x
    for axis, start, end, step in zip(_axes(low, axes, len(dims)), starts, ends, steps, strict=True):
        indices = _slice_indices(dims[axis], int(start), int(end), int(step))
        if not np.array_equal(indices, np.arange(dims[axis])):
            value = _gather(low, value, indices, axis)
    return _finish(low, value)


def split(low: Lowering, opset: int) -> list:
    """Split: one Gather of consecutive positions per output."""
    x = low.input(0)
    dims = _dims(low, x)
    axis = _axis(low, int(low.attrs.get("axis", 0)), len(dims))
    size = dims[axis]
    count = len(low.node.output)
    sizes = low.attrs.get("split") if opset < 13 else _constant_input(low, 1, "split")
    if sizes is not None and len(sizes):
        sizes = [int(s) for s in np.asarray(sizes).reshape(-1)]
        if len(sizes) != count or sum(sizes) != size or min(sizes) < 0:
            low.refuse(f"split {sizes} does not divide axis {axis} of size {size} into {count} outputs")
    elif "num_outputs" in low.attrs:
        parts = int(low.attrs["num_outputs"])
        if parts != count or parts < 1:
            low.refuse(f"attribute 'num_outputs' = {parts}, but the node has {count} outputs")
        chunk = -(-size // parts)
        sizes = [min(chunk, max(size - chunk * i, 0)) for i in range(parts)]
    else:
        if size % count:
            low.refuse(f"axis {axis} of size {size} does not split evenly into {count} outputs")
        sizes = [size // count] * count
    begin = 0
    for position, part in enumerate(sizes):
        name = low.output(position)
        if name:
            if part == size:
                low.add("Identity", [x], output=name)
            else:
                _gather(low, x, np.arange(begin, begin + part), axis, output=name)
        begin += part
    return low.nodes


def tile(low: Lowering, opset: int) -> list:
    """Tile: the positions of each repeated axis, repeated."""
    x = low.input(0)
    dims = _dims(low, x)
    repeats = [int(r) for r in _constant_input(low, 1, "repeats").reshape(-1)]
    if len(repeats) != len(dims) or min(repeats, default=0) < 0:
        low.refuse(f"repeats {repeats} do not fit rank {len(dims)}")
    value = x
    for axis, (size, repeat) in enumerate(zip(dims, repeats, strict=True)):
        if repeat != 1:
            value = _gather(low, value, np.tile(np.arange(size), repeat), axis)
    return _finish(low, value)


def expand(low: Lowering, opset: int) -> list:
    """Expand: the input given the result's rank, then its size-1 axes gathered at position 0."""
    x = low.input(0)
    dims = list(_dims(low, x))
    shape = [int(s) for s in _constant_input(low, 1, "shape").reshape(-1)]
    rank = max(len(dims), len(shape))
    dims = [1] * (rank - len(dims)) + dims
    shape = [1] * (rank - len(shape)) + shape
    value = x
    if rank != len(_dims(low, x)):
        value = low.add("Reshape", [value, low.const("shape", np.array(dims, np.int64))])
    for axis, (size, wanted) in enumerate(zip(dims, shape, strict=True)):
        if size == 1 and wanted != 1:
            value = _gather(low, value, np.zeros(wanted, np.int64), axis)
        elif wanted not in (1, size):
            low.refuse(f"shape {shape} does not broadcast with the input's dims {dims}")
    return _finish(low, value)


def _pad_positions(low: Lowering, mode: str, size: int, begin: int, end: int) -> np.ndarray:
    positions = np.arange(-begin, size + end)
    if mode == "edge":
        return np.clip(positions, 0, size - 1)
    if mode == "wrap":
        return positions % size
    if begin >= size or end >= size:
        low.refuse(f"reflect padding of {max(begin, end)} needs an axis longer than {size}")
    positions = np.abs(positions)
    return np.where(positions >= size, 2 * (size - 1) - positions, positions)


def pad(low: Lowering, opset: int) -> list:
    """Pad: constant padding as a Concat with constant blocks (negative pads crop), reflect, edge and wrap
    as a Gather of the positions each output element copies."""
    x = low.input(0)
    dims = list(_dims(low, x))
    rank = len(dims)
    mode = _string(low.attrs.get("mode", b"constant"))
    if mode not in ("constant", "reflect", "edge", "wrap"):
        low.refuse(f"attribute 'mode' = {mode!r} is not a padding mode")
    if opset < 11:
        pads = np.asarray(low.attrs.get("pads", low.attrs.get("paddings", [])), np.int64)
        value = low.attrs.get("value", 0.0)
        axes = list(range(rank))
    else:
        pads = _constant_input(low, 1, "pads").astype(np.int64).reshape(-1)
        constant = _constant_input(low, 2, "constant_value")
        value = 0 if constant is None else constant.reshape(-1)[0]
        given = _constant_input(low, 3, "axes")
        axes = list(range(rank)) if given is None else _axes(low, given.reshape(-1), rank)
    if len(pads) != 2 * len(axes):
        low.refuse(f"pads {pads.tolist()} do not give a begin and an end for each of {len(axes)} axes")
    dtype = _dtype(low, x)
    current = x
    for axis, begin, end in zip(axes, pads[: len(axes)], pads[len(axes) :], strict=True):
        begin, end = int(begin), int(end)
        if begin == 0 and end == 0:
            continue
        if mode != "constant":
            if dims[axis] == 0:
                low.refuse(f"axis {axis} is empty: {mode} padding has nothing to copy")
            current = _gather(low, current, _pad_positions(low, mode, dims[axis], begin, end), axis)
            dims[axis] += begin + end
            continue
        if begin < 0 or end < 0:
            kept = np.arange(max(-begin, 0), dims[axis] - max(-end, 0))
            current = _gather(low, current, kept, axis)
            dims[axis] = len(kept)
            begin, end = max(begin, 0), max(end, 0)
        parts = []
        for count, where in ((begin, "before"), (end, "after")):
            block = None
            if count:
                shape = dims.copy()
                shape[axis] = count
                block = low.const(f"pad_{where}", np.full(shape, value, dtype))
            parts.append(block)
        inputs = [p for p in (parts[0], current, parts[1]) if p]
        if len(inputs) > 1:
            current = low.add("Concat", inputs, axis=axis)
        dims[axis] += begin + end
    return _finish(low, current)


def depth_to_space(low: Lowering, opset: int) -> list:
    """DepthToSpace (DCR or CRD) and SpaceToDepth: Reshape -> Transpose -> Reshape, as ONNX defines them."""
    x = low.input(0)
    dims = _dims(low, x)
    if len(dims) != 4:
        low.refuse(f"input 0 ({x!r}) must have rank 4, not {len(dims)}")
    n, c, h, w = dims
    b = int(low.attrs.get("blocksize", 0))
    if b < 1:
        low.refuse("attribute 'blocksize' must be at least 1")
    mode = _string(low.attrs.get("mode", b"DCR"))
    if mode not in ("DCR", "CRD"):
        low.refuse(f"attribute 'mode' = {mode!r} is not DCR or CRD")
    if low.node.op_type == "SpaceToDepth":
        if h % b or w % b:
            low.refuse(f"height {h} and width {w} must be multiples of blocksize {b}")
        shape, result = [n, c, h // b, b, w // b, b], [n, c * b * b, h // b, w // b]
        perm = [0, 3, 5, 1, 2, 4] if mode == "DCR" else [0, 1, 3, 5, 2, 4]
    else:
        if c % (b * b):
            low.refuse(f"{c} channels are not a multiple of blocksize {b} squared")
        if mode == "DCR":
            shape, perm = [n, b, b, c // (b * b), h, w], [0, 3, 4, 1, 5, 2]
        else:
            shape, perm = [n, c // (b * b), b, b, h, w], [0, 1, 4, 2, 5, 3]
        result = [n, c // (b * b), h * b, w * b]
    value = low.add("Reshape", [x, low.const("blocks", np.array(shape, np.int64))])
    value = low.add("Transpose", [value], perm=perm)
    low.add("Reshape", [value, low.const("shape", np.array(result, np.int64))], output=low.output(0))
    return low.nodes


# --- Resize -----------------------------------------------------------------------------------------------

_COORDINATE_MODES = (
    "half_pixel",
    "pytorch_half_pixel",
    "align_corners",
    "asymmetric",
    "tf_half_pixel_for_nn",
)


def _source_coordinates(mode: str, size: int, out: int, scale: np.float32, length: np.float32) -> np.ndarray:
    """Where each output position samples the input, in float32 as onnxruntime computes it; `length` is the
    resized length before it is rounded down to whole elements (size * scale), as ONNX defines it."""
    o = np.arange(out, dtype=np.float32)
    half = np.float32(0.5)
    if mode == "half_pixel":
        return (o + half) / scale - half
    if mode == "pytorch_half_pixel":
        return (o + half) / scale - half if length > 1 else np.zeros(out, np.float32)
    if mode == "align_corners":
        if length == 1:
            return np.zeros(out, np.float32)
        return o * np.float32(size - 1) / (length - np.float32(1))
    if mode == "asymmetric":
        return o / scale
    return (o + half) / scale  # tf_half_pixel_for_nn


def _nearest(mode: str, x: np.ndarray, size: int) -> np.ndarray:
    if mode == "round_prefer_floor":
        ties = x == np.trunc(x) + np.float32(0.5)
        picked = np.where(ties, np.floor(x), np.sign(x) * np.floor(np.abs(x) + 0.5))
    elif mode == "round_prefer_ceil":
        picked = np.sign(x) * np.floor(np.abs(x) + 0.5)
    elif mode == "floor":
        picked = np.floor(x)
    else:
        picked = np.ceil(x)
    return np.clip(picked, 0, size - 1).astype(np.int64)


def resize(low: Lowering, opset: int) -> list:
    """Resize, nearest (a Gather per resized axis) or linear (per resized axis, the two neighbours gathered
    and weighted: separable, as bilinear and trilinear interpolation are), with constant scales or sizes."""
    x = low.input(0)
    dims = list(_dims(low, x))
    rank = len(dims)
    mode = _string(low.attrs.get("mode", b"nearest"))
    coordinates = _string(low.attrs.get("coordinate_transformation_mode", b"half_pixel"))
    nearest_mode = _string(low.attrs.get("nearest_mode", b"round_prefer_floor"))
    if mode not in ("nearest", "linear"):
        low.refuse(f"attribute 'mode' = {mode!r} is not supported (nearest and linear are)")
    if coordinates not in _COORDINATE_MODES:
        low.refuse(
            f"attribute 'coordinate_transformation_mode' = {coordinates!r} is not supported "
            f"({', '.join(_COORDINATE_MODES)} are)"
        )
    if nearest_mode not in ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil"):
        low.refuse(f"attribute 'nearest_mode' = {nearest_mode!r} is not a rounding mode")
    if int(low.attrs.get("antialias", 0)):
        low.refuse("attribute 'antialias' = 1 is not supported (only 0)")
    integer_linear = mode == "linear" and _type(low, x).elem_type not in FLOAT_TYPES
    if integer_linear and _type(low, x).elem_type not in (TensorProto.UINT8, TensorProto.INT8):
        low.refuse(
            f"linear Resize of {type_name(_type(low, x).elem_type)} values is not supported (float, int8 and "
            "uint8 are)"
        )
    axes = _axes(low, low.attrs.get("axes", range(rank)), rank)
    scales = _constant_input(low, 2, "scales")
    sizes = _constant_input(low, 3, "sizes")
    if scales is not None and scales.size == 0:
        scales = None
    sizes_given = scales is None
    if (scales is None) == (sizes is None or sizes.size == 0):
        low.refuse("exactly one of scales and sizes must be given")
    if scales is not None:
        scales = scales.astype(np.float32).reshape(-1)
        if len(scales) != len(axes) or np.any(scales <= 0):
            low.refuse(f"scales {scales.tolist()} do not give one positive scale per resized axis")
        outs = [int(np.floor(np.float32(dims[a]) * s)) for a, s in zip(axes, scales, strict=True)]
    else:
        outs = [int(s) for s in sizes.reshape(-1)]
        if len(outs) != len(axes):
            low.refuse(f"sizes {outs} do not give one size per resized axis")
        policy = _string(low.attrs.get("keep_aspect_ratio_policy", b"stretch"))
        if policy != "stretch":
            ratios = [o / dims[a] for a, o in zip(axes, outs, strict=True)]
            ratio = min(ratios) if policy == "not_larger" else max(ratios)
            outs = [int(np.floor(ratio * dims[a] + 0.5)) for a in axes]
            scales = np.array([ratio] * len(axes), np.float32)
        else:
            scales = np.array([np.float32(o) / np.float32(dims[a]) for a, o in zip(axes, outs, strict=True)])
    value = x
    plans = {}
    for axis, out, scale in zip(axes, outs, scales, strict=True):
        size = dims[axis]
        if out == size and scale == 1:
            continue
        length = np.float32(out) if sizes_given else np.float32(size) * np.float32(scale)
        plans[axis] = _source_coordinates(coordinates, size, out, np.float32(scale), length)
    if mode == "nearest":
        value = x
        for axis, source in plans.items():
            value = _gather(low, value, _nearest(nearest_mode, source, dims[axis]), axis)
        return _finish(low, value)
    dtype = _dtype(low, x)
    if integer_linear:
        # 8-bit values (QOperator models) interpolated in float32 and truncated back, as onnxruntime does
        return _integer_linear(low, x, dims, plans)
    if rank >= 3 and plans and set(plans) <= {rank - 2, rank - 1}:
        return _bilinear(low, x, dims, plans, dtype)
    value = x
    for axis, source in plans.items():
        lower, upper, low_weight, high_weight = _linear_neighbours(source, dims[axis])
        shape = [len(source)] + [1] * (rank - axis - 1)
        first = low.add(
            "Mul",
            [_gather(low, value, lower, axis), low.const("w0", low_weight.astype(dtype).reshape(shape))],
        )
        second = low.add(
            "Mul",
            [_gather(low, value, upper, axis), low.const("w1", high_weight.astype(dtype).reshape(shape))],
        )
        value = low.add("Add", [first, second])
    return _finish(low, value)


def upsample(low: Lowering, opset: int) -> list:
    """Upsample (opsets 7-9, before Resize) by whole factors, nearest: each element repeated along each
    axis, a Gather per upsampled axis."""
    x = low.input(0)
    dims = _dims(low, x)
    mode = _string(low.attrs.get("mode", b"nearest"))
    scales = low.attrs.get("scales") if opset < 9 else _constant_input(low, 1, "scales")
    if scales is None:
        low.refuse("the scales are missing")
    scales = np.asarray(scales, np.float32).reshape(-1)
    if (
        mode != "nearest"
        or len(scales) != len(dims)
        or np.any(scales != np.round(scales))
        or np.any(scales < 1)
    ):
        low.refuse(
            f"Upsample with mode {mode!r} and scales {scales.tolist()} is not supported (nearest by whole "
            "factors is; export with Resize, opset 11 or later)"
        )
    value = x
    for axis, (size, scale) in enumerate(zip(dims, scales, strict=True)):
        if scale != 1:
            value = _gather(low, value, np.repeat(np.arange(size), int(scale)), axis)
    return _finish(low, value)


def _integer_linear(low: Lowering, x: str, dims: list, plans: dict) -> list:
    rank = len(dims)
    if not set(plans) <= {rank - 2, rank - 1} or rank < 3:
        low.refuse("linear Resize of 8-bit values is supported on the last two axes only")
    real = low.add("Cast", [x], to=TensorProto.FLOAT)
    nodes = _bilinear(low, real, dims, plans, np.dtype(np.float32), finish=False)
    final = nodes[-1][0].output[0]
    low.add("Cast", [final], output=low.output(0), to=_type(low, x).elem_type)
    return low.nodes


def _linear_neighbours(source: np.ndarray, size: int):
    """The two input positions around each sampled coordinate and their weights (each the distance to the
    other neighbour; 0.5 each at the last position), in float32 as onnxruntime computes them."""
    clamped = np.clip(source, np.float32(0), np.float32(size - 1)).astype(np.float32)
    lower = np.minimum(clamped.astype(np.int64), size - 1)
    upper = np.minimum(lower + 1, size - 1)
    high_weight = np.abs(clamped - lower.astype(np.float32)).astype(np.float32)
    low_weight = np.abs(clamped - upper.astype(np.float32)).astype(np.float32)
    same = lower == upper
    high_weight[same], low_weight[same] = 0.5, 0.5
    return lower, upper, low_weight, high_weight


def _bilinear(low: Lowering, x: str, dims: list, plans: dict, dtype, finish: bool = True) -> list:
    """Linear resizing of the last two axes as one bilinear interpolation, summed in onnxruntime's order:
    wy0*wx0*X[y0,x0] + wy0*wx1*X[y0,x1] + wy1*wx0*X[y1,x0] + wy1*wx1*X[y1,x1] (an axis not resized samples
    its own positions)."""
    rank = len(dims)
    rows, columns = (
        _linear_neighbours(plans.get(axis, np.arange(dims[axis], dtype=np.float32)), dims[axis])
        for axis in (rank - 2, rank - 1)
    )
    value = None
    for row, row_weight in ((rows[0], rows[2]), (rows[1], rows[3])):
        picked_rows = _gather(low, x, row, rank - 2)
        for column, column_weight in ((columns[0], columns[2]), (columns[1], columns[3])):
            weight = (column_weight[None, :] * row_weight[:, None]).astype(np.float32)
            term = low.add(
                "Mul", [low.const("w", weight.astype(dtype)), _gather(low, picked_rows, column, rank - 1)]
            )
            value = term if value is None else low.add("Add", [value, term])
    return _finish(low, value) if finish else low.nodes


# --- convolution ------------------------------------------------------------------------------------------


def conv_transpose(low: Lowering, opset: int) -> list:
    """ConvTranspose as a Conv over the input spread out by the strides (zeros between its elements), with
    the weights flipped and their in/out channels swapped per group, and pads that make ONNX's output size.
    The weights must be constants."""
    x, w, bias = low.input(0), low.input(1), low.input(2)
    dims = _dims(low, x)
    weights = low.constant(w)
    dequantized = None
    if weights is None:
        dequantized = _dequantized_constant(low, w)
        if dequantized is None:
            low.refuse(f"input 1 ({w!r}, the weights) is computed at run time: it must be a constant")
        weights = dequantized[0]
    spatial = len(dims) - 2
    if spatial < 1 or weights.ndim != len(dims):
        low.refuse(f"input 0 ({x!r}) and the weights must have the same rank, at least 3")
    group = int(low.attrs.get("group", 1))
    kernel = list(low.attrs.get("kernel_shape") or weights.shape[2:])
    strides = list(low.attrs.get("strides") or [1] * spatial)
    dilations = list(low.attrs.get("dilations") or [1] * spatial)
    output_padding = list(low.attrs.get("output_padding") or [0] * spatial)
    pads = list(low.attrs.get("pads") or [0] * (2 * spatial))
    auto_pad = _string(low.attrs.get("auto_pad", b"NOTSET"))
    channels_in, per_group_out = weights.shape[0], weights.shape[1]
    if group < 1 or channels_in != dims[1] or channels_in % group or list(weights.shape[2:]) != kernel:
        low.refuse(f"weights {list(weights.shape)} do not fit input {list(dims)} with group {group}")
    effective = [(k - 1) * d + 1 for k, d in zip(kernel, dilations, strict=True)]
    full = [
        s * (n - 1) + op + e for n, s, op, e in zip(dims[2:], strides, output_padding, effective, strict=True)
    ]
    wanted = low.attrs.get("output_shape")
    if wanted is not None or auto_pad in ("SAME_UPPER", "SAME_LOWER"):
        outs = (
            list(wanted)[-spatial:]
            if wanted is not None
            else [n * s for n, s in zip(dims[2:], strides, strict=True)]
        )
        totals = [f - o for f, o in zip(full, outs, strict=True)]  # negative: the output grows at its end
        upper_first = auto_pad != "SAME_UPPER"  # ONNX puts the larger half at the start but for SAME_UPPER
        pads = [t - t // 2 if upper_first else t // 2 for t in totals]
        pads += [t - p for t, p in zip(totals, pads, strict=True)]
    elif auto_pad == "VALID":
        pads = [0] * (2 * spatial)
    elif auto_pad != "NOTSET":
        low.refuse(f"attribute 'auto_pad' = {auto_pad!r} is not an auto_pad mode")
    per_group_in = channels_in // group

    def as_conv(array: np.ndarray) -> np.ndarray:
        """Conv weights [out, in / group, ...]: per group, the transposed block, flipped in space."""
        blocks = array.reshape(group, per_group_in, per_group_out, *kernel).swapaxes(1, 2)
        flipped = blocks.reshape(group * per_group_out, per_group_in, *kernel)
        return np.ascontiguousarray(flipped[(slice(None), slice(None), *[slice(None, None, -1)] * spatial)])

    if dequantized is None:
        conv_weights = low.const("weights", as_conv(weights))
    else:
        conv_weights = _dequantize_transposed(low, dequantized, as_conv, group, per_group_out)
    value = x
    current = list(dims)
    conv_pads_begin, conv_pads_end = [], []
    for index in range(spatial):
        axis, size, stride = index + 2, dims[index + 2], strides[index]
        begin = effective[index] - 1 - pads[index]
        end = effective[index] - 1 - pads[spatial + index] + output_padding[index]
        if stride > 1:
            # spread: each element followed by stride - 1 zeros, the last zeros then counted against `end`
            expanded = list(current[: axis + 1]) + [1] + list(current[axis + 1 :])
            value = low.add("Reshape", [value, low.const("expanded", np.array(expanded, np.int64))])
            zeros_shape = expanded.copy()
            zeros_shape[axis + 1] = stride - 1
            zeros = low.const("zeros", np.zeros(zeros_shape, _dtype(low, x)))
            value = low.add("Concat", [value, zeros], axis=axis + 1)
            spread = list(current)
            spread[axis] = size * stride
            value = low.add("Reshape", [value, low.const("spread", np.array(spread, np.int64))])
            current = spread
            end -= stride - 1
        if begin < 0 or end < 0:
            kept = np.arange(max(-begin, 0), current[axis] - max(-end, 0))
            value = _gather(low, value, kept, axis)
            current[axis] = len(kept)
        conv_pads_begin.append(max(begin, 0))
        conv_pads_end.append(max(end, 0))
    inputs = [value, conv_weights]
    if bias:
        inputs.append(bias)
    low.add(
        "Conv",
        inputs,
        output=low.output(0),
        group=group,
        dilations=dilations,
        pads=conv_pads_begin + conv_pads_end,
        strides=[1] * spatial,
        kernel_shape=kernel,
    )
    return low.nodes


def _dequantized_constant(low: Lowering, name: str):
    """(quantised array, scale, zero point or None, axis) when `name` is written by a DequantizeLinear of
    constants (QDQ weights), else None."""
    for step in reversed(low.graph.steps):
        if name in step.node.output:
            node = step.node
            if node.op_type != "DequantizeLinear" or len(node.input) < 2:
                return None
            arrays = [low.constant(n) if n else None for n in node.input]
            if (
                arrays[0] is None
                or arrays[1] is None
                or (len(node.input) > 2 and node.input[2] and arrays[2] is None)
            ):
                return None
            if any(a.name not in ("axis",) for a in node.attribute):
                return None
            axis = next((int(a.i) for a in node.attribute if a.name == "axis"), 1)
            return arrays[0], arrays[1], arrays[2] if len(arrays) > 2 else None, axis
    return None


def _dequantize_transposed(low: Lowering, dequantized, as_conv, group: int, per_group_out: int) -> str:
    """The DequantizeLinear of QDQ weights rewritten for the Conv: the quantised weights rearranged, a scale
    per output channel (ConvTranspose's axis 1) repeated for each group and moved to axis 0."""
    quantised, scale, zero_point, axis = dequantized
    rank = quantised.ndim
    axis = axis + rank if axis < 0 else axis
    per_axis = scale.ndim == 1 and scale.size > 1
    inputs = [low.const("weights_q", as_conv(quantised))]
    attrs = {}
    if per_axis:
        if axis != 1 or scale.size != per_group_out:
            low.refuse(
                "quantised weights with a scale per input channel are not supported (a scale per output "
                "channel, axis 1, is)"
            )
        scale = np.tile(scale, group)
        zero_point = None if zero_point is None else np.tile(zero_point.reshape(-1), group)
        attrs["axis"] = 0
    inputs.append(low.const("weights_scale", scale))
    if zero_point is not None:
        inputs.append(low.const("weights_zero_point", zero_point))
    return low.add("DequantizeLinear", inputs, **attrs)


# --- activations ------------------------------------------------------------------------------------------


def _hard_sigmoid(low: Lowering, x: str, alpha: float, beta: float, output: str | None = None) -> str:
    scaled = low.add("Mul", [x, _scalar(low, "alpha", alpha, x)])
    shifted = low.add("Add", [scaled, _scalar(low, "beta", beta, x)])
    return low.add("Clip", [shifted, _scalar(low, "zero", 0, x), _scalar(low, "one", 1, x)], output=output)


def hard_sigmoid(low: Lowering, opset: int) -> list:
    """HardSigmoid: max(0, min(1, alpha * x + beta))."""
    x = low.input(0)
    _hard_sigmoid(low, x, low.attrs.get("alpha", 0.2), low.attrs.get("beta", 0.5), output=low.output(0))
    return low.nodes


def hard_swish(low: Lowering, opset: int) -> list:
    """HardSwish: x * HardSigmoid(x) with alpha 1/6 and beta 0.5."""
    x = low.input(0)
    gate = _hard_sigmoid(low, x, 1.0 / 6.0, 0.5)
    low.add("Mul", [x, gate], output=low.output(0))
    return low.nodes


def gelu(low: Lowering, opset: int) -> list:
    """Gelu: 0.5 * x * (1 + erf(x / sqrt(2))), or with approximate='tanh'
    0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)))."""
    x = low.input(0)
    _require_float(low, x)
    approximate = _string(low.attrs.get("approximate", b"none"))
    if approximate == "none":
        inner = low.add("Erf", [low.add("Mul", [x, _scalar(low, "rsqrt2", np.sqrt(0.5), x)])])
    elif approximate == "tanh":
        cube = low.add("Mul", [low.add("Mul", [x, x]), x])
        sum_ = low.add("Add", [x, low.add("Mul", [cube, _scalar(low, "c", 0.044715, x)])])
        inner = low.add("Tanh", [low.add("Mul", [sum_, _scalar(low, "k", np.sqrt(2 / np.pi), x)])])
    else:
        low.refuse(f"attribute 'approximate' = {approximate!r} is not 'none' or 'tanh'")
    one_plus = low.add("Add", [inner, _scalar(low, "one", 1, x)])
    half_x = low.add("Mul", [x, _scalar(low, "half", 0.5, x)])
    low.add("Mul", [half_x, one_plus], output=low.output(0))
    return low.nodes


def mish(low: Lowering, opset: int) -> list:
    """Mish: x * tanh(softplus(x))."""
    x = low.input(0)
    low.add("Mul", [x, low.add("Tanh", [low.add("Softplus", [x])])], output=low.output(0))
    return low.nodes


def prelu(low: Lowering, opset: int) -> list:
    """PRelu: where x < 0, slope * x, else x."""
    x, slope = low.input(0), low.input(1)
    negative = low.add("Less", [x, _scalar(low, "zero", 0, x)])
    low.add("Where", [negative, low.add("Mul", [x, slope]), x], output=low.output(0))
    return low.nodes


def variadic(low: Lowering, opset: int) -> list:
    """Sum, Max, Min and Mean of any number of inputs, pair by pair (Mean: the sum divided by the count)."""
    inputs = [n for n in low.node.input if n]
    if not inputs:
        low.refuse("it has no inputs")
    binary = {"Sum": "Add", "Mean": "Add", "Max": "Max", "Min": "Min"}[low.node.op_type]
    if low.node.op_type == "Mean":
        _require_float(low, inputs[0])
    value = inputs[0]
    for position, other in enumerate(inputs[1:], 1):
        last = position == len(inputs) - 1 and low.node.op_type != "Mean"
        value = low.add(binary, [value, other], output=low.output(0) if last else None)
    if low.node.op_type == "Mean" and len(inputs) > 1:
        value = low.add("Div", [value, _scalar(low, "count", len(inputs), inputs[0])], output=low.output(0))
    return _finish(low, value)


def reciprocal(low: Lowering, opset: int) -> list:
    """Reciprocal: 1 / x."""
    x = low.input(0)
    _require_float(low, x)
    low.add("Div", [_scalar(low, "one", 1, x), x], output=low.output(0))
    return low.nodes


def cast_like(low: Lowering, opset: int) -> list:
    """CastLike: Cast to the element type of the second input."""
    low.add("Cast", [low.input(0)], output=low.output(0), to=_type(low, low.input(1)).elem_type)
    return low.nodes


# --- normalisations and reductions ------------------------------------------------------------------------


def _normalise(low: Lowering, x: str, axes: list[int], epsilon: float, dtype: np.dtype, parts=None) -> str:
    """(x - mean) / sqrt(variance + epsilon) over the axes, x of element type dtype; the mean and the
    deviation go into `parts` when it is a dict."""
    axes_name = low.const("axes", np.array(axes, np.int64))
    mean = low.add("ReduceMean", [x, axes_name], keepdims=1)
    centred = low.add("Sub", [x, mean])
    variance = low.add("ReduceMean", [low.add("Mul", [centred, centred]), axes_name], keepdims=1)
    deviation = low.add("Sqrt", [low.add("Add", [variance, _scalar(low, "epsilon", epsilon, dtype)])])
    if parts is not None:
        parts.update(mean=mean, deviation=deviation)
    return low.add("Div", [centred, deviation])


def _scaled(low: Lowering, value: str, scale: str, bias: str, output: str) -> list:
    if bias:
        value = low.add("Mul", [value, scale])
        low.add("Add", [value, bias], output=output)
    else:
        low.add("Mul", [value, scale], output=output)
    return low.nodes


def layer_normalization(low: Lowering, opset: int) -> list:
    """LayerNormalization: normalised over the axes from `axis` on (in float32 for float16 values), then
    scaled and shifted; its Mean and InvStdDev results when something reads them."""
    x = low.input(0)
    _require_float(low, x)
    rank = len(_dims(low, x))
    axis = _axis(low, int(low.attrs.get("axis", -1)), rank)
    stash = int(low.attrs.get("stash_type", 1))
    if stash != 1:
        low.refuse(f"attribute 'stash_type' = {stash} is not supported (only 1, float32)")
    wide, widened, dtype = _in_float32(low, x)
    parts: dict = {}
    value = _normalise(
        low, wide, list(range(axis, rank)), float(low.attrs.get("epsilon", 1e-5)), dtype, parts
    )
    if low.output(1):
        low.add("Identity", [parts["mean"]], output=low.output(1))
    if low.output(2):
        low.add("Div", [_scalar(low, "one", 1, dtype), parts["deviation"]], output=low.output(2))
    if widened:
        value = low.add("Cast", [value], to=TensorProto.FLOAT16)
    return _scaled(low, value, low.input(1), low.input(2), low.output(0))


def _per_channel(low: Lowering, parameter: str, rank: int) -> str:
    """A [C] parameter shaped [C, 1, ...] to broadcast against [N, C, ...]."""
    count = _dims(low, parameter)[0] if _dims(low, parameter) else 1
    return low.add(
        "Reshape", [parameter, low.const("channels", np.array([count] + [1] * (rank - 2), np.int64))]
    )


def instance_normalization(low: Lowering, opset: int) -> list:
    """InstanceNormalization: each channel of each item normalised over its spatial axes, then scaled and
    shifted per channel."""
    x = low.input(0)
    _require_float(low, x)
    rank = len(_dims(low, x))
    if rank < 3:
        low.refuse(f"input 0 ({x!r}) must have rank 3 or more")
    value = _normalise(low, x, list(range(2, rank)), float(low.attrs.get("epsilon", 1e-5)), _dtype(low, x))
    scale, bias = _per_channel(low, low.input(1), rank), _per_channel(low, low.input(2), rank)
    return _scaled(low, value, scale, bias, low.output(0))


def group_normalization(low: Lowering, opset: int) -> list:
    """GroupNormalization: the channels in `num_groups` groups, each group of each item normalised, then
    scaled and shifted per channel (before opset 21: per group)."""
    x = low.input(0)
    _require_float(low, x)
    dims = _dims(low, x)
    rank = len(dims)
    groups = int(low.attrs.get("num_groups", 0))
    if rank < 3 or groups < 1 or dims[1] % groups:
        low.refuse(
            f"attribute 'num_groups' = {groups} does not divide the {dims[1] if rank > 1 else 0} channels"
        )
    if int(low.attrs.get("stash_type", 1)) != 1:
        low.refuse(f"attribute 'stash_type' = {low.attrs['stash_type']} is not supported (only 1, float32)")
    wide, widened, dtype = _in_float32(low, x)
    grouped = low.add("Reshape", [wide, low.const("groups", np.array([dims[0], groups, -1], np.int64))])
    value = _normalise(low, grouped, [2], float(low.attrs.get("epsilon", 1e-5)), dtype)
    if widened:
        value = low.add("Cast", [value], to=TensorProto.FLOAT16)
    scale, bias = low.input(1), low.input(2)
    if opset < 21:
        shape = low.const("per_group", np.array([groups, 1], np.int64))
        value = low.add(
            "Add",
            [low.add("Mul", [value, low.add("Reshape", [scale, shape])]), low.add("Reshape", [bias, shape])],
        )
        low.add("Reshape", [value, low.const("shape", np.array(dims, np.int64))], output=low.output(0))
        return low.nodes
    value = low.add("Reshape", [value, low.const("shape", np.array(dims, np.int64))])
    return _scaled(low, value, _per_channel(low, scale, rank), _per_channel(low, bias, rank), low.output(0))


def global_max_pool(low: Lowering, opset: int) -> list:
    """GlobalMaxPool: ReduceMax over the spatial axes, kept as 1."""
    x = low.input(0)
    axes = low.const("axes", np.arange(2, len(_dims(low, x)), dtype=np.int64))
    low.add("ReduceMax", [x, axes], output=low.output(0), keepdims=1)
    return low.nodes


def reduce_l2(low: Lowering, opset: int) -> list:
    """ReduceL2: Sqrt(ReduceSum(x * x)); axes an attribute before opset 18, a constant input after."""
    x = low.input(0)
    _require_float(low, x)
    if opset < 18:
        axes = low.attrs.get("axes")
        axes_name = low.const("axes", np.array(axes, np.int64)) if axes is not None else ""
    else:
        axes = _constant_input(low, 1, "axes")
        axes_name = low.input(1) if axes is not None else ""
    noop = int(low.attrs.get("noop_with_empty_axes", 0))
    if noop and (axes is None or len(axes) == 0):
        return _finish(low, x)
    keepdims = int(low.attrs.get("keepdims", 1))
    inputs = [low.add("Mul", [x, x])] + ([axes_name] if axes_name else [])
    total = low.add("ReduceSum", inputs, keepdims=keepdims)
    low.add("Sqrt", [total], output=low.output(0))
    return low.nodes


# --- refused, with the reason -----------------------------------------------------------------------------

POST_PROCESSING = (
    "detector post-processing decides how many results there are at run time, and every tensor the "
    "accelerator holds has static dims: export the network without its post-processing (ending at the "
    "heads' boxes and scores) and select the detections on the host"
)


def post_processing(low: Lowering, opset: int) -> list:
    op_type = low.node.op_type
    if op_type == "TopK" and low.constant(low.input(1)) is not None:
        low.refuse(
            "operator TopK is not supported (the emulator has no sorting operator); in a detector it belongs "
            "to the post-processing: " + POST_PROCESSING
        )
    low.refuse(f"operator {op_type} is not supported: {POST_PROCESSING}")


def through_float32(low: Lowering, opset: int) -> list | None:
    """float16 Conv, MatMul and Gemm computed in float32 and rounded once to float16, as onnxruntime's CPU
    kernels do; None (the node as it is) for other element types."""
    inputs = [n for n in low.node.input]
    if not inputs or _type(low, inputs[0]).elem_type != TensorProto.FLOAT16:
        return None
    widened = [low.add("Cast", [n], to=TensorProto.FLOAT) if n else "" for n in inputs]
    result = low.add(low.node.op_type, widened, **low.attrs)
    low.add("Cast", [result], output=low.output(0), to=TensorProto.FLOAT16)
    return low.nodes


def check_window(low: Lowering, opset: int) -> None:
    """Conv and pooling: the padded input must hold the dilated kernel once (a shape error ONNX's inference
    lets through as an empty result, and the emulator would refuse at load)."""
    x = low.input(0)
    dims = _dims(low, x)
    spatial = list(dims[2:])
    if low.node.op_type in ("Conv", "ConvInteger", "QLinearConv"):
        weights = low.input(3 if low.node.op_type == "QLinearConv" else 1)
        if not weights:
            return None  # refused later, with the inputs' count
        kernel = list(low.attrs.get("kernel_shape") or _dims(low, weights)[2:])
    else:
        kernel = list(low.attrs.get("kernel_shape") or [])
    if len(kernel) != len(spatial):
        return None
    dilations = list(low.attrs.get("dilations") or [1] * len(spatial))
    auto_pad = _string(low.attrs.get("auto_pad", b"NOTSET"))
    pads = (
        [0] * (2 * len(spatial))
        if auto_pad != "NOTSET"
        else list(low.attrs.get("pads") or [0] * (2 * len(spatial)))
    )
    if (
        auto_pad in ("SAME_UPPER", "SAME_LOWER")
        or len(pads) != 2 * len(spatial)
        or len(dilations) != len(spatial)
    ):
        return None
    pooling = low.node.op_type in ("MaxPool", "AveragePool")
    for axis, (size, k, d) in enumerate(zip(spatial, kernel, dilations, strict=True)):
        padded = size + pads[axis] + pads[len(spatial) + axis]
        if pooling and max(pads[axis], pads[len(spatial) + axis]) >= (k - 1) * d + 1:
            low.refuse(
                f"pads {pads} are not all smaller than the window: a window over padding only has no "
                "maximum or average"
            )
        if padded < (k - 1) * d + 1:
            low.refuse(
                f"input 0 ({x!r}) has {size} elements along spatial axis {axis} ({padded} padded), "
                f"fewer than the dilated kernel's {(k - 1) * d + 1}"
            )
    return None


def conv_prepare(low: Lowering, opset: int) -> list | None:
    check_window(low, opset)
    return through_float32(low, opset)


def dequantize_output_type(low: Lowering, opset: int) -> list | None:
    """DequantizeLinear with output_dtype other than float32: dequantised to float32, then Cast; None when
    the attribute is absent or float32."""
    to = int(low.attrs.get("output_dtype", 0))
    if to in (0, TensorProto.FLOAT):
        return None
    attrs = {k: v for k, v in low.attrs.items() if k != "output_dtype"}
    real = low.add("DequantizeLinear", list(low.node.input), **attrs)
    low.add("Cast", [real], output=low.output(0), to=to)
    return low.nodes


def pairwise(low: Lowering, opset: int) -> list | None:
    """Max and Min of other than two inputs, pair by pair; None (the node as it is) for two."""
    if len([n for n in low.node.input if n]) == 2:
        return None
    return variadic(low, opset)


def same_type_exponent(low: Lowering, opset: int) -> list | None:
    """Pow with an exponent of another element type than the base: the exponent cast to the base's type
    (ONNX computes the power in the base's type); None when they agree."""
    base, exponent = low.input(0), low.input(1)
    if _type(low, base).elem_type == _type(low, exponent).elem_type:
        return None
    cast = low.add("Cast", [exponent], to=_type(low, base).elem_type)
    low.add("Pow", [base, cast], output=low.output(0))
    return low.nodes
