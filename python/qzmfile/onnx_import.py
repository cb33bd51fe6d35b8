"""Imports an ONNX model as an emulated .qzm model.

    import qzmfile
    qzm = qzmfile.from_onnx("digits.onnx", input_shapes={"X": [1, 64]})
    qzm.write("digits.qzm")

The graph's inputs and outputs become the model's (same names, element types and, with every dynamic
dimension fixed, shapes), initialisers become operation parameters, intermediate values scratch tensors and
nodes operations, in topological order. What the emulator cannot run exactly is refused with one
OnnxImportError naming the node, its operator and the offending attribute, value, element type or opset.
See docs/onnx-import.md.
"""

import collections
import os
import pathlib
import re

try:
    import onnx
except ImportError:
    from .onnx_errors import ONNX_MISSING_MESSAGE

    raise ImportError(ONNX_MISSING_MESSAGE) from None

import numpy as np
from onnx import helper, numpy_helper

from .builder import QzmFile
from .elements import INT32_MAX, QuantType
from .onnx_errors import OnnxImportError
from .onnx_graph import (
    DEFAULT_DOMAIN,
    DEFAULT_MAX_FOLDED_BYTES,
    KNOWN_DOMAINS,
    LATEST_OPSET,
    QZM_TYPES,
    Graph,
    Step,
    TensorType,
    attribute_values,
    describe,
    domain_of,
    qualified,
    tensor_type_of,
    to_array,
    type_name,
)
from .onnx_lowering import Lowering
from .onnx_ops import (
    NOT_FOLDED,
    OPERATORS,
    OperatorSpec,
    allowed_types,
    describe_types,
    variadic,
)
from .onnx_reading import DEFAULT_MAX_FILE_BYTES, load_model

__all__ = ["OnnxImportError", "from_onnx", "to_standard_onnx"]

_AXES_INPUT_SINCE_18 = frozenset({"ReduceMax", "ReduceMean", "ReduceMin"})

# Never evaluated at import: their results are random.
_NONDETERMINISTIC = frozenset(
    {
        "RandomNormal",
        "RandomNormalLike",
        "RandomUniform",
        "RandomUniformLike",
        "Bernoulli",
        "Multinomial",
        "Dropout",
    }
)


def from_onnx(
    model_or_path,
    input_shapes=None,
    name=None,
    *,
    external_data_dir=None,
    max_file_bytes=DEFAULT_MAX_FILE_BYTES,
    max_folded_bytes=DEFAULT_MAX_FOLDED_BYTES,
) -> QzmFile:
    """A QzmFile with one model: the ONNX model (an onnx.ModelProto, a path or the file's bytes) as the
    emulated accelerator runs it.

    input_shapes: {input name: sizes} fixing the inputs' dynamic dimensions (and checked against the static
    ones). name: the model's name (default: the ONNX graph's name when it is a plain identifier, else the
    file's stem, else the graph's name, else "model").
    external_data_dir: where the external data of a model given as bytes or a ModelProto lies (a path's own
    folder otherwise); external data is read only from regular files inside that folder.
    max_file_bytes: the most bytes read from any one file (default 4 GiB). max_folded_bytes: the largest
    value that folding constants may make (default 1 GiB).
    """
    shapes = _check_input_shapes(input_shapes)
    _check_limit("max_folded_bytes", max_folded_bytes)
    source = load_model(model_or_path, external_data_dir, max_file_bytes)
    stem = pathlib.Path(model_or_path).stem if isinstance(model_or_path, (str, os.PathLike)) else None
    return _guarded(
        lambda: _Importer(
            source, shapes, name or _default_name(source.graph.name, stem), max_folded_bytes
        ).qzm()
    )


def _default_name(graph_name: str, stem: str | None) -> str:
    """The graph's name when it is a plain identifier: exporters' labels such as skl2onnx's
    'ONNX(Pipeline)' would have to be typed as the key of every run's results, the file's stem is not."""
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", graph_name or ""):
        return graph_name
    return stem or graph_name or "model"


def to_standard_onnx(
    model_or_path,
    input_shapes=None,
    *,
    external_data_dir=None,
    max_file_bytes=DEFAULT_MAX_FILE_BYTES,
    max_folded_bytes=DEFAULT_MAX_FOLDED_BYTES,
) -> onnx.ModelProto:
    """The model as the emulator runs it, as standard ONNX: inputs fixed, constants folded, ai.onnx.ml and
    com.microsoft operators and older opset forms rewritten, every node an operator the emulator runs.
    For inspection, and for tools that need standard operators (onnxruntime's quantiser). The keywords are
    from_onnx's."""
    shapes = _check_input_shapes(input_shapes)
    _check_limit("max_folded_bytes", max_folded_bytes)
    source = load_model(model_or_path, external_data_dir, max_file_bytes)
    return _guarded(
        lambda: _Importer(source, shapes, source.graph.name or "model", max_folded_bytes).standard_model()
    )


def _check_limit(name: str, value) -> None:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise TypeError(f"{name} must be a non-negative int, not {value!r}")


def _guarded(work):
    try:
        return work()
    except OnnxImportError:
        raise
    except RecursionError:
        raise OnnxImportError("the model is too deeply nested to import") from None
    except Exception as error:  # a malformed model must be refused, never crash the caller
        raise OnnxImportError(f"the model cannot be imported: {type(error).__name__}: {error}") from error


def _check_input_shapes(input_shapes) -> dict[str, tuple[int, ...]]:
    if input_shapes is None:
        return {}
    if not isinstance(input_shapes, dict):
        raise TypeError(
            f"input_shapes must be a dict of input name -> sizes, not {type(input_shapes).__name__}"
        )
    shapes = {}
    for key, sizes in input_shapes.items():
        if isinstance(sizes, (str, bytes)) or not all(isinstance(s, (int, np.integer)) for s in sizes):
            raise TypeError(f"input_shapes[{key!r}] must be a sequence of ints, not {sizes!r}")
        sizes = tuple(int(s) for s in sizes)
        if any(s < 0 or s > INT32_MAX for s in sizes):
            raise OnnxImportError(f"input_shapes[{key!r}] = {list(sizes)}: sizes must be in 0..{INT32_MAX}")
        shapes[key] = sizes
    return shapes


class _Importer:
    def __init__(self, source: onnx.ModelProto, input_shapes: dict, name: str, max_folded_bytes: int):
        self.source = source
        self.input_shapes = input_shapes
        self.name = name
        self.max_folded_bytes = max_folded_bytes

    def run(self) -> tuple[list[Step], dict]:
        opsets = self._opsets()
        if self.source.functions:
            self.source = self._inline_functions()
        self.graph = Graph(self.source, self._fixed_inputs(), opsets, self.max_folded_bytes)
        self._read_initializers()
        nodes = self._live_nodes()
        self.used = {name for node, _ in nodes for name in node.input if name}
        self.used |= {value.name for value in self.source.graph.output}
        for node, index in nodes:
            self._process(node, describe(node, index), opsets.get(domain_of(node)))
        steps = self._live_steps()
        types = self.graph.infer(outputs=(), steps=steps)
        steps = _without_copies(steps, types, {value.name for value in self.source.graph.output})
        return steps, types

    def qzm(self) -> QzmFile:
        return self._write(*self.run())

    def standard_model(self) -> onnx.ModelProto:
        steps, types = self.run()
        used = {name for step in steps for name in step.node.input if name}
        outputs = []
        for value in self.source.graph.output:
            found = types.get(value.name) or tensor_type_of(value.type)
            if value.name in self.graph.constants:
                used.add(value.name)
            outputs.append(helper.make_tensor_value_info(value.name, found.elem_type, found.dims))
        graph = helper.make_graph(
            [step.node for step in steps],
            self.name,
            list(self.graph.inputs),
            outputs,
            [
                numpy_helper.from_array(self.graph.constants[name], name)
                for name in sorted(used & self.graph.constants.keys())
            ],
        )
        # Every node is in a form that has not changed since opset 13 (Softmax's axis, Clip's inputs, ...):
        # the model's own opset keeps it loadable by runtimes that lag behind the onnx package.
        opset = min(max(self.graph.opsets.get(DEFAULT_DOMAIN, LATEST_OPSET), 13), LATEST_OPSET)
        # ... but for the reductions taking their axes as an input, which they do from opset 18
        if any(s.node.op_type in _AXES_INPUT_SINCE_18 and len(s.node.input) > 1 for s in steps):
            opset = max(opset, min(18, LATEST_OPSET))
        return helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid(DEFAULT_DOMAIN, opset)],
            ir_version=max(self.source.ir_version, 8),
        )

    # --- the model ------------------------------------------------------------------------------------
    def _opsets(self) -> dict[str, int]:
        opsets: dict[str, int] = {}
        for entry in self.source.opset_import:
            domain = DEFAULT_DOMAIN if entry.domain in ("", "ai.onnx") else entry.domain
            if opsets.get(domain, entry.version) != entry.version:
                raise OnnxImportError(
                    f"the model imports domain {domain or 'ai.onnx'!r} twice, as opset {opsets[domain]} and "
                    f"{entry.version}"
                )
            opsets[domain] = entry.version
        if opsets.get(DEFAULT_DOMAIN, 0) > LATEST_OPSET:
            raise OnnxImportError(
                f"the model uses opset {opsets[DEFAULT_DOMAIN]} of the default domain; the installed onnx "
                f"package knows opsets up to {LATEST_OPSET} (a newer onnx package may import it)"
            )
        return opsets

    def _inline_functions(self) -> onnx.ModelProto:
        try:
            from onnx import inliner

            return inliner.inline_local_functions(self.source)
        except Exception as error:
            raise OnnxImportError(f"the model's local functions cannot be inlined: {error}") from None

    def _fixed_inputs(self) -> list:
        initialized = {t.name for t in self.source.graph.initializer}
        inputs = [value for value in self.source.graph.input if value.name not in initialized]
        known = {value.name for value in inputs}
        for key in self.input_shapes:
            if key not in known:
                raise OnnxImportError(
                    f"input_shapes names {key!r}, which is not an input of the model "
                    f"(inputs: {', '.join(repr(n) for n in known) or 'none'})"
                )
        fixed = []
        for value in inputs:
            if not value.name:
                raise OnnxImportError("the model has an input without a name")
            found = tensor_type_of(value.type)
            if found is None:
                raise OnnxImportError(
                    f"input {value.name!r} is not a tensor (sequences, maps and optionals are not supported)"
                )
            if found.elem_type not in QZM_TYPES:
                raise OnnxImportError(
                    f"input {value.name!r} has element type {type_name(found.elem_type)}, which has no .qzm "
                    "element type"
                )
            dims = self._input_dims(value, found)
            fixed.append(
                helper.make_tensor_value_info(value.name, found.elem_type, dims, doc_string=value.doc_string)
            )
        return fixed

    def _input_dims(self, value, found: TensorType) -> list[int]:
        given = self.input_shapes.get(value.name)
        if found.dims is None:
            if given is None:
                raise OnnxImportError(
                    f"input {value.name!r} has no shape: give it with input_shapes (--input-shape "
                    f"{value.name}=...)"
                )
            return list(given)
        if given is not None:
            if len(given) != len(found.dims):
                raise OnnxImportError(
                    f"input_shapes[{value.name!r}] gives {len(given)} sizes; input {value.name!r} has "
                    f"{len(found.dims)} dimensions"
                )
            for axis, (size, model_size) in enumerate(zip(given, found.dims, strict=True)):
                if model_size is not None and size != model_size:
                    raise OnnxImportError(
                        f"input_shapes[{value.name!r}]: dimension {axis} is {model_size} in the model, "
                        f"not {size}"
                    )
            return list(given)
        for axis, size in enumerate(found.dims):
            if size is None:
                dim = value.type.tensor_type.shape.dim[axis]
                label = f" ({dim.dim_param!r})" if dim.dim_param else ""
                example = ",".join("N" if s is None else str(s) for s in found.dims)
                raise OnnxImportError(
                    f"input {value.name!r}: dimension {axis}{label} is dynamic; fix it with input_shapes "
                    f"(--input-shape {value.name}={example}, N a size)"
                )
        return list(found.dims)

    def _read_initializers(self) -> None:
        for sparse in self.source.graph.sparse_initializer:
            raise OnnxImportError(f"initialiser {sparse.values.name!r} is sparse, which is not supported")
        for tensor in self.source.graph.initializer:
            self.graph.set_constant(tensor.name, to_array(tensor, f"initialiser {tensor.name!r}"))

    def _live_nodes(self) -> list[tuple[onnx.NodeProto, int]]:
        """The nodes the outputs depend on, in an order where each comes after what it reads."""
        nodes = list(self.source.graph.node)
        producer = {}
        for index, node in enumerate(nodes):
            for output in node.output:
                if output:
                    if output in producer or output in self.graph.constants or output in self._input_names():
                        raise OnnxImportError(f"{describe(node, index)}: value {output!r} is written twice")
                    producer[output] = index
        needed, live = [v.name for v in self.source.graph.output], set()
        seen_outputs = set()
        for value in self.source.graph.output:
            if value.name in seen_outputs:
                raise OnnxImportError(f"output {value.name!r} is listed twice")
            seen_outputs.add(value.name)
        while needed:
            name = needed.pop()
            index = producer.get(name)
            if index is None or index in live:
                if index is None and name not in self.graph.constants and name not in self._input_names():
                    raise OnnxImportError(
                        f"{self._reader(name)}, which no node, input or initialiser provides"
                    )
                continue
            live.add(index)
            needed.extend(n for n in nodes[index].input if n)
            needed.extend(_outer_names(nodes[index]))
        order, state = [], {}

        def visit(index):  # depth-first, iterative: deep graphs must not exhaust the stack
            stack = [(index, False)]
            while stack:
                current, done = stack.pop()
                if done:
                    state[current] = 2
                    order.append(current)
                    continue
                if state.get(current) == 2:
                    continue
                if state.get(current) == 1:
                    raise OnnxImportError(
                        f"{describe(nodes[current], current)}: the graph has a cycle through it"
                    )
                state[current] = 1
                stack.append((current, True))
                for name in reversed([n for n in nodes[current].input if n]):
                    before = producer.get(name)
                    if before is not None and state.get(before) != 2:
                        if state.get(before) == 1:
                            raise OnnxImportError(
                                f"{describe(nodes[before], before)}: the graph has a cycle through it"
                            )
                        stack.append((before, False))

        for index in sorted(live):
            if state.get(index) != 2:
                visit(index)
        return [(nodes[index], index) for index in order]

    def _input_names(self) -> set[str]:
        return {value.name for value in self.graph.inputs}

    def _reader(self, name: str) -> str:
        """Who reads a value, for the message about a value nobody writes."""
        for index, node in enumerate(self.source.graph.node):
            if name in node.input:
                return f"{describe(node, index)} reads {name!r}"
        return f"the model outputs {name!r}"

    # --- nodes ------------------------------------------------------------------------------------------
    def _process(self, node: onnx.NodeProto, origin: str, opset: int | None) -> None:
        domain = domain_of(node)
        if opset is None:
            raise OnnxImportError(f"{origin}: the model imports no opset for domain {domain or 'ai.onnx'!r}")
        if domain == DEFAULT_DOMAIN and self._fold(node, origin, opset):
            return
        spec = OPERATORS.get((domain, node.op_type))
        if spec is None:
            if domain not in KNOWN_DOMAINS:
                raise OnnxImportError(f"{origin}: operators of domain {domain!r} are not supported")
            raise OnnxImportError(f"{origin}: operator {qualified(node.op_type, domain)} is not supported")
        if domain == DEFAULT_DOMAIN and opset < spec.oldest:
            raise OnnxImportError(
                f"{origin}: opset {opset} of {node.op_type} is not supported "
                f"(opset {spec.oldest} and later are)"
            )
        if spec.lower is None and opset >= spec.convert_below:
            if spec.prepare is not None:
                prepared = spec.prepare(Lowering(self.graph, node, origin, self.used), opset)
                if prepared is not None:
                    for replacement, version in prepared:
                        self._process(replacement, origin, version)
                    return
            self._check_attributes(spec, node, origin)
            self._check_constant_inputs(spec, node, origin)
            self.graph.emit(node, origin)
            return
        low = Lowering(self.graph, node, origin, self.used)
        rewrite = spec.lower or spec.convert
        for replacement, version in rewrite(low, opset):
            self._process(replacement, origin, version)

    def _fold(self, node: onnx.NodeProto, origin: str, opset: int) -> bool:
        """Computes at import what depends on constants only (shape computations, constant weights' layout),
        except quantisation, which stays on the accelerator."""
        if node.op_type in ("Shape", "Size") and node.input and node.input[0]:
            found = self.graph.tensor_type(node.input[0], origin)
            if found.static:
                dims = np.array(found.dims, np.int64)
                if node.op_type == "Size":
                    value = np.array(dims.prod(), np.int64)
                else:
                    attrs = attribute_values(node)
                    value = dims[attrs.get("start", 0) : attrs.get("end", len(dims))]
                self.graph.set_constant(node.output[0], value)
                return True
        if node.op_type in NOT_FOLDED or node.op_type in _NONDETERMINISTIC:
            return False
        if not all(self.graph.is_constant(name) for name in node.input if name):
            return False
        return self.graph.fold(node, opset, origin)

    def _check_attributes(self, spec: OperatorSpec, node: onnx.NodeProto, origin: str) -> None:
        schema = onnx.defs.get_schema(spec.op_type, LATEST_OPSET, spec.domain)
        for attr in node.attribute:
            rule = spec.attributes.get(attr.name)
            if rule is None:
                raise OnnxImportError(f"{origin}: attribute {attr.name!r} is not supported")
            declared = schema.attributes[attr.name].type
            if attr.type != declared:
                raise OnnxImportError(
                    f"{origin}: attribute {attr.name!r} is {_attr_type(attr.type)}, "
                    f"not {_attr_type(declared)}"
                )
            value = helper.get_attribute_value(attr)
            if rule.allowed is not None and not rule.allowed(value):
                raise OnnxImportError(
                    f"{origin}: attribute {attr.name!r} = {_show(value)} is not supported ({rule.expected})"
                )

    def _check_constant_inputs(self, spec: OperatorSpec, node: onnx.NodeProto, origin: str) -> None:
        for position, why in spec.constant_inputs.items():
            if position < len(node.input) and node.input[position]:
                if not self.graph.is_constant(node.input[position]):
                    raise OnnxImportError(
                        f"{origin}: input {position} ({node.input[position]!r}) is computed at run time: "
                        f"{why}"
                    )

    def _live_steps(self) -> list[Step]:
        needed = {value.name for value in self.source.graph.output}
        live = []
        for step in reversed(self.graph.steps):
            if any(name in needed for name in step.node.output if name):
                live.append(step)
                needed.update(name for name in step.node.input if name)
        live.reverse()
        return live

    # --- the .qzm model --------------------------------------------------------------------------------
    def _write(self, steps: list[Step], inferred: dict) -> QzmFile:
        graph = self.graph
        readers = {name for step in steps for name in step.node.input if name}
        outputs = [value.name for value in self.source.graph.output]
        written = {name: step for step in steps for name in step.node.output if name}
        types: dict[str, TensorType] = dict(inferred)
        for value in graph.inputs:
            types[value.name] = tensor_type_of(value.type)
        used = readers | set(outputs)
        plans = [self._plan(step, types, used) for step in steps]
        quant = _quantisation(steps, graph, types)

        qzm = QzmFile(
            description="Emulated model imported from ONNX by qzmfile.from_onnx (not a compiled model)"
        )
        model = qzm.add_model(self.name, description=self._description())
        refs: dict[str, tuple[str, int]] = {}
        for index, value in enumerate(graph.inputs):
            model.add_input(
                value.name,
                **self._tensor(value.name, types, quant, "the model"),
                description=value.doc_string or None,
            )
            refs[value.name] = ("input", index)
        out_refs: dict[str, tuple[str, int]] = {}
        for index, value in enumerate(self.source.graph.output):
            name = value.name
            if name in graph.constants:
                found = TensorType(*_array_type(graph.constants[name]))
            else:
                found = types.get(name)
                self._check_declared(value, found)
            types[name] = found
            model.add_output(
                name,
                **self._tensor(name, types, quant, self._origin_of(name)),
                description=value.doc_string or None,
            )
            out_refs[name] = ("output", index)
            if name in written:
                refs[name] = out_refs[name]
        for step in steps:
            for name in step.node.output:
                if name and name not in refs and name in readers:
                    model.add_scratch(name, **self._tensor(name, types, quant, step.origin, scratch=True))
                    refs[name] = ("scratch", len(model.scratch) - 1)
        for step, (reads, writes, params) in zip(steps, plans, strict=True):
            model.add_op(
                step.node.op_type,
                inputs=[refs[n] for n in reads],
                outputs=[refs[n] for n in writes],
                **params,
            )
        for name in outputs:
            if name not in written:  # an output that is an input or a constant: copied by an Identity
                if name in graph.constants:
                    model.add_op("Identity", outputs=[out_refs[name]], const0=graph.constants[name])
                else:
                    model.add_op("Identity", inputs=[refs[name]], outputs=[out_refs[name]])
        return qzm

    def _description(self) -> str:
        producer = " ".join(p for p in (self.source.producer_name, self.source.producer_version) if p)
        opset = self.graph.opsets.get(DEFAULT_DOMAIN)
        text = f"imported from ONNX ({producer or 'unknown producer'}, opset {opset})"
        return f"{text}: {self.source.graph.doc_string}" if self.source.graph.doc_string else text

    def _origin_of(self, name: str) -> str:
        return self.graph.producers.get(name, f"output {name!r}")

    def _check_declared(self, value, found: TensorType | None) -> None:
        declared = tensor_type_of(value.type)
        if found is None:
            raise OnnxImportError(
                f"{self._origin_of(value.name)}: the type of output {value.name!r} is unknown"
            )
        if declared is not None and declared.elem_type and declared.elem_type != found.elem_type:
            raise OnnxImportError(
                f"output {value.name!r} is declared {type_name(declared.elem_type)} but is computed as "
                f"{type_name(found.elem_type)}"
            )

    def _tensor(self, name: str, types: dict, quant: dict, origin: str, scratch: bool = False) -> dict:
        found = types.get(name)
        if found is None:
            raise OnnxImportError(f"{origin}: the element type and shape of {name!r} are unknown")
        if found.elem_type not in QZM_TYPES:
            raise OnnxImportError(
                f"{origin}: {name!r} has element type {type_name(found.elem_type)}, which has no .qzm "
                "element type"
            )
        if found.dims is None:
            raise OnnxImportError(f"{origin}: {name!r} has no static shape (its rank is unknown)")
        for axis, size in enumerate(found.dims):
            if size is None:
                raise OnnxImportError(f"{origin}: {name!r} has no static shape (dimension {axis} is unknown)")
            if size > INT32_MAX:
                raise OnnxImportError(
                    f"{origin}: {name!r} has dimension {axis} of {size}, more than a .qzm dim holds"
                )
        fields = {"dtype": QZM_TYPES[found.elem_type], "dims": list(found.dims)}
        params = quant.get(name)
        if params is not None:
            scales, zero_points, axis = params
            fields.update(scales=scales, zero_points=zero_points, quant_type=QuantType.SCALE, quant_axis=axis)
        return fields

    def _plan(self, step: Step, types: dict, used: set) -> tuple[list, list[str], dict]:
        """Checks one node against the table and ONNX's type constraints; returns what the operation reads
        (value names, None for a constant position), the values it writes and its parameters."""
        node, origin = step.node, step.origin
        spec = OPERATORS[(DEFAULT_DOMAIN, node.op_type)]
        names = list(node.input)
        while names and not names[-1]:
            names.pop()

        def type_of(name):
            if name in self.graph.constants:
                return TensorType(*_array_type(self.graph.constants[name]))
            return types.get(name)

        reads, params, bound = [], {}, {}
        for position, name in enumerate(names):
            formal = _formal(spec, "input", position)
            if formal is None:
                raise OnnxImportError(
                    f"{origin}: input {position} ({name!r}) is more than {node.op_type} takes"
                )
            if not name:
                if spec.default_operand is None:
                    raise OnnxImportError(
                        f"{origin}: omitted input {position} ({formal[0]}) before given ones is not supported"
                    )
                params[f"const{position}"] = spec.default_operand(position, type_of, node)
                continue
            _check_type(origin, f"input {position} ({name!r})", type_of(name), formal, bound)
            if name in self.graph.constants:
                array = self.graph.constants[name]
                if position in spec.scalar_operands and array.ndim == 1 and array.size == 1:
                    array = array.reshape(())
                params[f"const{position}"] = array
            else:
                reads.append(name)

        writes = []
        for position, name in enumerate(node.output):
            if position >= spec.results:
                if name and name in used:
                    raise OnnxImportError(f"{origin}: output {position} ({name!r}) is not supported")
                continue
            if not name:
                raise OnnxImportError(f"{origin}: output {position} is omitted")
            _check_type(
                origin,
                f"output {position} ({name!r})",
                types.get(name),
                _formal(spec, "output", position),
                bound,
            )
            writes.append(name)

        attrs = attribute_values(node)
        for attr in node.attribute:
            rule = spec.attributes[attr.name]
            if rule.resolve is not None:
                try:
                    params.update(rule.resolve(node, attrs, lambda n: _dims(type_of(n), n, origin)))
                except ValueError as error:
                    raise OnnxImportError(f"{origin}: {error}") from None
            elif rule.write and attr.name not in params:
                params[attr.name] = _param(attr, origin)
        return reads, writes, params


def _formal(spec: OperatorSpec, side: str, position: int):
    formals = allowed_types(spec, side)
    if position < len(formals):
        return formals[position]
    return formals[-1] if formals and variadic(spec, side) else None


def _check_type(origin: str, what: str, found: TensorType | None, formal, bound: dict) -> None:
    """The value's element type is one the operator takes there, and the same as the other values of its
    type parameter (both inputs of Add, ...)."""
    _, type_param, allowed = formal
    if found is None:
        raise OnnxImportError(f"{origin}: {what} is not a tensor")
    if found.elem_type not in allowed:
        raise OnnxImportError(
            f"{origin}: {what} has element type {type_name(found.elem_type)}, which is not supported "
            f"({'supported: ' + describe_types(allowed) if allowed else 'no .qzm element type is'})"
        )
    first = bound.setdefault(type_param, (found.elem_type, what))
    if first[0] != found.elem_type and not type_param.startswith("tensor("):
        raise OnnxImportError(
            f"{origin}: {what} has element type {type_name(found.elem_type)}, but {first[1]} has "
            f"{type_name(first[0])}"
        )


def _dims(found: TensorType | None, name: str, origin: str) -> tuple:
    if found is None or not found.static:
        raise OnnxImportError(f"{origin}: {name!r} has no static shape")
    return found.dims


def _array_type(array: np.ndarray) -> tuple[int, tuple]:
    try:
        elem_type = helper.np_dtype_to_tensor_dtype(array.dtype)
    except (KeyError, ValueError, TypeError):
        elem_type = onnx.TensorProto.STRING
    return elem_type, tuple(array.shape)


def _param(attr, origin: str):
    """An attribute as a .qzm parameter: INT an int, FLOAT a float, INTS an int64 array, FLOATS a float32
    array, TENSOR an array."""
    kind = onnx.AttributeProto
    if attr.type == kind.INT:
        return int(attr.i)
    if attr.type == kind.FLOAT:
        return float(attr.f)
    if attr.type == kind.INTS:
        return np.array(attr.ints, np.int64)
    if attr.type == kind.FLOATS:
        return np.array(attr.floats, np.float32)
    if attr.type == kind.TENSOR:
        return to_array(attr.t, f"{origin}: attribute {attr.name!r}")
    raise OnnxImportError(
        f"{origin}: attribute {attr.name!r} is {_attr_type(attr.type)}, which is not supported"
    )


def _attr_type(kind: int) -> str:
    try:
        return onnx.AttributeProto.AttributeType.Name(kind)
    except ValueError:
        return f"attribute type {kind}"


def _show(value) -> str:
    if isinstance(value, bytes):
        return repr(value.decode("utf-8", "replace"))
    return repr(value)


def _outer_names(node) -> list[str]:
    """Values a node's subgraphs read from the enclosing graph (If, Loop and Scan bodies)."""
    names = []
    for attr in node.attribute:
        for graph in ([attr.g] if attr.HasField("g") else []) + list(attr.graphs):
            local = {v.name for v in graph.input} | {t.name for t in graph.initializer}
            for inner in graph.node:
                names.extend(n for n in inner.input if n and n not in local)
                local.update(inner.output)
                names.extend(_outer_names(inner))
    return names


def _without_copies(steps: list[Step], types: dict, outputs: set) -> list[Step]:
    """Drops Identity and same-type Cast nodes: exporters leave many, and each would cost a pass over the
    tensor. Readers of the copy read its source instead; a copy into a model output makes the source's
    node write the output directly when nothing else reads the source."""
    renamed: dict[str, str] = {}
    readers = collections.Counter(name for step in steps for name in step.node.input if name)
    kept: list[Step] = []
    written_by: dict[str, int] = {}
    for step in steps:
        node = _renamed(step.node, renamed, {})
        source, result = (node.input[0], node.output[0]) if node.input and node.output else ("", "")
        before, after = types.get(source), types.get(result)
        is_copy = node.op_type in ("Identity", "Cast") and before is not None and after is not None
        if is_copy and before.elem_type == after.elem_type and source:
            if result not in outputs:
                renamed[result] = source
                continue
            if source in written_by and source not in outputs and readers[source] == 1:
                index = written_by.pop(source)
                kept[index] = Step(_renamed(kept[index].node, {}, {source: result}), kept[index].origin)
                written_by[result] = index
                continue
        for name in node.output:
            written_by[name] = len(kept)
        kept.append(Step(node, step.origin))
    return kept


def _renamed(node: onnx.NodeProto, inputs: dict, outputs: dict) -> onnx.NodeProto:
    if not any(n in inputs for n in node.input) and not any(n in outputs for n in node.output):
        return node
    copy = onnx.NodeProto()
    copy.CopyFrom(node)
    del copy.input[:], copy.output[:]
    copy.input.extend(inputs.get(n, n) for n in node.input)
    copy.output.extend(outputs.get(n, n) for n in node.output)
    return copy


# --- quantisation in tensor properties ------------------------------------------------------------------

# (operator, input position of the quantised value, of its scale, of its zero point, axis of a per-channel
# scale: None per-tensor, "attr" the node's axis attribute, or a function of the value's rank)
_QUANTISED_READS = (
    ("DequantizeLinear", 0, 1, 2, "attr"),
    ("QLinearConv", 0, 1, 2, None),
    ("QLinearConv", 3, 4, 5, lambda rank: 0),
    ("QLinearMatMul", 0, 1, 2, None),
    ("QLinearMatMul", 3, 4, 5, lambda rank: rank - 1),
)
_QUANTISED_WRITES = (
    ("QuantizeLinear", 1, 2, "attr"),
    ("QLinearConv", 6, 7, None),
    ("QLinearMatMul", 6, 7, None),
)
# Operators whose output holds its input's quantised values unchanged (per-tensor quantisation).
_QUANT_PRESERVING = frozenset({"Identity", "Reshape", "Flatten", "Transpose", "MaxPool"})
_QUANT_TYPES = frozenset(
    {
        onnx.TensorProto.INT8,
        onnx.TensorProto.UINT8,
        onnx.TensorProto.INT16,
        onnx.TensorProto.UINT16,
        onnx.TensorProto.INT32,
    }
)


def _quantisation(steps: list[Step], graph: Graph, types: dict) -> dict:
    """Scale(s), zero point(s) and axis of every quantised value: written by QuantizeLinear (or a QLinear
    operator) with constant parameters, read only as a quantised operand with the same constant parameters,
    or passed through a layout operator from such a value."""

    def params(node, scale_at, zero_at, axis_rule, value):
        scale = graph.constant(node.input[scale_at]) if scale_at < len(node.input) else None
        if scale is None:
            return None
        zero = (
            graph.constant(node.input[zero_at]) if zero_at < len(node.input) and node.input[zero_at] else None
        )
        if zero_at < len(node.input) and node.input[zero_at] and zero is None:
            return None
        scales = tuple(float(s) for s in np.asarray(scale, np.float32).reshape(-1))
        zeros = (
            tuple(int(z) for z in np.asarray(zero).reshape(-1)) if zero is not None else (0,) * len(scales)
        )
        if any(not -(2**31) <= z < 2**31 for z in zeros):
            return None
        axis = 0
        if len(scales) > 1:
            rank = len(types[value].dims) if types.get(value) and types[value].dims is not None else 0
            if axis_rule == "attr":
                axis = attribute_values(node).get("axis", 1)
            elif axis_rule is not None:
                axis = axis_rule(rank)
            axis = axis + rank if axis < 0 else axis
        return scales, zeros, axis

    found: dict = {}
    for step in steps:
        for op_type, scale_at, zero_at, axis_rule in _QUANTISED_WRITES:
            if step.node.op_type == op_type:
                value = step.node.output[0]
                result = params(step.node, scale_at, zero_at, axis_rule, value)
                if result is not None:
                    found[value] = result
    readers = collections.defaultdict(list)
    for step in steps:
        for position, name in enumerate(step.node.input):
            if not name or name in found or name in graph.constants:
                continue
            result = "other"
            for op_type, at, scale_at, zero_at, axis_rule in _QUANTISED_READS:
                if step.node.op_type == op_type and position == at:
                    result = params(step.node, scale_at, zero_at, axis_rule, name) or "other"
            readers[name].append(result)
    for name, results in readers.items():
        if results[0] != "other" and all(r == results[0] for r in results):
            found[name] = results[0]
    for step in steps:
        node = step.node
        source = found.get(node.input[0]) if node.input else None
        if node.op_type in _QUANT_PRESERVING and source is not None and len(source[0]) == 1:
            found.setdefault(node.output[0], source)
    return {name: q for name, q in found.items() if types.get(name) and types[name].elem_type in _QUANT_TYPES}
