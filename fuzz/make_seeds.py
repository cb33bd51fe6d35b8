"""Writes the seed corpus of the fuzzers: small .qzm files of every operation and layout kind.

python fuzz/make_seeds.py DIRECTORY
"""

import pathlib
import sys

import numpy as np
import qzmfile


def models():
    """(name, build) pairs; each build fills one model."""

    def unary(op, in_type="F32", out_type="F32", dims=(2, 3), in_quant=None, out_quant=None, **layout):
        def build(model):
            model.add_input("x", in_type, list(dims), **(in_quant or {}), **layout.get("input", {}))
            model.add_output("y", out_type, list(dims), **(out_quant or {}), **layout.get("output", {}))
            model.add_op(op, inputs=["x"], outputs=["y"])

        return build

    quant = {"scales": [0.5], "zero_points": [3], "quant_type": 1}
    per_axis = {"scales": [0.5, 0.25], "zero_points": [1, 2], "quant_type": 1, "quant_axis": 0}
    yield "copy", unary("copy")
    yield "copy-types", unary("copy", "S16", "U8")
    yield "relu", unary("relu", "F16", "F32")
    yield "softmax", unary("softmax")
    yield "dequantize", unary("dequantize", "U8", "F32", in_quant=quant)
    yield "quantize", unary("quantize", "F32", "S8", out_quant=quant)
    yield "quantize-per-axis", unary("quantize", "F32", "S8", out_quant=per_axis)
    yield "padded", unary("copy", "U8", "U8", (2, 3, 5), input={"strides": [-1, -1, 1], "byte_size": -1})
    yield "dynamic", unary("copy", "F32", "F32", (-1, 4))
    yield "scalar", unary("relu", "F64", "F64", ())

    def raw(model):
        model.add_input("x", "U8", [2, 3], strides=[2, 1], byte_size=6)
        model.add_output("y", "U8", [8])
        model.add_op("raw_copy", inputs=["x"], outputs=["y"])

    def matmul(model):
        model.add_input("x", "F32", [2, 4])
        model.add_scratch("h", "F32", [2, 4])
        model.add_output("y", "F32", [2, 3])
        model.add_op("relu", inputs=["x"], outputs=["h"])
        model.add_op(
            "matmul",
            inputs=["h"],
            outputs=["y"],
            weights=np.ones((4, 3), np.float32),
            bias=np.ones(3, np.float32),
        )

    def argmax(model):
        model.add_input("x", "F32", [2, 5])
        model.add_output("y", "S32", [2])
        model.add_op("argmax", inputs=["x"], outputs=["y"])

    def timing(model):
        model.add_op("delay", microseconds=10)
        model.add_op("spin", iterations=100)

    yield "raw", raw
    yield "matmul", matmul
    yield "argmax", argmax
    yield "timing", timing


def main() -> None:
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    every = qzmfile.QzmFile(description="all models")
    for name, build in models():
        single = qzmfile.QzmFile(description=name)
        build(single.add_model(name))
        single.write(directory / f"{name}.qzm")
        build(every.add_model(name))
    every.write(directory / "all.qzm")


if __name__ == "__main__":
    main()
