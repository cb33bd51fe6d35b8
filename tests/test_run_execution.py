"""Inference execution: one task per model on its own worker, submission records, worker failures, freeing."""

import _qz_test_hooks as hooks
import numpy as np
import pytest
from run_models import copy_model, custom_model, load, pair_model, sample

STATUS = 11  # any non-zero status the emulator reports


def krt_message(emulator, status, context):
    return f"KRT Error (code: {status}, desc: {emulator.krt_error_desc(status)}) {context}"


@pytest.fixture
def models(tmp_path):
    """Models "a" (F32 2x3), "b" (S32 4) and "pair"."""
    return load(tmp_path, copy_model("a"), copy_model("b", dtype="S32", dims=(4,)), pair_model("pair"))


REQUEST = {
    "a": {"x": sample((2, 3))},
    "b": {"x": sample((4,), "int32")},
    "pair": {"a": sample((2,)), "b": sample((3,), "int32")},
}


def test_several_models_run_in_one_call_each_on_its_own_task(models, emulator):
    tasks_alive_before = emulator.counters()[
        "tasks_alive"
    ]  # a failure test may leave a task behind on purpose
    result = models.run(REQUEST)
    np.testing.assert_array_equal(result["a"]["y"], REQUEST["a"]["x"])
    np.testing.assert_array_equal(result["b"]["y"], REQUEST["b"]["x"])
    np.testing.assert_array_equal(result["pair"]["b_out"], REQUEST["pair"]["b"])
    counters = emulator.counters()
    assert counters["tasks_created"] == counters["tasks_submitted"] == counters["tasks_released"] == 3
    assert counters["tasks_alive"] == tasks_alive_before
    assert counters["flushes_to_device"] == 4  # one per input
    assert counters["flushes_to_cpu"] == 4  # one per output
    assert counters["allocations"] == 8
    assert counters["frees"] == 4  # the inputs; the outputs belong to the arrays
    assert sorted(record["model"] for record in emulator.task_records()) == ["a", "b", "pair"]


def test_submission_records_carry_each_models_scheduling(models, emulator):
    models.set_scheduling_params(
        priority={"a": 255, "b": 3},
        jpu_cores={"a": [0, 2], "b": []},
        custom_id={"a": -5, "b": 2**40},
        device_id={"a": 4294967295, "b": 1},
    )
    models.run(REQUEST)
    records = {record["model"]: record for record in emulator.task_records()}
    expected = {
        "a": (255, -5, 0x5, 4294967295),
        "b": (3, 2**40, 0x80, 1),
        "pair": (0, 0, 0x80, 0),  # defaults of construction
    }
    for model, (priority, custom_id, core_mask, device_id) in expected.items():
        record = records[model]
        assert (record["priority"], record["customId"], record["coreMask"], record["deviceId"]) == (
            priority,
            custom_id,
            core_mask,
            device_id,
        ), model


@pytest.mark.parametrize(("cores", "mask"), [([3, 3], 0x8), ([0, 1, 2, 3], 0xF), ([1], 0x2)])
def test_the_core_mask_follows_the_core_list(models, emulator, cores, mask):
    models.set_scheduling_params(jpu_cores={"b": cores})
    models.run(REQUEST["b"]["x"], model_name="b")
    (record,) = emulator.task_records()
    assert record["coreMask"] == mask
    assert 0 <= record["core"] <= 3 and mask & (1 << record["core"])


def test_models_without_inputs_or_without_outputs_run(tmp_path, emulator, no_leaks):
    runtime = load(
        tmp_path,
        custom_model("source", outputs=[("y", "S32", [3], {})]),
        custom_model("sink", inputs=[("x", "F32", [2], {})]),
    )
    result = runtime.run({"source": {}, "sink": {"x": sample((2,))}})
    assert result["sink"] == {}
    assert result["source"]["y"].shape == (3,)
    assert sorted(record["model"] for record in emulator.task_records()) == ["sink", "source"]
    del result, runtime


def test_one_failing_worker_fails_the_call_after_the_others_finished(models, emulator, no_leaks):
    tasks_alive_before = emulator.counters()["tasks_alive"]
    emulator.arm_failure("qzKRTSubmitTask", STATUS, model="b")
    with pytest.raises(RuntimeError) as error:
        models.run(REQUEST)
    assert str(error.value) == krt_message(emulator, STATUS, "b qzKRTSubmitTask failed")
    counters = emulator.counters()
    assert counters["tasks_submitted"] == 2
    assert counters["tasks_alive"] == tasks_alive_before
    assert not hooks.run_in_use(models)
    del models


def test_when_several_workers_fail_the_first_started_is_reported(models, emulator, no_leaks):
    # Workers start in the order of the run's own maps, the order of a result's keys.
    order = list(models.run(REQUEST))
    tasks_alive_before = emulator.counters()["tasks_alive"]
    for model in order:
        emulator.arm_failure("qzKRTWaitTaskDone", STATUS + order.index(model), model=model)
    with pytest.raises(RuntimeError) as error:
        models.run(REQUEST)
    assert str(error.value) == krt_message(emulator, STATUS, f"{order[0]} qzKRTWaitTaskDone failed")
    assert emulator.counters()["tasks_alive"] == tasks_alive_before
    del models


@pytest.mark.parametrize(
    ("blocks", "fail_at", "freed"),
    [
        pytest.param(3, None, [True, True, True], id="all"),
        pytest.param(3, 1, [True, False, False], id="failure-in-the-middle"),
    ],
)
def test_free_tensor_mem_frees_in_order_and_stops_at_a_failure(
    models, emulator, no_leaks, blocks, fail_at, freed
):
    allocated = [hooks.allocate_block(64) for _ in range(blocks)]
    if fail_at is not None:
        emulator.arm_failure("qzKRTFree", STATUS, skip_calls=fail_at)
    after, failure = hooks.free_tensor_list(models, allocated)
    assert failure == (None if fail_at is None else krt_message(emulator, STATUS, ""))
    for block, before, was_freed in zip(after, allocated, freed, strict=True):
        assert block == ((0, 0, before[2]) if was_freed else before)
    # A list freed once is skipped entirely; the blocks left are freed now.
    frees = emulator.counters()["frees"]
    again, failure = hooks.free_tensor_list(models, after)
    assert failure is None
    assert emulator.counters()["frees"] == frees + freed.count(False)
    assert all(block[:2] == (0, 0) for block in again)


def test_free_tensor_mem_skips_a_record_without_host_pointer(models, emulator):
    after, failure = hooks.free_tensor_list(models, [(1234, 0, 64)])
    assert (after, failure) == ([(1234, 0, 64)], None)
    assert emulator.counters()["frees"] == 0


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_child_runs_the_models_its_parent_loaded(tmp_path, in_child):
    runtime = load(tmp_path, copy_model("m"))
    np.testing.assert_array_equal(runtime.run(sample())["m"]["y"], sample())  # the parent's cores are running

    def run_in_child():
        return all(np.array_equal(runtime.run(sample(start=n))["m"]["y"], sample(start=n)) for n in range(3))

    assert in_child(run_in_child) == 0
    np.testing.assert_array_equal(runtime.run(sample())["m"]["y"], sample())
