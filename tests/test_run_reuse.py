"""Runs one after another and one inside another on the same thread.

A run of one model reuses its thread's request and tensor lists from the run before; these tests make
sure that each run still gets exactly its own model, inputs and blocks, and keeps nothing of the caller's.
"""

import sys

import numpy as np
import pytest
from run_models import copy_model, load, pair_model, sample

STATUS = 7


@pytest.fixture
def runtimes(tmp_path):
    first = load(tmp_path, copy_model("first", dims=(2, 3)), file_name="first.qzm")
    second = load(
        tmp_path,
        copy_model("second", dtype="S32", dims=(4,), input_name="u", output_name="v"),
        file_name="second.qzm",
    )
    both = load(tmp_path, copy_model("solo", dims=(2, 3)), pair_model(), file_name="both.qzm")
    return first, second, both


def test_runs_switching_between_models_and_forms_each_get_their_own_result(runtimes, no_leaks):
    first, second, both = runtimes
    x, u = sample((2, 3)), sample((4,), "int32", start=50)
    pair = {"a": sample((2,), start=7), "b": sample((3,), "int32", start=9)}
    calls = [
        (lambda: first.run(x), {"first": {"y": x}}),
        (lambda: second.run(u), {"second": {"v": u}}),
        (lambda: first.run(x + 1), {"first": {"y": x + 1}}),
        (
            lambda: both.run({"solo": {"x": x}, "pair": pair}),
            {"solo": {"y": x}, "pair": {"a_out": pair["a"], "b_out": pair["b"]}},
        ),
        (lambda: both.run(pair, model_name="pair"), {"pair": {"a_out": pair["a"], "b_out": pair["b"]}}),
        (lambda: both.run(x, model_name="solo"), {"solo": {"y": x}}),
        (lambda: first.run({"x": x * 2}), {"first": {"y": x * 2}}),
    ]
    for call, expected in calls * 2:
        result = call()
        assert list(result) == list(expected)
        for model, outputs in expected.items():
            assert list(result[model]) == list(outputs)
            for name, value in outputs.items():
                np.testing.assert_array_equal(result[model][name], value)
    del result


class CopyRunsAnotherModel(np.ndarray):
    """A non-contiguous input whose copy, which staging makes, first runs another runtime."""

    inner_runtime = None
    inner_results: list = []

    def copy(self, *args, **kwargs):
        inner_input = sample((4,), "int32", start=100)
        self.inner_results.append((inner_input, self.inner_runtime.run(inner_input)))
        return np.ndarray.copy(self, *args, **kwargs)


def test_a_run_started_inside_another_run_gets_its_own_request_and_tensors(runtimes, no_leaks):
    first, second, _ = runtimes
    first.run(sample((2, 3)))  # the thread's containers now hold the first model
    outer_input = sample((3, 2), start=20).T.view(CopyRunsAnotherModel)
    CopyRunsAnotherModel.inner_runtime, CopyRunsAnotherModel.inner_results = second, []

    result = first.run(outer_input)

    np.testing.assert_array_equal(result["first"]["y"], np.asarray(outer_input))
    [(inner_input, inner_result)] = CopyRunsAnotherModel.inner_results
    np.testing.assert_array_equal(inner_result["second"]["v"], inner_input)
    np.testing.assert_array_equal(first.run(sample((2, 3), start=5))["first"]["y"], sample((2, 3), start=5))
    CopyRunsAnotherModel.inner_runtime, CopyRunsAnotherModel.inner_results = None, []
    del result, inner_result


@pytest.mark.parametrize(
    "fault",
    ["none", "wrong dtype", "output allocation fails"],
)
def test_a_run_keeps_no_reference_to_its_input_and_no_block(runtimes, emulator, no_leaks, fault):
    first, _, _ = runtimes
    x = sample((2, 3), "float64" if fault == "wrong dtype" else "float32")
    if fault == "output allocation fails":
        emulator.arm_failure("qzKRTMallocCached", status=STATUS, skip_calls=1)
    references = sys.getrefcount(x)
    if fault == "none":
        first.run(x)
    else:
        with pytest.raises(RuntimeError):
            first.run(x)
    assert sys.getrefcount(x) == references
    emulator.disarm_all()
    np.testing.assert_array_equal(first.run(sample((2, 3)))["first"]["y"], sample((2, 3)))
