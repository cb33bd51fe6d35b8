// Input staging: checks each input array against the model's input, and
// copies it into written-back accelerator memory laid out with the model's
// strides.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_input.h"
#include "message_text.h"
#include "platform_errors.h"
#include "qz_qzm_runtime.h"
#include "tensor_records.h"

namespace py = pybind11;

static_assert(sizeof(long) == sizeof(int64_t), "byte strides are handed to add_padding as long");

namespace {

constexpr uint64_t kMaxUint32 = std::numeric_limits<uint32_t>::max();

// The block of an input whose byte size is dynamic spans its outer axis:
// dims[0] x strides[0] bytes, refused where that product leaves int64.
int64_t DynamicBlockSize(const std::string& model_name, const std::string& input_name,
                         const qzDNNTensorProperties& props) {
    int64_t size = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(props.dims[0]), props.strides[0], &size)) {
        throw MakeRuntimeError("Input tensor '" + input_name + "' of model '" + model_name +
                               "' does not fit its accelerator memory: its block would need " +
                               std::to_string(props.dims[0]) + " x " + std::to_string(props.strides[0]) + " bytes.");
    }
    return size;
}

// The padded copy writes element (i0, ..., in-1) at i0*strides[0] + ... +
// in-1*element_size and copies each innermost row with a 32-bit byte count.
// Refuses, before anything is allocated, a layout whose rows do not fit 32
// bits or whose last byte would lie past the end of a block of `size` bytes.
void CheckPaddedCopyFits(const std::string& model_name, const std::string& input_name,
                         const qzDNNTensorProperties& props, uint64_t element_size, int64_t size) {
    const int32_t ndim = props.numDimensions;
    const uint64_t row_bytes = element_size * static_cast<uint64_t>(props.dims[ndim - 1]);
    if (row_bytes > kMaxUint32) {
        throw MakeRuntimeError("Input tensor '" + input_name + "' of model '" + model_name + "' has rows of " +
                               std::to_string(row_bytes) + " bytes; the padded copy supports at most " +
                               std::to_string(kMaxUint32) + ".");
    }
    for (int32_t axis = 0; axis < ndim; ++axis) {
        if (props.dims[axis] == 0) {
            return;  // nothing is written
        }
    }
    // From the innermost row outwards: one step of an axis must clear all the
    // bytes the axes inside it span, or rows would be written over each other
    // (a stride of 0 would pad a whole broadcast array into one row).
    unsigned __int128 end = row_bytes;
    for (int32_t axis = ndim - 2; axis >= 0; --axis) {
        const uint64_t stride = static_cast<uint64_t>(props.strides[axis]);
        if (props.dims[axis] > 1 && stride < end) {
            throw MakeRuntimeError("Input tensor '" + input_name + "' of model '" + model_name +
                                   "' cannot be laid out: the stride of axis " + std::to_string(axis) + " (" +
                                   std::to_string(stride) + ") is less than the " +
                                   std::to_string(static_cast<uint64_t>(end)) + " bytes one step of it spans.");
        }
        end += static_cast<unsigned __int128>(props.dims[axis] - 1) * stride;
    }
    if (end > static_cast<uint64_t>(size)) {
        const bool representable = end <= std::numeric_limits<uint64_t>::max();
        throw MakeRuntimeError("Input tensor '" + input_name + "' of model '" + model_name +
                               "' does not fit its accelerator memory: the padded copy needs " +
                               (representable ? std::to_string(static_cast<uint64_t>(end)) : std::string("over 2^64")) +
                               " bytes, but the block has " + std::to_string(size) + ".");
    }
}

// The one-block copy hands the platform a record whose shape and strides
// must stay inside the block: element (i0, ..., in-1) lies at i0*strides[0] +
// ... + in-1*strides[n-1]. Refuses, before anything is allocated, a record
// that reaches past the end of a block of `size` bytes.
void CheckSingleBlockFits(const std::string& model_name, const std::string& input_name,
                          const qzDNNTensorProperties& props, uint64_t element_size, int64_t size) {
    unsigned __int128 end = element_size;
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        if (props.dims[axis] == 0) {
            return;  // nothing is read
        }
        end += static_cast<unsigned __int128>(props.dims[axis] - 1) * static_cast<uint64_t>(props.strides[axis]);
    }
    if (end > static_cast<uint64_t>(size)) {
        const bool representable = end <= std::numeric_limits<uint64_t>::max();
        throw MakeRuntimeError("Input tensor '" + input_name + "' of model '" + model_name +
                               "' does not fit its accelerator memory: its shape and strides reach " +
                               (representable ? std::to_string(static_cast<uint64_t>(end)) : std::string("over 2^64")) +
                               " bytes, but the block has " + std::to_string(size) + ".");
    }
}

}  // namespace

void QZ_QZMRuntime::PrepareInputTensor(const std::string& model_name, TensorList& tensors, InputArrayMap& inputs) {
    const int32_t input_count = input_counts.at(model_name);
    const std::vector<std::string>& names = input_names.at(model_name);
    qzDNNModelHandle model_handle = model_handles.at(model_name);
    tensors.reserve(tensors.size() + static_cast<size_t>(std::max(input_count, 0)));
    for (int32_t index = 0; index < input_count; ++index) {
        const std::string& input_name = names.at(index);
        auto found = inputs.find(input_name);
        if (found == inputs.end()) {
            // An input the request left out goes through the checks as an empty
            // float64 array, which only an empty float64 input accepts.
            found = inputs.emplace(input_name, py::array(py::dtype("d"), std::vector<py::ssize_t>{0})).first;
        }
        const py::array& array = found->second;

        qzDNNTensor& tensor = AppendZeroedRecord(tensors);
        const int32_t status = qzDNNGetInputTensorProperties(&tensor.props, model_handle, index);
        if (status != 0) {
            ThrowDnnError(status,
                          "Failed to get tensor properties for model: " + model_name + ", input: " + input_name);
        }
        CheckInputDtype(model_name, input_name, tensor.props.elementType, array);
        CheckInputDims(model_name, input_name, tensor.props, array);
        ResolveDynamicStrides(tensor.props);
        CopyInputToTensor(model_name, input_name, tensor, array);
    }
}

void QZ_QZMRuntime::CheckInputDtype(const std::string& model_name, const std::string& input_name, int element_type,
                                    const py::array& array) {
    const std::string received(1, array.dtype().char_());
    const std::string expected = QzDNNTypeToNumpyFormat(element_type);
    if (received != expected) {
        throw MakeRuntimeError("Data type mismatch for input tensor '" + input_name + "' in model '" + model_name +
                               "': expected numpy dtype format '" + expected + "', but received '" + received + "'");
    }
}

void QZ_QZMRuntime::CheckInputDims(const std::string& model_name, const std::string& input_name,
                                   qzDNNTensorProperties& props, const py::array& array) {
    if (props.numDimensions != array.ndim()) {
        throw MakeRuntimeError("Mismatch in tensor dimensions for model: " + model_name + ", input: " + input_name +
                               ", input data ndim = " + std::to_string(array.ndim()) +
                               ", model numDimensions = " + std::to_string(props.numDimensions));
    }
    CheckDimensionCount("input", model_name, input_name, props.numDimensions);
    for (int32_t axis = 0; axis < props.numDimensions; ++axis) {
        const int64_t array_dim = array.shape(axis);
        if (props.dims[axis] < 0) {
            if (array_dim > std::numeric_limits<int32_t>::max()) {
                throw MakeRuntimeError("Input data dim " + std::to_string(array_dim) + " at index " +
                                       std::to_string(axis) + " for model: " + model_name + ", input: " + input_name +
                                       " does not fit in 32 bits.");
            }
            props.dims[axis] = static_cast<int32_t>(array_dim);
        } else if (array_dim != static_cast<int64_t>(props.dims[axis])) {
            throw MakeRuntimeError("Mismatch in tensor dimension at index " + std::to_string(axis) +
                                   " for model: " + model_name + ", input: " + input_name +
                                   ". input data dim = " + std::to_string(array_dim) +
                                   ", model expected dim = " + std::to_string(props.dims[axis]));
        }
    }
}

void QZ_QZMRuntime::ResolveDynamicStrides(qzDNNTensorProperties& props) {
    const int32_t ndim = props.numDimensions;
    for (int32_t axis = ndim - 1; axis >= 0; --axis) {
        if (props.strides[axis] >= 0) {
            continue;
        }
        if (axis == ndim - 1) {
            throw MakeRuntimeError("Unsupported model: The last dimension of stride cannot be dynamic.");
        }
        // Strides are 32-bit quantities for the accelerator: a stride that would
        // wrap is refused rather than laid out over the wrong bytes.
        const uint64_t inner_stride = static_cast<uint64_t>(props.strides[axis + 1]);
        const uint64_t inner_dim = static_cast<uint32_t>(props.dims[axis + 1]);
        const uint64_t stride = (inner_dim * inner_stride + 63) & ~uint64_t{63};
        if (inner_stride > kMaxUint32 || stride > kMaxUint32) {
            throw MakeRuntimeError("Unsupported model: the stride computed for dimension " + std::to_string(axis) +
                                   " does not fit in 32 bits.");
        }
        props.strides[axis] = static_cast<int64_t>(stride);
    }
}

void QZ_QZMRuntime::CopyInputToTensor(const std::string& model_name, const std::string& input_name, qzDNNTensor& tensor,
                                      const py::array& array) {
    qzDNNTensorProperties& props = tensor.props;
    const int64_t nbytes = static_cast<int64_t>(array.itemsize()) * static_cast<int64_t>(array.size());
    const int element_size = get_element_size(props.elementType);
    const int64_t size = props.byteSize < 0 ? DynamicBlockSize(model_name, input_name, props) : props.byteSize;
    const bool padded = size != nbytes;
    if (padded && props.numDimensions > 0) {
        CheckPaddedCopyFits(model_name, input_name, props, static_cast<uint64_t>(element_size), size);
    } else if (!padded) {
        CheckSingleBlockFits(model_name, input_name, props, static_cast<uint64_t>(element_size), size);
    }
    int32_t status = qzKRTMallocCached(&tensor.memory, static_cast<uint64_t>(size), 0);
    if (status != 0) {
        tensor.memory = qzKRTMemBlock{};
        ThrowKrtError(status, model_name + input_name + " failed to allocate cached memory via qzKRTMallocCached.");
    }

    // Only now, with every check passed and the block allocated, is an array
    // in another layout copied. A copy made by an ndarray subclass's own
    // copy() is held to the checks the array passed: the bytes read below are
    // counted from the array's type and shape, not from the copy's.
    const py::array dense = DenseNativeArray(array);
    if (dense.ptr() != array.ptr()) {
        CheckInputDtype(model_name, input_name, props.elementType, dense);
        CheckInputDims(model_name, input_name, props, dense);
    }

    if (!padded) {
        if (nbytes > 0) {
            std::memcpy(tensor.memory.hostPtr, dense.data(), static_cast<size_t>(nbytes));
        }
    } else {
        const std::vector<unsigned int> dims(props.dims, props.dims + props.numDimensions);
        const unsigned int* dims_pointer = dims.empty() ? nullptr : dims.data();
        if (add_padding(tensor.memory.hostPtr, dense.data(), static_cast<unsigned int>(props.numDimensions),
                        dims_pointer, reinterpret_cast<const long*>(props.strides),
                        static_cast<unsigned int>(element_size)) != 0) {
            throw MakeRuntimeError("add_padding interface failed for model: " + model_name +
                                   ", input tensor: " + input_name);
        }
    }

    status = qzKRTMemFlush(&tensor.memory, QZ_KRT_FLUSH_TO_DEVICE);
    if (status != 0) {
        ThrowKrtError(status, " ");
    }
}
