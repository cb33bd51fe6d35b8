"""Control interface of the emulated accelerator, for tests and benchmarks.

Arms failures of any platform operation, reads the accelerator's counters and
the records of submitted tasks, and switches cache emulation off for
benchmarks. It acts on the same libraries the QZ_QZMRuntime module uses.
"""

import ctypes

from ._library import EmuCounters, EmuTaskRecord, dnn, krt


def _text(value: bytes | None) -> str | None:
    return None if value is None else value.decode()


def arm_failure(
    operation: str, status: int, skip_calls: int = 0, model: str | None = None, tensor: str | None = None
) -> None:
    """Make the next call of `operation` that matches fail with `status`, once, after `skip_calls` matching calls.

    A call matches when it names the same model (tensor), if the arm names one.
    """
    result = krt().qzEmuArmFailure(
        operation.encode(),
        status,
        skip_calls,
        None if model is None else model.encode(),
        None if tensor is None else tensor.encode(),
    )
    if result != 0:
        raise ValueError(f"the emulator refused to arm {operation!r} with status {status}")


def disarm_all() -> None:
    krt().qzEmuDisarmAll()


def counters() -> dict[str, int]:
    raw = EmuCounters()
    krt().qzEmuGetCounters(ctypes.byref(raw))
    return {name: getattr(raw, name) for name, _ in EmuCounters._fields_}


def reset_counters() -> None:
    """Zero the cumulative counters; the live ones describe what exists and stay."""
    krt().qzEmuResetCounters()


def task_records(limit: int = 1024) -> list[dict]:
    """The most recent submissions, oldest first."""
    buffer = (EmuTaskRecord * limit)()
    count = krt().qzEmuGetTaskRecords(buffer, limit)
    return [
        {
            "sequence": record.sequence,
            "priority": record.priority,
            "customId": record.customId,
            "coreMask": record.coreMask,
            "deviceId": record.deviceId,
            "core": record.core,
            "model": record.model.decode(errors="replace"),
        }
        for record in buffer[:count]
    ]


def clear_task_records() -> None:
    krt().qzEmuClearTaskRecords()


def set_strict_coherence(strict: bool) -> None:
    """Strict (the default): separate CPU and accelerator views, a forgotten flush shows stale bytes."""
    krt().qzEmuSetStrictCoherence(1 if strict else 0)


def krt_error_desc(status: int) -> str:
    return _text(krt().qzKRTGetErrorDesc(status))


def dnn_error_desc(status: int) -> str:
    return _text(dnn().qzDNNGetErrorDesc(status))
