// Kernel scratch memory, kept by the workspace in scope (kernel_scratch.h).
#include "kernel_scratch.h"

#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace qz_emulator_dnn {
namespace {

// The scratch that the innermost KernelScratchScope installed on this thread; it is null outside
// every scope, and there CurrentKernelScratch falls back to the thread's own.
thread_local KernelScratch* scratch_in_scope = nullptr;

// Each element type its own kind, so that a float slot and a uint32 slot of
// the same number never share memory: its position in this list.
using ScratchTypes = std::tuple<float, double, uint32_t, uint64_t, int32_t, int64_t, uint8_t, int16_t>;
// Ties the type list to the kind count: with more types than kinds, Bytes would refuse the extra
// kinds as out of range.
static_assert(std::tuple_size_v<ScratchTypes> == KernelScratch::kKinds);

// Finds the type's position at compile time, so int32_t is 4; a type not in the list stops at the
// static_assert instead of recursing further.
template <typename T, size_t kIndex = 0>
constexpr size_t KindOf() {
    static_assert(kIndex < std::tuple_size_v<ScratchTypes>, "not a kernel scratch type");
    if constexpr (std::is_same_v<T, std::tuple_element_t<kIndex, ScratchTypes>>) {
        return kIndex;
    } else {
        return KindOf<T, kIndex + 1>();
    }
}

}  // namespace

void* KernelScratch::Bytes(size_t kind, size_t slot, size_t bytes) {
    if (kind >= kKinds || slot >= kKernelScratchSlots) throw std::out_of_range("kernel scratch slot");
    std::vector<uint64_t>& memory = slots_[kind * kKernelScratchSlots + slot];
    // Memory is kept in uint64_t words, so the pointer suits the alignment of every listed type:
    // 10 bytes take 2 words. A slot only grows, and a growth may move it, which is when earlier
    // pointers into it stop being valid.
    const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    if (memory.size() < words) memory.resize(words);
    return memory.data();
}

// The destructor restores the scope this one replaces, so nested scopes unwind in order.
KernelScratchScope::KernelScratchScope(KernelScratch* scratch) : previous_(scratch_in_scope) {
    scratch_in_scope = scratch;
}

KernelScratchScope::~KernelScratchScope() { scratch_in_scope = previous_; }

KernelScratch& CurrentKernelScratch() {
    if (scratch_in_scope != nullptr) return *scratch_in_scope;
    // Created on the thread's first call outside any scope and kept until the thread ends.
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
