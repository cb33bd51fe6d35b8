// Tasks and the four emulated cores. Tasks live in a registry keyed by
// opaque handles that are never dereferenced, so a released or made-up handle
// gives a status instead of a crash. The cores are worker threads sharing one
// queue: a free core takes, among the queued tasks its number is allowed by,
// the one with the highest priority value, the earliest submitted first on a
// tie. A core that runs out of work, and a thread waiting for a task, poll
// for a moment before they sleep, so that a short task costs no wake-ups.
//
// Which core runs a task is decided as on the board: a submission hands it to
// an idle core, a core that finishes takes the next queued task it may run.
// Which *thread* runs the body is another matter: on the board the core is
// hardware, here it is a thread that must first get a CPU. So the body is
// run by whichever comes first, the core's thread or a thread waiting for
// that task without a timeout; an atomic flag on the task decides, and the
// core stays busy until the body has finished, whoever ran it. A waiter that
// already holds a CPU then needs no hand-over to another thread and back.
//
// Nor is a sleeping core thread woken when its core is handed a task while a
// program is submitting: on a virtual machine the wake-up costs the submitter
// more than a short body (10 to 20 us), and the program's waiter is about to
// come. The core's thread is woken once that waiter is known not to come
// soon (its thread submits or waits for another task first, or a waiter with
// a timeout comes); for a task nobody waits for, one sleeping core thread,
// the sentinel, wakes every kSentinelTick and sends core threads to the tasks
// no waiter took, so such a task still runs within about a tick.
#ifndef QZ_EMULATOR_KRT_TASK_SCHEDULER_H
#define QZ_EMULATOR_KRT_TASK_SCHEDULER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qz_emulator_internal.h"
#include "qzkrt.h"
#include "task_records.h"

namespace qz_krt {

constexpr int32_t kCoreCount = 4;
constexpr int32_t kMaxPriority = 255;
// Bits of a core mask naming existing cores (0..kCoreCount-1).
constexpr uint64_t kExistingCoresMask = (uint64_t{1} << kCoreCount) - 1;
// How long a waiter polls for its task before it sleeps: a short task ends
// within it, a long one costs no more than this of a CPU.
constexpr int32_t kDefaultWaitPollMicroseconds = 20;
// How long a core that ran out of work polls for the next submission before it
// sleeps: long enough for a program that runs one task after another.
constexpr int32_t kDefaultCoreIdlePollMicroseconds = 60;
// How often the sentinel looks for tasks no waiter took, how long it leaves a
// waiter to come, and after how many ticks without a submission it stops (the
// next submission then wakes its core's thread itself).
constexpr std::chrono::microseconds kSentinelTick{1000};
constexpr std::chrono::microseconds kWaiterGrace{100};
constexpr int32_t kSentinelQuietTicks = 100;

// kRunning: handed to a core (its body may not have started yet). kLost:
// queued or running in the parent when the process forked; no core of the
// child will ever finish it.
enum class TaskState { kCreated, kQueued, kRunning, kDone, kLost };

// What a core's thread is doing. A core with no task whose thread polls or
// sleeps is idle, and a submission hands it the task; the thread also polls
// or sleeps while a waiter runs the body of the core's task.
enum class CoreThreadState { kAwake, kPolling, kSleeping };

struct Task {
    uint64_t id = 0;
    qzEmuTaskBody body = nullptr;
    qzEmuTaskDestroy destroy = nullptr;
    void* ctx = nullptr;
    std::string model_name;  // fixed at creation, so readable without the lock
    TaskState state = TaskState::kCreated;
    int32_t priority = 0;
    uint64_t core_mask = 0;
    uint64_t queue_order = 0;
    RecordTicket ticket;
    int32_t core = -1;  // the core it was handed to
    // Waiters without a timeout sleeping on it: they are woken, rather than
    // the core's thread, when a core takes the task from the queue.
    int32_t sleeping_runners = 0;
    // Waiters with a timeout sleeping on it: they never run the body, so the
    // core's thread is woken at once for them.
    int32_t sleeping_timed_waiters = 0;
    // Mirror state == kDone and state == kRunning for waiters that poll
    // without the lock.
    std::atomic<bool> done{false};
    std::atomic<bool> on_core{false};
    // Set by the one thread that runs the body.
    std::atomic<bool> body_taken{false};
    // Signalled when the task is done, and when it reaches a core while a
    // waiter without a timeout sleeps on it.
    std::condition_variable changed;
};

class TaskScheduler {
public:
    int32_t Create(qzEmuTaskBody body, qzEmuTaskDestroy destroy, void* ctx, const char* model_name,
                   qzKRTTaskHandle* handle);
    // The live task behind handle, or the status telling why there is none.
    int32_t Find(qzKRTTaskHandle handle, std::shared_ptr<Task>* task);
    int32_t Submit(const std::shared_ptr<Task>& task, const qzKRTSubmitOptions& options);
    // timeout_ms 0 waits for as long as it takes.
    int32_t Wait(const std::shared_ptr<Task>& task, int32_t timeout_ms);
    // Runs the task's destroy function after taking it out of the registry.
    int32_t Release(const std::shared_ptr<Task>& task);
    void Context(const std::shared_ptr<Task>& task, void** ctx, int32_t* done);
    // 0 turns the polling off: waiters and idle cores sleep at once.
    void SetPollBudgets(int32_t wait_microseconds, int32_t core_idle_microseconds);
    // While held, core threads run no body: a task runs only when a waiter
    // without a timeout runs it. Lets tests see the waiter do so.
    void HoldCoreThreads(bool held);

    // Around fork (fork_handlers.cpp): the lock is held across the fork so
    // that no core holds it in the child. In the child only the forking
    // thread exists, so the cores start again at the next submission, tasks
    // the parent had in flight are lost, and the condition variables, which
    // may count waiters of the parent, are made anew.
    void LockForFork();
    void UnlockAfterFork();
    void RestartInForkedChild();

private:
    int32_t FindLocked(qzKRTTaskHandle handle, std::shared_ptr<Task>* task);
    int32_t StartCoresLocked();
    std::shared_ptr<Task> TakeTaskForCoreLocked(int32_t core);
    // An idle core the mask allows, one whose thread polls first; -1 if none.
    int32_t IdleCoreLocked(uint64_t core_mask) const;
    void HandToCoreLocked(int32_t core, const std::shared_ptr<Task>& task);
    void WakeCoreThreadLocked(int32_t core);
    // Wakes the thread of the task's core if the body is still waiting for
    // a thread to run it.
    void WakeIfNotTakenLocked(const Task& task);
    // Wakes the sleeping threads of cores whose task no waiter took within
    // kWaiterGrace (the sentinel's own thread by leaving its sleep).
    void WakeOverdueCoreThreadsLocked();
    // The sleep of an idle core thread, as the sentinel if there is none.
    void SleepLocked(int32_t core, std::unique_lock<std::mutex>& lock);
    // Runs the body and finishes the task, if no other thread has taken it.
    bool RunIfUntaken(const std::shared_ptr<Task>& task);
    void FinishLocked(Task& task);
    // Returns, with the lock held, once a task for the core's thread to run
    // may have come.
    void IdleLocked(int32_t core, std::unique_lock<std::mutex>& lock);
    void RunCore(int32_t core);

    std::mutex mutex_;
    // One wake-up per core, so that a new task wakes one core that may run it
    // rather than every core.
    std::condition_variable core_wakeup_[kCoreCount];
    // The task each core is running; empty when the core is idle.
    std::shared_ptr<Task> core_task_[kCoreCount];
    CoreThreadState core_thread_[kCoreCount] = {};
    std::chrono::steady_clock::time_point core_handed_at_[kCoreCount] = {};
    int32_t sentinel_core_ = -1;
    uint64_t submissions_ = 0;
    // Set when a task is handed to the core; a polling core thread reads it
    // without the lock.
    std::atomic<bool> core_signalled_[kCoreCount] = {};
    // Test hook: core threads leave every body to waiters.
    std::atomic<bool> core_threads_held_{false};
    // How long each core last waited for work.
    std::chrono::steady_clock::duration last_idle_[kCoreCount] = {};
    std::atomic<int32_t> wait_poll_microseconds_{kDefaultWaitPollMicroseconds};
    std::atomic<int32_t> core_idle_poll_microseconds_{kDefaultCoreIdlePollMicroseconds};
    std::unordered_map<uint64_t, std::shared_ptr<Task>> live_;
    std::vector<std::shared_ptr<Task>> queue_;
    uint64_t next_task_id_ = 1;
    uint64_t next_queue_order_ = 0;
    int32_t cores_started_ = 0;
};

// Never destroyed: the core threads run until the process ends, and nothing
// at exit joins them or pulls their state away.
TaskScheduler& Scheduler();

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_TASK_SCHEDULER_H
