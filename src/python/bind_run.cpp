// Python binding of run(): three overloads, one per request form, and the
// conversion of keyword arguments into run options.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "bindings.h"

namespace py = pybind11;

namespace {

// model_name (a str) is the only keyword run() accepts.
RunOptions ConvertKeywordArguments(const py::kwargs& kwargs) {
    RunOptions options;
    for (const auto& item : kwargs) {
        // An exact str key is compared where it lies; any other key is first
        // turned into its text by str(), as the message needs anyway.
        const bool is_model_name = PyUnicode_CheckExact(item.first.ptr())
                                       ? PyUnicode_CompareWithASCIIString(item.first.ptr(), "model_name") == 0
                                       : std::string(py::str(item.first)) == "model_name";
        if (!is_model_name) {
            throw std::runtime_error("Unsupported type in kwargs: " + std::string(py::str(item.first)));
        }
        if (!PyUnicode_Check(item.second.ptr())) {
            throw std::runtime_error("\"model_name\" must be a str");
        }
        // Python keeps a str's UTF-8 text, so the option's string is made
        // once from it; text that has no UTF-8 form (a lone surrogate) fails
        // as the binding library's conversion makes it fail.
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.second.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            options.insert_or_assign("model_name",
                                     RunOptionValue(std::in_place_type<std::string>, item.second.cast<std::string>()));
            continue;
        }
        options.insert_or_assign("model_name",
                                 RunOptionValue(std::in_place_type<std::string>, text, static_cast<size_t>(size)));
    }
    return options;
}

// The result as it is, typed for Python signatures as
// dict[str, dict[str, numpy.ndarray]].
using ResultDict = py::typing::Dict<std::string, py::typing::Dict<std::string, py::array>>;

ResultDict Typed(RunResult result) { return py::reinterpret_steal<ResultDict>(result.release()); }

}  // namespace

void RegisterRun(RuntimeClass& cls) {
    // Each form returns the dict of dicts its run filled in, as it is.
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, const py::array& input_tensor, const py::kwargs& kwargs) {
            // Arrays reach staging as given: it makes a dense copy of one only
            // after every check of the run has passed.
            return Typed(self.RunSingleInput(input_tensor, ConvertKeywordArguments(kwargs)));
        },
        // Only a real ndarray selects this form: a list or a scalar is never
        // turned into an array here.
        py::arg("input_tensor").noconvert());
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, InputArrayMap input_tensors, const py::kwargs& kwargs) {
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return Typed(self.RunInputDict(std::move(input_tensors), options));
        },
        py::arg("input_tensors"));
    cls.def(
        "run",
        [](QZ_QZMRuntime& self, RunRequest multi_input_tensors, const py::kwargs& kwargs) {
            const RunOptions options = ConvertKeywordArguments(kwargs);
            return Typed(self.RunMultiModel(multi_input_tensors, options));
        },
        py::arg("multi_input_tensors"));
    // Once every overload is in place: the commonest calls skip the dispatcher.
    InstallRunFastEntry(cls);
}
