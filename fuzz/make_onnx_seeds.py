"""Writes the seed corpus of the ONNX importer's fuzzer: small real-shaped models (a CNN block, a
classifier head, a quantised convolution) and the hostile files the importer refuses (external data
outside the folder, through a link or past a file's end, and constants whose folding explodes).

python fuzz/make_onnx_seeds.py DIRECTORY
"""

import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

F32 = TensorProto.FLOAT


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def graph_model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "seed", inputs, outputs, list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def tensor(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def cnn_block():
    rng = np.random.default_rng(0)
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["r"]),
        helper.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["p"], ["f"]),
        helper.make_node("Gemm", ["f", "g", "gb"], ["logits"], transB=1),
        helper.make_node("Softmax", ["logits"], ["y"]),
    ]
    weights = [
        const("w", rng.normal(size=(4, 1, 3, 3)).astype(np.float32)),
        const("b", np.zeros(4, np.float32)),
        const("g", rng.normal(size=(10, 64)).astype(np.float32)),
        const("gb", np.zeros(10, np.float32)),
    ]
    return graph_model(nodes, [tensor("x", F32, [1, 1, 8, 8])], [tensor("y", F32, [1, 10])], weights)


def quantised_conv():
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
        helper.make_node("DequantizeLinear", ["q", "s", "z"], ["dq"]),
        helper.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["w"], axis=0),
        helper.make_node("Conv", ["dq", "w"], ["c"]),
        helper.make_node("QuantizeLinear", ["c", "s", "z"], ["y"]),
    ]
    weights = [
        const("s", np.float32(0.05)),
        const("z", np.uint8(128)),
        const("wq", np.arange(-8, 10, dtype=np.int8).reshape(2, 1, 3, 3)),
        const("ws", np.array([0.1, 0.2], np.float32)),
        const("wz", np.zeros(2, np.int8)),
    ]
    return graph_model(
        nodes, [tensor("x", F32, [1, 1, 5, 5])], [tensor("y", TensorProto.UINT8, [1, 2, 3, 3])], weights
    )


def external_weight(location, offset=None, length=None):
    weight = TensorProto(name="w", data_type=F32, dims=[4], data_location=TensorProto.EXTERNAL)
    for key, value in (("location", location), ("offset", offset), ("length", length)):
        if value is not None:
            entry = weight.external_data.add()
            entry.key, entry.value = key, str(value)
    nodes = [helper.make_node("Add", ["x", "w"], ["y"])]
    return graph_model(nodes, [tensor("x", F32, [1, 4])], [tensor("y", F32, [1, 4])], [weight])


def folding_bomb(op_type):
    big = {
        "Tile": (helper.make_node("Tile", ["one", "n"], ["big"]), [const("one", np.ones(1, np.float32))]),
        "Expand": (
            helper.make_node("Expand", ["one", "shape"], ["big"]),
            [const("one", np.ones(1, np.float32))],
        ),
        "ConstantOfShape": (helper.make_node("ConstantOfShape", ["shape"], ["big"]), []),
    }[op_type]
    node, extra = big
    nodes = [
        node,
        helper.make_node("ReduceMax", ["big"], ["m"], keepdims=0),
        helper.make_node("Add", ["x", "m"], ["y"]),
    ]
    initializers = [
        const("n", np.array([1 << 30], np.int64)),
        const("shape", np.array([1 << 16, 1 << 16], np.int64)),
    ]
    return graph_model(nodes, [tensor("x", F32, [1])], [tensor("y", F32, [1])], [*initializers, *extra])


def seeds():
    yield "cnn", cnn_block()
    yield "qdq-conv", quantised_conv()
    yield "external-inside", external_weight("weights.bin", 16, 16)
    yield "external-dot-dot", external_weight("../secret")
    yield "external-link", external_weight("link")
    yield "external-past-end", external_weight("weights.bin", 4090)
    for op_type in ("Tile", "Expand", "ConstantOfShape"):
        yield f"fold-{op_type}", folding_bomb(op_type)


def main(directory: str) -> None:
    folder = pathlib.Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    for name, model in seeds():
        (folder / f"{name}.onnx").write_bytes(model.SerializeToString())


if __name__ == "__main__":
    main(sys.argv[1])
