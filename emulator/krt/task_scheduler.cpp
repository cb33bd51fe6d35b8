// Task registry, queue and core threads.
#include "task_scheduler.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#include "brief_poll.h"
#include "counters.h"
#include "krt_status.h"

namespace qz_krt {
namespace {

// Handles are this tag plus the task's id: recognisable, never a host
// address, never reused.
constexpr uintptr_t kTaskHandleTag = 0x0DA0000000000000ull;
constexpr uintptr_t kTaskIdMask = 0x0000FFFFFFFFFFFFull;

qzKRTTaskHandle HandleOf(uint64_t id) { return reinterpret_cast<qzKRTTaskHandle>(kTaskHandleTag | id); }

// The kernel's sched_attr (the C library has no declaration of its own).
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};

// An accelerator core never queues behind the host's programs. A core thread
// asks for a short scheduling slice, so that when a task wakes it on a busy
// machine it runs at once instead of after a whole slice of another thread
// (Linux 6.12 and later read sched_runtime as the slice of a normal thread;
// elsewhere the request fails and nothing changes). Its priority is not
// raised: a core still gets only its fair share of the CPU.
void AskForShortSlice() {
    constexpr uint64_t kSliceNanoseconds = 100'000;  // the shortest the kernel grants
    SchedAttr attr{};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_OTHER;
    attr.sched_runtime = kSliceNanoseconds;
    syscall(SYS_sched_setattr, 0, &attr, 0);
}

// The core mask of the task whose body this thread is running, 0 outside
// one: the body may divide its work over the host threads of those cores.
thread_local uint64_t mask_of_running_body = 0;

void RunBody(Task& task) {
    const uint64_t outer_mask = mask_of_running_body;
    mask_of_running_body = task.core_mask;
    try {
        task.body(task.ctx);
    } catch (...) {
        // A body is C code as far as this runtime is concerned; an exception
        // escaping it must not take down the core or the waiter running it.
    }
    mask_of_running_body = outer_mask;
}

// The last task this thread submitted, whose core's thread may still be
// asleep waiting for this thread to come and run the body.
thread_local std::weak_ptr<Task> task_left_to_this_thread;

bool CoreAllowed(uint64_t core_mask, int32_t core) {
    return core_mask == QZ_KRT_CORE_MASK_ANY || (core_mask & (uint64_t{1} << core)) != 0;
}

}  // namespace

int32_t TaskScheduler::Create(qzEmuTaskBody body, qzEmuTaskDestroy destroy, void* ctx, const char* model_name,
                              qzKRTTaskHandle* handle) {
    try {
        auto task = std::make_shared<Task>();
        task->body = body;
        task->destroy = destroy;
        task->ctx = ctx;
        task->model_name = model_name != nullptr ? model_name : "";
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_task_id_ > kTaskIdMask) return kOutOfMemory;
        task->id = next_task_id_;
        live_.emplace(task->id, task);
        ++next_task_id_;
        *handle = HandleOf(task->id);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    Counters().tasks_created++;
    Counters().tasks_alive++;
    return kOk;
}

int32_t TaskScheduler::FindLocked(qzKRTTaskHandle handle, std::shared_ptr<Task>* task) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if ((value & ~kTaskIdMask) != kTaskHandleTag) return kUnknownTask;
    const uint64_t id = value & kTaskIdMask;
    if (id == 0 || id >= next_task_id_) return kUnknownTask;
    const auto entry = live_.find(id);
    if (entry == live_.end()) return kTaskReleased;
    *task = entry->second;
    return kOk;
}

int32_t TaskScheduler::Find(qzKRTTaskHandle handle, std::shared_ptr<Task>* task) {
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(handle, task);
}

int32_t TaskScheduler::Submit(const std::shared_ptr<Task>& task, const qzKRTSubmitOptions& options) {
    if (options.priority < 0 || options.priority > kMaxPriority) return kInvalidPriority;
    if (options.reserved0 != 0 || options.reserved1 != 0) return kReservedNotZero;
    if (options.coreMask != QZ_KRT_CORE_MASK_ANY &&
        (options.coreMask == 0 || (options.coreMask & ~kExistingCoresMask) != 0)) {
        return kInvalidCoreMask;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.count(task->id) == 0) return kTaskReleased;
    if (task->state != TaskState::kCreated) return kAlreadySubmitted;
    if (const int32_t status = StartCoresLocked()) return status;
    // An idle core has nothing queued that it may run (it would have taken
    // it), so handing the task straight to it is what the queue would do.
    const int32_t core = IdleCoreLocked(options.coreMask);
    if (core < 0) {
        try {
            queue_.push_back(task);
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;
        }
    }
    task->state = TaskState::kQueued;
    task->priority = options.priority;
    task->core_mask = options.coreMask;
    task->queue_order = next_queue_order_++;
    task->ticket = RecordSubmission(options, task->model_name.c_str());
    Counters().tasks_submitted++;
    ++submissions_;
    // A thread that submits again before waiting for its previous task will
    // not run that one itself: its core's thread must.
    if (const std::shared_ptr<Task> previous = task_left_to_this_thread.lock()) WakeIfNotTakenLocked(*previous);
    if (core >= 0) HandToCoreLocked(core, task);
    task_left_to_this_thread = task;
    return kOk;
}

int32_t TaskScheduler::Wait(const std::shared_ptr<Task>& task, int32_t timeout_ms) {
    if (timeout_ms < 0) return kInvalidTimeout;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (task->state == TaskState::kCreated) return kNotSubmitted;
        if (task->state == TaskState::kLost) return kTaskLostInFork;
        if (task->state == TaskState::kDone) return kOk;
    }
    const std::chrono::microseconds poll(wait_poll_microseconds_.load(std::memory_order_relaxed));
    if (timeout_ms > 0) {
        // A waiter with a timeout never runs the body: it must be able to
        // give up while a long task goes on.
        const auto timeout = std::chrono::milliseconds(timeout_ms);
        const auto budget = std::min<std::chrono::microseconds>(poll, timeout);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            WakeIfNotTakenLocked(*task);
        }
        if (PollBriefly([&task] { return task->done.load(std::memory_order_acquire); }, budget)) return kOk;
        std::unique_lock<std::mutex> lock(mutex_);
        ++task->sleeping_timed_waiters;
        const bool done =
            task->changed.wait_until(lock, start + timeout, [&task] { return task->state == TaskState::kDone; });
        --task->sleeping_timed_waiters;
        return done ? kOk : kTimedOut;
    }
    // Waiting for another task than the last one it submitted, the thread
    // will not run that last one soon.
    if (const std::shared_ptr<Task> previous = task_left_to_this_thread.lock(); previous && previous != task) {
        std::lock_guard<std::mutex> lock(mutex_);
        WakeIfNotTakenLocked(*previous);
        task_left_to_this_thread.reset();
    }
    const auto runnable_here = [&task] {
        return task->on_core.load(std::memory_order_acquire) && !task->body_taken.load(std::memory_order_relaxed);
    };
    if (RunIfUntaken(task)) return kOk;
    if (PollBriefly([&] { return task->done.load(std::memory_order_acquire) || runnable_here(); }, poll)) {
        if (task->done.load(std::memory_order_acquire) || RunIfUntaken(task)) return kOk;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++task->sleeping_runners;
        task->changed.wait(lock, [&] { return task->state == TaskState::kDone || runnable_here(); });
        --task->sleeping_runners;
        if (task->state == TaskState::kDone) return kOk;
        lock.unlock();
        if (RunIfUntaken(task)) return kOk;
        lock.lock();
    }
}

bool TaskScheduler::RunIfUntaken(const std::shared_ptr<Task>& task) {
    if (!task->on_core.load(std::memory_order_acquire) || task->body_taken.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    RunBody(*task);
    std::lock_guard<std::mutex> lock(mutex_);
    FinishLocked(*task);
    return true;
}

int32_t TaskScheduler::Release(const std::shared_ptr<Task>& task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (live_.count(task->id) == 0) return kTaskReleased;
        if (task->state == TaskState::kQueued || task->state == TaskState::kRunning) return kTaskStillRunning;
        live_.erase(task->id);
    }
    // Outside the lock: the destroy function belongs to libqzDNN and may call
    // back into this library.
    if (task->destroy != nullptr) task->destroy(task->ctx);
    Counters().tasks_released++;
    Counters().tasks_alive--;
    return kOk;
}

void TaskScheduler::Context(const std::shared_ptr<Task>& task, void** ctx, int32_t* done) {
    std::lock_guard<std::mutex> lock(mutex_);
    *ctx = task->ctx;
    *done = task->state == TaskState::kDone ? 1 : 0;
}

int32_t TaskScheduler::StartCoresLocked() {
    while (cores_started_ < kCoreCount) {
        try {
            std::thread(&TaskScheduler::RunCore, this, cores_started_).detach();
        } catch (const std::system_error&) {
            return kCoresUnavailable;
        }
        ++cores_started_;
    }
    return kOk;
}

std::shared_ptr<Task> TaskScheduler::TakeTaskForCoreLocked(int32_t core) {
    auto best = queue_.end();
    for (auto candidate = queue_.begin(); candidate != queue_.end(); ++candidate) {
        const Task& task = **candidate;
        if (!CoreAllowed(task.core_mask, core)) continue;
        if (best == queue_.end() || task.priority > (*best)->priority ||
            (task.priority == (*best)->priority && task.queue_order < (*best)->queue_order)) {
            best = candidate;
        }
    }
    if (best == queue_.end()) return nullptr;
    std::shared_ptr<Task> taken = std::move(*best);
    queue_.erase(best);
    return taken;
}

// A busy core looks at the queue again when its task ends, so only an idle
// core allowed by the mask is handed a new task; if none is idle the task
// waits. A core whose thread polls is preferred: it takes the task without
// being woken. Handing over makes the core busy at once, so the next
// submission goes to another one and tasks submitted together run together.
int32_t TaskScheduler::IdleCoreLocked(uint64_t core_mask) const {
    for (const CoreThreadState idle : {CoreThreadState::kPolling, CoreThreadState::kSleeping}) {
        for (int32_t core = 0; core < cores_started_; ++core) {
            if (core_task_[core] == nullptr && core_thread_[core] == idle && CoreAllowed(core_mask, core)) return core;
        }
    }
    return -1;
}

// Only one thread needs to come for the body: a waiter without a timeout
// asleep on the task if there is one (it must be woken for the task's end
// anyway), else the core's thread, which a polling thread sees by itself. A
// sleeping core thread is left to the sentinel, if there is one: a waiter
// that comes meanwhile runs the body with no wake-up at all.
void TaskScheduler::HandToCoreLocked(int32_t core, const std::shared_ptr<Task>& task) {
    core_task_[core] = task;
    core_handed_at_[core] = std::chrono::steady_clock::now();
    task->core = core;
    task->state = TaskState::kRunning;
    RecordCore(task->ticket, core);
    task->on_core.store(true, std::memory_order_release);
    core_signalled_[core].store(true, std::memory_order_release);
    if (task->sleeping_runners > 0) {
        task->changed.notify_all();
    } else if (sentinel_core_ < 0 || task->sleeping_timed_waiters > 0) {
        WakeCoreThreadLocked(core);
    }
}

void TaskScheduler::WakeCoreThreadLocked(int32_t core) {
    if (core_thread_[core] != CoreThreadState::kSleeping) return;
    core_thread_[core] = CoreThreadState::kAwake;
    core_wakeup_[core].notify_one();
}

void TaskScheduler::WakeIfNotTakenLocked(const Task& task) {
    if (task.state == TaskState::kRunning && !task.body_taken.load(std::memory_order_relaxed)) {
        WakeCoreThreadLocked(task.core);
    }
}

void TaskScheduler::WakeOverdueCoreThreadsLocked() {
    if (core_threads_held_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now();
    for (int32_t core = 0; core < cores_started_; ++core) {
        const Task* task = core_task_[core].get();
        if (task == nullptr || task->body_taken.load(std::memory_order_relaxed)) continue;
        if (now - core_handed_at_[core] >= kWaiterGrace) WakeCoreThreadLocked(core);
    }
}

// The sentinel keeps its duty while it sleeps and submissions keep coming;
// a core thread leaving its sleep gives the duty up to the next one to sleep.
void TaskScheduler::SleepLocked(int32_t core, std::unique_lock<std::mutex>& lock) {
    const auto awake = [this, core] { return core_thread_[core] != CoreThreadState::kSleeping; };
    if (sentinel_core_ >= 0) {
        core_wakeup_[core].wait(lock, awake);
        return;
    }
    sentinel_core_ = core;
    uint64_t submissions_seen = submissions_;
    int32_t quiet_ticks = 0;
    while (!core_wakeup_[core].wait_for(lock, kSentinelTick, awake)) {
        WakeOverdueCoreThreadsLocked();
        if (awake()) break;
        quiet_ticks = submissions_ == submissions_seen ? quiet_ticks + 1 : 0;
        submissions_seen = submissions_;
        if (quiet_ticks >= kSentinelQuietTicks) {
            // Resting: the next submission wakes a core thread itself.
            sentinel_core_ = -1;
            core_wakeup_[core].wait(lock, awake);
            return;
        }
    }
    sentinel_core_ = -1;
}

void TaskScheduler::FinishLocked(Task& task) {
    const int32_t core = task.core;
    task.state = TaskState::kDone;
    task.done.store(true, std::memory_order_release);
    task.changed.notify_all();
    core_task_[core].reset();
    if (std::shared_ptr<Task> next = TakeTaskForCoreLocked(core)) HandToCoreLocked(core, next);
}

// A core thread polls only while work has been coming back within the
// budget: a program that submits task after task finds its core awake, while
// a core whose next task comes later (a slower or busier program) sleeps at
// once instead of spinning for nothing.
void TaskScheduler::IdleLocked(int32_t core, std::unique_lock<std::mutex>& lock) {
    const std::chrono::microseconds budget(core_idle_poll_microseconds_.load(std::memory_order_relaxed));
    const auto idle_since = std::chrono::steady_clock::now();
    core_signalled_[core].store(false, std::memory_order_relaxed);
    core_thread_[core] = CoreThreadState::kPolling;
    if (last_idle_[core] <= budget) {
        lock.unlock();
        PollBriefly([this, core] { return core_signalled_[core].load(std::memory_order_acquire); }, budget);
        lock.lock();
    }
    // A task handed over after the poll gave up is seen here, under the lock.
    if (!core_signalled_[core].load(std::memory_order_relaxed)) {
        core_thread_[core] = CoreThreadState::kSleeping;
        SleepLocked(core, lock);
    }
    core_thread_[core] = CoreThreadState::kAwake;
    last_idle_[core] = std::chrono::steady_clock::now() - idle_since;
}

void TaskScheduler::RunCore(int32_t core) {
    AskForShortSlice();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Only cores started after a submission find work in the queue
        // without being handed it.
        if (core_task_[core] == nullptr) {
            if (std::shared_ptr<Task> queued = TakeTaskForCoreLocked(core)) HandToCoreLocked(core, queued);
        }
        const std::shared_ptr<Task> task = core_task_[core];
        // The body may already have been taken by a waiter; the core stays
        // busy until that waiter finishes it.
        if (task == nullptr || core_threads_held_.load(std::memory_order_relaxed) ||
            task->body_taken.exchange(true, std::memory_order_acq_rel)) {
            IdleLocked(core, lock);
            continue;
        }
        lock.unlock();
        RunBody(*task);
        lock.lock();
        FinishLocked(*task);
    }
}

void TaskScheduler::SetPollBudgets(int32_t wait_microseconds, int32_t core_idle_microseconds) {
    wait_poll_microseconds_.store(std::max(wait_microseconds, 0), std::memory_order_relaxed);
    core_idle_poll_microseconds_.store(std::max(core_idle_microseconds, 0), std::memory_order_relaxed);
}

void TaskScheduler::HoldCoreThreads(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    core_threads_held_.store(held, std::memory_order_relaxed);
    if (held) return;
    for (int32_t core = 0; core < cores_started_; ++core) {
        if (core_task_[core] == nullptr) continue;
        core_signalled_[core].store(true, std::memory_order_release);
        if (core_thread_[core] == CoreThreadState::kSleeping) {
            core_thread_[core] = CoreThreadState::kAwake;
            core_wakeup_[core].notify_one();
        }
    }
}

void TaskScheduler::LockForFork() { mutex_.lock(); }

void TaskScheduler::UnlockAfterFork() { mutex_.unlock(); }

void TaskScheduler::RestartInForkedChild() {
    // Placement new without destruction: destroying a condition variable
    // waits for its waiters, and those of the parent never come.
    for (std::condition_variable& wakeup : core_wakeup_) new (&wakeup) std::condition_variable;
    // Not idle until their new threads say so.
    for (CoreThreadState& state : core_thread_) state = CoreThreadState::kAwake;
    for (std::shared_ptr<Task>& task : core_task_) task.reset();
    sentinel_core_ = -1;
    for (auto& idle : last_idle_) idle = {};
    for (std::atomic<bool>& signalled : core_signalled_) signalled.store(false, std::memory_order_relaxed);
    cores_started_ = 0;
    for (auto& entry : live_) {
        Task& task = *entry.second;
        new (&task.changed) std::condition_variable;
        task.sleeping_runners = 0;
        task.sleeping_timed_waiters = 0;
        if (task.state == TaskState::kQueued || task.state == TaskState::kRunning) task.state = TaskState::kLost;
    }
    queue_.clear();
}

TaskScheduler& Scheduler() {
    static TaskScheduler* scheduler = new TaskScheduler;
    return *scheduler;
}

}  // namespace qz_krt

extern "C" uint64_t qzEmuRunningTaskCoreMask(void) { return qz_krt::mask_of_running_body; }
