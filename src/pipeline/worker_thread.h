// The worker thread a run starts for each model it runs, and how the run
// joins its workers.
//
// A worker lives for one call, so what matters is the cost of starting and
// joining it. Joining a thread by sleeping in the kernel until it ends costs
// a wake-up of the joining thread (tens of microseconds in a virtual machine),
// so JoinWorkers polls for the workers' ends for a short budget and only then
// sleeps. The budget is small, and a poll that runs out pauses polling for a
// while: a long model's run, or a run on a machine whose CPUs are all busy,
// costs at most one budget of the calling thread's CPU now and then.
#pragma once

#include <pthread.h>

#include <chrono>

class WorkerThread {
public:
    using Work = void (*)(void* context);

    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // A worker that was started and not joined is joined here, so that no
    // path out of a run leaves a thread touching the run's memory.
    ~WorkerThread();

    // Runs work(context) on a new thread; std::system_error when the thread
    // cannot be created, as std::thread would throw.
    void Start(Work work, void* context);
    bool Started() const { return started_; }
    // Joins the thread if it has already ended; false if it has not.
    bool TryJoin();
    // Waits for the thread's end and joins it.
    void Join();

private:
    static void* Run(void* self);

    Work work_ = nullptr;
    void* context_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
};

// How long JoinWorkers polls before it sleeps: a few trivial tasks' round
// trips, so a short run never sleeps and a long one loses little.
constexpr std::chrono::microseconds kWorkerJoinPollBudget{50};
// After a poll that ran out of budget, joins sleep at once for this long. On
// a busy machine the polling thread may hold the very CPU its worker waits
// for, and a model whose runs are long gains nothing from polling; either way
// the pause keeps polling to one budget in a while.
constexpr std::chrono::milliseconds kWorkerJoinPollPause{20};

// Whether joins poll now, and the record of a poll that ran out.
class WorkerJoinPolling {
public:
    static bool Allowed(std::chrono::steady_clock::time_point now);
    static void RanOut(std::chrono::steady_clock::time_point now);
};

// Joins every started worker of [first, last) in order, polling for each
// one's end until the budget is spent and sleeping on the rest.
template <typename Iterator, typename WorkerOf>
void JoinWorkers(Iterator first, Iterator last, WorkerOf worker_of) {
    auto now = std::chrono::steady_clock::now();
    const auto deadline = now + kWorkerJoinPollBudget;
    bool polling = WorkerJoinPolling::Allowed(now);
    for (Iterator it = first; it != last; ++it) {
        WorkerThread& worker = worker_of(*it);
        while (polling && worker.Started() && !worker.TryJoin()) {
            now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                polling = false;
                WorkerJoinPolling::RanOut(now);
            }
        }
        if (worker.Started()) {
            worker.Join();
        }
    }
}
