// Per-model scheduling settings: validation and storage of changes, and the
// core mask handed to every task.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "message_text.h"
#include "qz_qzm_runtime.h"

namespace {

constexpr uint32_t kMaxPriority = 255;
constexpr uint32_t kMaxJpuCoreId = 3;
// Submission mask meaning "no core chosen": the accelerator picks one.
constexpr uint64_t kAnyCoreMask = 0x80;

bool IsLoadedModel(const std::vector<std::string>& model_names, const std::string& name) {
    return std::find(model_names.begin(), model_names.end(), name) != model_names.end();
}

std::string NotLoadedMessage(const char* setting, const std::string& model_name) {
    return std::string("Invalid model name in ") + setting + ": \"" + model_name +
           "\". This model is not in the loaded model list.";
}

// Ids are compared as unsigned so that every negative id is out of range too.
bool IsValidCoreId(int32_t core) { return static_cast<uint32_t>(core) <= kMaxJpuCoreId; }

}  // namespace

// Each setter checks and stores entry by entry: entries visited before a
// failing one keep their new values.

void QZ_QZMRuntime::SetModelPriorities(const std::unordered_map<std::string, int32_t>& priorities) {
    for (const auto& [model_name, priority] : priorities) {
        if (!IsLoadedModel(model_names, model_name)) {
            throw MakeRuntimeError(NotLoadedMessage("priority setting", model_name));
        }
        if (static_cast<uint32_t>(priority) > kMaxPriority) {
            throw MakeRuntimeError("Priority value for model \"" + model_name +
                                   "\" is out of valid range [0, 255]: " + std::to_string(priority));
        }
        sched_params.at(model_name).priority = priority;
    }
}

void QZ_QZMRuntime::SetModelJpuCores(const std::unordered_map<std::string, std::vector<int32_t>>& jpu_cores) {
    for (const auto& [model_name, cores] : jpu_cores) {
        if (!IsLoadedModel(model_names, model_name)) {
            throw MakeRuntimeError(NotLoadedMessage("jpu_cores", model_name));
        }
        for (const int32_t core : cores) {
            if (!IsValidCoreId(core)) {
                throw MakeRuntimeError("Invalid JPU core ID for model \"" + model_name + "\": " + std::to_string(core) +
                                       " (valid range: [0, 3])");
            }
        }
        sched_params.at(model_name).jpu_cores = cores;
    }
}

void QZ_QZMRuntime::SetCustomIds(const std::unordered_map<std::string, int64_t>& custom_ids) {
    for (const auto& [model_name, custom_id] : custom_ids) {
        if (!IsLoadedModel(model_names, model_name)) {
            throw MakeRuntimeError(NotLoadedMessage("custom_id setting", model_name));
        }
        sched_params.at(model_name).customId = custom_id;
    }
}

void QZ_QZMRuntime::SetDeviceIds(const std::unordered_map<std::string, uint32_t>& device_ids) {
    for (const auto& [model_name, device_id] : device_ids) {
        if (!IsLoadedModel(model_names, model_name)) {
            throw MakeRuntimeError(NotLoadedMessage("device_id setting", model_name));
        }
        sched_params.at(model_name).deviceId = device_id;
    }
}

void QZ_QZMRuntime::SetSchedulingParams(
    const std::optional<std::unordered_map<std::string, int32_t>>& priorities,
    const std::optional<std::unordered_map<std::string, std::vector<int32_t>>>& jpu_cores,
    const std::optional<std::unordered_map<std::string, int64_t>>& custom_ids,
    const std::optional<std::unordered_map<std::string, uint32_t>>& device_ids) {
    // A failing setter ends the call; what the setters before it applied stays.
    if (priorities) {
        SetModelPriorities(*priorities);
    }
    if (jpu_cores) {
        SetModelJpuCores(*jpu_cores);
    }
    if (custom_ids) {
        SetCustomIds(*custom_ids);
    }
    if (device_ids) {
        SetDeviceIds(*device_ids);
    }
}

std::unordered_map<std::string, SchedParam> QZ_QZMRuntime::GetModelSchedParams() { return sched_params; }

uint64_t QZ_QZMRuntime::GetJPUCoreMaskForModel(const std::string& model_name, const std::vector<int32_t>& jpu_cores) {
    // [-1] is the default of construction and [] what the setter allows instead.
    if (jpu_cores.empty() || (jpu_cores.size() == 1 && jpu_cores.front() == -1)) {
        return kAnyCoreMask;
    }
    uint64_t mask = 0;
    for (const int32_t core : jpu_cores) {
        if (!IsValidCoreId(core)) {
            throw MakeRuntimeError("Invalid JPU core id " + std::to_string(core) + " for model " + model_name +
                                   ". Expected 0~3.");
        }
        mask |= uint64_t{1} << core;
    }
    return mask;
}
