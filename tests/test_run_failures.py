"""Each platform operation of a run failing in turn: exact message, nothing left behind, next run works."""

import _qz_test_hooks as hooks
import numpy as np
import pytest
import qzmfile
from QZ_QZMRuntime import QZ_QZMRuntime
from run_models import copy_model, custom_model, live, load, pair_model, sample

STATUS = 13  # any non-zero status the emulator reports

# The platform calls of one run of "pair" (inputs a, b; outputs a_out, b_out), in order:
# input properties, allocation and write-back of a, then of b; output properties and allocation of a_out,
# then of b_out; task creation, submission, wait; flush and finished properties of a_out, then of b_out;
# task release; freeing a and b. skip_calls picks the later of two calls of an operation.
FAILURES = [
    ("qzDNNGetInputTensorProperties", 1, "DNN", "Failed to get tensor properties for model: pair, input: b"),
    ("qzKRTMallocCached", 0, "KRT", "paira failed to allocate cached memory via qzKRTMallocCached."),
    ("qzKRTMallocCached", 1, "KRT", "pairb failed to allocate cached memory via qzKRTMallocCached."),
    ("qzKRTMemFlush", 1, "KRT", " "),
    (
        "qzDNNGetOutputTensorProperties",
        1,
        "DNN",
        "Failed to get tensor properties for model: pair, output: b_out",
    ),
    ("qzKRTMallocCached", 3, "KRT", "pairb_out failed to allocate cached memory via qzKRTMallocCached."),
    ("qzDNNInferV2", 0, "DNN", "pair qzDNNInferV2 failed"),
    ("qzKRTSubmitTask", 0, "KRT", "pair qzKRTSubmitTask failed"),
    ("qzKRTWaitTaskDone", 0, "KRT", "pair qzKRTWaitTaskDone failed"),
    ("qzKRTMemFlush", 2, "KRT", " "),
    ("qzKRTMemFlush", 3, "KRT", " "),
    ("qzDNNGetTaskOutputTensorProperties", 1, "DNN", "pair qzDNNGetTaskOutputTensorProperties failed!"),
    ("qzKRTReleaseTask", 0, "KRT", "pair qzKRTReleaseTask failed"),
    ("qzKRTFree", 0, "KRT", ""),
    ("qzKRTFree", 1, "KRT", ""),
]

INPUTS = {"a": sample((2,)), "b": sample((3,), "int32")}


def expected_message(emulator, library, context):
    desc = emulator.dnn_error_desc(STATUS) if library == "DNN" else emulator.krt_error_desc(STATUS)
    return f"{library} Error (code: {STATUS}, desc: {desc}) {context}"


@pytest.mark.parametrize(
    ("operation", "skip_calls", "library", "context"),
    FAILURES,
    ids=[f"{operation}-{skip}" for operation, skip, _, _ in FAILURES],
)
def test_a_failing_platform_operation_fails_the_run_and_leaves_nothing_behind(
    tmp_path, emulator, operation, skip_calls, library, context
):
    runtime = load(tmp_path, pair_model("pair"))
    start = live(emulator)
    emulator.arm_failure(operation, STATUS, skip_calls=skip_calls)
    with pytest.raises(RuntimeError) as error:
        runtime.run(INPUTS)
    assert type(error.value) is RuntimeError
    assert str(error.value) == expected_message(emulator, library, context)
    del error
    assert live(emulator) == start
    assert emulator.counters()["guard_violations"] == 0
    assert not hooks.run_in_use(runtime)

    result = runtime.run(INPUTS)["pair"]
    np.testing.assert_array_equal(result["a_out"], INPUTS["a"])
    np.testing.assert_array_equal(result["b_out"], INPUTS["b"])
    del result
    assert live(emulator) == start


def test_a_failure_while_staging_a_later_model_frees_the_earlier_models_blocks(tmp_path, emulator):
    runtime = load(
        tmp_path, copy_model("a", dims=(2,), output_name="ya"), copy_model("b", dims=(2,), output_name="yb")
    )
    request = {"a": {"x": sample((2,))}, "b": {"x": sample((2,))}}
    start = live(emulator)
    emulator.arm_failure("qzKRTMallocCached", STATUS, skip_calls=3)  # the output of the model staged second
    with pytest.raises(RuntimeError) as error:
        runtime.run(request)
    assert str(error.value) in {
        expected_message(
            emulator, "KRT", f"{model}y{model} failed to allocate cached memory via qzKRTMallocCached."
        )
        for model in ("a", "b")
    }
    del error
    assert live(emulator) == start
    counters = emulator.counters()
    assert (counters["allocations"], counters["tasks_created"]) == (3, 0)


def test_a_task_that_cannot_be_waited_for_keeps_its_blocks(tmp_path, emulator):
    # The wait fails, and so does the wait before the clean-up's release: the task may still be running,
    # so its blocks must stay allocated rather than be freed under it.
    runtime = load(tmp_path, pair_model("pair"))
    start = live(emulator)
    emulator.arm_failure("qzKRTWaitTaskDone", STATUS)
    emulator.arm_failure("qzKRTWaitTaskDone", STATUS)
    with pytest.raises(RuntimeError, match="pair qzKRTWaitTaskDone failed"):
        runtime.run(INPUTS)
    counters = emulator.counters()
    assert counters["frees"] == 0
    assert counters["live_blocks"] == start["live_blocks"] + 4
    assert counters["tasks_alive"] == start["tasks_alive"] + 1
    assert not hooks.run_in_use(runtime)
    result = runtime.run(INPUTS)["pair"]
    np.testing.assert_array_equal(result["a_out"], INPUTS["a"])


def test_the_clean_up_waits_a_bounded_time_for_a_task_that_does_not_finish(tmp_path, emulator):
    # The wait fails while the task is still busy for far longer than the clean-up may wait: the run
    # raises the wait's failure without the task having finished, and gives its blocks up.
    slow = custom_model(
        "slow",
        inputs=[("x", "F32", [2], {})],
        outputs=[("y", "F32", [2], {})],
        ops=[("delay", [], [], {"microseconds": 300_000}), ("copy", ["x"], ["y"], {})],
    )
    runtime = load(tmp_path, slow, copy_model("probe", dims=(2,)))
    runtime.set_scheduling_params(jpu_cores={"slow": [3], "probe": [3]})
    start = live(emulator)
    emulator.arm_failure("qzKRTWaitTaskDone", STATUS)
    previous = hooks.set_task_cleanup_wait_ms(20)
    try:
        with pytest.raises(RuntimeError) as error:
            hooks.run_multi_model(runtime, {"slow": {"x": sample((2,))}}, {})
    finally:
        hooks.set_task_cleanup_wait_ms(previous)
    assert str(error.value) == expected_message(emulator, "KRT", "slow qzKRTWaitTaskDone failed")
    counters = emulator.counters()
    assert counters["frees"] == 0
    assert counters["live_blocks"] == start["live_blocks"] + 2
    assert counters["tasks_alive"] == start["tasks_alive"] + 1
    assert not hooks.run_in_use(runtime)
    # The next task on that core starts once the given-up task is done.
    result = runtime.run(sample((2,)), model_name="probe")["probe"]
    np.testing.assert_array_equal(result["y"], sample((2,)))


def test_a_task_that_fails_while_running_says_why_in_the_exception(tmp_path, emulator, capfd):
    # The input's first dimension is dynamic: 3 rows make 12 values, which the 8 of the output cannot take.
    qzm = qzmfile.QzmFile()
    model = qzm.add_model("m")
    model.add_input("x", dtype="F32", dims=[-1, 4])
    model.add_output("y", dtype="F32", dims=[2, 4])
    model.add_op("copy", inputs=["x"], outputs=["y"])
    runtime = QZ_QZMRuntime(str(qzm.write(tmp_path / "m.qzm")))
    reason = (
        "task of model 'm' failed: operation 0 ('copy'): element counts of 'x' (12) and 'y' (8) do not match"
    )
    with pytest.raises(RuntimeError) as error:
        runtime.run(np.zeros((3, 4), np.float32))
    assert str(error.value) == (
        f"DNN Error (code: 18, desc: task failed while running: {reason}) "
        "m qzDNNGetTaskOutputTensorProperties failed!"
    )
    assert capfd.readouterr().err == f"qzDNN: {reason}\n"
    # The reason belongs to that failure alone: the status's text is its own again, and a later failure of
    # the same status without a reason (an armed one) does not borrow it.
    assert emulator.dnn_error_desc(18) == "task failed while running"
    emulator.arm_failure("qzDNNGetTaskOutputTensorProperties", 18)
    with pytest.raises(RuntimeError) as armed:
        runtime.run(np.zeros((2, 4), np.float32))
    assert str(armed.value) == (
        "DNN Error (code: 18, desc: task failed while running) m qzDNNGetTaskOutputTensorProperties failed!"
    )
    # Off, the line on standard error goes; the exception still carries the reason.
    emulator.set_dnn_reports_to_stderr(False)
    try:
        with pytest.raises(RuntimeError) as quiet:
            runtime.run(np.zeros((3, 4), np.float32))
    finally:
        emulator.set_dnn_reports_to_stderr(True)
    assert str(quiet.value) == str(error.value)
    assert capfd.readouterr().err == ""
    del error, armed, quiet  # their tracebacks hold this frame, and so the runtime's model set
