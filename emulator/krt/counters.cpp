// Reading and resetting the emulator's counters, and model-set accounting for
// libqzDNN.
#include "counters.h"

#include "qz_emulator_control.h"
#include "qz_emulator_internal.h"
#include "view_pool.h"

namespace qz_krt {

AtomicCounters& Counters() {
    // Leaked on purpose: core threads and late frees may still count while
    // the process exits.
    static AtomicCounters* counters = new AtomicCounters;
    return *counters;
}

}  // namespace qz_krt

extern "C" void qzEmuGetCounters(qzEmuCounters* out) {
    if (out == nullptr) return;
    const qz_krt::AtomicCounters& c = qz_krt::Counters();
    out->live_blocks = c.live_blocks.load();
    out->live_bytes = c.live_bytes.load();
    out->allocations = c.allocations.load();
    out->frees = c.frees.load();
    out->flushes_to_cpu = c.flushes_to_cpu.load();
    out->flushes_to_device = c.flushes_to_device.load();
    out->model_sets_alive = c.model_sets_alive.load();
    out->tasks_created = c.tasks_created.load();
    out->tasks_submitted = c.tasks_submitted.load();
    out->tasks_released = c.tasks_released.load();
    out->tasks_alive = c.tasks_alive.load();
    out->guard_violations = c.guard_violations.load();
}

// The live counters describe what exists now, so a reset leaves them alone.
extern "C" void qzEmuResetCounters(void) {
    qz_krt::AtomicCounters& c = qz_krt::Counters();
    c.allocations = 0;
    c.frees = 0;
    c.flushes_to_cpu = 0;
    c.flushes_to_device = 0;
    c.tasks_created = 0;
    c.tasks_submitted = 0;
    c.tasks_released = 0;
    c.guard_violations = 0;
}

// Once no model set is left, nothing will run for a while: the pool gives its
// memory back.
extern "C" void qzEmuCountModelSet(int32_t delta) {
    if ((qz_krt::Counters().model_sets_alive += delta) == 0) qz_krt::EmptyViewPool();
}
