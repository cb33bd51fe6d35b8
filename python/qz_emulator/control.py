"""Control interface of the emulated accelerator, for tests and benchmarks.

Arms failures of any platform operation, reads the accelerator's counters and
the records of submitted tasks, and switches cache emulation off for
benchmarks. It acts on the same libraries the QZ_QZMRuntime module uses.
"""

import ctypes

from ._library import EmuCounters, EmuOperationTime, EmuTaskRecord, dnn, krt

# Statuses of the emulated task and memory runtime (libqzKRT).
KRT_STATUS_INVALID_ARGUMENT = 1001
KRT_STATUS_SIZE_TOO_LARGE = 1002
KRT_STATUS_UNSUPPORTED_FLAGS = 1003
KRT_STATUS_OUT_OF_MEMORY = 1004
KRT_STATUS_UNKNOWN_BLOCK = 1005
KRT_STATUS_BLOCK_MISMATCH = 1006
KRT_STATUS_ALREADY_FREED = 1007
KRT_STATUS_INVALID_FLUSH_MODE = 1008
KRT_STATUS_GUARD_VIOLATION = 1009
KRT_STATUS_UNKNOWN_TASK = 1010
KRT_STATUS_TASK_RELEASED = 1011
KRT_STATUS_INVALID_PRIORITY = 1012
KRT_STATUS_RESERVED_NOT_ZERO = 1013
KRT_STATUS_INVALID_CORE_MASK = 1014
KRT_STATUS_ALREADY_SUBMITTED = 1015
KRT_STATUS_NOT_SUBMITTED = 1016
KRT_STATUS_INVALID_TIMEOUT = 1017
KRT_STATUS_TIMED_OUT = 1018
KRT_STATUS_TASK_STILL_RUNNING = 1019
KRT_STATUS_CORES_UNAVAILABLE = 1020
KRT_STATUS_UNKNOWN_OPERATION = 1021
KRT_STATUS_INVALID_INJECTED_STATUS = 1022
KRT_STATUS_TASK_LOST_IN_FORK = 1023

_INT32_MIN, _INT32_MAX, _UINT32_MAX = -(2**31), 2**31 - 1, 2**32 - 1


def _text(value: bytes | None) -> str | None:
    return None if value is None else value.decode()


def arm_failure(
    operation: str, status: int, skip_calls: int = 0, model: str | None = None, tensor: str | None = None
) -> None:
    """Make the next matching call of `operation` fail with `status`, once, after `skip_calls` matching calls.

    A call matches when it names the same model (tensor), if the arm names one; a call that names no
    model (tensor) does not match an arm that names one. Raises ValueError when the emulator refuses
    the arm (unknown operation, status 0).
    """
    # ctypes would silently wrap values outside the C types, arming something else.
    if not _INT32_MIN <= status <= _INT32_MAX:
        raise ValueError(f"status {status} does not fit in a 32-bit status")
    if not 0 <= skip_calls <= _UINT32_MAX:
        raise ValueError(f"skip_calls {skip_calls} must be between 0 and {_UINT32_MAX}")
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
    if limit < 0:
        raise ValueError(f"limit {limit} must not be negative")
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


DEFAULT_WAIT_POLL_US, DEFAULT_CORE_IDLE_POLL_US = 20, 60


def set_poll_budgets(
    wait_us: int = DEFAULT_WAIT_POLL_US, core_idle_us: int = DEFAULT_CORE_IDLE_POLL_US
) -> None:
    """How long a task's waiter and an idle core poll before they sleep (0: sleep at once)."""
    for value in (wait_us, core_idle_us):
        if not 0 <= value <= _INT32_MAX:
            raise ValueError(f"poll budget {value} must be between 0 and {_INT32_MAX} microseconds")
    krt().qzEmuSetPollBudgets(wait_us, core_idle_us)


def hold_core_threads(held: bool) -> None:
    """Tests only: while held, a task's body runs only on a thread that waits for it without a timeout."""
    krt().qzEmuHoldCoreThreads(1 if held else 0)


def set_dnn_reports_to_stderr(enabled: bool) -> None:
    """Whether the model runtime also writes a failed call's reason to standard error (the default). The
    reason follows the status's text in the module's exception either way."""
    dnn().qzEmuSetDnnReportsToStderr(1 if enabled else 0)


def forget_dnn_reason() -> None:
    """Drops this thread's failure reason that no description has taken yet (tests start without one)."""
    dnn().qzEmuForgetDnnReason()


def set_operation_timing(enabled: bool) -> None:
    """Debug: time every operation of every task (summed per model and position); clears earlier times."""
    dnn().qzEmuSetOperationTiming(1 if enabled else 0)


def operation_times() -> list[dict]:
    """The operations timed since timing was enabled, in model and position order."""
    count = dnn().qzEmuGetOperationTimes(None, 0)
    buffer = (EmuOperationTime * count)()
    copied = dnn().qzEmuGetOperationTimes(buffer, count)
    return [
        {
            "model": record.model.decode(errors="replace"),
            "position": record.position,
            "name": record.name.decode(errors="replace"),
            "count": record.count,
            "seconds": record.nanoseconds * 1e-9,
        }
        for record in buffer[:copied]
    ]


def set_scratch_capture(enabled: bool) -> None:
    """Debug: each run keeps a copy of its model's scratch tensors (the last run's); clears earlier copies."""
    dnn().qzEmuSetScratchCapture(1 if enabled else 0)


def captured_scratch(model: str, index: int) -> bytes | None:
    """The last run's bytes of the model's scratch tensor index (dense), or None when none were kept."""
    size = dnn().qzEmuGetCapturedScratch(model.encode(), index, None, 0)
    if size < 0:
        return None
    buffer = ctypes.create_string_buffer(size)
    dnn().qzEmuGetCapturedScratch(model.encode(), index, buffer, size)
    return buffer.raw[:size]


def krt_error_desc(status: int) -> str:
    """The task and memory runtime's text for `status` ("unknown status" for one it does not define)."""
    return _text(krt().qzKRTGetErrorDesc(status))


def dnn_error_desc(status: int) -> str:
    return _text(dnn().qzDNNGetErrorDesc(status))
