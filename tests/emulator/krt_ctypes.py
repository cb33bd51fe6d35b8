"""ctypes access to libqzKRT for the emulator's own tests, including the internal operations
that libqzDNN uses (task creation, task context, accelerator view of a block).

Tasks get Python bodies here, so they need no model file and no libqzDNN.
"""

import ctypes
import functools
import threading

from qz_emulator import control
from qz_emulator._library import MemBlock, SubmitOptions, krt, lib_dir

TASK_BODY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
TASK_DESTROY = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
CORE_MASK_ANY = 0x80


@functools.cache
def internal() -> ctypes.CDLL:
    """A second handle on the very library the control interface uses (same process state)."""
    krt()
    library = ctypes.CDLL(str(lib_dir() / "libqzKRT.so"))
    prototypes = {
        "qzEmuCreateTask": (
            ctypes.c_int32,
            [ctypes.POINTER(ctypes.c_void_p), TASK_BODY, TASK_DESTROY, ctypes.c_void_p, ctypes.c_char_p],
        ),
        "qzEmuTaskContext": (
            ctypes.c_int32,
            [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int32)],
        ),
        "qzEmuDeviceView": (
            ctypes.c_int32,
            [ctypes.c_uint64, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_uint64)],
        ),
        "qzEmuFailurePoint": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def failure_point(operation: str, model: str | None = None, tensor: str | None = None) -> int:
    encode = lambda text: None if text is None else text.encode()  # noqa: E731
    return internal().qzEmuFailurePoint(operation.encode(), encode(model), encode(tensor))


# Memory ------------------------------------------------------------------------------------------


def malloc(size: int, flags: int = 0) -> tuple[int, MemBlock]:
    block = MemBlock(0xDEAD, 0xBEEF, 7)
    status = krt().qzKRTMallocCached(ctypes.byref(block), size, flags)
    return status, block


def alloc(size: int) -> MemBlock:
    status, block = malloc(size)
    assert status == 0, control.krt_error_desc(status)
    return block


def free(block: MemBlock | None) -> int:
    return krt().qzKRTFree(None if block is None else ctypes.byref(block))


def flush(block: MemBlock, mode: int) -> int:
    return krt().qzKRTMemFlush(ctypes.byref(block), mode)


def device_view(device_addr: int) -> tuple[int, int, int]:
    """(status, accelerator view address, bytes from there to the block's end)."""
    pointer, size = ctypes.c_void_p(), ctypes.c_uint64()
    status = internal().qzEmuDeviceView(device_addr, ctypes.byref(pointer), ctypes.byref(size))
    return status, pointer.value or 0, size.value


def host_bytes(block: MemBlock, count: int | None = None, offset: int = 0) -> bytes:
    return ctypes.string_at(block.hostPtr + offset, block.size if count is None else count)


def device_bytes(block: MemBlock, count: int | None = None) -> bytes:
    status, pointer, _ = device_view(block.deviceAddr)
    assert status == 0
    return ctypes.string_at(pointer, block.size if count is None else count)


# Tasks -------------------------------------------------------------------------------------------


def options(priority: int = 0, core_mask: int = CORE_MASK_ANY, custom_id: int = 0, device_id: int = 0):
    return SubmitOptions(priority=priority, customId=custom_id, coreMask=core_mask, deviceId=device_id)


class Tasks:
    """Creates tasks whose bodies are Python callables, and keeps their callbacks alive.

    ctx of task n is n; `ran` lists the ctx of every body run, in completion order, and `destroyed`
    every ctx destroyed. Every task still alive at the end is waited for and released.
    """

    def __init__(self):
        self.ran: list[int] = []
        self.destroyed: list[int] = []
        self.handles: list[int] = []
        self._lock = threading.Lock()
        self._bodies: dict[int, object] = {}
        self._body = TASK_BODY(self._run)
        self._destroy = TASK_DESTROY(self._destroy_ctx)

    def _run(self, ctx):
        body = self._bodies.get(ctx)
        if body is not None:
            body()
        with self._lock:
            self.ran.append(ctx)

    def _destroy_ctx(self, ctx):
        with self._lock:
            self.destroyed.append(ctx)

    def create(self, model: str | None = "model", body=None) -> int:
        """A new task (not submitted); returns its handle."""
        ctx = len(self.handles) + 1
        if body is not None:
            self._bodies[ctx] = body
        handle = ctypes.c_void_p()
        encoded = None if model is None else model.encode()
        status = internal().qzEmuCreateTask(ctypes.byref(handle), self._body, self._destroy, ctx, encoded)
        assert status == 0, control.krt_error_desc(status)
        self.handles.append(handle.value)
        return handle.value

    def ctx_of(self, handle: int) -> int:
        return self.handles.index(handle) + 1

    def close(self):
        for handle in self.handles:
            krt().qzKRTWaitTaskDone(handle, 0)
            krt().qzKRTReleaseTask(handle)


def submit(handle: int, submit_options: SubmitOptions | None) -> int:
    return krt().qzKRTSubmitTask(handle, None if submit_options is None else ctypes.byref(submit_options))


def wait(handle: int, timeout: int = 0) -> int:
    return krt().qzKRTWaitTaskDone(handle, timeout)


def release(handle: int) -> int:
    return krt().qzKRTReleaseTask(handle)


def task_context(handle: int) -> tuple[int, int | None, int]:
    ctx, done = ctypes.c_void_p(), ctypes.c_int32(-1)
    status = internal().qzEmuTaskContext(handle, ctypes.byref(ctx), ctypes.byref(done))
    return status, ctx.value, done.value
