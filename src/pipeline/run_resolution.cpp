// Run request resolution: the three forms of run() reduced to one request,
// the model_name option, validation against the catalogue, and the guard that
// keeps two runs from overlapping on one runtime object.
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "message_text.h"
#include "qz_qzm_runtime.h"

namespace {

const char* const kModelNameOption = "model_name";

// Clears the run-in-use flag on every exit from a run, normal or not.
class RunInUseReset {
public:
    explicit RunInUseReset(std::atomic<bool>& flag) : flag_(flag) {}
    RunInUseReset(const RunInUseReset&) = delete;
    RunInUseReset& operator=(const RunInUseReset&) = delete;
    ~RunInUseReset() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

bool IsLoaded(const std::vector<std::string>& loaded_models, const std::string& model_name) {
    return std::find(loaded_models.begin(), loaded_models.end(), model_name) != loaded_models.end();
}

// The options with model_name set to the resolved model, as a string.
RunOptions WithModelName(const RunOptions& extra_args, const std::string& model_name) {
    RunOptions options = extra_args;
    options.insert_or_assign(kModelNameOption, RunOptionValue(std::in_place_type<std::string>, model_name));
    return options;
}

}  // namespace

std::string QZ_QZMRuntime::ParseAndValidateModelName(const RunOptions& extra_args,
                                                     const std::vector<std::string>& loaded_models) {
    const auto option = extra_args.find(kModelNameOption);
    if (option == extra_args.end()) {
        if (loaded_models.size() == 1) {
            return loaded_models.front();
        }
        throw MakeRuntimeError("extra_args does not provide model_name, but multiple models are loaded (" +
                               std::to_string(loaded_models.size()) + ").");
    }
    const std::string* model_name = std::get_if<std::string>(&option->second);
    if (model_name == nullptr) {
        throw MakeRuntimeError("extra_args['model_name'] must be a string.");
    }
    if (!IsLoaded(loaded_models, *model_name)) {
        throw MakeRuntimeError("Provided model_name '" + *model_name + "' is not in the loaded model list.");
    }
    return *model_name;
}

RunResult QZ_QZMRuntime::RunSingleInput(const pybind11::array& input_tensor, const RunOptions& extra_args) {
    const std::string model_name = ParseAndValidateModelName(extra_args, model_names);
    const auto names = input_names.find(model_name);
    const size_t input_count = names == input_names.end() ? 0 : names->second.size();
    if (input_count != 1) {
        throw MakeRuntimeError("Single-input run() requires the model to have exactly 1 input, but model '" +
                               model_name + "' has " + std::to_string(input_count) + " inputs.");
    }
    const InputArrayMap inputs{{names->second.front(), input_tensor}};
    return RunInputDict(inputs, WithModelName(extra_args, model_name));
}

RunResult QZ_QZMRuntime::RunInputDict(const InputArrayMap& input_tensors, const RunOptions& extra_args) {
    const std::string model_name = ParseAndValidateModelName(extra_args, model_names);
    RunRequest request{{model_name, input_tensors}};
    return RunMultiModel(request, WithModelName(extra_args, model_name));
}

RunResult QZ_QZMRuntime::RunMultiModel(RunRequest& multi_input_tensors, const RunOptions& extra_args) {
    bool idle = false;
    if (!run_in_use.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        throw MakeRuntimeError("run() already in use");
    }
    RunInUseReset reset(run_in_use);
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
    const auto option = extra_args.find(kModelNameOption);
    if (option == extra_args.end()) {
        return;
    }
    const std::string* model_name = std::get_if<std::string>(&option->second);
    if (model_name == nullptr) {
        throw MakeRuntimeError("extra_args['model_name'] must be a string.");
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
