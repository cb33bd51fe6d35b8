// Task registry, queue and core threads.
#include "task_scheduler.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#include "counters.h"
#include "krt_status.h"

namespace qz_krt {
namespace {

// Handles are this tag plus the task's id: recognisable, never a host
// address, never reused.
constexpr uintptr_t kTaskHandleTag = 0x0DA0000000000000ull;
constexpr uintptr_t kTaskIdMask = 0x0000FFFFFFFFFFFFull;

qzKRTTaskHandle HandleOf(uint64_t id) { return reinterpret_cast<qzKRTTaskHandle>(kTaskHandleTag | id); }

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
    WakeIdleCoreLocked(task->core_mask);
    return kOk;
}

int32_t TaskScheduler::Wait(const std::shared_ptr<Task>& task, int32_t timeout_ms) {
    if (timeout_ms < 0) return kInvalidTimeout;
    std::unique_lock<std::mutex> lock(mutex_);
    if (task->state == TaskState::kCreated) return kNotSubmitted;
    if (task->state == TaskState::kLost) return kTaskLostInFork;
    const auto done = [&task] { return task->state == TaskState::kDone; };
    if (timeout_ms == 0) {
        task->finished.wait(lock, done);
        return kOk;
    }
    return task->finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), done) ? kOk : kTimedOut;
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
// core allowed by the mask needs waking; if none is idle the task waits.
void TaskScheduler::WakeIdleCoreLocked(uint64_t core_mask) {
    for (int32_t core = 0; core < cores_started_; ++core) {
        if (core_idle_[core] && CoreAllowed(core_mask, core)) {
            core_idle_[core] = false;
            core_wakeup_[core].notify_one();
            return;
        }
    }
}

void TaskScheduler::RunCore(int32_t core) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::shared_ptr<Task> task;
        while ((task = TakeTaskForCoreLocked(core)) == nullptr) {
            core_idle_[core] = true;
            core_wakeup_[core].wait(lock);
        }
        core_idle_[core] = false;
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
        task->finished.notify_all();
    }
}

void TaskScheduler::LockForFork() { mutex_.lock(); }

void TaskScheduler::UnlockAfterFork() { mutex_.unlock(); }

void TaskScheduler::RestartInForkedChild() {
    // Placement new without destruction: destroying a condition variable
    // waits for its waiters, and those of the parent never come.
    for (std::condition_variable& wakeup : core_wakeup_) new (&wakeup) std::condition_variable;
    for (bool& idle : core_idle_) idle = false;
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
