// Python binding of run(): three overloads, one per request form, the
// conversion of keyword arguments into run options, and the result in the
// models' own order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings.h"
#include "model_order.h"

namespace py = pybind11;

namespace {

// model_name (a str) is the only keyword run() accepts.
RunOptions ConvertKeywordArguments(const py::kwargs& kwargs) {
    RunOptions options;
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first);
        if (key != "model_name") {
            throw std::runtime_error("Unsupported type in kwargs: " + key);
        }
        if (!py::isinstance<py::str>(item.second)) {
            throw std::runtime_error("\"model_name\" must be a str");
        }
        options.insert_or_assign(key, RunOptionValue(std::in_place_type<std::string>, item.second.cast<std::string>()));
    }
    return options;
}

using ResultDict = NameDict<NameDict<py::array>>;

// Models in load order, each model's outputs in its output order. The name
// lists are copied only when there is an order to keep: a run of one model
// with one output, the common case, needs neither.
ResultDict ResultInModelOrder(QZ_QZMRuntime& runtime, const RunResult& result) {
    const std::vector<std::string> models = result.size() > 1 ? runtime.GetModelNames() : std::vector<std::string>();
    const bool several_outputs =
        std::any_of(result.begin(), result.end(), [](const auto& model) { return model.second.size() > 1; });
    const PerModel<std::vector<std::string>> output_names =
        several_outputs ? runtime.GetOutputNames() : PerModel<std::vector<std::string>>();
    const std::vector<std::string> no_names;
    return DictInOrder<ResultDict>(result, models, [&](const std::string& model, const OutputArrayMap& outputs) {
        const auto names = output_names.find(model);
        return DictInOrder<NameDict<py::array>>(outputs, names == output_names.end() ? no_names : names->second,
                                                [](const std::string&, const py::array& array) { return array; });
    });
}

}  // namespace

void RegisterRun(RuntimeClass& cls) {
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, const py::array& input_tensor, const py::kwargs& kwargs) {
            // Arrays reach staging as given: it makes a dense copy of one only
            // after every check of the run has passed.
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunSingleInput(input_tensor, options));
        },
        // Only a real ndarray selects this form: a list or a scalar is never
        // turned into an array here.
        py::arg("input_tensor").noconvert());
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, const InputArrayMap& input_tensors, const py::kwargs& kwargs) {
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunInputDict(input_tensors, options));
        },
        py::arg("input_tensors"));
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, RunRequest multi_input_tensors, const py::kwargs& kwargs) {
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunMultiModel(multi_input_tensors, options));
        },
        py::arg("multi_input_tensors"));
}
