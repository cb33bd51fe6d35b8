"""Tasks of the emulated accelerator: creation, submission checks, the four cores, waiting and release."""

import threading

import pytest
from krt_ctypes import CORE_MASK_ANY, options, release, submit, task_context, wait
from qz_emulator import control

# A body that blocks gives up the interpreter lock while it waits, so the test thread can go on
# submitting; the timeouts only keep a broken emulator from hanging the suite.
BLOCK_SECONDS = 10


class Gate:
    """A body that reports it is running and then holds its core until opened."""

    def __init__(self):
        self.started = threading.Event()
        self.opened = threading.Event()

    def __call__(self):
        self.started.set()
        self.opened.wait(BLOCK_SECONDS)

    def wait_started(self):
        assert self.started.wait(BLOCK_SECONDS), "the task never started"


def test_a_task_runs_once_and_is_released_once(tasks):
    handle = tasks.create("resnet")
    assert task_context(handle) == (0, 1, 0)
    assert submit(handle, options(priority=7, core_mask=0x4, custom_id=-5, device_id=3)) == 0
    assert wait(handle) == 0
    assert tasks.ran == [1]
    assert task_context(handle) == (0, 1, 1)

    assert release(handle) == 0
    assert tasks.destroyed == [1]
    counters = control.counters()
    assert [
        counters[name] for name in ("tasks_created", "tasks_submitted", "tasks_released", "tasks_alive")
    ] == [
        1,
        1,
        1,
        0,
    ]
    [record] = control.task_records()
    assert record == {
        "sequence": 1,
        "priority": 7,
        "customId": -5,
        "coreMask": 0x4,
        "deviceId": 3,
        "core": 2,
        "model": "resnet",
    }


def test_a_task_never_submitted_cannot_be_waited_for_but_can_be_released(tasks):
    handle = tasks.create()
    assert wait(handle) == control.KRT_STATUS_NOT_SUBMITTED
    assert release(handle) == 0
    assert tasks.destroyed == [1] and tasks.ran == []
    assert control.counters()["tasks_alive"] == 0


def test_released_and_made_up_handles_give_statuses(tasks):
    handle = tasks.create()
    assert release(handle) == 0
    for operation in (lambda h: submit(h, options()), wait, release, lambda h: task_context(h)[0]):
        assert operation(handle) == control.KRT_STATUS_TASK_RELEASED
        for made_up in (None, 0x1234, handle + 1, handle ^ (1 << 60)):
            assert operation(made_up) == control.KRT_STATUS_UNKNOWN_TASK
    assert tasks.destroyed == [1], "destroy runs exactly once"


@pytest.mark.parametrize(
    ("fields", "status"),
    [
        ({"priority": -1}, control.KRT_STATUS_INVALID_PRIORITY),
        ({"priority": 256}, control.KRT_STATUS_INVALID_PRIORITY),
        ({"reserved0": 1}, control.KRT_STATUS_RESERVED_NOT_ZERO),
        ({"reserved1": 0x80000000}, control.KRT_STATUS_RESERVED_NOT_ZERO),
        ({"coreMask": 0}, control.KRT_STATUS_INVALID_CORE_MASK),
        ({"coreMask": 0x10}, control.KRT_STATUS_INVALID_CORE_MASK),
        ({"coreMask": 0x81}, control.KRT_STATUS_INVALID_CORE_MASK),
        ({"coreMask": 0x100}, control.KRT_STATUS_INVALID_CORE_MASK),
        ({"coreMask": 1 << 63}, control.KRT_STATUS_INVALID_CORE_MASK),
    ],
)
def test_invalid_submissions_are_refused_and_leave_the_task_submittable(tasks, fields, status):
    handle = tasks.create()
    bad = options()
    for name, value in fields.items():
        setattr(bad, name, value)
    assert submit(handle, bad) == status
    assert control.task_records() == [] and control.counters()["tasks_submitted"] == 0
    assert submit(handle, options()) == 0
    assert wait(handle) == 0


def test_null_options_and_second_submission_are_refused(tasks):
    handle = tasks.create()
    assert submit(handle, None) == control.KRT_STATUS_INVALID_ARGUMENT
    assert submit(handle, options(priority=255, core_mask=0xF)) == 0
    assert submit(handle, options()) == control.KRT_STATUS_ALREADY_SUBMITTED
    assert wait(handle) == 0
    assert submit(handle, options()) == control.KRT_STATUS_ALREADY_SUBMITTED
    assert tasks.ran == [1]


def test_a_queued_or_running_task_cannot_be_released_and_a_wait_can_time_out(tasks):
    gate = Gate()
    running = tasks.create(body=gate)
    queued = tasks.create()
    try:
        assert submit(running, options(core_mask=0x1)) == 0
        gate.wait_started()
        assert submit(queued, options(core_mask=0x1)) == 0
        for handle in (running, queued):
            assert release(handle) == control.KRT_STATUS_TASK_STILL_RUNNING
            assert wait(handle, 5) == control.KRT_STATUS_TIMED_OUT
            assert task_context(handle)[2] == 0
        assert wait(running, -1) == control.KRT_STATUS_INVALID_TIMEOUT
    finally:
        gate.opened.set()
    assert wait(running, BLOCK_SECONDS * 1000) == 0
    assert wait(queued) == 0
    assert release(running) == 0 and release(queued) == 0
    assert control.counters()["tasks_alive"] == 0


@pytest.mark.parametrize("core", range(4))
def test_a_task_runs_only_on_a_core_its_mask_allows(tasks, core):
    handles = [tasks.create() for _ in range(6)]
    for handle in handles:
        assert submit(handle, options(core_mask=1 << core)) == 0
    for handle in handles:
        assert wait(handle) == 0
    assert [record["core"] for record in control.task_records()] == [core] * 6


def test_any_core_mask_runs_on_some_core(tasks):
    handle = tasks.create()
    assert submit(handle, options(core_mask=CORE_MASK_ANY)) == 0
    assert wait(handle) == 0
    assert control.task_records()[0]["core"] in range(4)


def test_a_free_core_takes_the_highest_priority_first_then_submission_order(tasks):
    gate = Gate()
    blocker = tasks.create(body=gate)
    priorities = [1, 200, 50, 200, 0, 255]
    try:
        assert submit(blocker, options(core_mask=0x2)) == 0
        gate.wait_started()
        queued = [tasks.create() for _ in priorities]
        for handle, priority in zip(queued, priorities, strict=True):
            assert submit(handle, options(priority=priority, core_mask=0x2)) == 0
        assert [record["core"] for record in control.task_records()] == [1] + [-1] * len(priorities)
    finally:
        gate.opened.set()
    for handle in queued:
        assert wait(handle) == 0
    run_order = [tasks.ctx_of(handle) for handle in queued]
    expected = sorted(run_order, key=lambda ctx: (-priorities[ctx - 2], ctx))
    assert tasks.ran == [tasks.ctx_of(blocker), *expected]
    assert [priorities[ctx - 2] for ctx in tasks.ran[1:]] == [255, 200, 200, 50, 1, 0]


def test_the_four_cores_run_tasks_at_the_same_time(tasks):
    meeting = threading.Barrier(4, timeout=BLOCK_SECONDS)
    met = []
    handles = [tasks.create(f"model{core}", body=lambda: met.append(meeting.wait())) for core in range(4)]
    for core, handle in enumerate(handles):
        assert submit(handle, options(core_mask=1 << core)) == 0
    for handle in handles:
        assert wait(handle) == 0
    assert sorted(met) == [0, 1, 2, 3], "all four bodies must have been running together"
    assert sorted((record["model"], record["core"]) for record in control.task_records()) == [
        (f"model{core}", core) for core in range(4)
    ]


@pytest.mark.parametrize("polling", [True, False], ids=["cores-poll", "cores-sleep"])
def test_tasks_submitted_together_run_on_different_cores_even_right_after_a_task(tasks, polling):
    # The core that ran the first task may still be polling for work when the next two come: it
    # takes one, and another core must take the other. Without polling every core is woken instead.
    if not polling:
        control.set_poll_budgets(0, 0)
    warm_up = tasks.create()
    assert submit(warm_up, options(core_mask=CORE_MASK_ANY)) == 0 and wait(warm_up) == 0
    meeting = threading.Barrier(2, timeout=BLOCK_SECONDS)
    met = []
    handles = [tasks.create(body=lambda: met.append(meeting.wait())) for _ in range(2)]
    for handle in handles:
        assert submit(handle, options(core_mask=CORE_MASK_ANY)) == 0
    for handle in handles:
        assert wait(handle) == 0
    assert sorted(met) == [0, 1], "both bodies must have been running together"


def test_tasks_of_many_threads_are_submitted_waited_for_and_released(tasks):
    per_thread = 25
    handles = [[tasks.create(f"m{thread}") for _ in range(per_thread)] for thread in range(4)]
    failures = []

    def drive(own):
        for handle in own:
            statuses = [submit(handle, options(core_mask=CORE_MASK_ANY)), wait(handle), release(handle)]
            if any(statuses):
                failures.append(statuses)

    threads = [threading.Thread(target=drive, args=(own,)) for own in handles]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert sorted(tasks.ran) == sorted(tasks.destroyed) == list(range(1, 4 * per_thread + 1))
    counters = control.counters()
    assert (counters["tasks_released"], counters["tasks_alive"]) == (4 * per_thread, 0)


def test_records_keep_the_latest_submissions_and_restart_after_clearing(tasks):
    handle = tasks.create("first")
    assert submit(handle, options()) == 0 and wait(handle) == 0
    control.clear_task_records()
    assert control.task_records() == []
    later = [tasks.create(f"m{index}") for index in range(3)]
    for index, handle in enumerate(later):
        assert submit(handle, options(priority=index)) == 0
        assert wait(handle) == 0
    records = control.task_records()
    assert [(record["sequence"], record["model"]) for record in records] == [(1, "m0"), (2, "m1"), (3, "m2")]
    assert [record["sequence"] for record in control.task_records(limit=2)] == [2, 3]


def test_long_model_names_are_truncated_in_records(tasks):
    handle = tasks.create("x" * 100)
    assert submit(handle, options()) == 0 and wait(handle) == 0
    assert control.task_records()[0]["model"] == "x" * 63


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_after_fork_the_child_gets_new_cores_and_loses_the_tasks_in_flight(tasks, in_child):
    started, finish = threading.Event(), threading.Event()
    running = tasks.create(body=lambda: (started.set(), finish.wait(BLOCK_SECONDS)))
    queued = tasks.create()
    try:
        assert submit(running, options(core_mask=0x1)) == 0
        assert started.wait(BLOCK_SECONDS)
        assert submit(queued, options(core_mask=0x1)) == 0  # behind the running one

        def in_the_child():
            lost = [wait(handle) for handle in (running, queued)]
            fresh = tasks.create()
            ran = submit(fresh, options(core_mask=0x1)) == 0 and wait(fresh) == 0
            released = [release(handle) for handle in (running, queued, fresh)]
            return lost == [control.KRT_STATUS_TASK_LOST_IN_FORK] * 2 and ran and released == [0, 0, 0]

        assert in_child(in_the_child) == 0
    finally:
        finish.set()
    assert wait(running) == wait(queued) == 0
