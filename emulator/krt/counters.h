// Process-wide counters of the emulated accelerator. Each field is its own
// atomic so that the memory, task and model-set code can count from any
// thread without sharing a lock.
#ifndef QZ_EMULATOR_KRT_COUNTERS_H
#define QZ_EMULATOR_KRT_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace qz_krt {

struct AtomicCounters {
    std::atomic<int64_t> live_blocks{0};
    std::atomic<int64_t> live_bytes{0};
    std::atomic<int64_t> allocations{0};
    std::atomic<int64_t> frees{0};
    std::atomic<int64_t> flushes_to_cpu{0};
    std::atomic<int64_t> flushes_to_device{0};
    std::atomic<int64_t> model_sets_alive{0};
    std::atomic<int64_t> tasks_created{0};
    std::atomic<int64_t> tasks_submitted{0};
    std::atomic<int64_t> tasks_released{0};
    std::atomic<int64_t> tasks_alive{0};
    std::atomic<int64_t> guard_violations{0};
};

AtomicCounters& Counters();

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_COUNTERS_H
