// Helper threads of multi-core tasks (parallel_work.h): started on first
// use, at most one fewer than the emulated cores, shared by every task.
#include "parallel_work.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "qzkrt.h"

namespace qz_emulator_dnn {
namespace {

constexpr int32_t kEmulatedCores = 4;

thread_local int32_t task_threads = 1;

// Tasks running now whose operations may be divided: while there are any,
// an idle helper keeps polling instead of sleeping between their regions. On
// a virtual machine a CPU whose threads all sleep is given back to the host,
// and getting it back for every region of an inference costs more than the
// region saves.
std::atomic<int32_t> tasks_dividing{0};

int32_t HostThreads() {
    static const int32_t count = std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
    return count;
}

// A hand-over between threads costs a futex wake and a reschedule, tens of
// microseconds, where an inference hands over work a few times per
// operation: both sides first poll for about as long before they sleep.
constexpr int kPolls = 4000;
constexpr int kPollsPerYield = 64;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A parallel region: its items in chunks, which the calling thread and the
// helpers it asked for claim one at a time until none is left. A helper
// that a busy host does not schedule in time then leaves its share to the
// others instead of holding the region up; which thread computes a chunk
// never changes its elements.
struct Region {
    const std::function<void(int64_t, int64_t)>* work = nullptr;
    int64_t count = 0;
    int64_t chunks = 0;
    std::atomic<int64_t> next{0};
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<int32_t> remaining{0};  // helpers asked for and not yet finished
    std::exception_ptr failure;

    void Help() {
        for (;;) {
            const int64_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) return;
            try {
                (*work)(count* chunk / chunks, count * (chunk + 1) / chunks);
            } catch (...) {
                next.store(chunks, std::memory_order_relaxed);  // the others stop at their next claim
                throw;
            }
        }
    }
};

struct Job {
    Region* region;
};

class HelperPool {
public:
    void Post(Job job) {
        bool sleeper = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(job);
            queued_.fetch_add(1, std::memory_order_release);
            const size_t wanted = std::min<size_t>(jobs_.size() + busy_, kEmulatedCores - 1);
            while (threads_ < wanted) {
                std::thread(&HelperPool::Serve, this).detach();
                ++threads_;
            }
            sleeper = sleeping_ > 0;
        }
        if (sleeper) wake_.notify_one();
    }

    // Takes back the region's jobs that no helper has started; returns how
    // many.
    int32_t Cancel(const Region* region) {
        std::lock_guard<std::mutex> lock(mutex_);
        int32_t cancelled = 0;
        for (auto job = jobs_.begin(); job != jobs_.end();) {
            if (job->region != region) {
                ++job;
                continue;
            }
            job = jobs_.erase(job);
            ++cancelled;
        }
        queued_.fetch_sub(static_cast<size_t>(cancelled), std::memory_order_relaxed);
        return cancelled;
    }

private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                lock.unlock();
                for (int poll = 0; (poll < kPolls || tasks_dividing.load(std::memory_order_relaxed) > 0) &&
                                   queued_.load(std::memory_order_acquire) == 0;
                     ++poll) {
                    Pause();
                    // Past the usual poll, a thread that wants this CPU
                    // (another model's) gets it first.
                    if (poll >= kPolls && poll % kPollsPerYield == 0) std::this_thread::yield();
                }
                lock.lock();
                ++sleeping_;
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                --sleeping_;
            }
            const Job job = jobs_.front();
            jobs_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
            ++busy_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job.region->Help();
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> region_lock(job.region->mutex);
                if (failure && !job.region->failure) job.region->failure = failure;
                if (job.region->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) job.region->done.notify_all();
            }
            lock.lock();
            --busy_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::atomic<size_t> queued_{0};  // jobs_.size(), read without the lock while polling
    size_t threads_ = 0;
    size_t busy_ = 0;
    size_t sleeping_ = 0;
};

// A child process made by fork() has none of the parent's helper threads
// (and may inherit the pool's lock taken): it starts a pool of its own.
std::atomic<HelperPool*> pool{nullptr};

// Made without a lock of its own, which a fork could leave taken: a pool
// that loses the race has started no thread yet and is simply dropped.
HelperPool& Pool() {
    HelperPool* current = pool.load(std::memory_order_acquire);
    if (current) return *current;
    auto* made = new HelperPool;  // never destroyed: detached threads serve it until the process ends
    if (pool.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *current;
}

[[maybe_unused]] const bool kForkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { pool.store(nullptr, std::memory_order_relaxed); }) == 0;

}  // namespace

TaskCoresScope::TaskCoresScope(uint64_t core_mask) : previous_(task_threads) {
    int32_t cores = 1;
    if (core_mask != QZ_KRT_CORE_MASK_ANY && core_mask != 0) {
        cores = __builtin_popcountll(core_mask & ((uint64_t{1} << kEmulatedCores) - 1));
    }
    task_threads = std::clamp(cores, 1, HostThreads());
    if (task_threads > 1) tasks_dividing.fetch_add(1, std::memory_order_relaxed);
}

TaskCoresScope::~TaskCoresScope() {
    if (task_threads > 1) tasks_dividing.fetch_sub(1, std::memory_order_relaxed);
    task_threads = previous_;
}

OneThreadScope::OneThreadScope() : previous_(task_threads) { task_threads = 1; }

OneThreadScope::~OneThreadScope() { task_threads = previous_; }

int32_t TaskThreads() { return task_threads; }

void ParallelFor(int64_t count, int64_t min_per_thread, const std::function<void(int64_t, int64_t)>& work) {
    const int64_t threads = std::min<int64_t>(task_threads, min_per_thread > 0 ? count / min_per_thread : count);
    if (threads <= 1) {
        if (count > 0) work(0, count);
        return;
    }
    Region region;
    region.work = &work;
    region.count = count;
    // A few chunks per thread, each of at least min_per_thread items.
    region.chunks = std::min<int64_t>(threads * 4, min_per_thread > 0 ? count / min_per_thread : count);
    region.remaining.store(static_cast<int32_t>(threads - 1), std::memory_order_relaxed);
    HelperPool& helpers = Pool();
    for (int64_t part = 1; part < threads; ++part) helpers.Post(Job{&region});
    std::exception_ptr failure;
    try {
        region.Help();
    } catch (...) {
        failure = std::current_exception();
    }
    const int32_t cancelled = helpers.Cancel(&region);
    if (cancelled > 0) region.remaining.fetch_sub(cancelled, std::memory_order_acq_rel);
    for (int poll = 0; poll < kPolls && region.remaining.load(std::memory_order_acquire) > 0; ++poll) Pause();
    // The lock also orders the helpers' last writes (and failure) before
    // what follows, and keeps the region alive until its last helper has
    // let go of it.
    std::unique_lock<std::mutex> lock(region.mutex);
    region.done.wait(lock, [&] { return region.remaining.load(std::memory_order_acquire) == 0; });
    if (failure) std::rethrow_exception(failure);
    if (region.failure) std::rethrow_exception(region.failure);
}

}  // namespace qz_emulator_dnn
