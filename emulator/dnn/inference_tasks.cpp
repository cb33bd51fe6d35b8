// Building inference tasks (qzDNNInferV2) and reading what a finished task
// knows about its outputs.
#include <pthread.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "dnn_status.h"
#include "element_types.h"
#include "layout_limits.h"
#include "model_registry.h"
#include "operations.h"
#include "qz_emulator_internal.h"
#include "qzdnn.h"
#include "tensor_layout.h"

using namespace qz_emulator_dnn;

namespace {

// Everything a task needs, copied at build time so that the caller's records
// may go away; the model stays alive with the task.
struct TaskContext {
    std::shared_ptr<const Model> model;
    std::vector<qzDNNTensor> inputs;
    std::vector<qzDNNTensor> outputs;
    bool failed = false;  // written by the task body, under the registry lock
    std::string failure;
    // Set under the registry lock once the task exists. A query that raced
    // with a release may hold a context address that a newer task now uses;
    // the handle tells the two apart.
    qzKRTTaskHandle handle = nullptr;
};

// Contexts of live tasks: a task handle names a context only while its
// context is listed here, so an unknown one is never dereferenced.
struct TaskRegistry {
    std::mutex mutex;
    std::unordered_set<TaskContext*> contexts;
};

TaskRegistry& Tasks() {
    static TaskRegistry* registry = new TaskRegistry;  // never destroyed: core threads may outlive static destruction
    return *registry;
}

// Held across fork: a core finishing a failed task takes it, and a child
// process must not inherit it locked.
[[maybe_unused]] const bool kForkHandlersInstalled =
    pthread_atfork([] { Tasks().mutex.lock(); }, [] { Tasks().mutex.unlock(); }, [] { Tasks().mutex.unlock(); }) == 0;

void RunTaskBody(void* raw_context) {
    auto* context = static_cast<TaskContext*>(raw_context);
    std::string failure;
    try {
        ExecuteModel(*context->model, context->inputs, context->outputs);
    } catch (const std::bad_alloc&) {
        failure = "out of host memory";
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unexpected failure";
    }
    if (!failure.empty()) {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        context->failed = true;
        context->failure = std::move(failure);
    }
}

void DestroyTaskContext(void* raw_context) {
    auto* context = static_cast<TaskContext*>(raw_context);
    {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        Tasks().contexts.erase(context);
    }
    delete context;
}

// Whether a record describes the model's tensor and lies in memory that can
// hold it; on refusal, the status and the reason.
// An element-wise operation's tensor must not overlap itself (layout_limits.h).
int32_t CheckRecord(const TensorInfo& info, const qzDNNTensor& record, bool element_wise, std::string* reason) {
    const qzDNNTensorProperties& props = record.props;
    if (props.numDimensions < 0 || static_cast<size_t>(props.numDimensions) != info.dims.size()) {
        *reason = "has " + std::to_string(props.numDimensions) + " dims, the model " + std::to_string(info.dims.size());
        return kDnnTensorMismatch;
    }
    if (props.elementType != info.element_type) {
        *reason = std::string("has element type ") + std::to_string(props.elementType) + ", the model " +
                  std::to_string(info.element_type);
        return kDnnTensorMismatch;
    }
    TensorLayout layout;
    layout.element_type = props.elementType;
    layout.dims.reserve(info.dims.size());
    layout.strides.reserve(info.dims.size());
    for (size_t axis = 0; axis < info.dims.size(); ++axis) {
        const int32_t dim = props.dims[axis];
        const int64_t stride = props.strides[axis];
        if (dim < 0 || (info.dims[axis] >= 0 && dim != info.dims[axis])) {
            *reason = "has dim " + std::to_string(dim) + " at index " + std::to_string(axis) + ", the model " +
                      std::to_string(info.dims[axis]);
            return kDnnTensorMismatch;
        }
        if (stride < 0 || (info.strides[axis] >= 0 && stride != info.strides[axis])) {
            *reason = "has stride " + std::to_string(stride) + " at index " + std::to_string(axis) + ", the model " +
                      std::to_string(info.strides[axis]);
            return kDnnTensorMismatch;
        }
        layout.dims.push_back(dim);
        layout.strides.push_back(stride);
    }
    if (!layout.strides.empty() && layout.strides.back() != LayoutElementSize(layout.element_type)) {
        *reason = "has innermost stride " + std::to_string(layout.strides.back()) + ", not packed (" +
                  std::to_string(LayoutElementSize(layout.element_type)) + ")";
        return kDnnTensorMismatch;
    }
    if (element_wise) {
        *reason = OverlapProblem(layout);
        if (!reason->empty()) return kDnnTensorMismatch;
    }
    uint64_t footprint = 0;
    if (!LayoutFootprint(layout, &footprint)) {
        *reason = "has a layout beyond addressable memory";
        return kDnnTensorMismatch;
    }
    if (footprint == 0) return kDnnOk;  // no element, nothing to read or write
    void* view = nullptr;
    uint64_t block_size = 0;
    if (qzEmuDeviceView(record.memory.deviceAddr, &view, &block_size) != 0) {
        *reason = "is not in a live memory block";
        return kDnnBadTensorMemory;
    }
    if (block_size < footprint) {
        *reason = "needs " + std::to_string(footprint) + " bytes, its block has " + std::to_string(block_size);
        return kDnnBadTensorMemory;
    }
    return kDnnOk;
}

int32_t CheckRecords(const Model& model, TensorKind kind, const qzDNNTensor* records, const char* role) {
    const std::vector<TensorInfo>& tensors = kind == TensorKind::kInput ? model.inputs : model.outputs;
    if (tensors.empty()) return kDnnOk;
    if (records == nullptr) {
        return ReportFailure(kDnnNullArgument, "qzDNNInferV2: model '%s' has %zu %ss but no %s records were given",
                             model.name.c_str(), tensors.size(), role, role);
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        std::string reason;
        const bool element_wise = ReadOrWrittenElementWise(model, TensorRef{kind, static_cast<uint32_t>(i)});
        const int32_t status = CheckRecord(tensors[i], records[i], element_wise, &reason);
        if (status != kDnnOk) {
            return ReportFailure(status, "qzDNNInferV2: model '%s' %s %zu ('%s') %s", model.name.c_str(), role, i,
                                 tensors[i].name.c_str(), reason.c_str());
        }
    }
    return kDnnOk;
}

int32_t BuildTask(qzDNNTaskHandle* task, qzDNNTensor* outputs, qzDNNTensor* inputs, qzDNNModelHandle model_handle) {
    const std::shared_ptr<const Model> model = FindModel(model_handle);
    if (const int32_t armed = qzEmuFailurePoint("qzDNNInferV2", model ? model->name.c_str() : nullptr, nullptr)) {
        return armed;
    }
    if (task == nullptr) return kDnnNullArgument;
    if (!model) return kDnnUnknownModel;
    if (const int32_t status = CheckRecords(*model, TensorKind::kInput, inputs, "input")) return status;
    if (const int32_t status = CheckRecords(*model, TensorKind::kOutput, outputs, "output")) return status;
    auto context = std::make_unique<TaskContext>();
    context->model = model;
    context->inputs.assign(inputs, inputs + (inputs ? model->inputs.size() : 0));
    context->outputs.assign(outputs, outputs + (outputs ? model->outputs.size() : 0));
    {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        Tasks().contexts.insert(context.get());
    }
    qzKRTTaskHandle handle = nullptr;
    if (qzEmuCreateTask(&handle, RunTaskBody, DestroyTaskContext, context.get(), model->name.c_str()) != 0) {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        Tasks().contexts.erase(context.get());
        return kDnnTaskCreationFailed;
    }
    TaskContext* owned_by_task = context.release();  // destroyed when the task is released
    {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        owned_by_task->handle = handle;
    }
    *task = handle;
    return kDnnOk;
}

int32_t GetTaskOutput(qzDNNTensorProperties* props, qzDNNTaskHandle task, int32_t subtask, int32_t output_index) {
    void* raw_context = nullptr;
    int32_t done = 0;
    const bool task_known = task != nullptr && qzEmuTaskContext(task, &raw_context, &done) == 0;
    // What the context holds is copied under the lock; the failure point and
    // the rest run without it, since the task runtime may destroy contexts
    // (taking this lock) while holding locks of its own.
    std::shared_ptr<const Model> model;
    qzDNNTensor record{};
    bool failed = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(Tasks().mutex);
        auto* context = static_cast<TaskContext*>(raw_context);
        if (task_known && Tasks().contexts.count(context) != 0 && context->handle == task) {
            model = context->model;
            if (output_index >= 0 && static_cast<size_t>(output_index) < context->outputs.size()) {
                record = context->outputs[static_cast<size_t>(output_index)];
            }
            failed = context->failed;
            failure = context->failure;
        }
    }
    const bool index_valid = model && output_index >= 0 && static_cast<size_t>(output_index) < model->outputs.size();
    const TensorInfo* tensor = index_valid ? &model->outputs[static_cast<size_t>(output_index)] : nullptr;
    if (const int32_t armed =
            qzEmuFailurePoint("qzDNNGetTaskOutputTensorProperties", model ? model->name.c_str() : nullptr,
                              tensor ? tensor->name.c_str() : nullptr)) {
        return armed;
    }
    if (props == nullptr) return kDnnNullArgument;
    if (!model) return kDnnUnknownTask;
    if (subtask != 0) return kDnnBadSubtask;
    if (tensor == nullptr) return kDnnIndexOutOfRange;
    if (!done) return kDnnTaskNotDone;
    if (failed) {
        return ReportFailure(kDnnTaskFailed, "task of model '%s' failed: %s", model->name.c_str(), failure.c_str());
    }
    *props = record.props;
    // The quantisation the task used is the model's own; its arrays live as
    // long as the model set, unlike whatever the caller's record pointed to.
    FillQuantisation(*tensor, props);
    return kDnnOk;
}

}  // namespace

// No exception may cross into C callers: whatever the work throws (only
// allocation can) becomes a status.
extern "C" int32_t qzDNNInferV2(qzDNNTaskHandle* task, qzDNNTensor* outputs, qzDNNTensor* inputs,
                                qzDNNModelHandle model) {
    try {
        return BuildTask(task, outputs, inputs, model);
    } catch (...) {
        return kDnnOutOfMemory;
    }
}

extern "C" int32_t qzDNNGetTaskOutputTensorProperties(qzDNNTensorProperties* props, qzDNNTaskHandle task,
                                                      int32_t subtask, int32_t output_index) {
    try {
        return GetTaskOutput(props, task, subtask, output_index);
    } catch (...) {
        return kDnnOutOfMemory;
    }
}
