// Armed failures: a test names an operation (and optionally a model and a
// tensor) and the status that operation's next matching call must return.
// Every operation of both emulated libraries asks qzEmuFailurePoint first.
#include "failure_injection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "krt_status.h"
#include "qz_emulator_control.h"
#include "qz_emulator_internal.h"

namespace qz_krt {
namespace {

// Operations that can be made to fail: every status-returning operation of
// the two platform libraries, plus qzDNNGetVersion and qzDNNGetErrorDesc,
// which have no status and hand out a null text instead. qzKRTGetErrorDesc
// is left out: its text is what explains every other failure, so it never
// fails.
constexpr const char* kArmableOperations[] = {
    "qzKRTMallocCached",
    "qzKRTMemFlush",
    "qzKRTFree",
    "qzKRTSubmitTask",
    "qzKRTWaitTaskDone",
    "qzKRTReleaseTask",
    "qzDNNInitializeFromFiles",
    "qzDNNGetModelNameList",
    "qzDNNGetModelHandle",
    "qzDNNGetInputCount",
    "qzDNNGetOutputCount",
    "qzDNNGetInputName",
    "qzDNNGetOutputName",
    "qzDNNGetInputTensorProperties",
    "qzDNNGetOutputTensorProperties",
    "qzDNNGetInputDesc",
    "qzDNNGetOutputDesc",
    "qzDNNGetModelDesc",
    "qzDNNGetQZMDesc",
    "qzDNNGetVersion",
    "qzDNNInferV2",
    "qzDNNGetTaskOutputTensorProperties",
    "qzDNNRelease",
    "qzDNNGetErrorDesc",
};

bool IsArmableOperation(const char* operation) {
    return std::any_of(std::begin(kArmableOperations), std::end(kArmableOperations),
                       [operation](const char* known) { return std::strcmp(known, operation) == 0; });
}

struct ArmedFailure {
    std::string operation;
    int32_t status;
    uint32_t calls_to_skip;
    std::optional<std::string> model;
    std::optional<std::string> tensor;

    // A filter the arm sets must be met by the call: a call that names no
    // model cannot match an arm that names one.
    bool Matches(const char* call_operation, const char* call_model, const char* call_tensor) const {
        if (operation != call_operation) return false;
        if (model && (call_model == nullptr || *model != call_model)) return false;
        if (tensor && (call_tensor == nullptr || *tensor != call_tensor)) return false;
        return true;
    }
};

class FailureArms {
public:
    void Arm(ArmedFailure arm) {
        std::lock_guard<std::mutex> lock(mutex_);
        arms_.push_back(std::move(arm));
        armed_count_.store(arms_.size(), std::memory_order_release);
    }

    void DisarmAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        arms_.clear();
        armed_count_.store(0, std::memory_order_release);
    }

    // The oldest matching arm with nothing left to skip fires and is spent;
    // when none fires the call goes ahead, and counts as a skipped call for
    // every arm it matches.
    int32_t Check(const char* operation, const char* model, const char* tensor) {
        if (armed_count_.load(std::memory_order_acquire) == 0) return kOk;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto arm = arms_.begin(); arm != arms_.end(); ++arm) {
            if (arm->calls_to_skip == 0 && arm->Matches(operation, model, tensor)) {
                const int32_t status = arm->status;
                arms_.erase(arm);
                armed_count_.store(arms_.size(), std::memory_order_release);
                return status;
            }
        }
        for (ArmedFailure& arm : arms_) {
            if (arm.Matches(operation, model, tensor)) --arm.calls_to_skip;
        }
        return kOk;
    }

    void LockForFork() { mutex_.lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::vector<ArmedFailure> arms_;
    // Lets the many unarmed calls pass without taking the lock.
    std::atomic<size_t> armed_count_{0};
};

FailureArms& Arms() {
    static FailureArms* arms = new FailureArms;  // leaked: used until the process ends
    return *arms;
}

}  // namespace

void LockFailureArmsForFork() { Arms().LockForFork(); }

void UnlockFailureArmsAfterFork() { Arms().UnlockAfterFork(); }

}  // namespace qz_krt

extern "C" int32_t qzEmuFailurePoint(const char* operation, const char* model, const char* tensor) {
    if (operation == nullptr) return qz_krt::kOk;
    return qz_krt::Arms().Check(operation, model, tensor);
}

extern "C" int32_t qzEmuArmFailure(const char* operation, int32_t status, uint32_t skip_calls, const char* model,
                                   const char* tensor) {
    using namespace qz_krt;
    if (operation == nullptr || !IsArmableOperation(operation)) return kUnknownOperation;
    if (status == kOk) return kInvalidInjectedStatus;
    try {
        ArmedFailure arm{operation, status, skip_calls, std::nullopt, std::nullopt};
        if (model != nullptr) arm.model = model;
        if (tensor != nullptr) arm.tensor = tensor;
        Arms().Arm(std::move(arm));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kOk;
}

extern "C" void qzEmuDisarmAll(void) { qz_krt::Arms().DisarmAll(); }
