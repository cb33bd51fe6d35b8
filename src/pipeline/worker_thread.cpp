// Worker threads of a run: plain POSIX threads, so that a finished worker can
// be joined without sleeping (pthread_tryjoin_np), and so that starting one
// allocates nothing (the thread's argument is the WorkerThread itself, which
// cannot move and outlives the thread).
#include "worker_thread.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

// steady_clock ticks until which joins sleep at once; shared by every run
// of the process, whichever thread calls it.
std::atomic<int64_t> join_polling_paused_until{0};

}  // namespace

bool WorkerJoinPolling::Allowed(std::chrono::steady_clock::time_point now) {
    return now.time_since_epoch().count() >= join_polling_paused_until.load(std::memory_order_relaxed);
}

void WorkerJoinPolling::RanOut(std::chrono::steady_clock::time_point now) {
    join_polling_paused_until.store((now + kWorkerJoinPollPause).time_since_epoch().count(), std::memory_order_relaxed);
}

WorkerThread::~WorkerThread() {
    if (started_) {
        Join();
    }
}

void* WorkerThread::Run(void* self) {
    auto* worker = static_cast<WorkerThread*>(self);
    worker->work_(worker->context_);
    return nullptr;
}

void WorkerThread::Start(Work work, void* context) {
    work_ = work;
    context_ = context;
    const int error = pthread_create(&thread_, nullptr, &WorkerThread::Run, this);
    if (error != 0) {
        throw std::system_error(error, std::generic_category());
    }
    started_ = true;
}

bool WorkerThread::TryJoin() {
    if (pthread_tryjoin_np(thread_, nullptr) != 0) {
        return false;  // EBUSY: still running
    }
    started_ = false;
    return true;
}

void WorkerThread::Join() {
    pthread_join(thread_, nullptr);
    started_ = false;
}
