"""Model files for the loading, catalogue and scheduling tests, written with the model-file tool."""

from pathlib import Path

import qzmfile

# Every element type with its numpy view (None: no numpy format).
ELEMENT_TYPES = [
    ("S4", None),
    ("U4", None),
    ("S8", "b"),
    ("U8", "B"),
    ("F16", "e"),
    ("S16", "h"),
    ("U16", "H"),
    ("F32", "f"),
    ("S32", "i"),
    ("U32", "I"),
    ("F64", "d"),
    ("S64", "l"),
    ("U64", "L"),
    ("BOOL8", "?"),
    ("MAX", None),
]


def simple_model(qzm: qzmfile.QzmFile, name="m", description=None):
    """A model with one U8 input "x" [1, 4] copied to one U8 output "y"."""
    model = qzm.add_model(name, description=description)
    model.add_input("x", dtype="U8", dims=[1, 4])
    model.add_output("y", dtype="U8", dims=[1, 4])
    model.add_op("copy", inputs=["x"], outputs=["y"])
    return model


def write_simple(path: Path, *model_names, description=None) -> Path:
    """A file holding one simple model per name (default: one model "m")."""
    qzm = qzmfile.QzmFile(description=description)
    for name in model_names or ("m",):
        simple_model(qzm, name)
    return qzm.write(path)


def write_catalogue_file(path: Path) -> Path:
    """Three models that between them show every kind of catalogue entry.

    "types": one input per element type ("in_S4" ... "in_MAX"), dtypes reversed on the output side.
    "quant": a quantised input, a plain output, a dynamic input with a dynamic stride, explicit strides.
    "source": no inputs, one output.
    """
    qzm = qzmfile.QzmFile(description=b"catalogue file")

    types = qzm.add_model("types", description="every element type")
    for dtype, _ in ELEMENT_TYPES:
        types.add_input(f"in_{dtype}", dtype=dtype, dims=[2])
    for dtype, _ in reversed(ELEMENT_TYPES):
        types.add_output(f"out_{dtype}", dtype=dtype, dims=[3])

    quant = qzm.add_model("quant", description=qzmfile.Desc(b"model\0with zero", kind=1))
    quant.add_input(
        "q",
        dtype="U8",
        dims=[1, 3, 4],
        scales=[0.5, 0.25, 2.0],
        zero_points=[3, -4, 128],
        quant_type=1,
        quant_axis=1,
        description=qzmfile.Desc(b"a\0b\0", kind=1),
    )
    quant.add_input("dyn", dtype="F32", dims=[2, -1], description=qzmfile.Desc(b"not text", kind=2))
    quant.add_input("padded", dtype="S16", dims=[2, 3], strides=[16, 2], byte_size=32, description=b"")
    quant.add_output("plain", dtype="F32", dims=[1, 3, 4], description="plain output")
    quant.add_output("scale_only", dtype="S8", dims=[5], scales=[0.125], quant_type=1, quant_axis=-1)

    source = qzm.add_model("source")
    source.add_output("const", dtype="S32", dims=[1])
    return qzm.write(path)
