// Benchmark hooks: what one run of a model costs below the module, so that a
// benchmark can tell the module's own overhead from the rest. The floor is
// every platform call a run makes (properties, memory, cache flushes, the
// task from creation to release) plus the worker thread it must start and
// join, with none of the module's own work.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qzdnn.h"
#include "qzkrt.h"

namespace py = pybind11;

namespace {

void Check(int32_t status, const char* operation) {
    if (status != 0) throw std::runtime_error(std::string(operation) + " failed: " + std::to_string(status));
}

class LoadedModel {
public:
    LoadedModel(const std::string& model_file, const std::string& model_name) {
        const char* paths[] = {model_file.c_str()};
        Check(qzDNNInitializeFromFiles(&model_set_, paths, 1), "qzDNNInitializeFromFiles");
        try {
            Check(qzDNNGetModelHandle(&model_, model_set_, model_name.c_str()), "qzDNNGetModelHandle");
            Check(qzDNNGetInputCount(&inputs_, model_), "qzDNNGetInputCount");
            Check(qzDNNGetOutputCount(&outputs_, model_), "qzDNNGetOutputCount");
        } catch (...) {
            qzDNNRelease(model_set_);
            throw;
        }
    }
    ~LoadedModel() { qzDNNRelease(model_set_); }
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    qzDNNModelHandle model() const { return model_; }
    int32_t inputs() const { return inputs_; }
    int32_t outputs() const { return outputs_; }

private:
    qzDNNModelSetHandle model_set_ = nullptr;
    qzDNNModelHandle model_ = nullptr;
    int32_t inputs_ = 0;
    int32_t outputs_ = 0;
};

// The tensors of one run; whatever block is still allocated goes back at the end.
struct RunTensors {
    std::vector<qzDNNTensor> inputs;
    std::vector<qzDNNTensor> outputs;
    RunTensors() = default;
    RunTensors(const RunTensors&) = delete;
    RunTensors& operator=(const RunTensors&) = delete;
    ~RunTensors() {
        for (auto* list : {&inputs, &outputs}) {
            for (qzDNNTensor& tensor : *list) {
                if (tensor.memory.hostPtr != nullptr) qzKRTFree(&tensor.memory);
            }
        }
    }
};

// The task of one model, as a worker drives it.
void RunTask(qzDNNModelHandle model, RunTensors& tensors) {
    qzDNNTaskHandle task = nullptr;
    Check(qzDNNInferV2(&task, tensors.outputs.data(), tensors.inputs.data(), model), "qzDNNInferV2");
    qzKRTSubmitOptions options;
    std::memset(&options, 0, sizeof(options));
    options.coreMask = QZ_KRT_CORE_MASK_ANY;
    Check(qzKRTSubmitTask(task, &options), "qzKRTSubmitTask");
    Check(qzKRTWaitTaskDone(task, 0), "qzKRTWaitTaskDone");
    for (size_t index = 0; index < tensors.outputs.size(); ++index) {
        Check(qzKRTMemFlush(&tensors.outputs[index].memory, QZ_KRT_FLUSH_TO_CPU), "qzKRTMemFlush");
        qzDNNTensorProperties finished;
        Check(qzDNNGetTaskOutputTensorProperties(&finished, task, 0, static_cast<int32_t>(index)),
              "qzDNNGetTaskOutputTensorProperties");
    }
    Check(qzKRTReleaseTask(task), "qzKRTReleaseTask");
}

// One run of the model on inputs of zero bytes, without the module: the
// task on a worker thread when `on_worker`, else on the calling thread.
void RunOnce(const LoadedModel& loaded, bool on_worker) {
    RunTensors tensors;
    tensors.inputs.resize(static_cast<size_t>(loaded.inputs()));
    tensors.outputs.resize(static_cast<size_t>(loaded.outputs()));
    for (int32_t index = 0; index < loaded.inputs(); ++index) {
        qzDNNTensor& tensor = tensors.inputs[static_cast<size_t>(index)];
        std::memset(&tensor, 0, sizeof(tensor));
        Check(qzDNNGetInputTensorProperties(&tensor.props, loaded.model(), index), "qzDNNGetInputTensorProperties");
        Check(qzKRTMallocCached(&tensor.memory, static_cast<uint64_t>(tensor.props.byteSize), 0), "qzKRTMallocCached");
        std::memset(tensor.memory.hostPtr, 0, static_cast<size_t>(tensor.props.byteSize));
        Check(qzKRTMemFlush(&tensor.memory, QZ_KRT_FLUSH_TO_DEVICE), "qzKRTMemFlush");
    }
    for (int32_t index = 0; index < loaded.outputs(); ++index) {
        qzDNNTensor& tensor = tensors.outputs[static_cast<size_t>(index)];
        std::memset(&tensor, 0, sizeof(tensor));
        Check(qzDNNGetOutputTensorProperties(&tensor.props, loaded.model(), index), "qzDNNGetOutputTensorProperties");
        Check(qzKRTMallocCached(&tensor.memory, static_cast<uint64_t>(tensor.props.byteSize), 0), "qzKRTMallocCached");
    }
    if (on_worker) {
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                RunTask(loaded.model(), tensors);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
    } else {
        RunTask(loaded.model(), tensors);
    }
}

template <typename Call>
double SecondsPerCall(int calls, Call call) {
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; index < calls; ++index) call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

void RegisterFloorHooks(py::module_& module) {
    // Seconds per call, averaged over `calls` calls, of a run's platform calls
    // with its task on a worker thread ("floor") or on the calling thread
    // ("platform"). The model's inputs must have static byte sizes; they are
    // staged as zeros.
    module.def(
        "platform_floor",
        [](const std::string& model_file, const std::string& model_name, const std::string& kind, int calls) {
            if (kind != "floor" && kind != "platform") {
                throw std::invalid_argument("platform_floor: kind is floor or platform");
            }
            const LoadedModel loaded(model_file, model_name);
            return SecondsPerCall(calls, [&] { RunOnce(loaded, kind == "floor"); });
        },
        py::arg("model_file"), py::arg("model_name"), py::arg("kind"), py::arg("calls"));
    // Seconds per call, averaged over `calls` calls, of starting and joining a
    // thread that does nothing.
    module.def(
        "thread_start_join", [](int calls) { return SecondsPerCall(calls, [] { std::thread([] {}).join(); }); },
        py::arg("calls"));
}
