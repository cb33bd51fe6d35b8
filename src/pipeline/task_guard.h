// Ownership of one inference task between its creation and its release.
#pragma once

#include "qzdnn.h"
#include "qzkrt.h"
#include "runtime_types.h"

// Releases the task when a step after its creation fails. A submitted task is
// waited for first: the accelerator may still be writing into the run's
// output blocks, which are freed as the failure propagates, and a running
// task cannot be released. If even that wait fails, the task may still be
// using the run's blocks: they are given up (left allocated, never freed)
// rather than freed under the accelerator. The success path calls Release()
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
        if (submitted_ && qzKRTWaitTaskDone(task_, 0) != 0) {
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
