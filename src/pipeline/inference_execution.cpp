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
#include "run_scratch.h"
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
    TensorMemoryLease memory_lease(request);
    RunTensorMemory& memory = memory_lease.memory();
    RunResult result;
    for (auto& [model_name, inputs] : request) {
        PrepareInputTensor(model_name, memory.inputs[model_name], inputs);
        PrepareOutputTensor(model_name, memory.outputs[model_name]);
    }
    LaunchInferenceTasks(memory.inputs, memory.outputs);
    if (request.size() == 1) {
        const std::string& model_name = request.begin()->first;
        OutputArrayMap outputs;
        result[pybind11::str(model_name)] = outputs;
        CollectOutputArrays(model_name, outputs, memory.outputs.at(model_name));
        FreeTensorMem(memory.inputs.at(model_name));
        return result;
    }
    // The result lists its models in load order (a name the set lists twice
    // counts once), each model's outputs in the model's output order.
    std::vector<std::pair<const std::string*, OutputArrayMap>> model_outputs;
    model_outputs.reserve(request.size());
    for (const std::string& model_name : model_names) {
        if (request.count(model_name) == 0) {
            continue;
        }
        pybind11::str key(model_name);
        if (result.contains(key)) {
            continue;
        }
        OutputArrayMap outputs;
        result[key] = outputs;
        model_outputs.emplace_back(&model_name, std::move(outputs));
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

// One worker and what it leaves behind; all of them exist before the first
// starts and none moves, so that a worker writes only its own slot.
struct WorkerSlot {
    QZ_QZMRuntime* runtime = nullptr;
    const std::string* model_name = nullptr;
    PerModel<TensorList>* input_tensors = nullptr;
    PerModel<TensorList>* output_tensors = nullptr;
    std::exception_ptr failure;
    std::thread thread;
};

}  // namespace

void QZ_QZMRuntime::RunWorker(void* slot_pointer) {
    WorkerSlot& slot = *static_cast<WorkerSlot*>(slot_pointer);
    try {
        QZ_QZMRuntime& runtime = *slot.runtime;
        const std::string& model_name = *slot.model_name;
        qzDNNModelHandle& model_handle = runtime.model_handles.at(model_name);
        TensorList& inputs = slot.input_tensors->at(model_name);
        TensorList& outputs = slot.output_tensors->at(model_name);
        runtime.InferSingleModel(model_name, model_handle, inputs, outputs);
    } catch (...) {
        slot.failure = std::current_exception();
    }
}

void QZ_QZMRuntime::LaunchInferenceTasks(PerModel<TensorList>& input_tensors, PerModel<TensorList>& output_tensors) {
    // The keys of input_tensors stay where they are until the workers are
    // joined, so each worker reads its model's name in place.
    std::vector<WorkerSlot> slots(input_tensors.size());
    auto slot = slots.begin();
    for (const auto& entry : input_tensors) {
        slot->runtime = this;
        slot->model_name = &entry.first;
        slot->input_tensors = &input_tensors;
        slot->output_tensors = &output_tensors;
        ++slot;
    }
    // Joined in start order, each once, on every way out.
    auto join_started = [&slots] {
        for (WorkerSlot& each : slots) {
            if (each.thread.joinable()) {
                each.thread.join();
            }
        }
    };
    try {
        for (WorkerSlot& each : slots) {
            // The worker gets its slot and nothing else: no copy of any name.
            each.thread = std::thread(&QZ_QZMRuntime::RunWorker, &each);
        }
    } catch (...) {
        join_started();
        throw;
    }
    join_started();

    for (const WorkerSlot& each : slots) {
        if (each.failure) {
            RethrowAsRuntimeError(each.failure, *each.model_name);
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
