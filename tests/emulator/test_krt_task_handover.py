"""Which thread runs a task's body: the core's thread, or a thread waiting for the task without a timeout.

With the core threads held (a test hook), a body runs only if a waiter runs it, so these tests see the
waiter do so while everything else about the task stays as it is when a core thread runs it. A task nobody
waits for must still be run by its core's thread.
"""

import threading
import time

import pytest
from krt_ctypes import Tasks, options, release, submit, task_context, wait
from qz_emulator import control

JOIN_SECONDS = 10


@pytest.fixture
def held_core_threads():
    # Every core's thread first runs a task of its own, so all four are started and idle.
    warm = Tasks()
    handles = [warm.create() for _ in range(4)]
    for core, handle in enumerate(handles):
        assert submit(handle, options(core_mask=1 << core)) == 0
    assert [wait(handle, JOIN_SECONDS * 1000) for handle in handles] == [0] * 4
    warm.close()
    control.clear_task_records()
    control.reset_counters()
    control.hold_core_threads(True)
    try:
        yield
    finally:
        control.hold_core_threads(False)


class Body:
    """Records the thread that ran it; with a gate, holds it until opened."""

    def __init__(self, gated=False):
        self.thread = None
        self.started = threading.Event()
        self.opened = threading.Event()
        if not gated:
            self.opened.set()

    def __call__(self):
        self.thread = threading.get_ident()
        self.started.set()
        self.opened.wait(JOIN_SECONDS)


def waiting_thread(handle):
    """A thread that waits for the task without a timeout; .status holds what the wait returned."""
    waiter = threading.Thread(target=lambda: setattr(waiter, "status", wait(handle)), daemon=True)
    waiter.status = None
    waiter.start()
    return waiter


def test_a_waiter_without_timeout_runs_the_body_and_a_waiter_with_one_still_times_out(
    tasks, held_core_threads
):
    body = Body()
    handle = tasks.create("resnet", body=body)
    assert submit(handle, options(priority=3, core_mask=0x4)) == 0
    assert control.task_records()[0]["core"] == 2
    assert wait(handle, 5) == control.KRT_STATUS_TIMED_OUT
    assert release(handle) == control.KRT_STATUS_TASK_STILL_RUNNING
    assert task_context(handle)[2] == 0 and body.thread is None

    waiter = waiting_thread(handle)
    waiter.join(JOIN_SECONDS)
    assert waiter.status == 0 and body.thread == waiter.ident
    assert task_context(handle)[2] == 1 and wait(handle, 5) == 0
    assert release(handle) == 0
    [record] = control.task_records()
    assert (record["core"], record["model"], record["priority"]) == (2, "resnet", 3)
    counters = control.counters()
    assert (counters["tasks_submitted"], counters["tasks_released"], counters["tasks_alive"]) == (1, 1, 0)


def test_the_core_stays_busy_while_a_waiter_runs_its_body_and_then_takes_the_next_by_priority(
    tasks, held_core_threads
):
    first = Body(gated=True)
    low, high, elsewhere = Body(), Body(), Body()
    handles = [
        tasks.create(f"m{index}", body=body) for index, body in enumerate((first, low, high, elsewhere))
    ]
    assert submit(handles[0], options(core_mask=0x1)) == 0
    first_waiter = waiting_thread(handles[0])
    assert first.started.wait(JOIN_SECONDS)
    assert submit(handles[1], options(priority=1, core_mask=0x1)) == 0
    assert submit(handles[2], options(priority=9, core_mask=0x1)) == 0
    assert submit(handles[3], options(core_mask=0x3)) == 0
    assert [record["core"] for record in control.task_records()] == [0, -1, -1, 1]

    # Both wait before the core comes free: each must be woken to run its own task when the core takes it.
    waiters = [waiting_thread(handle) for handle in handles[1:3]]
    time.sleep(0.05)  # past their polling, asleep
    first.opened.set()
    for waiter in (first_waiter, *waiters):
        waiter.join(JOIN_SECONDS)
        assert not waiter.is_alive() and waiter.status == 0
    assert [body.thread for body in (first, low, high)] == [
        waiter.ident for waiter in (first_waiter, *waiters)
    ]
    assert tasks.ran == [1, 3, 2], "the higher priority first once the core is free"
    assert [record["core"] for record in control.task_records()] == [0, 0, 0, 1]
    assert elsewhere.thread is None and task_context(handles[3])[2] == 0


@pytest.mark.parametrize("polling", [True, False], ids=["cores-poll", "cores-sleep"])
def test_tasks_nobody_waits_for_still_run_on_their_cores_threads(tasks, polling):
    # Right after a task the core threads are asleep or polling, and a sleeping one is not woken at
    # submission while another keeps watch: that one must send it to the task no waiter took.
    if not polling:
        control.set_poll_budgets(0, 0)
    warm_up = tasks.create()
    assert submit(warm_up, options()) == 0 and wait(warm_up) == 0
    bodies = [Body() for _ in range(4)]
    handles = [tasks.create(body=body) for body in bodies]
    for core, handle in enumerate(handles):
        assert submit(handle, options(core_mask=1 << core)) == 0
    assert all(body.started.wait(JOIN_SECONDS) for body in bodies)
    assert threading.get_ident() not in {body.thread for body in bodies}
    assert [record["core"] for record in control.task_records()[1:]] == [0, 1, 2, 3]
