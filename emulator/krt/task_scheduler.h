// Tasks and the four emulated cores. Tasks live in a registry keyed by
// opaque handles that are never dereferenced, so a released or made-up handle
// gives a status instead of a crash. The cores are worker threads sharing one
// queue: a free core takes, among the queued tasks its number is allowed by,
// the one with the highest priority value, the earliest submitted first on a
// tie.
#ifndef QZ_EMULATOR_KRT_TASK_SCHEDULER_H
#define QZ_EMULATOR_KRT_TASK_SCHEDULER_H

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

// kLost: queued or running in the parent when the process forked; no core of
// the child will ever finish it.
enum class TaskState { kCreated, kQueued, kRunning, kDone, kLost };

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
    std::condition_variable finished;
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
    void WakeIdleCoreLocked(uint64_t core_mask);
    void RunCore(int32_t core);

    std::mutex mutex_;
    // One wake-up per core, so that a new task wakes one core that may run it
    // rather than every core.
    std::condition_variable core_wakeup_[kCoreCount];
    bool core_idle_[kCoreCount] = {};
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
