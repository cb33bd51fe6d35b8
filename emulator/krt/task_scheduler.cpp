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
    try {
        queue_.push_back(task);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    task->state = TaskState::kQueued;
    task->priority = options.priority;
    task->core_mask = options.coreMask;
    task->queue_order = next_queue_order_++;
    task->ticket = RecordSubmission(options, task->model_name.c_str());
    Counters().tasks_submitted++;
    ClaimIdleCoreLocked(task->core_mask);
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
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    const std::chrono::microseconds poll(wait_poll_microseconds_.load(std::memory_order_relaxed));
    const auto budget = timeout_ms == 0 ? poll : std::min<std::chrono::microseconds>(poll, timeout);
    if (PollBriefly([&task] { return task->done.load(std::memory_order_acquire); }, budget)) return kOk;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&task] { return task->state == TaskState::kDone; };
    if (timeout_ms == 0) {
        task->finished.wait(lock, done);
        return kOk;
    }
    return task->finished.wait_until(lock, start + timeout, done) ? kOk : kTimedOut;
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
// core allowed by the mask needs claiming; if none is idle the task waits. A
// polling core is preferred: it takes the task without being woken. Claiming
// makes the core busy at once, so the next submission claims another one and
// tasks submitted together run together.
void TaskScheduler::ClaimIdleCoreLocked(uint64_t core_mask) {
    int32_t claimed = -1;
    for (const CoreState idle : {CoreState::kPolling, CoreState::kSleeping}) {
        for (int32_t core = 0; core < cores_started_ && claimed < 0; ++core) {
            if (core_state_[core] == idle && CoreAllowed(core_mask, core)) claimed = core;
        }
        if (claimed >= 0) break;
    }
    if (claimed < 0) return;
    const bool sleeping = core_state_[claimed] == CoreState::kSleeping;
    core_state_[claimed] = CoreState::kBusy;
    core_claimed_[claimed].store(true, std::memory_order_release);
    if (sleeping) core_wakeup_[claimed].notify_one();
}

// A core polls only while work has been coming back within the budget: a
// program that submits task after task finds its core awake, while a core
// whose next task comes later (a slower or busier program) sleeps at once
// instead of spinning for nothing.
void TaskScheduler::IdleLocked(int32_t core, std::unique_lock<std::mutex>& lock) {
    const std::chrono::microseconds budget(core_idle_poll_microseconds_.load(std::memory_order_relaxed));
    const auto idle_since = std::chrono::steady_clock::now();
    core_claimed_[core].store(false, std::memory_order_relaxed);
    core_state_[core] = CoreState::kPolling;
    if (last_idle_[core] <= budget) {
        lock.unlock();
        PollBriefly([this, core] { return core_claimed_[core].load(std::memory_order_acquire); }, budget);
        lock.lock();
    }
    // A claim that came after the poll gave up is seen here, under the lock.
    if (core_state_[core] == CoreState::kPolling) {
        core_state_[core] = CoreState::kSleeping;
        core_wakeup_[core].wait(lock, [this, core] { return core_state_[core] != CoreState::kSleeping; });
    }
    last_idle_[core] = std::chrono::steady_clock::now() - idle_since;
}

void TaskScheduler::RunCore(int32_t core) {
    AskForShortSlice();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::shared_ptr<Task> task;
        // A claimed core may find its task already taken by a core that came
        // free meanwhile; it goes back to idling.
        while ((task = TakeTaskForCoreLocked(core)) == nullptr) IdleLocked(core, lock);
        core_state_[core] = CoreState::kBusy;
        task->state = TaskState::kRunning;
        RecordCore(task->ticket, core);
        lock.unlock();
        try {
            task->body(task->ctx);
        } catch (...) {
            // A body is C code as far as this runtime is concerned; an
            // exception escaping it must not take the core down.
        }
        lock.lock();
        task->state = TaskState::kDone;
        task->done.store(true, std::memory_order_release);
        task->finished.notify_all();
    }
}

void TaskScheduler::SetPollBudgets(int32_t wait_microseconds, int32_t core_idle_microseconds) {
    wait_poll_microseconds_.store(std::max(wait_microseconds, 0), std::memory_order_relaxed);
    core_idle_poll_microseconds_.store(std::max(core_idle_microseconds, 0), std::memory_order_relaxed);
}

void TaskScheduler::LockForFork() { mutex_.lock(); }

void TaskScheduler::UnlockAfterFork() { mutex_.unlock(); }

void TaskScheduler::RestartInForkedChild() {
    // Placement new without destruction: destroying a condition variable
    // waits for its waiters, and those of the parent never come.
    for (std::condition_variable& wakeup : core_wakeup_) new (&wakeup) std::condition_variable;
    for (CoreState& state : core_state_) state = CoreState::kBusy;
    for (auto& idle : last_idle_) idle = {};
    for (std::atomic<bool>& claimed : core_claimed_) claimed.store(false, std::memory_order_relaxed);
    cores_started_ = 0;
    for (auto& entry : live_) {
        Task& task = *entry.second;
        new (&task.finished) std::condition_variable;
        if (task.state == TaskState::kQueued || task.state == TaskState::kRunning) task.state = TaskState::kLost;
    }
    queue_.clear();
}

TaskScheduler& Scheduler() {
    static TaskScheduler* scheduler = new TaskScheduler;
    return *scheduler;
}

}  // namespace qz_krt
