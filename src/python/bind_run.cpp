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

// numpy.array rather than numpy.ascontiguousarray, which turns a 0-d array
// into a 1-d one that a scalar input would refuse.
py::array CopyInC(const py::handle& array, const py::object& dtype) {
    return py::array(
        py::module_::import("numpy").attr("array")(array, py::arg("dtype") = dtype, py::arg("order") = "C"));
}

// Staging reads an input as one dense row-major block of native-order
// elements: anything else is replaced by such a copy. The caller's array is
// left as it was.
py::array StagingReady(const py::array& array) {
    if (!array.dtype().attr("isnative").cast<bool>()) {
        // The type check compares type codes only, which ignore byte order:
        // without this a big-endian array would run on byte-swapped values.
        return CopyInC(array, array.dtype().attr("newbyteorder")("="));
    }
    if ((array.flags() & py::array::c_style) != 0) {
        return array;
    }
    py::array copy(array.attr("copy")());
    if ((copy.flags() & py::array::c_style) == 0) {
        // An ndarray subclass may copy into another layout; staging must not
        // read such an array as if it were dense.
        copy = CopyInC(copy, py::none());
    }
    return copy;
}

void MakeStagingReady(InputArrayMap& inputs) {
    for (auto& entry : inputs) {
        entry.second = StagingReady(entry.second);
    }
}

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
            const py::array input = StagingReady(input_tensor);
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunSingleInput(input, options));
        },
        // Only a real ndarray selects this form: a list or a scalar is never
        // turned into an array here.
        py::arg("input_tensor").noconvert());
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, InputArrayMap input_tensors, const py::kwargs& kwargs) {
            MakeStagingReady(input_tensors);
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunInputDict(input_tensors, options));
        },
        py::arg("input_tensors"));
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, RunRequest multi_input_tensors, const py::kwargs& kwargs) {
            for (auto& model : multi_input_tensors) {
                MakeStagingReady(model.second);
            }
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return ResultInModelOrder(self, self.RunMultiModel(multi_input_tensors, options));
        },
        py::arg("multi_input_tensors"));
}
