"""The ONNX side of the importer: reading a model, element types, static shapes and constant folding.

`Graph` holds what the import has built so far: the model's inputs with their sizes fixed, every constant
(initialisers and folded values), and the standard ONNX nodes that will become operations. Shapes come
from ONNX's own shape inference run over those nodes, so every operation is checked against the same rules
the emulator applies when it loads the file.
"""

import dataclasses
import re
import warnings

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from .elements import DataType
from .onnx_errors import OnnxImportError

DEFAULT_DOMAIN = ""
ML_DOMAIN = "ai.onnx.ml"
MS_DOMAIN = "com.microsoft"
KNOWN_DOMAINS = (DEFAULT_DOMAIN, ML_DOMAIN, MS_DOMAIN)

# The emulator runs every graph operation with the semantics of this opset of the default domain.
LATEST_OPSET = onnx.defs.onnx_opset_version()

# ONNX element type -> .qzm element type. Others (strings, complex, bfloat16, 8-, 4- and 2-bit floats, 4-
# and 2-bit integers) have no .qzm element type.
QZM_TYPES = {
    TensorProto.FLOAT: DataType.F32,
    TensorProto.UINT8: DataType.U8,
    TensorProto.INT8: DataType.S8,
    TensorProto.UINT16: DataType.U16,
    TensorProto.INT16: DataType.S16,
    TensorProto.INT32: DataType.S32,
    TensorProto.INT64: DataType.S64,
    TensorProto.BOOL: DataType.BOOL8,
    TensorProto.FLOAT16: DataType.F16,
    TensorProto.DOUBLE: DataType.F64,
    TensorProto.UINT32: DataType.U32,
    TensorProto.UINT64: DataType.U64,
}
# Constants up to this many elements are handed to shape inference as data (shapes, repeats, limits).
_SHAPE_DATA_ELEMENTS = 1 << 16

# The largest value that constant folding may make, unless the caller raises it: above any real network's
# largest weight, far below what a few bytes of Tile, Expand or ConstantOfShape can ask for.
DEFAULT_MAX_FOLDED_BYTES = 1 << 30

FLOAT_TYPES = frozenset({TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE})


def type_name(elem_type: int) -> str:
    """A readable name of an ONNX element type: float32, int8, bfloat16, ..."""
    if elem_type in QZM_TYPES:
        return str(helper.tensor_dtype_to_np_dtype(elem_type))
    try:
        return TensorProto.DataType.Name(elem_type).lower()
    except ValueError:
        return f"element type {elem_type}"


def elem_type_of(array: np.ndarray) -> int:
    return helper.np_dtype_to_tensor_dtype(array.dtype)


def domain_of(node) -> str:
    return DEFAULT_DOMAIN if node.domain in ("", "ai.onnx") else node.domain


def qualified(op_type: str, domain: str) -> str:
    return op_type if domain == DEFAULT_DOMAIN else f"{domain}.{op_type}"


def describe(node, index: int) -> str:
    """How messages name a node: its name, or its position when it has none, and its operator."""
    who = f"node {node.name!r}" if node.name else f"node #{index}"
    return f"{who} ({qualified(node.op_type, domain_of(node))})"


def attribute_values(node) -> dict:
    """The node's attributes as Python values (bytes for strings, lists for repeated fields)."""
    return {attr.name: helper.get_attribute_value(attr) for attr in node.attribute}


_NODE_ERROR = re.compile(r"\(op_type:[^,]*, node name: step(\d+)\): (?:\[\w+\] )?(.*)")


def _inference_error(text: str, steps) -> str:
    """ONNX's shape inference message, naming the model's node."""
    for line in text.splitlines():
        found = _NODE_ERROR.search(line)
        if found and int(found.group(1)) < len(steps):
            return f"{steps[int(found.group(1))].origin}: {found.group(2).strip()}"
    return f"shape inference refuses the model: {_first_line(Exception(text))}"


def _first_line(error: BaseException) -> str:
    text = str(error).strip() or type(error).__name__
    return text.splitlines()[0]


def to_array(tensor: TensorProto, what: str) -> np.ndarray:
    """An initialiser or tensor attribute as a numpy array; refused when it has no .qzm element type
    or its data is damaged."""
    if tensor.data_location == TensorProto.EXTERNAL:
        # load_model reads every external tensor it may; numpy_helper would read one relative to the
        # working directory.
        raise OnnxImportError(f"{what} keeps its data in an external file that was not read")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            array = numpy_helper.to_array(tensor)
    except Exception as error:
        raise OnnxImportError(f"{what} cannot be read: {_first_line(error)}") from None
    return np.asarray(array)


@dataclasses.dataclass
class TensorType:
    """Element type and dims of a value; a dim is None where inference found no static size, and dims is
    None when even the rank is unknown."""

    elem_type: int
    dims: tuple | None

    @property
    def static(self) -> bool:
        return self.dims is not None and all(d is not None for d in self.dims)


def tensor_type_of(type_proto) -> TensorType | None:
    if not type_proto.HasField("tensor_type"):
        return None
    tensor_type = type_proto.tensor_type
    if not tensor_type.HasField("shape"):
        return TensorType(tensor_type.elem_type, None)
    dims = tuple(d.dim_value if d.HasField("dim_value") else None for d in tensor_type.shape.dim)
    return TensorType(tensor_type.elem_type, dims)


@dataclasses.dataclass
class Step:
    """One standard ONNX node, in the latest opset's form, that becomes one operation; `origin` names the
    model's node it comes from (a lowered node keeps the name of the node it replaces)."""

    node: onnx.NodeProto
    origin: str


class Graph:
    """The model being imported: fixed inputs, constants and the standard nodes emitted so far."""

    def __init__(
        self,
        source: onnx.ModelProto,
        inputs: list,
        opsets: dict,
        max_folded_bytes: int = DEFAULT_MAX_FOLDED_BYTES,
    ):
        self.source = source
        self.inputs = inputs  # ValueInfoProto with every dim fixed
        self.opsets = opsets
        self.max_folded_bytes = max_folded_bytes
        self.constants: dict[str, np.ndarray] = {}
        self.steps: list[Step] = []
        self.producers: dict[str, str] = {}  # value -> origin of the node that writes it
        self._types: dict[str, TensorType] = {}
        self._tensor_protos: dict[str, TensorProto] = {}
        self._names = {vi.name for vi in source.graph.input} | {vi.name for vi in source.graph.output}
        self._names |= {t.name for t in source.graph.initializer}
        for node in source.graph.node:
            self._names.update(node.input)
            self._names.update(node.output)
        for value in inputs:
            self._types[value.name] = tensor_type_of(value.type)

    # names ---------------------------------------------------------------------------------------------
    def fresh(self, base: str) -> str:
        """A value name not used anywhere in the model."""
        for index in range(len(self._names) + 1):
            name = f"{base}_{index}"
            if name not in self._names:
                self._names.add(name)
                return name
        raise AssertionError("unreachable")

    # constants -----------------------------------------------------------------------------------------
    def is_constant(self, name: str) -> bool:
        return name in self.constants

    def constant(self, name: str) -> np.ndarray | None:
        return self.constants.get(name)

    def set_constant(self, name: str, array: np.ndarray) -> None:
        self.constants[name] = np.asarray(array)
        self._types.pop(name, None)

    def add_constant(self, base: str, array) -> str:
        name = self.fresh(base)
        self.set_constant(name, np.asarray(array))
        return name

    # steps ---------------------------------------------------------------------------------------------
    def emit(self, node: onnx.NodeProto, origin: str) -> None:
        self.steps.append(Step(node, origin))
        for output in node.output:
            if output:
                self.producers[output] = origin

    # shapes --------------------------------------------------------------------------------------------
    def tensor_type(self, name: str, origin: str) -> TensorType:
        """Element type and dims of a value (an input, a constant or a value emitted so far)."""
        if name in self.constants:
            array = self.constants[name]
            return TensorType(elem_type_of(array), tuple(array.shape))
        if name not in self._types:
            self._types.update(self.infer(outputs=()))
        found = self._types.get(name)
        if found is None:
            raise OnnxImportError(f"{origin}: the element type of {name!r} is unknown")
        return found

    def static_dims(self, name: str, origin: str) -> tuple:
        found = self.tensor_type(name, origin)
        if not found.static:
            raise OnnxImportError(f"{origin}: {name!r} has no static shape")
        return found.dims

    def infer(self, outputs, steps=None) -> dict[str, TensorType]:
        """Runs ONNX shape inference over the steps (all emitted so far by default); returns the type of
        every value it knows. Errors in the model are refusals."""
        steps = self.steps if steps is None else steps
        used = {name for step in steps for name in step.node.input if name}
        initializers = [self._tensor_proto(name) for name in sorted(used & self.constants.keys())]
        nodes = []
        for index, step in enumerate(steps):  # named by position, so that an error finds its node
            node = onnx.NodeProto()
            node.CopyFrom(step.node)
            node.name = f"step{index}"
            nodes.append(node)
        graph = helper.make_graph(nodes, "import", list(self.inputs), list(outputs), initializers)
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid(DEFAULT_DOMAIN, LATEST_OPSET)],
            ir_version=max(self.source.ir_version, 8),
        )
        try:
            # element types are checked node by node afterwards, with messages naming the node
            inferred = onnx.shape_inference.infer_shapes(
                model, check_type=False, strict_mode=True, data_prop=True
            )
        except Exception as error:
            raise OnnxImportError(_inference_error(str(error), steps)) from None
        types = {}
        for value in [*inferred.graph.input, *inferred.graph.value_info, *inferred.graph.output]:
            found = tensor_type_of(value.type)
            if found is not None:
                types[value.name] = found
        return types

    def _tensor_proto(self, name: str) -> TensorProto:
        proto = self._tensor_protos.get(name)
        if proto is None:
            proto = numpy_helper.from_array(self.constants[name], name)
            self._tensor_protos[name] = proto
        return proto

    # folding -------------------------------------------------------------------------------------------
    def _folded_sizes(self, node: onnx.NodeProto, opset: int, inputs: list[str]) -> list[int] | None:
        """The byte size of each output of a node whose inputs are constants, from ONNX's shape inference
        (which reads small constant inputs such as repeats, shapes, limits and scales); None where a size
        is not known."""
        try:
            schema = onnx.defs.get_schema(node.op_type, opset, DEFAULT_DOMAIN)
            types = {}
            data = {}
            for name in dict.fromkeys(inputs):
                array = self.constants[name]
                types[name] = helper.make_tensor_type_proto(elem_type_of(array), array.shape)
                if array.size <= _SHAPE_DATA_ELEMENTS:
                    data[name] = self._tensor_proto(name)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                inferred = onnx.shape_inference.infer_node_outputs(
                    schema,
                    node,
                    types,
                    data,
                    opset_imports=[helper.make_opsetid(DEFAULT_DOMAIN, opset)],
                    ir_version=max(self.source.ir_version, 8),
                )
        except Exception:
            return None
        sizes = []
        for name in node.output:
            if not name:
                continue
            found = tensor_type_of(inferred[name]) if name in inferred else None
            if found is None or not found.static:
                return None
            try:
                itemsize = helper.tensor_dtype_to_np_dtype(found.elem_type).itemsize
            except Exception:
                itemsize = 8  # an element type the import refuses later; sized generously
            count = 1
            for dim in found.dims:
                count *= dim
            sizes.append(count * itemsize)
        return sizes

    def fold(self, node: onnx.NodeProto, opset: int, origin: str) -> bool:
        """Evaluates a node whose inputs are all constants with ONNX's reference implementation; False when
        the reference cannot, or when the size of what it would make is not known beforehand (the node is
        then handled as any other). A result larger than max_folded_bytes is refused before it is made."""
        from onnx.reference import ReferenceEvaluator

        outputs = [name for name in node.output if name]
        inputs = [name for name in node.input if name]
        sizes = self._folded_sizes(node, opset, inputs)
        if sizes is None:
            return False
        for name, size in zip(outputs, sizes, strict=False):
            if size > self.max_folded_bytes:
                raise OnnxImportError(
                    f"{origin}: folding its constant inputs would make {name!r} of {size} bytes, more than "
                    f"the limit of {self.max_folded_bytes} (raise it with max_folded_bytes, "
                    "qzm-import --max-folded-bytes)"
                )
        graph = helper.make_graph(
            [node],
            "fold",
            [],
            [helper.make_value_info(name, onnx.TypeProto()) for name in outputs],
            [numpy_helper.from_array(self.constants[name], name) for name in dict.fromkeys(inputs)],
        )
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid(DEFAULT_DOMAIN, opset)],
            ir_version=self.source.ir_version,
        )
        try:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                results = ReferenceEvaluator(model).run(None, {})
        except Exception:
            return False
        if not all(isinstance(value, np.ndarray | np.generic) for value in results):
            return False
        for name, value in zip(outputs, results, strict=True):
            self.set_constant(name, np.asarray(value))
        return True
