// libFuzzer target: load a .qzm file through the model runtime and run every
// model it holds on the emulated cores, the way the module does: dynamic dims
// completed with small sizes, dynamic strides densely, one block per tensor as
// large as its layout reaches. Crashes, sanitizer reports, hangs (-timeout),
// anything left alive afterwards, and a task that runs without its outputs
// being readable are findings, and so is a task accepted whose work is not
// bounded by its blocks (RequireWorkBoundedByBlocks).
//
// The work a file asks for by design (scratch tensors, delay and spin, the
// sizes of static tensors) is bounded here before loading, so that a run
// measures the emulator rather than the file's requests.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "element_types.h"
#include "qz_emulator_control.h"
#include "qzdnn.h"
#include "qzkrt.h"
#include "qzm_reader.h"
#include "tensor_layout.h"

using namespace qz_emulator_dnn;

namespace {

constexpr uint64_t kMaxTensorBytes = 4 << 20;
constexpr uint64_t kMaxMatmulColumns = 64;
constexpr int64_t kMaxDelayMicroseconds = 1000;
constexpr int64_t kMaxSpinIterations = 100000;
constexpr int32_t kDynamicDim = 3;

// Completes a record the way the module stages one; false if it cannot be laid out.
bool Complete(qzDNNTensorProperties& props) {
    if (props.numDimensions < 0 || props.numDimensions > QZ_DNN_MAX_DIMS) return false;
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        if (props.dims[axis] < 0) props.dims[axis] = kDynamicDim;
    }
    for (int32_t axis = props.numDimensions - 1; axis >= 0; --axis) {
        if (props.strides[axis] >= 0) continue;
        if (axis == props.numDimensions - 1) return false;
        if (__builtin_mul_overflow(static_cast<int64_t>(props.dims[axis + 1]), props.strides[axis + 1],
                                   &props.strides[axis])) {
            return false;
        }
    }
    return true;
}

uint64_t BlockSize(const qzDNNTensorProperties& props) {
    TensorLayout layout;
    layout.element_type = props.elementType;
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        layout.dims.push_back(props.dims[axis]);
        layout.strides.push_back(props.strides[axis]);
    }
    uint64_t footprint = 0;
    if (!LayoutFootprint(layout, &footprint) || footprint > kMaxTensorBytes) return 0;
    return footprint == 0 ? 1 : footprint;
}

// Memory is what a file may ask for; the work done on it must follow from it.
// So tensors are bounded by the bytes of their blocks (and scratch tensors,
// which are dense, by theirs), never by their element counts: a layout that
// packs more elements into a block than it has bytes is exactly what the
// runtime must refuse, and a hang or a blown memory limit here shows it.
bool Affordable(const ModelFile& file) {
    for (const auto& model : file.models) {
        for (const auto* table : {&model->inputs, &model->outputs, &model->scratch}) {
            for (const TensorInfo& tensor : *table) {
                qzDNNTensorProperties props{};
                props.elementType = tensor.element_type;
                props.numDimensions = static_cast<int32_t>(tensor.dims.size());
                for (size_t axis = 0; axis < tensor.dims.size(); ++axis) {
                    props.dims[axis] = tensor.dims[axis];
                    props.strides[axis] = table == &model->scratch ? 0 : tensor.strides[axis];
                }
                if (table == &model->scratch) {
                    const TensorLayout dense =
                        DenseLayout(tensor.element_type, {tensor.dims.begin(), tensor.dims.end()});
                    std::copy(dense.strides.begin(), dense.strides.end(), props.strides);
                }
                if (Complete(props) && BlockSize(props) == 0) return false;
            }
        }
        for (const Operation& op : model->ops) {
            for (const Param& param : op.params) {
                if (param.kind == Param::Kind::kInt && param.name == "microseconds" &&
                    param.int_value > kMaxDelayMicroseconds) {
                    return false;
                }
                if (param.kind == Param::Kind::kInt && param.name == "iterations" &&
                    param.int_value > kMaxSpinIterations) {
                    return false;
                }
                // A matmul does rows x K x N products, the rows bounded by the input's block.
                if (param.kind == Param::Kind::kArray && param.name == "weights" && param.array.shape.size() == 2 &&
                    param.array.shape[1] > kMaxMatmulColumns) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Records of one side of a model with their blocks; false if any cannot be made.
bool PrepareTensors(qzDNNModelHandle model, bool inputs, std::vector<qzDNNTensor>& tensors, uint8_t fill) {
    int32_t count = 0;
    if ((inputs ? qzDNNGetInputCount(&count, model) : qzDNNGetOutputCount(&count, model)) != 0) return false;
    for (int32_t index = 0; index < count; ++index) {
        qzDNNTensor tensor{};
        const int32_t status = inputs ? qzDNNGetInputTensorProperties(&tensor.props, model, index)
                                      : qzDNNGetOutputTensorProperties(&tensor.props, model, index);
        if (status != 0 || !Complete(tensor.props)) return false;
        const uint64_t size = BlockSize(tensor.props);
        if (size == 0 || qzKRTMallocCached(&tensor.memory, size, 0) != 0) return false;
        tensors.push_back(tensor);
        for (uint64_t byte = 0; byte < size; ++byte) static_cast<uint8_t*>(tensor.memory.hostPtr)[byte] = fill + byte;
        if (qzKRTMemFlush(&tensors.back().memory, 2) != 0) abort();
    }
    return true;
}

void FreeTensors(std::vector<qzDNNTensor>& tensors) {
    for (qzDNNTensor& tensor : tensors) {
        if (qzKRTFree(&tensor.memory) != 0) abort();
    }
}

// Whether an operation other than raw_copy (which copies bytes, as many as its
// blocks hold) reads or writes the tensor.
bool WalkedElementWise(const Model& model, TensorKind kind, size_t index) {
    for (const Operation& op : model.ops) {
        if (op.kind == OpKind::kRawCopy) continue;
        for (const auto* refs : {&op.inputs, &op.outputs}) {
            for (const TensorRef& ref : *refs) {
                if (ref.kind == kind && ref.index == index) return true;
            }
        }
    }
    return false;
}

// The runtime's promise that a task's work is bounded by its memory: a tensor
// walked element by element has no more elements than its block has bytes
// for. A task accepted in breach of it is a finding, even if it happens to
// finish in time.
void RequireWorkBoundedByBlocks(const Model& model, TensorKind kind, const std::vector<qzDNNTensor>& tensors) {
    for (size_t index = 0; index < tensors.size(); ++index) {
        const qzDNNTensorProperties& props = tensors[index].props;
        const uint64_t element_size = static_cast<uint64_t>(ElementSize(props.elementType));
        if (element_size == 0 || !WalkedElementWise(model, kind, index)) continue;
        uint64_t bytes = element_size;
        for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
            if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(props.dims[axis]), &bytes)) bytes = UINT64_MAX;
        }
        if (bytes > tensors[index].memory.size) {
            std::fprintf(stderr, "task accepted whose %s %zu has %llu bytes of elements in a block of %llu\n",
                         kind == TensorKind::kInput ? "input" : "output", index, static_cast<unsigned long long>(bytes),
                         static_cast<unsigned long long>(tensors[index].memory.size));
            abort();
        }
    }
}

void RunModel(const Model& parsed, qzDNNModelHandle model, uint8_t fill) {
    std::vector<qzDNNTensor> inputs, outputs;
    if (PrepareTensors(model, true, inputs, fill) && PrepareTensors(model, false, outputs, fill)) {
        qzDNNTaskHandle task = nullptr;
        if (qzDNNInferV2(&task, outputs.data(), inputs.data(), model) == 0) {
            RequireWorkBoundedByBlocks(parsed, TensorKind::kInput, inputs);
            RequireWorkBoundedByBlocks(parsed, TensorKind::kOutput, outputs);
            qzKRTSubmitOptions options{};
            options.coreMask = QZ_KRT_CORE_MASK_ANY;
            if (qzKRTSubmitTask(task, &options) != 0 || qzKRTWaitTaskDone(task, 0) != 0) abort();
            for (size_t index = 0; index < outputs.size(); ++index) {
                if (qzKRTMemFlush(&outputs[index].memory, 1) != 0) abort();
                qzDNNTensorProperties props;
                const int32_t status = qzDNNGetTaskOutputTensorProperties(&props, task, 0, static_cast<int32_t>(index));
                if (status != 0 && status != 18) abort();  // 18: the computation refused the run's data
            }
            if (qzKRTReleaseTask(task) != 0) abort();
        }
    }
    FreeTensors(inputs);
    FreeTensors(outputs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ModelFile parsed;
    try {
        parsed = ParseQzm(data, size);
    } catch (const QzmLoadError&) {
        return 0;
    }
    if (!Affordable(parsed)) return 0;
    static const std::string path = "/tmp/qzm_load_run_fuzzer." + std::to_string(getpid()) + ".qzm";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) abort();

    const char* paths[] = {path.c_str()};
    qzDNNModelSetHandle set = nullptr;
    if (qzDNNInitializeFromFiles(&set, paths, 1) != 0) abort();  // the reader accepted it above
    const char** names = nullptr;
    int32_t count = 0;
    if (qzDNNGetModelNameList(&names, &count, set) != 0) abort();
    for (int32_t index = 0; index < count; ++index) {
        qzDNNModelHandle model = nullptr;
        if (qzDNNGetModelHandle(&model, set, names[index]) != 0) abort();
        RunModel(*parsed.models[static_cast<size_t>(index)], model, size > 0 ? data[0] : 0);
    }
    if (qzDNNRelease(set) != 0) abort();
    qzEmuCounters counters;
    qzEmuGetCounters(&counters);
    if (counters.live_blocks != 0 || counters.tasks_alive != 0 || counters.model_sets_alive != 0) abort();
    return 0;
}
