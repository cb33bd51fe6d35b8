"""The metadata catalogue as Python reads it: counts, names, shapes, types, quantisation, strides, descs."""

import numpy as np
import pytest
import qzmfile
from catalogue_models import ELEMENT_TYPES, simple_model, write_catalogue_file
from QZ_QZMRuntime import QuantParams, QZ_QZMRuntime, qzDNNDataType, qzDNNQuantiType

TYPE_NAMES = [name for name, _ in ELEMENT_TYPES]
PER_TENSOR = ["descs", "shapes", "dtypes", "quants", "strides"]


@pytest.fixture
def catalogue_path(tmp_path):
    return str(write_catalogue_file(tmp_path / "catalogue.qzm"))


@pytest.fixture
def runtime(catalogue_path):
    return QZ_QZMRuntime(catalogue_path)


def test_counts_and_names_follow_the_index_order(runtime):
    assert runtime.input_counts == {"types": 15, "quant": 3, "source": 0}
    assert runtime.output_counts == {"types": 15, "quant": 2, "source": 1}
    assert runtime.input_names == {
        "types": [f"in_{name}" for name in TYPE_NAMES],
        "quant": ["q", "dyn", "padded"],
        "source": [],
    }
    assert runtime.output_names == {
        "types": [f"out_{name}" for name in reversed(TYPE_NAMES)],
        "quant": ["plain", "scale_only"],
        "source": ["const"],
    }


@pytest.mark.parametrize("side", ["input", "output"])
def test_per_tensor_maps_hold_exactly_the_listed_tensors(runtime, side):
    names = getattr(runtime, f"{side}_names")
    for kind in PER_TENSOR:
        per_tensor = getattr(runtime, f"{side}_{kind}")
        expected = {model: set(tensors) for model, tensors in names.items() if tensors}
        assert {model: set(tensors) for model, tensors in per_tensor.items()} == expected, kind
    # A model without tensors on a side has no entry at all in that side's per-tensor maps.
    assert "source" not in runtime.input_shapes


@pytest.mark.parametrize("side", ["input", "output"])
def test_every_element_type_is_reported_as_stored(runtime, side):
    dtypes = getattr(runtime, f"{side}_dtypes")["types"]
    prefix = {"input": "in", "output": "out"}[side]
    for name in TYPE_NAMES:
        reported = dtypes[f"{prefix}_{name}"]
        assert type(reported) is qzDNNDataType
        assert reported == getattr(qzDNNDataType, name) and reported.name == name


def test_shapes_and_strides_are_copied_as_reported_dynamic_entries_included(runtime):
    shapes, strides = runtime.input_shapes["quant"], runtime.input_strides["quant"]
    assert shapes == {"q": [1, 3, 4], "dyn": [2, -1], "padded": [2, 3]}
    assert strides == {"q": [12, 4, 1], "dyn": [-1, 4], "padded": [16, 2]}
    assert runtime.output_shapes["quant"] == {"plain": [1, 3, 4], "scale_only": [5]}
    assert runtime.output_strides["quant"] == {"plain": [48, 16, 4], "scale_only": [1]}
    assert runtime.output_shapes["source"] == {"const": [1]}


def quant_fields(quant):
    return quant.scale.tolist(), quant.zero_point.tolist(), quant.quant_type, quant.axis


def test_quantisation_records_copy_scales_zero_points_kind_and_axis(runtime):
    inputs, outputs = runtime.input_quants["quant"], runtime.output_quants["quant"]
    assert quant_fields(inputs["q"]) == ([0.5, 0.25, 2.0], [3, -4, 128], qzDNNQuantiType.SCALE, 1)
    assert quant_fields(outputs["scale_only"]) == ([0.125], [], qzDNNQuantiType.SCALE, -1)
    for plain in (inputs["dyn"], outputs["plain"]):
        assert quant_fields(plain) == ([], [], qzDNNQuantiType.NONE, 0)
        assert plain.scale.shape == (0,) and plain.zero_point.shape == (0,)
    q = inputs["q"]
    assert q.scale.dtype == np.float32 and q.zero_point.dtype == np.int32
    assert type(q.quant_type) is qzDNNQuantiType


def test_descriptions_of_every_kind(runtime, catalogue_path):
    assert runtime.input_descs["quant"] == {
        "q": "a\0b\0",
        "dyn": "",
        "padded": "",
    }  # zero bytes, kind 2, empty
    assert set(runtime.input_descs["types"].values()) == {""}  # null
    assert runtime.output_descs["quant"] == {"plain": "plain output", "scale_only": ""}
    assert runtime.model_descs == {"types": "every element type", "quant": "model\0with zero", "source": ""}
    assert runtime.qzm_descs == {catalogue_path: "catalogue file"}


@pytest.mark.parametrize(
    "description, expected",
    [
        (None, ""),
        (b"", ""),
        (qzmfile.Desc(b"kind zero", kind=0), ""),
        (qzmfile.Desc(b"kind two", kind=2), ""),
        (qzmfile.Desc(b"tail\0\0", kind=1), "tail\0\0"),
        ("caf\u00e9", "caf\u00e9"),
    ],
    ids=["null", "empty", "kind-0", "kind-2", "trailing-zeros", "utf8"],
)
def test_file_descriptions_follow_the_description_rule(tmp_path, description, expected):
    qzm = qzmfile.QzmFile(description=description)
    simple_model(qzm)
    path = str(qzm.write(tmp_path / "described.qzm"))
    assert QZ_QZMRuntime(path).qzm_descs == {path: expected}


def test_file_descriptions_are_keyed_by_the_path_as_passed(tmp_path, monkeypatch):
    qzm = qzmfile.QzmFile(description="first")
    simple_model(qzm, "a")
    qzm.write(tmp_path / "a.qzm")
    other = qzmfile.QzmFile(description="second")
    simple_model(other, "b")
    other.write(tmp_path / "b.qzm")
    monkeypatch.chdir(tmp_path)
    paths = ["./a.qzm", f"{tmp_path}//b.qzm"]
    assert QZ_QZMRuntime(paths).qzm_descs == {"./a.qzm": "first", f"{tmp_path}//b.qzm": "second"}


PROPERTIES = [
    f"{side}_{kind}" for side in ("input", "output") for kind in ["counts", "names", *PER_TENSOR]
] + [
    "model_descs",
    "qzm_descs",
]


def comparable(value):
    """The value with every QuantParams replaced by its fields (the records have no equality of their own)."""
    if isinstance(value, dict):
        return {key: comparable(item) for key, item in value.items()}
    if isinstance(value, QuantParams):
        return quant_fields(value)
    return value


@pytest.mark.parametrize("name", PROPERTIES)
def test_every_read_builds_new_objects_that_leave_the_catalogue_unchanged(runtime, name):
    first = getattr(runtime, name)
    second = getattr(runtime, name)
    assert first is not second
    first.clear()
    assert comparable(getattr(runtime, name)) == comparable(second) and second


def test_quantisation_arrays_are_new_copies_on_every_read(runtime):
    first = runtime.input_quants["quant"]["q"]
    second = runtime.input_quants["quant"]["q"]
    assert first is not second and quant_fields(first) == quant_fields(second)
    scale = first.scale
    scale[:] = 99
    assert first.scale.tolist() == [0.5, 0.25, 2.0]
    assert first.scale is not first.scale


def test_text_that_is_not_utf8_fails_only_the_property_holding_it(tmp_path):
    qzm = qzmfile.QzmFile(description=b"file \xff")
    model = qzm.add_model("m", description=b"model \xfe")
    model.add_input(b"in\xff", dtype="U8", dims=[4], description="fine")
    model.add_output("out", dtype="U8", dims=[4], description=b"out \xc3")
    path = str(qzm.write(tmp_path / "latin.qzm"))
    runtime = QZ_QZMRuntime(path)
    for holder in (
        "input_names",
        "input_descs",
        "input_shapes",
        "input_quants",
        "output_descs",
        "model_descs",
    ):
        with pytest.raises(UnicodeDecodeError):
            getattr(runtime, holder)
    with pytest.raises(UnicodeDecodeError):
        _ = runtime.qzm_descs
    assert runtime.model_names == ["m"]
    assert runtime.input_counts == {"m": 1}
    assert runtime.output_names == {"m": ["out"]}
    assert runtime.output_shapes == {"m": {"out": [4]}}


def test_values_outside_the_enumerations_are_kept_as_reported(tmp_path):
    qzm = qzmfile.QzmFile()
    model = qzm.add_model("m")
    model.inputs.append(
        qzmfile.Tensor(name="odd", dtype=77, dims=(2,), strides=(1,), byte_size=2, quant_type=5, quant_axis=9)
    )
    runtime = QZ_QZMRuntime(str(qzm.write(tmp_path / "odd.qzm")))
    assert int(runtime.input_dtypes["m"]["odd"]) == 77
    quant = runtime.input_quants["m"]["odd"]
    assert (int(quant.quant_type), quant.axis) == (5, 9)
