// The pool of freed large views and the thread that trims it.
#include "view_pool.h"

#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace qz_krt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPooledBytes = size_t{512} << 20;
// A pooled view serves a request whose fresh mapping would be at most this
// much smaller, so that inputs of a varying size reuse memory without wasting
// much of it.
constexpr size_t kCloseSizeDivisor = 4;  // up to a quarter more than a fresh mapping
// A view unused this long goes back to the kernel.
constexpr auto kIdleLifetime = std::chrono::seconds(1);
constexpr size_t kPageBytes = size_t{4} << 10;
constexpr size_t kHugePageBytes = size_t{2} << 20;
// Views from this size on ask for huge pages, as numpy does for its large
// arrays: otherwise first-touch page faults, not the module, would dominate
// the cost of staging a large input.
constexpr size_t kHugePageHintBytes = size_t{4} << 20;

struct PooledView {
    LargeView view;
    Clock::time_point returned;
};

struct ViewPool {
    std::mutex mutex;
    std::condition_variable trim_wakeup;
    std::vector<PooledView> views;  // oldest return first
    size_t bytes = 0;
    bool trimmer_running = false;
};

// Leaked on purpose: blocks may be freed by Python during interpreter exit,
// after static destructors would have run, and the trimmer may still wait.
ViewPool& Pool() {
    static ViewPool* pool = new ViewPool();
    return *pool;
}

size_t RoundUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

void Unmap(const LargeView& view) noexcept { munmap(view.base, view.capacity); }

bool WantsHugePages(size_t length) { return length >= kHugePageHintBytes; }

// Whole pages; whole huge pages for a view that asks for them.
size_t FreshCapacity(size_t length) { return RoundUp(length, WantsHugePages(length) ? kHugePageBytes : kPageBytes); }

// Huge-page views start on a huge-page boundary, so that every one of their
// pages can be huge: the mapping is made larger, and the ends cut off.
LargeView MapFresh(size_t length) {
    const bool huge = WantsHugePages(length);
    const size_t capacity = FreshCapacity(length);
    const size_t slack = huge ? kHugePageBytes : 0;
    void* mapped = mmap(nullptr, capacity + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return {};
    auto* start = static_cast<unsigned char*>(mapped);
    if (huge) {
        const auto address = reinterpret_cast<uintptr_t>(mapped);
        const size_t head = RoundUp(address, kHugePageBytes) - address;
        if (head > 0) munmap(start, head);
        if (slack - head > 0) munmap(start + head + capacity, slack - head);
        start += head;
        // A refusal only costs speed.
        madvise(start, capacity, MADV_HUGEPAGE);
    }
    return {start, capacity};
}

// Gives back, outside the lock, the views unused for kIdleLifetime; ends once
// the pool is empty (the next pooled view starts another trimmer).
void TrimIdleViews() {
    ViewPool& pool = Pool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    while (!pool.views.empty()) {
        const PooledView oldest = pool.views.front();
        if (Clock::now() < oldest.returned + kIdleLifetime) {
            pool.trim_wakeup.wait_until(lock, oldest.returned + kIdleLifetime);
            continue;
        }
        pool.views.erase(pool.views.begin());
        pool.bytes -= oldest.view.capacity;
        lock.unlock();
        Unmap(oldest.view);
        lock.lock();
    }
    pool.trimmer_running = false;
}

void StartTrimmerLocked(ViewPool& pool) {
    if (pool.trimmer_running) return;
    try {
        std::thread(TrimIdleViews).detach();
        pool.trimmer_running = true;
    } catch (const std::system_error&) {
        // Without a trimmer the pool is still bounded; the next return tries again.
    }
}

}  // namespace

LargeView TakeLargeView(size_t length) {
    ViewPool& pool = Pool();
    const size_t fresh = FreshCapacity(length);
    const size_t largest = fresh + fresh / kCloseSizeDivisor;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        auto best = pool.views.end();
        for (auto candidate = pool.views.begin(); candidate != pool.views.end(); ++candidate) {
            const size_t capacity = candidate->view.capacity;
            if (capacity < length || capacity > largest) continue;
            if (best == pool.views.end() || capacity < best->view.capacity) best = candidate;
        }
        if (best != pool.views.end()) {
            const LargeView taken = best->view;
            pool.bytes -= taken.capacity;
            pool.views.erase(best);
            return taken;
        }
    }
    return MapFresh(length);
}

void ReturnLargeView(LargeView view) noexcept {
    if (view.capacity > kMaxPooledBytes) {
        Unmap(view);
        return;
    }
    ViewPool& pool = Pool();
    std::vector<LargeView> evicted;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        try {
            // Room is made by giving back the views unused longest.
            size_t evict = 0;
            size_t bytes = pool.bytes;
            while (bytes + view.capacity > kMaxPooledBytes) bytes -= pool.views[evict++].view.capacity;
            evicted.reserve(evict);
            for (size_t index = 0; index < evict; ++index) evicted.push_back(pool.views[index].view);
            pool.views.push_back({view, Clock::now()});
            pool.views.erase(pool.views.begin(), pool.views.begin() + static_cast<std::ptrdiff_t>(evict));
            pool.bytes = bytes + view.capacity;
            StartTrimmerLocked(pool);
        } catch (const std::bad_alloc&) {
            evicted.clear();
            Unmap(view);  // the pool is unchanged
        }
    }
    for (const LargeView& old : evicted) Unmap(old);
}

void EmptyViewPool() noexcept {
    ViewPool& pool = Pool();
    std::vector<PooledView> views;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        views.swap(pool.views);
        pool.bytes = 0;
    }
    for (const PooledView& pooled : views) Unmap(pooled.view);
}

void LockViewPoolForFork() { Pool().mutex.lock(); }

void UnlockViewPoolInParent() { Pool().mutex.unlock(); }

void RestartViewPoolInForkedChild() {
    ViewPool& pool = Pool();
    // The parent's trimmer did not come along; its wake-up may count it as a
    // waiter, so it is made anew (without destruction, which would wait for it).
    new (&pool.trim_wakeup) std::condition_variable;
    pool.trimmer_running = false;
    pool.mutex.unlock();
}

}  // namespace qz_krt
