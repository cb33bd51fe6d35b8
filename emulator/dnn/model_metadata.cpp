// Metadata of one model: tensor counts, names, properties and descriptions.
#include <cstring>

#include "dnn_status.h"
#include "model_registry.h"
#include "qz_emulator_internal.h"
#include "qzdnn.h"

using namespace qz_emulator_dnn;

namespace {

// Selects whether a helper works on the model's inputs or on its outputs.
enum class Side { kInput, kOutput };

// Lets one helper serve both public entry points while the failure point sees the name of the
// entry point actually called.
const char* OperationName(const char* input_operation, const char* output_operation, Side side) {
    return side == Side::kInput ? input_operation : output_operation;
}

const std::vector<TensorInfo>& Tensors(const Model& model, Side side) {
    return side == Side::kInput ? model.inputs : model.outputs;
}

// Looks up the model and the indexed tensor, and passes the failure point
// with their names (whichever are valid) before any argument is refused.
int32_t Enter(const char* operation, qzDNNModelHandle handle, Side side, int32_t index, bool indexed,
              std::shared_ptr<const Model>* model, const TensorInfo** tensor) {
    *model = FindModel(handle);
    *tensor = nullptr;
    // A tensor is resolved only for a known model, an indexed call and an index within range; a
    // negative index is refused before the unsigned cast.
    if (*model && indexed && index >= 0 && static_cast<size_t>(index) < Tensors(**model, side).size()) {
        *tensor = &Tensors(**model, side)[static_cast<size_t>(index)];
    }
    // The failure point comes before every argument check, so an armed failure wins even over a
    // null output pointer or an unknown handle; a name that cannot be resolved is passed as null.
    const int32_t armed = qzEmuFailurePoint(operation, *model ? (*model)->name.c_str() : nullptr,
                                            *tensor ? (*tensor)->name.c_str() : nullptr);
    if (armed != 0) return armed;
    // An unknown model is reported before a bad index, and callers check their output pointers
    // only after this, so a null output together with an unknown handle gives kDnnUnknownModel.
    if (!*model) return kDnnUnknownModel;
    if (indexed && *tensor == nullptr) return kDnnIndexOutOfRange;
    return kDnnOk;
}

// Not indexed, so the index passed is ignored and tensor stays null; only the model is needed.
int32_t GetCount(int32_t* count, qzDNNModelHandle handle, Side side) {
    std::shared_ptr<const Model> model;
    const TensorInfo* tensor;
    const int32_t status = Enter(OperationName("qzDNNGetInputCount", "qzDNNGetOutputCount", side), handle, side, 0,
                                 false, &model, &tensor);
    if (status != kDnnOk) return status;
    // The count pointer is checked only after the model is found, so an unknown model takes
    // precedence.
    if (count == nullptr) return kDnnNullArgument;
    *count = static_cast<int32_t>(Tensors(*model, side).size());
    return kDnnOk;
}

// The name handed out points into the model's own string, so it stays valid only as long as the
// model lives.
int32_t GetName(const char** name, qzDNNModelHandle handle, int32_t index, Side side) {
    std::shared_ptr<const Model> model;
    const TensorInfo* tensor;
    const int32_t status = Enter(OperationName("qzDNNGetInputName", "qzDNNGetOutputName", side), handle, side, index,
                                 true, &model, &tensor);
    if (status != kDnnOk) return status;
    if (name == nullptr) return kDnnNullArgument;
    *name = tensor->name.c_str();
    return kDnnOk;
}

int32_t GetProperties(qzDNNTensorProperties* props, qzDNNModelHandle handle, int32_t index, Side side) {
    std::shared_ptr<const Model> model;
    const TensorInfo* tensor;
    const int32_t status = Enter(OperationName("qzDNNGetInputTensorProperties", "qzDNNGetOutputTensorProperties", side),
                                 handle, side, index, true, &model, &tensor);
    if (status != kDnnOk) return status;
    if (props == nullptr) return kDnnNullArgument;
    // Clearing first leaves every entry beyond numDimensions, and any field not set below, at
    // zero.
    std::memset(props, 0, sizeof *props);
    for (size_t axis = 0; axis < tensor->dims.size(); ++axis) {
        // Dynamic dims and strides are copied as the model stores them, negative.
        props->dims[axis] = tensor->dims[axis];
        props->strides[axis] = tensor->strides[axis];
    }
    props->numDimensions = static_cast<int32_t>(tensor->dims.size());
    props->elementType = tensor->element_type;
    // The scale and zero-point pointers refer to the model's arrays, not to copies.
    FillQuantisation(*tensor, props);
    props->byteSize = tensor->byte_size;
    return kDnnOk;
}

int32_t GetDescription(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle handle, int32_t index,
                       Side side) {
    std::shared_ptr<const Model> model;
    const TensorInfo* tensor;
    const int32_t status = Enter(OperationName("qzDNNGetInputDesc", "qzDNNGetOutputDesc", side), handle, side, index,
                                 true, &model, &tensor);
    if (status != kDnnOk) return status;
    // All three outputs are required, even when the description is null.
    if (text == nullptr || length == nullptr || kind == nullptr) return kDnnNullArgument;
    FillDescription(tensor->description, text, length, kind);
    return kDnnOk;
}

}  // namespace

// Each public entry point forwards to the shared helper with its side fixed.
extern "C" int32_t qzDNNGetInputCount(int32_t* count, qzDNNModelHandle model) {
    return GetCount(count, model, Side::kInput);
}

extern "C" int32_t qzDNNGetOutputCount(int32_t* count, qzDNNModelHandle model) {
    return GetCount(count, model, Side::kOutput);
}

extern "C" int32_t qzDNNGetInputName(const char** name, qzDNNModelHandle model, int32_t index) {
    return GetName(name, model, index, Side::kInput);
}

extern "C" int32_t qzDNNGetOutputName(const char** name, qzDNNModelHandle model, int32_t index) {
    return GetName(name, model, index, Side::kOutput);
}

extern "C" int32_t qzDNNGetInputTensorProperties(qzDNNTensorProperties* props, qzDNNModelHandle model, int32_t index) {
    return GetProperties(props, model, index, Side::kInput);
}

extern "C" int32_t qzDNNGetOutputTensorProperties(qzDNNTensorProperties* props, qzDNNModelHandle model, int32_t index) {
    return GetProperties(props, model, index, Side::kOutput);
}

extern "C" int32_t qzDNNGetInputDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model,
                                     int32_t index) {
    return GetDescription(text, length, kind, model, index, Side::kInput);
}

extern "C" int32_t qzDNNGetOutputDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model,
                                      int32_t index) {
    return GetDescription(text, length, kind, model, index, Side::kOutput);
}

extern "C" int32_t qzDNNGetModelDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelHandle model) {
    std::shared_ptr<const Model> found;
    const TensorInfo* tensor;
    // Not indexed, so Side::kInput only satisfies the signature; the call just finds the model and
    // passes the failure point.
    const int32_t status = Enter("qzDNNGetModelDesc", model, Side::kInput, 0, false, &found, &tensor);
    if (status != kDnnOk) return status;
    if (text == nullptr || length == nullptr || kind == nullptr) return kDnnNullArgument;
    FillDescription(found->description, text, length, kind);
    return kDnnOk;
}
