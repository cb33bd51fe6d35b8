// Construction, loading sequence, default scheduling settings, version and
// model names of the runtime object.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_strings.h"
#include "message_text.h"
#include "model_set_guard.h"
#include "platform_errors.h"
#include "qz_qzm_runtime.h"

namespace {

// std::filesystem::status follows symbolic links and reports a missing path as
// not_found; any other failure of the query (permissions, a symlink loop, a
// name too long) is the standard filesystem error, whose text is kept. Its
// text holds the path's raw bytes, so it is passed on as a runtime_error with
// those bytes escaped: Python would otherwise raise UnicodeDecodeError in
// place of the failure. Every message shows a zero byte as \0 and bytes that
// are not UTF-8 as \xNN (MessageText).
std::filesystem::file_status QueryFileStatus(const std::string& model_file) {
    try {
        return std::filesystem::status(model_file);
    } catch (const std::filesystem::filesystem_error& error) {
        throw MakeRuntimeError(error.what());
    }
}

void RequireModelFileExists(const std::string& model_file) {
    // A path holding a zero byte names no file: the operating system would see
    // only the text before it, so both checks would pass for another file than
    // the one named ("model.txt\0.qzm" would load model.txt).
    if (model_file.find('\0') != std::string::npos) {
        throw MakeRuntimeError("The input qzm model " + model_file + " does not exist.");
    }
    if (!std::filesystem::exists(QueryFileStatus(model_file))) {
        throw MakeRuntimeError("The input qzm model " + model_file + " does not exist.");
    }
}

// The text after the last '.' of the whole string, even when that '.' belongs
// to a directory name; the whole string when there is no '.'.
bool HasQzmExtension(const std::string& model_file) {
    const std::string::size_type dot = model_file.rfind('.');
    const std::string extension = dot == std::string::npos ? model_file : model_file.substr(dot + 1);
    return extension == "qzm";
}

}  // namespace

QZ_QZMRuntime::QZ_QZMRuntime(const std::string& model_file) {
    RequireModelFileExists(model_file);
    if (!HasQzmExtension(model_file)) {
        throw MakeRuntimeError("Invalid model file extension. Only .qzm supported.");
    }

    const char* paths[] = {model_file.c_str()};
    const int32_t status = qzDNNInitializeFromFiles(&model_set_handle, paths, 1);
    if (status != 0) {
        ThrowDnnError(status, "qzDNN initialize from " + model_file + " file failed.");
    }
    ModelSetReleaseGuard release_on_failure(model_set_handle);

    LoadParameters({model_file});
    InitSchedParamMapWithModels(sched_params, model_names);
    release_on_failure.Commit();
}

QZ_QZMRuntime::QZ_QZMRuntime(const std::vector<std::string>& model_files) {
    if (model_files.empty()) {
        throw MakeRuntimeError("No input qzm model files provided.");
    }
    // Every path passes both checks before any of them reaches the library.
    for (const std::string& model_file : model_files) {
        RequireModelFileExists(model_file);
        if (!HasQzmExtension(model_file)) {
            throw MakeRuntimeError("Invalid model file extension: " + model_file + ". Only .qzm supported.");
        }
    }

    std::vector<const char*> paths;
    paths.reserve(model_files.size());
    for (const std::string& model_file : model_files) {
        paths.push_back(model_file.c_str());
    }
    const int32_t status =
        qzDNNInitializeFromFiles(&model_set_handle, paths.data(), static_cast<int32_t>(paths.size()));
    if (status != 0) {
        ThrowDnnError(status, "qzDNN initialize from multiple .qzm files failed.");
    }
    ModelSetReleaseGuard release_on_failure(model_set_handle);

    LoadParameters(model_files);
    InitSchedParamMapWithModels(sched_params, model_names);
    release_on_failure.Commit();
}

QZ_QZMRuntime::~QZ_QZMRuntime() {
    if (model_set_handle != nullptr) {
        qzDNNRelease(model_set_handle);  // status ignored: the object is going away regardless
        model_set_handle = nullptr;
    }
}

void QZ_QZMRuntime::LoadParameters(const std::vector<std::string>& model_files) {
    LoadModelNameListAndCount();
    LoadModelHandles();
    LoadInputInfo();
    LoadOutputInfo();
    LoadModelDesc();
    LoadQZMDesc(model_files);
}

void QZ_QZMRuntime::LoadModelNameListAndCount() {
    const char** names = nullptr;
    const int32_t status = qzDNNGetModelNameList(&names, &model_count, model_set_handle);
    if (status != 0) {
        ThrowDnnError(status, "Failed to get model names.");
    }
    for (int32_t i = 0; i < model_count; ++i) {
        // A missing list is treated as a list of missing names rather than read through.
        model_names.push_back(CopyLibraryString(names != nullptr ? names[i] : nullptr));
    }
    names_loaded = true;
}

void QZ_QZMRuntime::LoadModelHandles() {
    if (!names_loaded) {
        LoadModelNameListAndCount();
    }
    for (int32_t i = 0; i < model_count; ++i) {
        const std::string& model_name = model_names[i];
        qzDNNModelHandle model_handle = nullptr;
        const int32_t status = qzDNNGetModelHandle(&model_handle, model_set_handle, model_name.c_str());
        if (status != 0) {
            ThrowDnnError(status, "Failed to get handle for model: " + model_name);
        }
        model_handles[model_name] = model_handle;
    }
    handles_loaded = true;
}

void QZ_QZMRuntime::InitSchedParam(SchedParam& param) {
    param.priority = 0;
    param.customId = 0;
    param.jpu_cores = {-1};  // no core chosen: the core mask becomes 0x80
    param.deviceId = 0;
}

void QZ_QZMRuntime::InitSchedParamMapWithModels(std::unordered_map<std::string, SchedParam>& sched_map,
                                                const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        SchedParam defaults;
        InitSchedParam(defaults);
        sched_map[name] = defaults;
    }
}

std::string QZ_QZMRuntime::GetVersion() { return CopyLibraryString(qzDNNGetVersion()); }

std::vector<std::string> QZ_QZMRuntime::GetModelNames() { return model_names; }

int QZ_QZMRuntime::GetModelCount() { return model_count; }
