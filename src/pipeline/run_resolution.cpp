// Run request resolution: the three forms of run() reduced to one request,
// the model_name option, validation against the catalogue, and the guard that
// keeps two runs from overlapping on one runtime object.
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "message_text.h"
#include "qz_qzm_runtime.h"
#include "run_scratch.h"

namespace {

const char* const kModelNameOption = "model_name";

// Holds the run-in-use flag from a run's guard to every exit from the run,
// normal or not.
class RunInUseGuard {
public:
    explicit RunInUseGuard(std::atomic<bool>& flag) : flag_(flag) {
        bool idle = false;
        if (!flag_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            throw MakeRuntimeError("run() already in use");
        }
    }
    RunInUseGuard(const RunInUseGuard&) = delete;
    RunInUseGuard& operator=(const RunInUseGuard&) = delete;
    ~RunInUseGuard() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

bool IsLoaded(const std::vector<std::string>& loaded_models, const std::string& model_name) {
    return std::find(loaded_models.begin(), loaded_models.end(), model_name) != loaded_models.end();
}

// The model the caller named (null: none), or the only loaded model; always
// the loaded list's own entry, so that nothing is copied.
const std::string& ResolvedModelName(const std::string_view* requested, const std::vector<std::string>& loaded_models) {
    if (requested == nullptr) {
        if (loaded_models.size() == 1) {
            return loaded_models.front();
        }
        throw MakeRuntimeError("extra_args does not provide model_name, but multiple models are loaded (" +
                               std::to_string(loaded_models.size()) + ").");
    }
    const auto loaded = std::find(loaded_models.begin(), loaded_models.end(), *requested);
    if (loaded == loaded_models.end()) {
        throw MakeRuntimeError("Provided model_name '" + std::string(*requested) +
                               "' is not in the loaded model list.");
    }
    return *loaded;
}

// The model_name option as the text it holds, or null when it is absent.
const std::string* ModelNameOption(const RunOptions& extra_args) {
    const auto option = extra_args.find(kModelNameOption);
    if (option == extra_args.end()) {
        return nullptr;
    }
    const std::string* model_name = std::get_if<std::string>(&option->second);
    if (model_name == nullptr) {
        throw MakeRuntimeError("extra_args['model_name'] must be a string.");
    }
    return model_name;
}

const std::string& ResolvedModelName(const RunOptions& extra_args, const std::vector<std::string>& loaded_models) {
    const std::string* option = ModelNameOption(extra_args);
    if (option == nullptr) {
        return ResolvedModelName(nullptr, loaded_models);
    }
    const std::string_view requested(*option);
    return ResolvedModelName(&requested, loaded_models);
}

}  // namespace

std::string QZ_QZMRuntime::ParseAndValidateModelName(const RunOptions& extra_args,
                                                     const std::vector<std::string>& loaded_models) {
    return ResolvedModelName(extra_args, loaded_models);
}

// The single-array and input-dict forms go straight to the guarded run with a
// request of their own. Passing through the next form would only check again
// what holds by construction: the model is loaded, the options name it (a
// request of that one model, which matching model_name leaves as it is), and
// the single array's input is the model's own. So no options are copied and
// no model is resolved twice.
RunResult QZ_QZMRuntime::RunSingleInput(const pybind11::array& input_tensor, const RunOptions& extra_args) {
    const std::string* option = ModelNameOption(extra_args);
    if (option == nullptr) {
        return RunSingleInput(input_tensor, nullptr);
    }
    const std::string_view model_name(*option);
    return RunSingleInput(input_tensor, &model_name);
}

RunResult QZ_QZMRuntime::RunSingleInput(const pybind11::array& input_tensor,
                                        const std::string_view* model_name_option) {
    const std::string& model_name = ResolvedModelName(model_name_option, model_names);
    const auto names = input_names.find(model_name);
    const size_t input_count = names == input_names.end() ? 0 : names->second.size();
    if (input_count != 1) {
        throw MakeRuntimeError("Single-input run() requires the model to have exactly 1 input, but model '" +
                               model_name + "' has " + std::to_string(input_count) + " inputs.");
    }
    SingleInputRequestLease request(model_name, names->second.front(), input_tensor);
    const RunInUseGuard guard(run_in_use);
    return RunInference(request.request());
}

RunResult QZ_QZMRuntime::RunInputDict(const InputArrayMap& input_tensors, const RunOptions& extra_args) {
    return RunInputDict(InputArrayMap(input_tensors), extra_args);
}

RunResult QZ_QZMRuntime::RunInputDict(InputArrayMap&& input_tensors, const RunOptions& extra_args) {
    const std::string& model_name = ResolvedModelName(extra_args, model_names);
    RunRequest request;
    request.emplace(model_name, std::move(input_tensors));
    const RunInUseGuard guard(run_in_use);
    ValidateRunInputs(request, model_names, input_names);
    return RunInference(request);
}

RunResult QZ_QZMRuntime::RunMultiModel(RunRequest& multi_input_tensors, const RunOptions& extra_args) {
    const RunInUseGuard guard(run_in_use);
    ValidateRunInputs(multi_input_tensors, model_names, input_names);
    MatchModelName(multi_input_tensors, extra_args);
    return RunInference(multi_input_tensors);
}

void QZ_QZMRuntime::ValidateRunInputs(const RunRequest& multi_input_tensors,
                                      const std::vector<std::string>& loaded_models,
                                      const PerModel<std::vector<std::string>>& model_input_names) {
    for (const auto& [model_name, inputs] : multi_input_tensors) {
        if (!IsLoaded(loaded_models, model_name)) {
            throw MakeRuntimeError("Model name \"" + model_name + "\" is not in the registered model_names.");
        }
        const auto names = model_input_names.find(model_name);
        if (names == model_input_names.end()) {
            throw MakeRuntimeError("Input names for model \"" + model_name + "\" are not registered.");
        }
        for (const auto& input : inputs) {
            if (!IsLoaded(names->second, input.first)) {
                throw MakeRuntimeError("Input name \"" + input.first + "\" is invalid for model \"" + model_name +
                                       "\".");
            }
        }
    }
}

void QZ_QZMRuntime::MatchModelName(RunRequest& multi_input_tensors, const RunOptions& extra_args) {
    const std::string* model_name = ModelNameOption(extra_args);
    if (model_name == nullptr) {
        return;
    }
    if (multi_input_tensors.empty()) {
        throw MakeRuntimeError("multi_input_tensors is empty, cannot match model_name: " + *model_name);
    }
    if (multi_input_tensors.size() == 1) {
        const std::string& only_model = multi_input_tensors.begin()->first;
        if (only_model != *model_name) {
            throw MakeRuntimeError("Only one model provided, but model_name argument \"" + *model_name +
                                   "\" does not match multi_input_tensors model \"" + only_model + "\".");
        }
        return;
    }
    if (multi_input_tensors.find(*model_name) == multi_input_tensors.end()) {
        throw MakeRuntimeError("Model name \"" + *model_name + "\" not found in multi_input_tensors.");
    }
    for (auto entry = multi_input_tensors.begin(); entry != multi_input_tensors.end();) {
        entry = entry->first == *model_name ? std::next(entry) : multi_input_tensors.erase(entry);
    }
}
