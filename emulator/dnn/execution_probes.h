// Debug probes of the emulator's execution, switched on through the control
// interface by tools (qzm bench --per-op, qzm compare): the time of every
// operation, and the values of a run's scratch tensors. Off, a task pays one
// relaxed load per probe.
#ifndef QZ_EMULATOR_DNN_EXECUTION_PROBES_H
#define QZ_EMULATOR_DNN_EXECUTION_PROBES_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "qzm_model.h"

namespace qz_emulator_dnn {

extern std::atomic<bool> g_time_operations;
extern std::atomic<bool> g_capture_scratch;

inline bool TimingOperations() { return g_time_operations.load(std::memory_order_relaxed); }
inline bool CapturingScratch() { return g_capture_scratch.load(std::memory_order_relaxed); }

// Adds the time since started to the operation at position of model.
void RecordOperationTime(const Model& model, size_t position, std::chrono::steady_clock::time_point started);

// Keeps a copy of the bytes of the model's scratch tensor index (dense, in
// its own element type), replacing the copy of an earlier run.
void CaptureScratch(const Model& model, size_t index, const uint8_t* bytes, uint64_t size);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_EXECUTION_PROBES_H
