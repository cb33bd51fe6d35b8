// Ownership of one inference task between its creation and its release.
#pragma once

#include <cstdint>

#include "qzdnn.h"
#include "qzkrt.h"
#include "runtime_types.h"

// How long, in milliseconds, the clean-up of a failed run waits for its task
// (5000). A task that never finishes must not hold the caller, and with it the
// interpreter lock, forever. Only the test hooks change it.
int32_t TaskCleanupWaitMilliseconds();
// Returns the previous value.
int32_t SetTaskCleanupWaitMilliseconds(int32_t milliseconds);

// Releases the task when a step after its creation fails. A submitted task is
// waited for first, for TaskCleanupWaitMilliseconds() at most: the accelerator
// may still be writing into the run's output blocks, which are freed as the
// failure propagates, and a running task cannot be released. If that wait
// fails or runs out, the task may still be using the run's blocks: they are
// given up (left allocated, never freed) rather than freed under the
// accelerator, and the failure that ended the run propagates. The success path calls Release()
// itself, so that its status can be reported; if that release fails, the
// destructor tries once more.
class TaskGuard {
public:
    TaskGuard(qzDNNTaskHandle task, TensorList& inputs, TensorList& outputs)
        : task_(task), inputs_(inputs), outputs_(outputs) {}
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        if (task_ == nullptr) {
            return;
        }
        if (submitted_ && qzKRTWaitTaskDone(task_, TaskCleanupWaitMilliseconds()) != 0) {
            GiveUpBlocks(inputs_);
            GiveUpBlocks(outputs_);
            return;
        }
        qzKRTReleaseTask(task_);
    }

    void MarkSubmitted() { submitted_ = true; }

    int32_t Release() {
        const int32_t status = qzKRTReleaseTask(task_);
        if (status == 0) {
            task_ = nullptr;
        }
        return status;
    }

private:
    // A record with a null host pointer is one that nobody frees.
    static void GiveUpBlocks(TensorList& tensors) {
        for (qzDNNTensor& tensor : tensors) {
            tensor.memory.deviceAddr = 0;
            tensor.memory.hostPtr = nullptr;
        }
    }

    qzDNNTaskHandle task_;
    TensorList& inputs_;
    TensorList& outputs_;
    bool submitted_ = false;
};
