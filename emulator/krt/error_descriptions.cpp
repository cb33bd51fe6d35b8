// Texts of the task and memory runtime's statuses. The returned strings are
// static, so callers may keep them; an unknown status still gets a text,
// never a null pointer.
#include "krt_status.h"
#include "qzkrt.h"

namespace {

// Maps a status to a string literal, so the text needs no allocation and no lock, and any thread
// may call it at any time.
const char* DescribeKrtStatus(int32_t status) {
    using namespace qz_krt;
    // The switch runs on the raw int32_t, so a value outside KrtStatus, such as 1024 or -1,
    // reaches the default branch.
    switch (status) {
        case kOk:
            return "success";
        case kInvalidArgument:
            return "invalid argument: null pointer";
        case kSizeTooLarge:
            // The figure is written into the text, so it has to change together with
            // kMaxBlockSize.
            return "allocation size exceeds the 8 GiB limit";
        case kUnsupportedFlags:
            return "unsupported allocation flags";
        case kOutOfMemory:
            return "out of memory";
        case kUnknownBlock:
            return "unknown memory block";
        case kBlockMismatch:
            return "memory block addresses do not match";
        case kAlreadyFreed:
            return "memory block already freed";
        case kInvalidFlushMode:
            return "invalid flush mode";
        case kGuardViolation:
            return "memory written past the end of the block";
        case kUnknownTask:
            return "unknown task handle";
        case kTaskReleased:
            return "task already released";
        case kInvalidPriority:
            return "priority out of range 0..255";
        case kReservedNotZero:
            return "reserved submit option fields are not zero";
        case kInvalidCoreMask:
            return "invalid core mask";
        case kAlreadySubmitted:
            return "task already submitted";
        case kNotSubmitted:
            return "task not submitted";
        case kInvalidTimeout:
            return "invalid timeout";
        case kTimedOut:
            return "timed out waiting for the task";
        case kTaskStillRunning:
            return "task still running";
        case kCoresUnavailable:
            return "accelerator cores could not be started";
        case kUnknownOperation:
            return "unknown operation name";
        case kInvalidInjectedStatus:
            return "an injected failure needs a non-zero status";
        // A forked child's wait returns this for the tasks the parent had queued or running at the
        // fork.
        case kTaskLostInFork:
            return "task was queued or running when the process forked";
        default:
            return "unknown status";
    }
}

}  // namespace

// Failures can be armed for the other qzKRT operations but not for this one, so there is no
// qzEmuFailurePoint check here and the text explaining every other failure is always available.
extern "C" const char* qzKRTGetErrorDesc(int32_t status) { return DescribeKrtStatus(status); }
