// Inference execution: stages every requested model, runs each model's task
// on a worker thread of its own, and turns the outputs into arrays.
#include <pybind11/numpy.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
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
    for (auto& entry : request) {
        const std::string& model_name = entry.first;
        CollectOutputArrays(model_name, result[model_name], memory.outputs.at(model_name));
        FreeTensorMem(memory.inputs.at(model_name));
    }
    return result;
}

void QZ_QZMRuntime::LaunchInferenceTasks(PerModel<TensorList>& input_tensors, PerModel<TensorList>& output_tensors) {
    std::vector<std::string> model_order;
    model_order.reserve(input_tensors.size());
    for (const auto& entry : input_tensors) {
        model_order.push_back(entry.first);
    }
    // One slot per worker, sized before any starts: each worker writes only its own.
    std::vector<std::exception_ptr> failures(model_order.size());
    std::vector<std::thread> workers;
    workers.reserve(model_order.size());
    auto join_started = [&workers] {
        for (std::thread& worker : workers) {
            worker.join();
        }
    };

    try {
        for (size_t slot = 0; slot < model_order.size(); ++slot) {
            workers.emplace_back(
                [this, model_name = model_order[slot], &failure = failures[slot], &input_tensors, &output_tensors] {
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

    for (size_t slot = 0; slot < failures.size(); ++slot) {
        if (failures[slot]) {
            RethrowAsRuntimeError(failures[slot], model_order[slot]);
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
    for (size_t index = 0; index < outputs.size(); ++index) {
        status = qzKRTMemFlush(&outputs[index].memory, QZ_KRT_FLUSH_TO_CPU);
        if (status != 0) {
            ThrowKrtError(status, " ");
        }
        // A model without outputs has no entry here, so it is looked up per output.
        qzDNNTensorProperties& finished_props = output_props.at(model_name).at(names.at(index));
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
