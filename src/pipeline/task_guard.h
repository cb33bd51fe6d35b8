// Ownership of one inference task between its creation and its release.
#pragma once

#include "qzdnn.h"
#include "qzkrt.h"

// Releases the task when a step after its creation fails. The success path
// calls Release() itself, so that its status can be reported; if that release
// fails, the destructor tries once more while the failure propagates.
class TaskGuard {
public:
    explicit TaskGuard(qzDNNTaskHandle task) : task_(task) {}
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        if (task_ != nullptr) {
            qzKRTReleaseTask(task_);
        }
    }

    int32_t Release() {
        const int32_t status = qzKRTReleaseTask(task_);
        if (status == 0) {
            task_ = nullptr;
        }
        return status;
    }

private:
    qzDNNTaskHandle task_;
};
