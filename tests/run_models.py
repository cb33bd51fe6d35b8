"""Model files for the run tests: small models whose outputs are known to the last bit."""

import gc

import numpy as np
import qzmfile
from QZ_QZMRuntime import QZ_QZMRuntime


def load(tmp_path, *builders, file_name="models.qzm"):
    """A runtime object over one file holding the models that `builders` add, in order."""
    model_file = qzmfile.QzmFile()
    for build in builders:
        build(model_file)
    return QZ_QZMRuntime(str(model_file.write(tmp_path / file_name)))


def copy_model(
    name="m", dtype="F32", dims=(2, 3), input_name="x", output_name="y", input_layout=None, **output
):
    """One input copied element by element into one output of the same type and shape.

    input_layout: strides / byte_size of the input; output: those of the output.
    """

    def build(model_file):
        model = model_file.add_model(name)
        model.add_input(input_name, dtype=dtype, dims=list(dims), **(input_layout or {}))
        model.add_output(output_name, dtype=dtype, dims=list(dims), **output)
        model.add_op("copy", inputs=[input_name], outputs=[output_name])

    return build


def raw_model(name="m", dtype="U8", dims=(2, 3, 5), output_bytes=384, **input_layout):
    """The input's staged block, padding included, copied byte for byte into a U8 output of output_bytes."""

    def build(model_file):
        model = model_file.add_model(name)
        model.add_input("x", dtype=dtype, dims=list(dims), **input_layout)
        model.add_output("y", dtype="U8", dims=[output_bytes])
        model.add_op("raw_copy", inputs=["x"], outputs=["y"])

    return build


def pair_model(name="pair"):
    """Two inputs (F32 [2] and S32 [3]), each copied into an output of its own."""

    def build(model_file):
        model = model_file.add_model(name)
        model.add_input("a", dtype="F32", dims=[2])
        model.add_input("b", dtype="S32", dims=[3])
        model.add_output("a_out", dtype="F32", dims=[2])
        model.add_output("b_out", dtype="S32", dims=[3])
        model.add_op("copy", inputs=["a"], outputs=["a_out"])
        model.add_op("copy", inputs=["b"], outputs=["b_out"])

    return build


def custom_model(name, inputs=(), outputs=(), ops=()):
    """A model from (name, dtype, dims, properties) tensors and (kind, inputs, outputs, params) operations."""

    def build(model_file):
        model = model_file.add_model(name)
        for tensor_name, dtype, dims, properties in inputs:
            model.add_input(tensor_name, dtype=dtype, dims=list(dims), **properties)
        for tensor_name, dtype, dims, properties in outputs:
            model.add_output(tensor_name, dtype=dtype, dims=list(dims), **properties)
        for kind, op_inputs, op_outputs, params in ops:
            model.add_op(kind, inputs=list(op_inputs), outputs=list(op_outputs), **params)

    return build


def sample(dims=(2, 3), dtype="float32", start=1):
    """A C-ordered array of distinct values."""
    count = 1
    for size in dims:
        count *= size
    return (np.arange(count) + start).astype(dtype).reshape(dims)


LIVE_COUNTERS = ("live_blocks", "live_bytes", "tasks_alive", "model_sets_alive")


def live(emulator):
    """What is alive on the accelerator now, once unreachable Python objects are gone."""
    gc.collect()
    counters = emulator.counters()
    return {name: counters[name] for name in LIVE_COUNTERS}
