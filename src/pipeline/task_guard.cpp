// The bound on the clean-up wait of a failed run.
#include "task_guard.h"

#include <atomic>

namespace {

std::atomic<int32_t> cleanup_wait_milliseconds{5000};

}  // namespace

int32_t TaskCleanupWaitMilliseconds() { return cleanup_wait_milliseconds.load(std::memory_order_relaxed); }

int32_t SetTaskCleanupWaitMilliseconds(int32_t milliseconds) {
    return cleanup_wait_milliseconds.exchange(milliseconds, std::memory_order_relaxed);
}
