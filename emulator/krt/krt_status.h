// Every status the emulated task and memory runtime returns, in one place.
// The values are mirrored by qz_emulator.control (KRT_STATUS_*) and listed
// with their texts in docs/emulator.md; change all three together.
#ifndef QZ_EMULATOR_KRT_STATUS_H
#define QZ_EMULATOR_KRT_STATUS_H

#include <stdint.h>

namespace qz_krt {

enum KrtStatus : int32_t {
    kOk = 0,
    kInvalidArgument = 1001,        // a required pointer argument is null
    kSizeTooLarge = 1002,           // allocation above kMaxBlockSize
    kUnsupportedFlags = 1003,       // allocation flags other than 0
    kOutOfMemory = 1004,            // the host could not provide the memory
    kUnknownBlock = 1005,           // no live block at that device address
    kBlockMismatch = 1006,          // device address is live but hostPtr differs
    kAlreadyFreed = 1007,           // device address of a block freed earlier
    kInvalidFlushMode = 1008,       // flush mode other than 1 or 2
    kGuardViolation = 1009,         // bytes past the end of a block were written
    kUnknownTask = 1010,            // not a task handle of this runtime
    kTaskReleased = 1011,           // handle of a task released earlier
    kInvalidPriority = 1012,        // priority outside 0..255
    kReservedNotZero = 1013,        // reserved words of the options not zero
    kInvalidCoreMask = 1014,        // core mask selects no existing core
    kAlreadySubmitted = 1015,       // task submitted a second time
    kNotSubmitted = 1016,           // waiting on a task that was never submitted
    kInvalidTimeout = 1017,         // negative wait timeout
    kTimedOut = 1018,               // task not done within the timeout
    kTaskStillRunning = 1019,       // releasing a queued or running task
    kCoresUnavailable = 1020,       // the emulated cores could not be started
    kUnknownOperation = 1021,       // arming a failure of an unknown operation
    kInvalidInjectedStatus = 1022,  // arming a failure with status 0
    kTaskLostInFork = 1023,         // the task was queued or running when the process forked
};

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_STATUS_H
