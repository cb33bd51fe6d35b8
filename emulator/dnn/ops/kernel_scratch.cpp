// Kernel scratch memory, kept by the workspace in scope (kernel_scratch.h).
#include "kernel_scratch.h"

#include <stdexcept>

namespace qz_emulator_dnn {
namespace {

thread_local KernelScratch* scratch_in_scope = nullptr;

// Each element type its own kind, so that a float slot and a uint32 slot of
// the same number never share memory.
template <typename T>
constexpr size_t KindOf();
template <>
constexpr size_t KindOf<float>() {
    return 0;
}
template <>
constexpr size_t KindOf<double>() {
    return 1;
}
template <>
constexpr size_t KindOf<uint32_t>() {
    return 2;
}
template <>
constexpr size_t KindOf<uint64_t>() {
    return 3;
}
template <>
constexpr size_t KindOf<int32_t>() {
    return 4;
}
template <>
constexpr size_t KindOf<int64_t>() {
    return 5;
}
template <>
constexpr size_t KindOf<uint8_t>() {
    return 6;
}
template <>
constexpr size_t KindOf<int16_t>() {
    return 7;
}

}  // namespace

void* KernelScratch::Bytes(size_t kind, size_t slot, size_t bytes) {
    if (kind >= kKinds || slot >= kKernelScratchSlots) throw std::out_of_range("kernel scratch slot");
    std::vector<uint64_t>& memory = slots_[kind * kKernelScratchSlots + slot];
    const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    if (memory.size() < words) memory.resize(words);
    return memory.data();
}

KernelScratchScope::KernelScratchScope(KernelScratch* scratch) : previous_(scratch_in_scope) {
    scratch_in_scope = scratch;
}

KernelScratchScope::~KernelScratchScope() { scratch_in_scope = previous_; }

KernelScratch& CurrentKernelScratch() {
    if (scratch_in_scope != nullptr) return *scratch_in_scope;
    thread_local KernelScratch own;
    return own;
}

template <typename T>
T* ThreadScratch(size_t slot, size_t count) {
    return static_cast<T*>(CurrentKernelScratch().Bytes(KindOf<T>(), slot, count * sizeof(T)));
}

template float* ThreadScratch<float>(size_t, size_t);
template double* ThreadScratch<double>(size_t, size_t);
template uint32_t* ThreadScratch<uint32_t>(size_t, size_t);
template uint64_t* ThreadScratch<uint64_t>(size_t, size_t);
template int32_t* ThreadScratch<int32_t>(size_t, size_t);
template int64_t* ThreadScratch<int64_t>(size_t, size_t);
template uint8_t* ThreadScratch<uint8_t>(size_t, size_t);
template int16_t* ThreadScratch<int16_t>(size_t, size_t);

}  // namespace qz_emulator_dnn
