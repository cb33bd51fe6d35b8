"""Every dict the module hands out lists models in load order and each model's tensors in its order."""

import numpy as np
import pytest
import qzmfile
from QZ_QZMRuntime import QZ_QZMRuntime

MODELS = ["zeta", "alpha", "mid"]  # neither sorted nor the order a hash map gives back
TENSORS = ["a", "b", "c", "d", "e"]  # a hash map of these iterates in reverse

PER_MODEL = ["input_counts", "input_names", "output_counts", "output_names", "model_descs", "sched_params"]
KINDS = ["descs", "shapes", "dtypes", "quants", "strides"]


@pytest.fixture
def runtime(tmp_path):
    qzm = qzmfile.QzmFile()
    for model_name in MODELS:
        model = qzm.add_model(model_name)
        for tensor in TENSORS:
            model.add_input(f"{tensor}_in", dtype="U8", dims=[1])
        for tensor in TENSORS:
            model.add_output(f"{tensor}_out", dtype="U8", dims=[1])
            model.add_op("copy", inputs=[f"{tensor}_in"], outputs=[f"{tensor}_out"])
    return QZ_QZMRuntime(str(qzm.write(tmp_path / "ordered.qzm")))


def inputs_of():
    return {f"{tensor}_in": np.array([index], np.uint8) for index, tensor in enumerate(TENSORS)}


def test_per_model_dicts_follow_the_load_order(runtime):
    assert runtime.model_names == MODELS
    for name in PER_MODEL:
        assert list(getattr(runtime, name)) == MODELS, name


@pytest.mark.parametrize("side", ["input", "output"])
def test_per_tensor_dicts_follow_each_models_tensor_order(runtime, side):
    names = getattr(runtime, f"{side}_names")
    suffix = {"input": "in", "output": "out"}[side]
    assert names["alpha"] == [f"{tensor}_{suffix}" for tensor in TENSORS]
    for kind in KINDS:
        per_tensor = getattr(runtime, f"{side}_{kind}")
        assert {model: list(tensors) for model, tensors in per_tensor.items()} == names, kind
        assert list(per_tensor) == MODELS, kind


def test_run_results_follow_the_model_order_whatever_the_request_order(runtime):
    request = {model_name: inputs_of() for model_name in reversed(MODELS)}
    result = runtime.run(request)
    assert list(result) == MODELS
    for model_name in MODELS:
        assert list(result[model_name]) == runtime.output_names[model_name]
        assert [int(array[0]) for array in result[model_name].values()] == list(range(len(TENSORS)))

    single = runtime.run(inputs_of(), model_name="alpha")
    assert list(single) == ["alpha"] and list(single["alpha"]) == runtime.output_names["alpha"]
