// Inference execution: stages every requested model, runs each model's task
// on a worker thread of its own, and turns the outputs into arrays.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "message_text.h"
#include "platform_errors.h"
#include "qz_qzm_runtime.h"
#include "task_guard.h"
#include "tensor_memory_owner.h"

namespace {

// A worker's failure reaches Python as RuntimeError with the worker's message,
// whatever its native type.
[[noreturn]] void RethrowAsRuntimeError(const std::exception_ptr& failure, const std::string& model_name) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        throw MakeRuntimeError(error.what());
    } catch (...) {
        throw MakeRuntimeError("Inference of model " + model_name + " failed with an unknown exception.");
    }
}

}  // namespace

RunResult QZ_QZMRuntime::RunInference(RunRequest& request) {
    // The result is destroyed before the memory owner: on failure the arrays
    // made so far return their own blocks, then the owner frees the rest.
    RunTensorMemory memory;
    RunResult result;
    for (auto& [model_name, inputs] : request) {
        PrepareInputTensor(model_name, memory.inputs[model_name], inputs);
        PrepareOutputTensor(model_name, memory.outputs[model_name]);
    }
    LaunchInferenceTasks(memory.inputs, memory.outputs);
    // The result lists its models in load order (a name the set lists twice
    // counts once), each model's outputs in the model's output order.
    std::vector<std::pair<const std::string*, OutputArrayMap>> model_outputs;
    model_outputs.reserve(request.size());
    auto add_model = [&](const std::string& model_name) {
        pybind11::str key(model_name);
        if (result.contains(key)) {
            return;
        }
        OutputArrayMap outputs;
        result[key] = outputs;
        model_outputs.emplace_back(&model_name, std::move(outputs));
    };
    if (request.size() == 1) {
        add_model(request.begin()->first);
    } else {
        for (const std::string& model_name : model_names) {
            if (request.count(model_name) != 0) {
                add_model(model_name);
            }
        }
    }
    for (auto& entry : request) {
        const std::string& model_name = entry.first;
        const auto own = std::find_if(model_outputs.begin(), model_outputs.end(),
                                      [&model_name](const auto& outputs) { return *outputs.first == model_name; });
        CollectOutputArrays(model_name, own->second, memory.outputs.at(model_name));
        FreeTensorMem(memory.inputs.at(model_name));
    }
    return result;
}

namespace {

// One worker and what it leaves behind; all of them are made before the
// first starts, so that a worker writes only its own slot.
struct WorkerSlot {
    explicit WorkerSlot(const std::string& name) : model_name(name) {}
    std::string model_name;
    std::exception_ptr failure;
    std::thread thread;
};

}  // namespace

void QZ_QZMRuntime::LaunchInferenceTasks(PerModel<TensorList>& input_tensors, PerModel<TensorList>& output_tensors) {
    std::vector<WorkerSlot> slots;
    slots.reserve(input_tensors.size());
    for (const auto& entry : input_tensors) {
        slots.emplace_back(entry.first);
    }
    auto join_started = [&slots] {
        for (WorkerSlot& slot : slots) {
            if (slot.thread.joinable()) {
                slot.thread.join();
            }
        }
    };

    try {
        for (WorkerSlot& slot : slots) {
            // The worker's own copy of its model's name, and references to what it may touch.
            slot.thread = std::thread(
                [this, model_name = slot.model_name, &failure = slot.failure, &input_tensors, &output_tensors] {
                    try {
                        qzDNNModelHandle& model_handle = model_handles.at(model_name);
                        TensorList& inputs = input_tensors.at(model_name);
                        TensorList& outputs = output_tensors.at(model_name);
                        InferSingleModel(model_name, model_handle, inputs, outputs);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                });
        }
    } catch (...) {
        join_started();
        throw;
    }
    join_started();

    for (const WorkerSlot& slot : slots) {
        if (slot.failure) {
            RethrowAsRuntimeError(slot.failure, slot.model_name);
        }
    }
}

void QZ_QZMRuntime::InferSingleModel(const std::string& model_name, qzDNNModelHandle& model_handle, TensorList& inputs,
                                     TensorList& outputs) {
    qzDNNTaskHandle task = nullptr;
    // A model without inputs or outputs hands over its empty list's data
    // pointer, which may be null; no list element is ever touched.
    int32_t status = qzDNNInferV2(&task, outputs.data(), inputs.data(), model_handle);
    if (status != 0) {
        ThrowDnnError(status, model_name + " qzDNNInferV2 failed");
    }
    TaskGuard task_guard(task, inputs, outputs);

    const SchedParam& sched = sched_params.at(model_name);
    qzKRTSubmitOptions options;
    std::memset(&options, 0, sizeof(options));
    options.priority = sched.priority;
    options.customId = sched.customId;
    options.coreMask = GetJPUCoreMaskForModel(model_name, sched.jpu_cores);
    options.deviceId = sched.deviceId;

    status = qzKRTSubmitTask(task, &options);
    if (status != 0) {
        ThrowKrtError(status, model_name + " qzKRTSubmitTask failed");
    }
    task_guard.MarkSubmitted();
    status = qzKRTWaitTaskDone(task, 0);
    if (status != 0) {
        ThrowKrtError(status, model_name + " qzKRTWaitTaskDone failed");
    }

    const std::vector<std::string>& names = output_names.at(model_name);
    // A model without outputs has no entry in output_props.
    PerModel<qzDNNTensorProperties>* finished = outputs.empty() ? nullptr : &output_props.at(model_name);
    for (size_t index = 0; index < outputs.size(); ++index) {
        status = qzKRTMemFlush(&outputs[index].memory, QZ_KRT_FLUSH_TO_CPU);
        if (status != 0) {
            ThrowKrtError(status, " ");
        }
        qzDNNTensorProperties& finished_props = finished->at(names.at(index));
        status = qzDNNGetTaskOutputTensorProperties(&finished_props, task, 0, static_cast<int32_t>(index));
        if (status != 0) {
            ThrowDnnError(status, model_name + " qzDNNGetTaskOutputTensorProperties failed!");
        }
    }

    status = task_guard.Release();
    if (status != 0) {
        ThrowKrtError(status, model_name + " qzKRTReleaseTask failed");
    }
}

void QZ_QZMRuntime::FreeTensorMem(TensorList& tensors) {
    for (qzDNNTensor& tensor : tensors) {
        if (tensor.memory.hostPtr == nullptr) {
            continue;
        }
        const int32_t status = qzKRTFree(&tensor.memory);
        if (status != 0) {
            ThrowKrtError(status, "");
        }
        tensor.memory.deviceAddr = 0;
        tensor.memory.hostPtr = nullptr;
    }
}
