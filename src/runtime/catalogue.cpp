// The tensor metadata catalogue: loaders that ask the model runtime once for
// every model's inputs, outputs and descriptions, and accessors that hand out
// copies.
#include <algorithm>
#include <string>
#include <vector>

#include "library_strings.h"
#include "platform_errors.h"
#include "qz_qzm_runtime.h"

namespace {

// Only kind 1 with a text and a non-zero length carries a description; its
// bytes are taken by length, so embedded zero bytes are kept and no terminator
// is needed.
std::string DescriptionText(const char* text, uint32_t length, int32_t kind) {
    if (kind != QZ_DNN_DESC_KIND_TEXT || text == nullptr || length == 0) {
        return std::string();
    }
    return std::string(text, length);
}

// The library promises at most QZ_DNN_MAX_DIMS dimensions; a larger or negative
// count must not make the copies read past the fixed arrays.
int32_t UsableDimensionCount(const qzDNNTensorProperties& props) {
    // A negative count such as -3 clamps to 0, so ShapeOf and StridesOf return empty vectors
    // instead of building a range that runs backwards.
    return std::clamp<int32_t>(props.numDimensions, 0, QZ_DNN_MAX_DIMS);
}

std::vector<int32_t> ShapeOf(const qzDNNTensorProperties& props) {
    return std::vector<int32_t>(props.dims, props.dims + UsableDimensionCount(props));
}

// Strides use the same clamped count as ShapeOf, so a tensor's shape and stride vectors always
// have equal length.
std::vector<int64_t> StridesOf(const qzDNNTensorProperties& props) {
    return std::vector<int64_t>(props.strides, props.strides + UsableDimensionCount(props));
}

template <typename Value>
std::vector<Value> CopyValues(const Value* values, int32_t count) {
    // A null array or a count of zero or less gives an empty vector. A tensor without per-channel
    // values therefore gets empty scale or zero_point lists, and the null pointer is never read.
    if (values == nullptr || count <= 0) {
        return {};
    }
    return std::vector<Value>(values, values + count);
}

// Scale and zero point are copied with their own counts, which may differ. Quant type and axis are
// taken as the platform reports them.
QuantParams QuantParamsOf(const qzDNNTensorProperties& props) {
    QuantParams quant;
    quant.scale = CopyValues(props.scaleValues, props.scaleCount);
    quant.zero_point = CopyValues(props.zeroPointValues, props.zeroPointCount);
    quant.quant_type = static_cast<qzDNNQuantiType>(props.quantType);
    quant.axis = props.quantAxis;
    return quant;
}

// The platform operations and words that differ between the input and the
// output side of a model; everything else about loading them is shared.
struct TensorSide {
    const char* word;  // "input" or "output", as the messages say it
    int32_t (*get_count)(int32_t*, qzDNNModelHandle);
    int32_t (*get_name)(const char**, qzDNNModelHandle, int32_t);
    int32_t (*get_properties)(qzDNNTensorProperties*, qzDNNModelHandle, int32_t);
    int32_t (*get_desc)(const char**, uint32_t*, int32_t*, qzDNNModelHandle, int32_t);
};

// Both tables bind the platform functions directly, so LoadTensorSide makes the same four calls in
// the same order on either side: count, then name, properties and description for each index.
constexpr TensorSide kInputSide = {"input", qzDNNGetInputCount, qzDNNGetInputName, qzDNNGetInputTensorProperties,
                                   qzDNNGetInputDesc};
constexpr TensorSide kOutputSide = {"output", qzDNNGetOutputCount, qzDNNGetOutputName, qzDNNGetOutputTensorProperties,
                                    qzDNNGetOutputDesc};

// The catalogue maps of one side, filled by LoadTensorSide.
struct TensorSideMaps {
    // Each reference binds a member of the runtime object, so LoadTensorSide writes straight into
    // the catalogue. The struct is built for each call and must not outlive that object.
    PerModel<int32_t>& counts;
    PerModel<std::vector<std::string>>& names;
    PerTensor<std::string>& descs;
    PerTensor<std::vector<int32_t>>& shapes;
    PerTensor<qzDNNDataType>& dtypes;
    PerTensor<QuantParams>& quants;
    PerTensor<std::vector<int64_t>>& strides;
    PerTensor<qzDNNTensorProperties>* props;  // outputs only
};

void LoadTensorSide(const std::unordered_map<std::string, qzDNNModelHandle>& model_handles, const TensorSide& side,
                    TensorSideMaps maps) {
    const std::string word = side.word;
    // Models are visited in the handle map's order, not in model_names order. A failing status
    // throws at once, and the models already visited keep their entries.
    for (const auto& [model_name, model_handle] : model_handles) {
        int32_t count = 0;
        int32_t status = side.get_count(&count, model_handle);
        if (status != 0) {
            ThrowDnnError(status, "Failed to get " + word + " count for model: " + model_name);
        }

        std::vector<std::string> tensor_names;
        // A count of zero or below skips the loop. That model still gets its count as returned and
        // an empty name list.
        for (int32_t index = 0; index < count; ++index) {
            const char* raw_name = nullptr;
            status = side.get_name(&raw_name, model_handle, index);
            if (status != 0) {
                ThrowDnnError(status, "Failed to get " + word + " name for model: " + model_name +
                                          ", index: " + std::to_string(index));
            }
            // The name is copied at once because the library keeps ownership of it. A null name
            // throws std::logic_error.
            std::string tensor_name = CopyLibraryString(raw_name);

            // Zero-initialised, so any field the library leaves unset reads as zero in the copies
            // below.
            qzDNNTensorProperties props{};
            status = side.get_properties(&props, model_handle, index);
            if (status != 0) {
                ThrowDnnError(status, "Failed to get tensor properties for model: " + model_name + ", " + word + ": " +
                                          tensor_name);
            }

            const char* desc_text = nullptr;
            uint32_t desc_length = 0;
            int32_t desc_kind = 0;
            status = side.get_desc(&desc_text, &desc_length, &desc_kind, model_handle, index);
            if (status != 0) {
                ThrowDnnError(status, "Failed to get " + word + " desc for index " + std::to_string(index));
            }

            // If a model reports two tensors with the same name, both appear in the name list. The
            // per-tensor maps keep only the values of the later index.
            tensor_names.push_back(tensor_name);
            if (maps.props != nullptr) {
                (*maps.props)[model_name][tensor_name] = props;
            }
            // Per-tensor entries are written only once all four queries for that index have
            // succeeded. A failure on a later index leaves the earlier tensors of this model in
            // these maps.
            maps.shapes[model_name][tensor_name] = ShapeOf(props);
            maps.dtypes[model_name][tensor_name] = static_cast<qzDNNDataType>(props.elementType);
            maps.quants[model_name][tensor_name] = QuantParamsOf(props);
            maps.strides[model_name][tensor_name] = StridesOf(props);
            maps.descs[model_name][tensor_name] = DescriptionText(desc_text, desc_length, desc_kind);
        }
        // Count and names are stored only after every tensor of the model has loaded. A model
        // whose loading threw has per-tensor entries but no count or name list.
        maps.counts[model_name] = count;
        maps.names[model_name] = std::move(tensor_names);
    }
}

}  // namespace

void QZ_QZMRuntime::LoadInputInfo() {
    // Names and handles are loaded on demand, so this loader can also be called on its own.
    // Calling it again queries the platform again and overwrites the existing entries.
    if (!names_loaded) {
        LoadModelNameListAndCount();
    }
    if (!handles_loaded) {
        LoadModelHandles();
    }
    LoadTensorSide(
        model_handles, kInputSide,
        {input_counts, input_names, input_descs, input_shapes, input_dtypes, input_quants, input_strides, nullptr});
}

void QZ_QZMRuntime::LoadOutputInfo() {
    if (!names_loaded) {
        LoadModelNameListAndCount();
    }
    if (!handles_loaded) {
        LoadModelHandles();
    }
    LoadTensorSide(model_handles, kOutputSide,
                   {output_counts, output_names, output_descs, output_shapes, output_dtypes, output_quants,
                    output_strides, &output_props});
}

void QZ_QZMRuntime::LoadModelDesc() {
    if (!names_loaded) {
        LoadModelNameListAndCount();
    }
    if (!handles_loaded) {
        LoadModelHandles();
    }
    for (const auto& [model_name, model_handle] : model_handles) {
        const char* text = nullptr;
        uint32_t length = 0;
        int32_t kind = 0;
        // Only a text-kind description becomes a string. Any other kind stores an empty string for
        // the model.
        const int32_t status = qzDNNGetModelDesc(&text, &length, &kind, model_handle);
        if (status != 0) {
            ThrowDnnError(status, "Failed to get model desc for model: " + model_name);
        }
        model_descs[model_name] = DescriptionText(text, length, kind);
    }
}

void QZ_QZMRuntime::LoadQZMDesc(const std::vector<std::string>& model_files) {
    // Position counts through the files in the order they were given. The platform call indexes
    // the model set by the same position, so the files must be listed in the order used at
    // initialisation.
    for (uint32_t position = 0; position < model_files.size(); ++position) {
        const char* text = nullptr;
        uint32_t length = 0;
        int32_t kind = 0;
        const int32_t status = qzDNNGetQZMDesc(&text, &length, &kind, model_set_handle, position);
        if (status != 0) {
            ThrowDnnError(status, "Failed to get QZM desc for file: " + model_files[position]);
        }
        // A path listed twice keeps the description of its later position.
        qzm_descs[model_files[position]] = DescriptionText(text, length, kind);
    }
}

// Every accessor returns by value: a caller may change the returned map without touching the
// catalogue, and later loads do not change copies already handed out.
PerModel<int32_t> QZ_QZMRuntime::GetInputCounts() { return input_counts; }
PerModel<std::vector<std::string>> QZ_QZMRuntime::GetInputNames() { return input_names; }
PerTensor<std::string> QZ_QZMRuntime::GetInputDescs() { return input_descs; }
PerTensor<std::vector<int32_t>> QZ_QZMRuntime::GetInputShapes() { return input_shapes; }
PerTensor<qzDNNDataType> QZ_QZMRuntime::GetInputDtpyes() { return input_dtypes; }
PerTensor<QuantParams> QZ_QZMRuntime::GetInputQuants() { return input_quants; }
PerTensor<std::vector<int64_t>> QZ_QZMRuntime::GetInputStrides() { return input_strides; }

PerModel<int32_t> QZ_QZMRuntime::GetOutputCounts() { return output_counts; }
PerModel<std::vector<std::string>> QZ_QZMRuntime::GetOutputNames() { return output_names; }
PerTensor<std::string> QZ_QZMRuntime::GetOutputDescs() { return output_descs; }
PerTensor<std::vector<int32_t>> QZ_QZMRuntime::GetOutputShapes() { return output_shapes; }
PerTensor<qzDNNDataType> QZ_QZMRuntime::GetOutputDtpyes() { return output_dtypes; }
PerTensor<QuantParams> QZ_QZMRuntime::GetOutputQuants() { return output_quants; }
PerTensor<std::vector<int64_t>> QZ_QZMRuntime::GetOutputStrides() { return output_strides; }

PerModel<std::string> QZ_QZMRuntime::GetModelDescs() { return model_descs; }
// The keys here are file paths as passed to LoadQZMDesc, not model names, even though the type is
// PerModel.
PerModel<std::string> QZ_QZMRuntime::GetQZMDescs() { return qzm_descs; }
