"""Model files made to mislead the importer: external data that points elsewhere, paths that are not
regular files, and constants whose folding would make a value far larger than the file."""

import base64
import os
import threading

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

import qzmfile  # noqa: E402
from graphs import F32, const, model, value  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402
from qzmfile import OnnxImportError  # noqa: E402
from qzmfile.import_cli import main as import_main  # noqa: E402

WEIGHT = np.arange(4, dtype=np.float32) + 1


def external(name, location, dims=(4,), offset=None, length=None):
    """A float32 tensor whose data lies in `location`."""
    tensor = TensorProto(name=name, data_type=TensorProto.FLOAT, dims=list(dims))
    tensor.data_location = TensorProto.EXTERNAL
    entries = {"location": location}
    if offset is not None:
        entries["offset"] = str(offset)
    if length is not None:
        entries["length"] = str(length)
    for key, text in entries.items():
        entry = tensor.external_data.add()
        entry.key, entry.value = key, text
    return tensor


def add_weight(tensor, as_constant_node=False):
    """y = x + w, w an initialiser or (the way a secret could leave through run()) a Constant node."""
    nodes = [helper.make_node("Add", ["x", "w"], ["y"])]
    if as_constant_node:
        nodes.insert(0, helper.make_node("Constant", [], ["w"], value=tensor))
        return model(nodes, ["x"], ["y"])
    return model(nodes, ["x"], ["y"], [tensor])


def weight_of(qzm):
    """The constant the imported model adds: the one F32 parameter of its single operation."""
    [op] = qzm.models[0].ops
    [parameter] = [p for p in op.params.values() if isinstance(p, np.ndarray)]
    return parameter


@pytest.fixture
def folder(tmp_path):
    """A model folder with a weight file in it, and a secret beside the folder."""
    inside = tmp_path / "model"
    inside.mkdir()
    (inside / "weights.bin").write_bytes(b"\0" * 8 + WEIGHT.tobytes())
    (tmp_path / "secret").write_bytes(WEIGHT.tobytes())
    return inside


@pytest.mark.parametrize("as_constant_node", [False, True], ids=["initialiser", "constant-node"])
def test_external_data_inside_the_models_folder_is_read(folder, as_constant_node):
    onnx.save(
        add_weight(external("w", "weights.bin", offset=8, length=16), as_constant_node), folder / "m.onnx"
    )
    np.testing.assert_array_equal(weight_of(qzmfile.from_onnx(folder / "m.onnx")), WEIGHT)


@pytest.mark.parametrize(
    ("location", "offset", "length", "why"),
    [
        pytest.param("../secret", None, None, "the file lies outside the model's folder", id="dot-dot"),
        pytest.param("{secret}", None, None, "the file lies outside the model's folder", id="absolute"),
        pytest.param("link", None, None, "the file lies outside the model's folder", id="symlink-out"),
        pytest.param(
            "weights.bin", 16, None, "bytes 16 to 32 lie past the end of the file (24 bytes)", id="past-end"
        ),
        pytest.param(
            "weights.bin",
            0,
            24,
            "offset 0 and length 24 do not describe the 16 bytes the tensor needs",
            id="length-not-the-tensors",
        ),
        pytest.param("fifo", None, None, "cannot read it: not a regular file", id="fifo"),
        pytest.param("missing", None, None, "cannot read it: No such file or directory", id="missing"),
        pytest.param("weights.bin\0.x", None, None, "the location holds a zero byte", id="zero-byte"),
    ],
)
@pytest.mark.parametrize("as_constant_node", [False, True], ids=["initialiser", "constant-node"])
def test_external_data_is_read_only_from_regular_files_inside_the_folder(
    folder, location, offset, length, why, as_constant_node
):
    (folder / "link").symlink_to(folder.parent / "secret")
    os.mkfifo(folder / "fifo")
    location = location.format(secret=folder.parent / "secret")
    onnx.save(
        add_weight(external("w", location, offset=offset, length=length), as_constant_node), folder / "m.onnx"
    )
    with pytest.raises(OnnxImportError) as refused:
        qzmfile.from_onnx(folder / "m.onnx")
    assert str(refused.value) == f"tensor 'w' (external data {location!r}): {why}".replace(
        "the model's folder", f"the model's folder {str(folder)!r}"
    )


@pytest.mark.parametrize("as_constant_node", [False, True], ids=["initialiser", "constant-node"])
def test_a_model_given_as_bytes_or_a_proto_reads_external_data_only_from_the_folder_it_is_given(
    folder, monkeypatch, as_constant_node
):
    proto = add_weight(external("w", "secret"), as_constant_node)
    monkeypatch.chdir(folder.parent)  # the working directory holds "secret": it must not be read
    for given in (proto, proto.SerializeToString()):
        with pytest.raises(OnnxImportError) as refused:
            qzmfile.from_onnx(given)
        assert str(refused.value) == (
            "tensor 'w' (external data 'secret'): a model given as bytes or an onnx.ModelProto has no folder "
            "to "
            "read external data from; give the model's path, or its folder as external_data_dir"
        )
    qzm = qzmfile.from_onnx(proto, external_data_dir=folder.parent)
    np.testing.assert_array_equal(weight_of(qzm), WEIGHT)
    assert proto.graph.initializer or proto.graph.node[0].attribute[0].t.data_location == TensorProto.EXTERNAL


# Found by the importer's fuzzer (as was the zero byte above): an external-data location that is not
# UTF-8, which protobuf hands out as bytes.
UNDECODABLE_LOCATION = (
    "CA46gAEKDgoBeAoBdxIBeSIDQWRkEgRzZWVkKj4IBBABQgF3ahcKCGxvY2F0aW9uEgt3ZWmZn3RzLmJpbmoMCgZvZmZzZXQSAjE2agwKBmxl"
    "bmd0aBICMTZwAVoTCgF4Eg4KDAgBEggKAggBCgIIBKITCgF5Eg4KDAgBEggKAggBCgIIBEIECgAQEQ=="
)


def test_an_external_location_that_is_not_utf8_is_a_file_name_like_any_other(folder):
    (folder / "m.onnx").write_bytes(base64.b64decode(UNDECODABLE_LOCATION))
    with pytest.raises(OnnxImportError) as refused:
        qzmfile.from_onnx(folder / "m.onnx")
    location = os.fsdecode(b"wei\x99\x9fts.bin")
    assert (
        str(refused.value)
        == f"tensor 'w' (external data {location!r}): cannot read it: No such file or directory"
    )
    (folder / location).write_bytes(b"\0" * 16 + WEIGHT.tobytes())
    assert qzmfile.from_onnx(folder / "m.onnx").models[0].name == "seed"  # its data read from that file


def test_only_regular_files_within_the_size_limit_are_read_as_models(tmp_path):
    os.mkfifo(tmp_path / "fifo.onnx")
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_refusal(tmp_path / "fifo.onnx")), daemon=True)
    worker.start()
    worker.join(10)
    assert outcome == [f"cannot read {str(tmp_path / 'fifo.onnx')!r}: not a regular file"]
    assert _refusal("/dev/zero") == "cannot read '/dev/zero': not a regular file"
    path = tmp_path / "m.onnx"
    onnx.save(add_weight(const("w", WEIGHT)), path)
    size = path.stat().st_size
    assert _refusal(path, max_file_bytes=size - 1) == (
        f"cannot read {str(path)!r}: it has {size} bytes, more than the limit of {size - 1}"
    )
    assert qzmfile.from_onnx(path, max_file_bytes=size).models[0].name


def _refusal(path, **limits) -> str:
    with pytest.raises(OnnxImportError) as refused:
        qzmfile.from_onnx(path, **limits)
    return str(refused.value)


def tile_bomb(repeats):
    """A few hundred bytes whose constant Tile makes repeats x 4 bytes."""
    tile = helper.make_node("Tile", ["w", "r"], ["big"], name="bomb")
    head = helper.make_node("ReduceSum", ["big"], ["s"], keepdims=1)
    add = helper.make_node("Add", ["x", "s"], ["y"])
    return model(
        [tile, head, add],
        [value("x", F32, (1, 1))],
        [value("y", F32, (1, 1))],
        [const("w", np.ones(1, np.float32)), const("r", np.array([repeats], np.int64))],
    )


def expand_bomb(size):
    shape = helper.make_node("Expand", ["w", "shape"], ["big"], name="bomb")
    head = helper.make_node("ReduceMax", ["big"], ["s"], keepdims=1)
    return model(
        [shape, head, helper.make_node("Add", ["x", "s"], ["y"])],
        [value("x", F32, (1, 1))],
        [value("y", F32, (1, 1))],
        [const("w", np.ones((1, 1), np.float32)), const("shape", np.array([size, size], np.int64))],
    )


def constant_of_shape_bomb(size):
    fill = helper.make_node(
        "ConstantOfShape", ["shape"], ["big"], name="bomb", value=helper.make_tensor("v", F32, [1], [1.0])
    )
    head = helper.make_node("ReduceMax", ["big"], ["s"], keepdims=1)
    return model(
        [fill, head, helper.make_node("Add", ["x", "s"], ["y"])],
        [value("x", F32, (1, 1))],
        [value("y", F32, (1, 1))],
        [const("shape", np.array([size, size], np.int64))],
    )


@pytest.mark.parametrize(
    ("make", "operator", "made"),
    [
        pytest.param(lambda: tile_bomb(2**29), "Tile", 2**31, id="tile"),
        pytest.param(lambda: expand_bomb(2**16), "Expand", 2**34, id="expand"),
        pytest.param(lambda: constant_of_shape_bomb(2**20), "ConstantOfShape", 2**42, id="constant-of-shape"),
    ],
)
def test_folding_refuses_a_value_past_the_limit_before_making_it(make, operator, made):
    assert len(make().SerializeToString()) < 1024
    with pytest.raises(OnnxImportError) as refused:
        qzmfile.from_onnx(make())
    assert str(refused.value) == (
        f"node 'bomb' ({operator}): folding its constant inputs would make 'big' of {made} bytes, "
        "more than the "
        f"limit of {2**30} (raise it with max_folded_bytes, qzm-import --max-folded-bytes)"
    )


def test_the_folding_limit_can_be_raised_or_lowered(tmp_path, capsys):
    small = tile_bomb(1000)  # 4,000 bytes
    with pytest.raises(OnnxImportError, match="would make 'big' of 4000 bytes, more than the limit of 3999"):
        qzmfile.from_onnx(small, max_folded_bytes=3999)
    qzm = qzmfile.from_onnx(small, max_folded_bytes=4000)
    [add] = [op for op in qzm.models[0].ops]
    assert [p for p in add.params.values() if isinstance(p, np.ndarray)][0].item() == 1000
    path = tmp_path / "small.onnx"
    onnx.save(small, path)
    assert import_main([str(path), "--max-folded-bytes", "3999"]) == 2
    assert "more than the limit of 3999" in capsys.readouterr().err
    assert import_main([str(path), "--max-folded-bytes", "4000", "--max-file-bytes", "100000"]) == 0


def test_an_integer_range_and_a_shape_computation_still_fold():
    # Range and shape arithmetic on constants are what exporters write; their sizes are known beforehand.
    nodes = [
        helper.make_node("Range", ["start", "limit", "delta"], ["r"]),
        helper.make_node("Cast", ["r"], ["rf"], to=F32),
        helper.make_node("Add", ["x", "rf"], ["y"]),
    ]
    scalars = [const(n, np.array(v, np.int64)) for n, v in (("start", 0), ("limit", 4), ("delta", 1))]
    qzm = qzmfile.from_onnx(model(nodes, [value("x", F32, (1, 4))], [value("y", F32, (1, 4))], scalars))
    assert len(qzm.models[0].ops) == 1
