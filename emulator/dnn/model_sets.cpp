// Loading, listing and releasing model sets.
#include <cstring>
#include <memory>
#include <new>

#include "dnn_status.h"
#include "model_registry.h"
#include "qz_emulator_internal.h"
#include "qzdnn.h"
#include "qzm_reader.h"

using namespace qz_emulator_dnn;

// Loads every path into one set, registers it, and counts it only once everything has succeeded.
extern "C" int32_t qzDNNInitializeFromFiles(qzDNNModelSetHandle* model_set, const char** paths, int32_t count) {
    // The failure point is passed before any argument is checked.
    if (const int32_t armed = qzEmuFailurePoint("qzDNNInitializeFromFiles", nullptr, nullptr)) return armed;
    if (model_set == nullptr || paths == nullptr) return kDnnNullArgument;
    // A zero or negative count is refused after the null checks, and every path is checked before
    // any file is read, so a null entry loads nothing.
    if (count <= 0) return kDnnInvalidArgument;
    for (int32_t i = 0; i < count; ++i) {
        if (paths[i] == nullptr) return kDnnNullArgument;
    }
    try {
        auto set = std::make_unique<ModelSet>();
        for (int32_t i = 0; i < count; ++i) {
            try {
                // The first file that fails ends the call with that file's own status; the set and
                // any files already read are dropped with the unique pointer.
                set->files.push_back(ReadQzmFile(paths[i]));
            } catch (const QzmLoadError& error) {
                return ReportFailure(error.status(), "cannot load %s: %s", paths[i], error.what());
            }
        }
        // Models are flattened in file order, then in model order within each file.
        for (const ModelFile& file : set->files) {
            for (const auto& model : file.models) set->models.push_back(model);
        }
        // The names point into models the set owns, so they live as long as the set.
        for (const auto& model : set->models) set->name_array.push_back(model->name.c_str());
        *model_set = RegisterModelSet(std::move(set));
    } catch (...) {
        // Only allocation can throw here (a file too large to hold, say).
        return ReportFailure(kDnnOutOfMemory, "out of memory while loading model files");
    }
    // Counted only after registration, so a failed load leaves the count unchanged.
    qzEmuCountModelSet(+1);
    return kDnnOk;
}

extern "C" int32_t qzDNNGetModelNameList(const char*** names, int32_t* count, qzDNNModelSetHandle model_set) {
    if (const int32_t armed = qzEmuFailurePoint("qzDNNGetModelNameList", nullptr, nullptr)) return armed;
    // Both outputs are checked before the handle is looked up.
    if (names == nullptr || count == nullptr) return kDnnNullArgument;
    const auto set = FindModelSet(model_set);
    if (!set) return kDnnUnknownModelSet;
    // An empty set still hands out a valid (empty) array.
    static const char* kNoNames[1] = {nullptr};
    *names = set->name_array.empty() ? kNoNames : const_cast<const char**>(set->name_array.data());
    *count = static_cast<int32_t>(set->name_array.size());
    return kDnnOk;
}

extern "C" int32_t qzDNNGetModelHandle(qzDNNModelHandle* model, qzDNNModelSetHandle model_set, const char* name) {
    // The searched name is passed to the failure point in place of a model name.
    if (const int32_t armed = qzEmuFailurePoint("qzDNNGetModelHandle", name, nullptr)) return armed;
    if (model == nullptr || name == nullptr) return kDnnNullArgument;
    const auto set = FindModelSet(model_set);
    if (!set) return kDnnUnknownModelSet;
    // A name listed twice (the same file loaded twice) finds its first model.
    for (size_t i = 0; i < set->models.size(); ++i) {
        // A linear scan in set order; model_handles runs parallel to models, so the same index
        // gives the handle.
        if (std::strcmp(set->models[i]->name.c_str(), name) == 0) {
            *model = set->model_handles[i];
            return kDnnOk;
        }
    }
    // Also returned for an empty set.
    return kDnnModelNotFound;
}

extern "C" int32_t qzDNNGetQZMDesc(const char** text, uint32_t* length, int32_t* kind, qzDNNModelSetHandle model_set,
                                   uint32_t file_position) {
    if (const int32_t armed = qzEmuFailurePoint("qzDNNGetQZMDesc", nullptr, nullptr)) return armed;
    if (text == nullptr || length == nullptr || kind == nullptr) return kDnnNullArgument;
    const auto set = FindModelSet(model_set);
    if (!set) return kDnnUnknownModelSet;
    // file_position counts files in the order the paths were given; a path listed twice has two
    // positions.
    if (file_position >= set->files.size()) return kDnnIndexOutOfRange;
    FillDescription(set->files[file_position].description, text, length, kind);
    return kDnnOk;
}

extern "C" int32_t qzDNNRelease(qzDNNModelSetHandle model_set) {
    if (const int32_t armed = qzEmuFailurePoint("qzDNNRelease", nullptr, nullptr)) return armed;
    // An unknown or already released handle changes nothing, including the count.
    if (!UnregisterModelSet(model_set)) return kDnnUnknownModelSet;
    qzEmuCountModelSet(-1);
    return kDnnOk;
}

// An armed failure has no status to return here, so it hands out a null text.
extern "C" const char* qzDNNGetVersion(void) {
    // The version text is a string literal, so it never needs releasing.
    if (qzEmuFailurePoint("qzDNNGetVersion", nullptr, nullptr) != 0) return nullptr;
    return "qzDNN emulator 1.0.0 (qzm format 1)";
}
