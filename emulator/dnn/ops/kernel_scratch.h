// Working memory of the kernels: column matrices, padded images, widened
// operands, accumulators. It belongs to the workspace of the model whose task
// is running (model_workspace.h), not to the thread that runs it: the
// module starts a new thread for every run, and memory owned by a thread
// would be allocated, faulted in and given back to the system each time.
#ifndef QZ_EMULATOR_DNN_OPS_KERNEL_SCRATCH_H
#define QZ_EMULATOR_DNN_OPS_KERNEL_SCRATCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz_emulator_dnn {

constexpr size_t kKernelScratchSlots = 7;
// The last slot belongs to the matrix product engines, which may run inside
// any kernel: kernels themselves use the slots below it.
constexpr size_t kEngineScratchSlot = kKernelScratchSlots - 1;

class KernelScratch {
public:
    // A slot's memory of at least `bytes` bytes. It keeps its contents and
    // stays valid until the same slot of the same kind is asked for again.
    void* Bytes(size_t kind, size_t slot, size_t bytes);

    static constexpr size_t kKinds = 8;

private:
    std::array<std::vector<uint64_t>, kKinds * kKernelScratchSlots> slots_;
};

// Makes `scratch` the calling thread's kernel scratch for its lifetime.
class KernelScratchScope {
public:
    explicit KernelScratchScope(KernelScratch* scratch);
    ~KernelScratchScope();
    KernelScratchScope(const KernelScratchScope&) = delete;
    KernelScratchScope& operator=(const KernelScratchScope&) = delete;

private:
    KernelScratch* previous_;
};

// The scratch in scope on this thread, or the thread's own (a helper thread
// of a multi-core task, or code that runs a kernel outside a task).
KernelScratch& CurrentKernelScratch();

// count elements of T in the current scratch's slot (see KernelScratch).
template <typename T>
T* ThreadScratch(size_t slot, size_t count);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_KERNEL_SCRATCH_H
