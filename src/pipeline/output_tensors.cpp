// Output tensors: the memory each model output is written to, and the numpy
// arrays that view it after the run.
#include "output_tensors.h"

#include <Python.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "message_text.h"
#include "platform_errors.h"
#include "qz_qzm_runtime.h"
#include "tensor_records.h"

namespace py = pybind11;

namespace {

constexpr const char* kOutputCapsuleName = "QZ_QZMRuntime.output_memory";

void DestroyOutputCapsule(PyObject* capsule) {
    // Runs whenever the last view dies, possibly while an exception is being
    // raised: keep the interpreter's error state as it was.
    PyObject* pending = PyErr_GetRaisedException();
    void* block_copy = PyCapsule_GetPointer(capsule, kOutputCapsuleName);
    if (block_copy != nullptr) {
        ReleaseOutputMemory(block_copy);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// An array must stay inside its block: numpy trusts the strides it is given,
// and the accelerator writes wherever the layout says, so a model whose output
// shape and strides reach past the byte size would have the task overrun the
// block and hand Python a view of memory it does not own.
void CheckOutputFitsBlock(const std::string& model_name, const std::string& output_name,
                          const qzDNNTensorProperties& props, int64_t itemsize) {
    __int128 lowest = 0;
    __int128 highest = itemsize;
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        const int32_t dim = props.dims[axis];
        if (dim <= 0) {
            return;  // empty, or a negative size that numpy refuses itself
        }
        const __int128 reach = static_cast<__int128>(dim - 1) * props.strides[axis];
        (reach < 0 ? lowest : highest) += reach;
    }
    const __int128 block_size = props.byteSize > 0 ? props.byteSize : 0;
    if (lowest < 0 || highest > block_size) {
        throw MakeRuntimeError("Output '" + output_name + "' of model '" + model_name +
                               "' does not fit its accelerator memory: its shape and strides reach outside the " +
                               std::to_string(props.byteSize) + "-byte block.");
    }
}

// The block of an output is allocated before the task runs with the size the
// model reports: a dynamic size has no block that the task could write into.
void RequireStaticOutput(const std::string& model_name, const std::string& output_name,
                         const qzDNNTensorProperties& props) {
    bool dynamic = props.byteSize < 0;
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        dynamic = dynamic || props.dims[axis] < 0;
    }
    if (dynamic) {
        throw MakeRuntimeError("Output '" + output_name + "' of model '" + model_name +
                               "' has a dynamic size: outputs must have a static size.");
    }
}

// What the accelerator will be told to write must fit the block before the
// task exists. An element type without numpy format is refused when the
// output becomes an array, as it always has been.
void CheckOutputBeforeTask(const std::string& model_name, const std::string& output_name,
                           const qzDNNTensorProperties& props) {
    CheckDimensionCount("output", model_name, output_name, props.numDimensions);
    RequireStaticOutput(model_name, output_name, props);
    if (props.elementType >= static_cast<int32_t>(S8) && props.elementType <= static_cast<int32_t>(BOOL8)) {
        CheckOutputFitsBlock(model_name, output_name, props, get_element_size(props.elementType));
    }
}

// numpy's descriptor of an element type, built from the type's format string
// once: for the built-in types those strings name, numpy hands out the same
// descriptor every time, so keeping it changes nothing but the cost. The
// references are kept for the life of the process (numpy's built-in
// descriptors live as long anyway). The interpreter lock guards the table.
py::dtype OutputDtype(QZ_QZMRuntime& runtime, int element_type) {
    // Refuses a type without numpy format whether or not it was seen before.
    const std::string format = runtime.QzDNNTypeToNumpyFormat(element_type);
    static PyObject* known[MAX + 1] = {};
    PyObject*& slot = known[element_type];
    if (slot == nullptr) {
        slot = py::dtype(format).release().ptr();
    }
    return py::reinterpret_borrow<py::dtype>(slot);
}

}  // namespace

void ReleaseOutputMemory(void* block_copy) noexcept {
    std::unique_ptr<qzKRTMemBlock> block(static_cast<qzKRTMemBlock*>(block_copy));
    const int32_t status = qzKRTFree(block.get());
    if (status != 0) {
        try {
            std::cerr << "Free memory failed. ret: " << status << std::endl;
        } catch (...) {
            // Standard error is all there is to tell; a release never throws.
        }
    }
}

py::array WrapOutputTensor(const py::dtype& dtype, int ndim, const py::ssize_t* shape, const py::ssize_t* strides,
                           const qzDNNTensor& record) {
    auto block_copy = std::make_unique<qzKRTMemBlock>(record.memory);
    // The capsule gets its release function only once the array holds it, so
    // that a refused array leaves the block with the caller, freed once.
    auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(block_copy.get(), kOutputCapsuleName, nullptr));
    if (!capsule) {
        throw py::error_already_set();
    }
    // numpy's own constructor, as py::array calls it, without the copies of
    // shape and strides into vectors on the way: numpy copies them itself.
    auto& numpy = py::detail::npy_api::get();
    auto array = py::reinterpret_steal<py::array>(numpy.PyArray_NewFromDescr_(
        numpy.PyArray_Type_, dtype.inc_ref().ptr(), ndim, const_cast<py::ssize_t*>(shape),
        const_cast<py::ssize_t*>(strides), record.memory.hostPtr, py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
    if (!array) {
        throw py::error_already_set();
    }
    if (numpy.PyArray_SetBaseObject_(array.ptr(), capsule.inc_ref().ptr()) != 0) {
        throw py::error_already_set();
    }
    if (PyCapsule_SetDestructor(capsule.ptr(), DestroyOutputCapsule) != 0) {
        throw py::error_already_set();
    }
    block_copy.release();
    return array;
}

int QZ_QZMRuntime::PrepareOutputTensor(std::string model_name, TensorList& tensors) {
    const auto count = output_counts.find(model_name);
    if (count == output_counts.end()) {
        throw MakeRuntimeError("Unknown model name: " + model_name);
    }
    const std::vector<std::string>& names = output_names.at(model_name);
    qzDNNModelHandle model_handle = model_handles.at(model_name);
    // Every output is checked before any output block is allocated.
    const size_t first = tensors.size();
    tensors.reserve(first + static_cast<size_t>(std::max(count->second, 0)));
    for (int32_t index = 0; index < count->second; ++index) {
        const std::string& output_name = names.at(index);
        qzDNNTensor& tensor = AppendZeroedRecord(tensors);
        const int32_t status = qzDNNGetOutputTensorProperties(&tensor.props, model_handle, index);
        if (status != 0) {
            ThrowDnnError(status,
                          "Failed to get tensor properties for model: " + model_name + ", output: " + output_name);
        }
        CheckOutputBeforeTask(model_name, output_name, tensor.props);
    }
    for (int32_t index = 0; index < count->second; ++index) {
        qzDNNTensor& tensor = tensors[first + static_cast<size_t>(index)];
        const int32_t status = qzKRTMallocCached(&tensor.memory, static_cast<uint64_t>(tensor.props.byteSize), 0);
        if (status != 0) {
            tensor.memory = qzKRTMemBlock{};
            ThrowKrtError(status,
                          model_name + names.at(index) + " failed to allocate cached memory via qzKRTMallocCached.");
        }
    }
    return 0;
}

void QZ_QZMRuntime::CollectOutputArrays(const std::string& model_name, OutputArrayMap& outputs, TensorList& tensors) {
    const int32_t count = output_counts.at(model_name);
    const std::vector<std::string>& names = output_names.at(model_name);
    for (int32_t index = 0; index < count; ++index) {
        const std::string& output_name = names.at(index);
        qzDNNTensor& record = tensors.at(index);
        const qzDNNTensorProperties& props = record.props;
        CheckDimensionCount("output", model_name, output_name, props.numDimensions);
        py::ssize_t shape[QZ_DNN_MAX_DIMS];
        std::copy(props.dims, props.dims + props.numDimensions, shape);
        static_assert(std::is_same_v<std::remove_all_extents_t<decltype(props.strides)>, py::ssize_t>,
                      "numpy takes the strides as they are");
        const py::dtype dtype = OutputDtype(*this, props.elementType);
        // Checked before the task too; kept as the guard of what numpy is handed.
        CheckOutputFitsBlock(model_name, output_name, props, dtype.itemsize());
        py::array array = WrapOutputTensor(dtype, props.numDimensions, shape, props.strides, record);
        // The array's capsule owns the block now, even if storing the array
        // fails below (the array then dies and frees it): the run must not.
        record.memory.deviceAddr = 0;
        record.memory.hostPtr = nullptr;
        outputs[py::str(output_name)] = std::move(array);
    }
}
