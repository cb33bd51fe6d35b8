// Ownership of one inference task between its creation and its release.
#pragma once

#include "qzdnn.h"
#include "qzkrt.h"

// Releases the task when a step after its creation fails. A submitted task is
// waited for first: the accelerator may still be writing into the run's
// output blocks, which are freed as the failure propagates, and a running
// task cannot be released. The success path calls Release() itself, so that
// its status can be reported; if that release fails, the destructor tries
// once more.
class TaskGuard {
public:
    explicit TaskGuard(qzDNNTaskHandle task) : task_(task) {}
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        if (task_ == nullptr) {
            return;
        }
        if (submitted_) {
            qzKRTWaitTaskDone(task_, 0);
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
    qzDNNTaskHandle task_;
    bool submitted_ = false;
};
