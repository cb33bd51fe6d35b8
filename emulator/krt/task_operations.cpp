// The task operations of the task and memory runtime, and task creation and
// inspection for libqzDNN. Failure points name the task's model, so a test
// can make one model's task fail while others run.
#include <memory>

#include "krt_status.h"
#include "qz_emulator_control.h"
#include "qz_emulator_internal.h"
#include "qzkrt.h"
#include "task_scheduler.h"

using namespace qz_krt;

namespace {

// The failure point comes first, before the handle is judged; an unknown
// handle simply names no model.
int32_t FindTaskAfterFailurePoint(const char* operation, qzKRTTaskHandle handle, std::shared_ptr<Task>* task) {
    const int32_t found = Scheduler().Find(handle, task);
    const char* model = found == kOk ? (*task)->model_name.c_str() : nullptr;
    if (const int32_t injected = qzEmuFailurePoint(operation, model, nullptr)) return injected;
    return found;
}

}  // namespace

extern "C" int32_t qzEmuCreateTask(qzKRTTaskHandle* task, qzEmuTaskBody body, qzEmuTaskDestroy destroy, void* ctx,
                                   const char* model_name) {
    if (task == nullptr || body == nullptr) return kInvalidArgument;
    return Scheduler().Create(body, destroy, ctx, model_name, task);
}

extern "C" int32_t qzEmuTaskContext(qzKRTTaskHandle task, void** ctx, int32_t* done) {
    if (ctx == nullptr || done == nullptr) return kInvalidArgument;
    std::shared_ptr<Task> found;
    if (const int32_t status = Scheduler().Find(task, &found)) return status;
    Scheduler().Context(found, ctx, done);
    return kOk;
}

extern "C" int32_t qzKRTSubmitTask(qzKRTTaskHandle task, const qzKRTSubmitOptions* options) {
    std::shared_ptr<Task> found;
    if (const int32_t status = FindTaskAfterFailurePoint("qzKRTSubmitTask", task, &found)) return status;
    if (options == nullptr) return kInvalidArgument;
    return Scheduler().Submit(found, *options);
}

extern "C" int32_t qzKRTWaitTaskDone(qzKRTTaskHandle task, int32_t timeout) {
    std::shared_ptr<Task> found;
    if (const int32_t status = FindTaskAfterFailurePoint("qzKRTWaitTaskDone", task, &found)) return status;
    return Scheduler().Wait(found, timeout);
}

extern "C" int32_t qzKRTReleaseTask(qzKRTTaskHandle task) {
    std::shared_ptr<Task> found;
    if (const int32_t status = FindTaskAfterFailurePoint("qzKRTReleaseTask", task, &found)) return status;
    return Scheduler().Release(found);
}

extern "C" void qzEmuSetPollBudgets(int32_t wait_microseconds, int32_t core_idle_microseconds) {
    Scheduler().SetPollBudgets(wait_microseconds, core_idle_microseconds);
}

extern "C" void qzEmuHoldCoreThreads(int32_t held) { Scheduler().HoldCoreThreads(held != 0); }
