// The live model sets and models, by handle. Handles are opaque numbers, not
// addresses: an unknown, stale or forged handle is looked up and refused,
// never dereferenced.
#ifndef QZ_EMULATOR_DNN_MODEL_REGISTRY_H
#define QZ_EMULATOR_DNN_MODEL_REGISTRY_H

#include <memory>
#include <vector>

#include "qzdnn.h"
#include "qzm_model.h"

namespace qz_emulator_dnn {

// Every model of the files loaded together, in file order and model order
// within each file. The same path listed twice is loaded twice.
struct ModelSet {
    std::vector<ModelFile> files;  // by position in the initialising list
    std::vector<std::shared_ptr<const Model>> models;
    std::vector<void*> model_handles;     // parallel to models
    std::vector<const char*> name_array;  // handed out by qzDNNGetModelNameList
};

// Takes the set, gives its handle and registers its models.
qzDNNModelSetHandle RegisterModelSet(std::unique_ptr<ModelSet> set);
// Removes the set and its models; false for an unknown handle.
bool UnregisterModelSet(qzDNNModelSetHandle handle);
std::shared_ptr<const ModelSet> FindModelSet(qzDNNModelSetHandle handle);
// The model, kept alive for the caller even if its set is released meanwhile.
std::shared_ptr<const Model> FindModel(qzDNNModelHandle handle);

// Hands a description out: its bytes (null when the file says so), length
// and kind; the bytes belong to the model set.
void FillDescription(const Description& description, const char** text, uint32_t* length, int32_t* kind);

// Hands a tensor's quantisation out into props; the scale and zero-point
// arrays belong to the model set and live as long as it.
void FillQuantisation(const TensorInfo& tensor, qzDNNTensorProperties* props);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_MODEL_REGISTRY_H
