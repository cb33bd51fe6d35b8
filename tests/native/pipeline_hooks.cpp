// Test hooks of the run pipeline: the padded copy with pointers Python cannot
// make null, FreeTensorMem on hand-made tensor lists, the run-in-use flag, and
// run resolution with options the run binding never builds.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qz_qzm_runtime.h"
#include "task_guard.h"

namespace py = pybind11;

namespace {

using BlockFields = std::tuple<uint64_t, uintptr_t, uint64_t>;  // deviceAddr, hostPtr, size

// add_padding of src (dense) into a buffer of dst_size bytes filled with
// `fill`; returns the status and the buffer.
std::pair<int, py::bytes> PadBytes(const std::string& src, const std::vector<unsigned int>& dims,
                                   const std::vector<long>& strides, unsigned int element_size, size_t dst_size,
                                   unsigned char fill) {
    // The hook writes into a buffer of its own: refuse what would leave it.
    bool fits = strides.size() == dims.size();
    uint64_t source_bytes = element_size;
    uint64_t destination_end = uint64_t{element_size} * (dims.empty() ? 1 : dims.back());
    for (size_t axis = 0; fits && axis < dims.size(); ++axis) {
        source_bytes *= dims[axis];
        if (axis + 1 < dims.size() && dims[axis] > 0) {
            fits = strides[axis] >= 0;
            destination_end += uint64_t{dims[axis] - 1} * static_cast<uint64_t>(strides[axis]);
        }
    }
    if (!fits || src.size() < source_bytes || (source_bytes > 0 && destination_end > dst_size)) {
        throw std::invalid_argument("pad_bytes: one stride per dim, a source of every element, a large enough dst");
    }
    std::string dst(dst_size, static_cast<char>(fill));
    const int status = add_padding(dst.data(), src.data(), static_cast<unsigned int>(dims.size()), dims.data(),
                                   strides.data(), element_size);
    return {status, py::bytes(dst)};
}

// add_padding of a 2 x 3 uint8 source with the pointer of `label` null;
// returns the status and whether the destination was left untouched.
std::pair<int, bool> PadWithNullPointer(const std::string& label) {
    const unsigned char source[6] = {1, 2, 3, 4, 5, 6};
    unsigned char destination[16];
    std::memset(destination, 0xAB, sizeof(destination));
    const unsigned int dims[2] = {2, 3};
    const long strides[2] = {8, 1};
    const int status = add_padding(label == "output" ? nullptr : destination, label == "input" ? nullptr : source, 2,
                                   label == "dim" ? nullptr : dims, label == "stride" ? nullptr : strides, 1);
    bool untouched = true;
    for (unsigned char byte : destination) {
        untouched = untouched && byte == 0xAB;
    }
    return {status, untouched};
}

BlockFields AllocateBlock(uint64_t size) {
    qzKRTMemBlock block{};
    const int32_t status = qzKRTMallocCached(&block, size, 0);
    if (status != 0) {
        throw std::runtime_error("qzKRTMallocCached failed: " + std::to_string(status));
    }
    return {block.deviceAddr, reinterpret_cast<uintptr_t>(block.hostPtr), block.size};
}

// FreeTensorMem on a list holding the given blocks; returns the blocks as the
// list holds them afterwards, and the failure message if it threw.
std::pair<std::vector<BlockFields>, std::optional<std::string>> FreeTensorList(QZ_QZMRuntime& runtime,
                                                                               const std::vector<BlockFields>& blocks) {
    TensorList tensors(blocks.size());
    for (size_t index = 0; index < blocks.size(); ++index) {
        std::memset(&tensors[index], 0, sizeof(qzDNNTensor));
        tensors[index].memory.deviceAddr = std::get<0>(blocks[index]);
        tensors[index].memory.hostPtr = reinterpret_cast<void*>(std::get<1>(blocks[index]));
        tensors[index].memory.size = std::get<2>(blocks[index]);
    }
    std::optional<std::string> failure;
    try {
        runtime.FreeTensorMem(tensors);
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    std::vector<BlockFields> after;
    for (const qzDNNTensor& tensor : tensors) {
        after.emplace_back(tensor.memory.deviceAddr, reinterpret_cast<uintptr_t>(tensor.memory.hostPtr),
                           tensor.memory.size);
    }
    return {after, failure};
}

// CollectOutputArrays over hand-made records of the model's outputs, given as
// (elementType, dims, strides, byteSize), each with a block of byteSize bytes.
// Layouts that the emulated model runtime refuses to run can reach it this
// way. On failure the blocks that no array owns are freed, as a run does.
OutputArrayMap CollectOutputs(
    QZ_QZMRuntime& runtime, const std::string& model_name,
    const std::vector<std::tuple<int32_t, std::vector<int32_t>, std::vector<int64_t>, int64_t>>& records) {
    TensorList tensors(records.size());
    auto free_unowned = [&tensors] {
        for (qzDNNTensor& tensor : tensors) {
            if (tensor.memory.hostPtr != nullptr) {
                qzKRTFree(&tensor.memory);
            }
        }
    };
    for (size_t index = 0; index < records.size(); ++index) {
        qzDNNTensor& tensor = tensors[index];
        std::memset(&tensor, 0, sizeof(qzDNNTensor));
        const auto& [element_type, dims, strides, byte_size] = records[index];
        if (dims.size() > QZ_DNN_MAX_DIMS || strides.size() != dims.size()) {
            free_unowned();
            throw std::invalid_argument("collect_outputs: at most 10 dims, one stride per dim");
        }
        tensor.props.elementType = element_type;
        tensor.props.numDimensions = static_cast<int32_t>(dims.size());
        std::copy(dims.begin(), dims.end(), tensor.props.dims);
        std::copy(strides.begin(), strides.end(), tensor.props.strides);
        tensor.props.byteSize = byte_size;
        if (qzKRTMallocCached(&tensor.memory, static_cast<uint64_t>(byte_size), 0) != 0) {
            free_unowned();
            throw std::runtime_error("qzKRTMallocCached failed");
        }
    }
    OutputArrayMap outputs;
    try {
        runtime.CollectOutputArrays(model_name, outputs, tensors);
    } catch (...) {
        free_unowned();
        throw;
    }
    return outputs;
}

}  // namespace

void RegisterPipelineHooks(py::module_& module) {
    module.def("pad_bytes", &PadBytes, py::arg("src"), py::arg("dims"), py::arg("strides"), py::arg("element_size"),
               py::arg("dst_size"), py::arg("fill") = 0xEE);
    module.def("pad_with_null_pointer", &PadWithNullPointer, py::arg("label"));
    module.def("allocate_block", &AllocateBlock, py::arg("size"));
    module.def("free_tensor_list", &FreeTensorList, py::arg("runtime"), py::arg("blocks"));
    module.def("collect_outputs", &CollectOutputs, py::arg("runtime"), py::arg("model_name"), py::arg("records"));
    // The bound of this binding's copy of the pipeline, for runs made through
    // run_multi_model; the shipped module keeps its own.
    module.def("set_task_cleanup_wait_ms", &SetTaskCleanupWaitMilliseconds, py::arg("milliseconds"));
    module.def(
        "run_in_use", [](const QZ_QZMRuntime& runtime) { return runtime.IsRunInUse(); }, py::arg("runtime"));
    // Run options of any alternative, which the run binding never builds.
    module.def(
        "parse_model_name",
        [](QZ_QZMRuntime& runtime, const RunOptions& options) {
            return runtime.ParseAndValidateModelName(options, runtime.GetModelNames());
        },
        py::arg("runtime"), py::arg("options"));
    module.def(
        "match_model_name",
        [](QZ_QZMRuntime& runtime, RunRequest request, const RunOptions& options) {
            runtime.MatchModelName(request, options);
            std::vector<std::string> kept;
            for (const auto& entry : request) {
                kept.push_back(entry.first);
            }
            std::sort(kept.begin(), kept.end());
            return kept;
        },
        py::arg("runtime"), py::arg("request"), py::arg("options"));
    module.def(
        "run_multi_model",
        [](QZ_QZMRuntime& runtime, RunRequest request, const RunOptions& options) {
            return runtime.RunMultiModel(request, options);
        },
        py::arg("runtime"), py::arg("request"), py::arg("options"));
}
