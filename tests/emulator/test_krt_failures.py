"""Armed failures: which calls they hit, how often, and what the failing operation then does."""

import threading

import pytest
from krt_ctypes import Tasks, alloc, failure_point, flush, free, malloc, options, release, submit, wait
from qz_emulator import control


def test_an_armed_allocation_fails_once_and_does_nothing():
    control.arm_failure("qzKRTMallocCached", 77)
    status, block = malloc(64)
    assert status == 77
    assert (block.deviceAddr, block.hostPtr, block.size) == (0, None, 0)
    assert control.counters()["allocations"] == 0
    assert free(alloc(64)) == 0, "the arm is spent"


def test_an_armed_free_keeps_the_block_alive():
    block = alloc(64)
    control.arm_failure("qzKRTFree", -3)
    assert free(block) == -3
    assert control.counters()["live_blocks"] == 1
    assert free(block) == 0


def test_an_armed_flush_copies_nothing():
    block = alloc(8)
    control.arm_failure("qzKRTMemFlush", 5, skip_calls=1)
    assert flush(block, 2) == 0
    assert flush(block, 2) == 5
    assert control.counters()["flushes_to_device"] == 1
    assert free(block) == 0


@pytest.mark.parametrize("skip_calls", [0, 1, 4])
def test_skip_calls_lets_that_many_matching_calls_pass_first(skip_calls):
    control.arm_failure("qzDNNGetInputName", 9, skip_calls=skip_calls)
    results = [failure_point("qzDNNGetInputName") for _ in range(skip_calls + 3)]
    assert results == [0] * skip_calls + [9, 0, 0]


@pytest.mark.parametrize(
    ("arm", "call", "fires"),
    [
        ({}, ("qzDNNGetInputName", "m", "t"), True),
        ({}, ("qzDNNGetOutputName", "m", "t"), False),
        ({"model": "m"}, ("qzDNNGetInputName", "m", None), True),
        ({"model": "m"}, ("qzDNNGetInputName", "other", None), False),
        ({"model": "m"}, ("qzDNNGetInputName", None, None), False),
        ({"tensor": "t"}, ("qzDNNGetInputName", "any", "t"), True),
        ({"tensor": "t"}, ("qzDNNGetInputName", "m", "u"), False),
        ({"tensor": "t"}, ("qzDNNGetInputName", "m", None), False),
        ({"model": "m", "tensor": "t"}, ("qzDNNGetInputName", "m", "t"), True),
        ({"model": "m", "tensor": "t"}, ("qzDNNGetInputName", "n", "t"), False),
        ({"model": "m"}, ("qzDNNGetInputName", "M", None), False),
    ],
)
def test_a_call_matches_only_what_the_arm_names(arm, call, fires):
    control.arm_failure("qzDNNGetInputName", 11, **arm)
    assert failure_point(*call) == (11 if fires else 0)
    # A call that did not match leaves the arm waiting for one that does.
    expected_left = 0 if fires else 11
    assert failure_point("qzDNNGetInputName", arm.get("model"), arm.get("tensor")) == expected_left


def test_filtered_skips_count_only_matching_calls():
    control.arm_failure("qzDNNGetInputName", 4, skip_calls=1, model="b")
    assert [failure_point("qzDNNGetInputName", model) for model in ("a", "b", "a", "b", "b")] == [
        0,
        0,
        0,
        4,
        0,
    ]


def test_several_arms_fire_independently_oldest_first():
    control.arm_failure("qzKRTFree", 5, skip_calls=1)
    control.arm_failure("qzKRTFree", 6)
    control.arm_failure("qzKRTFree", 7)
    control.arm_failure("qzDNNRelease", 8)
    # The first call fails through the arm of 6, so it does not count as a passed call for the arm of 5.
    assert [failure_point("qzKRTFree") for _ in range(5)] == [6, 7, 0, 5, 0]
    assert failure_point("qzDNNRelease") == 8


def test_disarm_all_removes_every_arm():
    control.arm_failure("qzKRTFree", 5)
    control.arm_failure("qzDNNInferV2", 6, model="m")
    control.disarm_all()
    assert failure_point("qzKRTFree") == 0
    assert failure_point("qzDNNInferV2", "m") == 0


def test_task_operations_name_the_task_model():
    tasks = Tasks()
    try:
        first, second = tasks.create("a"), tasks.create("b")
        for operation in ("qzKRTSubmitTask", "qzKRTWaitTaskDone", "qzKRTReleaseTask"):
            control.arm_failure(operation, 40, model="b")
        assert submit(first, options()) == 0
        assert submit(second, options()) == 40
        assert control.counters()["tasks_submitted"] == 1, "a failed submission queues nothing"
        assert submit(second, options()) == 0
        assert wait(first) == 0 and wait(second) == 40 and wait(second) == 0
        assert release(first) == 0 and release(second) == 40 and release(second) == 0
        assert sorted(tasks.destroyed) == [1, 2]
    finally:
        tasks.close()


def test_a_failure_point_comes_before_any_argument_check():
    control.arm_failure("qzKRTReleaseTask", 12)
    assert release(0x1234) == 12
    control.arm_failure("qzKRTMemFlush", 13)
    assert control.krt().qzKRTMemFlush(None, 99) == 13


@pytest.mark.parametrize(
    ("operation", "status"),
    [("qzKRTMalloc", 1), ("qzkrtFree", 1), ("", 1), ("qzKRTGetErrorDesc", 1), ("qzKRTFree", 0)],
)
def test_refused_arms_raise_and_arm_nothing(operation, status):
    with pytest.raises(ValueError, match="refused to arm"):
        control.arm_failure(operation, status)
    assert failure_point(operation) == 0


@pytest.mark.parametrize(
    "arguments",
    [
        {"status": 2**31},
        {"status": -(2**31) - 1},
        {"status": 1, "skip_calls": -1},
        {"status": 1, "skip_calls": 2**32},
    ],
)
def test_values_that_do_not_fit_the_c_types_are_refused(arguments):
    with pytest.raises(ValueError):
        control.arm_failure("qzKRTFree", **arguments)
    assert failure_point("qzKRTFree") == 0


@pytest.mark.parametrize(
    "operation",
    [
        "qzKRTMallocCached",
        "qzKRTSubmitTask",
        "qzDNNInitializeFromFiles",
        "qzDNNGetQZMDesc",
        "qzDNNGetTaskOutputTensorProperties",
        "qzDNNGetVersion",
        "qzDNNGetErrorDesc",
    ],
)
def test_operations_of_both_libraries_can_be_armed(operation):
    control.arm_failure(operation, -2)
    assert failure_point(operation) == -2


def test_an_arm_fires_exactly_once_among_many_threads():
    calls_per_thread, thread_count = 500, 4
    control.arm_failure("qzDNNGetModelHandle", 3, skip_calls=calls_per_thread * thread_count // 2)
    results = []

    def call_many():
        own = [failure_point("qzDNNGetModelHandle") for _ in range(calls_per_thread)]
        results.extend(own)

    threads = [threading.Thread(target=call_many) for _ in range(thread_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert (
        sorted(results)[-1] == 3 and results.count(3) == 1 and len(results) == calls_per_thread * thread_count
    )
