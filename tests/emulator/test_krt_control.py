"""The emulator's control interface itself: counters and status texts."""

import pytest
from krt_ctypes import alloc, free
from qz_emulator import control

KRT_STATUSES = {name: value for name, value in vars(control).items() if name.startswith("KRT_STATUS_")}


def test_reset_zeroes_cumulative_counters_but_not_what_is_alive():
    block = alloc(10)
    control.reset_counters()
    counters = control.counters()
    assert (counters["allocations"], counters["live_blocks"], counters["live_bytes"]) == (0, 1, 10)
    assert free(block) == 0
    assert control.counters()["live_blocks"] == 0


def test_counters_have_the_fields_of_the_c_record():
    assert list(control.counters()) == [
        "live_blocks",
        "live_bytes",
        "allocations",
        "frees",
        "flushes_to_cpu",
        "flushes_to_device",
        "model_sets_alive",
        "tasks_created",
        "tasks_submitted",
        "tasks_released",
        "tasks_alive",
        "guard_violations",
    ]


def test_every_status_has_its_own_text():
    texts = {name: control.krt_error_desc(value) for name, value in KRT_STATUSES.items()}
    assert len(KRT_STATUSES) == len(set(KRT_STATUSES.values())) == 23
    assert "unknown status" not in texts.values()
    assert len(set(texts.values())) == len(texts)
    assert texts["KRT_STATUS_TASK_STILL_RUNNING"] == "task still running"
    assert texts["KRT_STATUS_ALREADY_FREED"] == "memory block already freed"


@pytest.mark.parametrize("status", [-1, 1, 999, 1024, 2**31 - 1, -(2**31)])
def test_statuses_it_does_not_define_read_unknown(status):
    assert control.krt_error_desc(status) == "unknown status"


def test_negative_record_limit_is_refused():
    with pytest.raises(ValueError):
        control.task_records(-1)
    assert control.task_records(0) == []
