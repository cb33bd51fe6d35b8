"""ctypes view of the emulated accelerator's two libraries: their records and operations.

The libraries are the very ones the QZ_QZMRuntime module links (same files, so
the same process-wide state), which is what lets tests drive and observe the
accelerator underneath the module.
"""

import ctypes
import functools
from pathlib import Path

MAX_DIMS = 10


def lib_dir() -> Path:
    return Path(__file__).resolve().parent / "lib"


class MemBlock(ctypes.Structure):
    _fields_ = [("deviceAddr", ctypes.c_uint64), ("hostPtr", ctypes.c_void_p), ("size", ctypes.c_uint64)]


class SubmitOptions(ctypes.Structure):
    _fields_ = [
        ("priority", ctypes.c_int32),
        ("reserved0", ctypes.c_uint32),
        ("customId", ctypes.c_int64),
        ("coreMask", ctypes.c_uint64),
        ("deviceId", ctypes.c_uint32),
        ("reserved1", ctypes.c_uint32),
    ]


class TensorProperties(ctypes.Structure):
    _fields_ = [
        ("dims", ctypes.c_int32 * MAX_DIMS),
        ("numDimensions", ctypes.c_int32),
        ("elementType", ctypes.c_int32),
        ("scaleCount", ctypes.c_int32),
        ("scaleValues", ctypes.POINTER(ctypes.c_float)),
        ("zeroPointCount", ctypes.c_int32),
        ("zeroPointValues", ctypes.POINTER(ctypes.c_int32)),
        ("quantType", ctypes.c_int32),
        ("quantAxis", ctypes.c_int32),
        ("byteSize", ctypes.c_int64),
        ("strides", ctypes.c_int64 * MAX_DIMS),
    ]


class Tensor(ctypes.Structure):
    _fields_ = [("memory", MemBlock), ("props", TensorProperties)]


class EmuCounters(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_int64)
        for name in (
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
        )
    ]


class EmuOperationTime(ctypes.Structure):
    _fields_ = [
        ("model", ctypes.c_char * 64),
        ("name", ctypes.c_char * 64),
        ("position", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("count", ctypes.c_uint64),
        ("nanoseconds", ctypes.c_uint64),
    ]


class EmuTaskRecord(ctypes.Structure):
    _fields_ = [
        ("sequence", ctypes.c_uint64),
        ("priority", ctypes.c_int32),
        ("deviceId", ctypes.c_uint32),
        ("customId", ctypes.c_int64),
        ("coreMask", ctypes.c_uint64),
        ("core", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("model", ctypes.c_char * 64),
    ]


_i32, _u32, _u64, _ptr = ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_void_p
_char_p = ctypes.c_char_p
_out_str = ctypes.POINTER(ctypes.c_char_p)
_desc_args = [_out_str, ctypes.POINTER(_u32), ctypes.POINTER(_i32)]

_KRT_PROTOTYPES = {
    "qzKRTMallocCached": (_i32, [ctypes.POINTER(MemBlock), _u64, _i32]),
    "qzKRTMemFlush": (_i32, [ctypes.POINTER(MemBlock), _i32]),
    "qzKRTFree": (_i32, [ctypes.POINTER(MemBlock)]),
    "qzKRTSubmitTask": (_i32, [_ptr, ctypes.POINTER(SubmitOptions)]),
    "qzKRTWaitTaskDone": (_i32, [_ptr, _i32]),
    "qzKRTReleaseTask": (_i32, [_ptr]),
    "qzKRTGetErrorDesc": (_char_p, [_i32]),
    "qzEmuGetCounters": (None, [ctypes.POINTER(EmuCounters)]),
    "qzEmuResetCounters": (None, []),
    "qzEmuArmFailure": (_i32, [_char_p, _i32, _u32, _char_p, _char_p]),
    "qzEmuDisarmAll": (None, []),
    "qzEmuGetTaskRecords": (_i32, [ctypes.POINTER(EmuTaskRecord), _i32]),
    "qzEmuClearTaskRecords": (None, []),
    "qzEmuSetStrictCoherence": (None, [_i32]),
    "qzEmuSetPollBudgets": (None, [_i32, _i32]),
    "qzEmuHoldCoreThreads": (None, [_i32]),
}

_DNN_PROTOTYPES = {
    "qzDNNInitializeFromFiles": (_i32, [ctypes.POINTER(_ptr), ctypes.POINTER(_char_p), _i32]),
    "qzDNNGetModelNameList": (_i32, [ctypes.POINTER(ctypes.POINTER(_char_p)), ctypes.POINTER(_i32), _ptr]),
    "qzDNNGetModelHandle": (_i32, [ctypes.POINTER(_ptr), _ptr, _char_p]),
    "qzDNNGetInputCount": (_i32, [ctypes.POINTER(_i32), _ptr]),
    "qzDNNGetOutputCount": (_i32, [ctypes.POINTER(_i32), _ptr]),
    "qzDNNGetInputName": (_i32, [_out_str, _ptr, _i32]),
    "qzDNNGetOutputName": (_i32, [_out_str, _ptr, _i32]),
    "qzDNNGetInputTensorProperties": (_i32, [ctypes.POINTER(TensorProperties), _ptr, _i32]),
    "qzDNNGetOutputTensorProperties": (_i32, [ctypes.POINTER(TensorProperties), _ptr, _i32]),
    "qzDNNGetInputDesc": (_i32, [*_desc_args, _ptr, _i32]),
    "qzDNNGetOutputDesc": (_i32, [*_desc_args, _ptr, _i32]),
    "qzDNNGetModelDesc": (_i32, [*_desc_args, _ptr]),
    "qzDNNGetQZMDesc": (_i32, [*_desc_args, _ptr, _u32]),
    "qzDNNGetVersion": (_char_p, []),
    "qzDNNInferV2": (_i32, [ctypes.POINTER(_ptr), ctypes.POINTER(Tensor), ctypes.POINTER(Tensor), _ptr]),
    "qzDNNGetTaskOutputTensorProperties": (_i32, [ctypes.POINTER(TensorProperties), _ptr, _i32, _i32]),
    "qzDNNRelease": (_i32, [_ptr]),
    "qzDNNGetErrorDesc": (_char_p, [_i32]),
    "qzEmuSetDnnReportsToStderr": (None, [_i32]),
    "qzEmuForgetDnnReason": (None, []),
    "qzEmuSetOperationTiming": (None, [_i32]),
    "qzEmuGetOperationTimes": (_i32, [ctypes.POINTER(EmuOperationTime), _i32]),
    "qzEmuSetScratchCapture": (None, [_i32]),
    "qzEmuGetCapturedScratch": (ctypes.c_int64, [_char_p, _u32, ctypes.c_void_p, ctypes.c_uint64]),
}


def _load(name: str, prototypes: dict) -> ctypes.CDLL:
    library = ctypes.CDLL(str(lib_dir() / name))
    for symbol, (restype, argtypes) in prototypes.items():
        function = getattr(library, symbol)
        function.restype = restype
        function.argtypes = argtypes
    return library


@functools.cache
def krt() -> ctypes.CDLL:
    """libqzKRT: memory, tasks, and the emulator's control interface."""
    return _load("libqzKRT.so", _KRT_PROTOTYPES)


@functools.cache
def dnn() -> ctypes.CDLL:
    """libqzDNN: model sets, metadata and task building."""
    krt()  # libqzDNN needs libqzKRT; load it first so both are the module's copies
    return _load("libqzDNN.so", _DNN_PROTOTYPES)
