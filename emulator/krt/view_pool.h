// Views of large blocks: mapped from the kernel, and kept in a pool when freed
// for the next allocation of a close size, as an accelerator driver keeps its
// memory pool. A run that allocates the same large blocks every time then pays
// no page faults and no system calls. The pool is bounded in bytes and gives
// its views back to the kernel when they stay unused, and when the
// accelerator's last model set is released.
#ifndef QZ_EMULATOR_KRT_VIEW_POOL_H
#define QZ_EMULATOR_KRT_VIEW_POOL_H

#include <cstddef>

namespace qz_krt {

// Views shorter than this come from the C heap, which already reuses them
// cheaply.
constexpr size_t kLargeViewMinBytes = size_t{256} << 10;

struct LargeView {
    void* base = nullptr;
    size_t capacity = 0;  // bytes mapped, at least the length asked for
};

// A view of at least `length` bytes (at least kLargeViewMinBytes): a pooled
// one of a close size, else a fresh mapping. {nullptr, 0} when the kernel
// refuses the mapping.
LargeView TakeLargeView(size_t length);
// Keeps the view in the pool, or unmaps it if the pool cannot hold it.
void ReturnLargeView(LargeView view) noexcept;
// Unmaps every pooled view.
void EmptyViewPool() noexcept;

// Around fork (fork_handlers.cpp): the pool's lock is held across the fork;
// the child starts a trimmer of its own when it next pools a view.
void LockViewPoolForFork();
void UnlockViewPoolInParent();
void RestartViewPoolInForkedChild();

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_VIEW_POOL_H
