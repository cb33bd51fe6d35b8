// The runtime class: its two constructors and the properties that need
// nothing beyond loading.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.h"

namespace py = pybind11;

RuntimeClass RegisterRuntimeClass(py::module_& module) {
    RuntimeClass cls(module, "QZ_QZMRuntime");
    // A str never converts to a list of paths, so the single-path form always
    // wins for a string and the list form for any other sequence.
    cls.def(py::init<const std::string&>(), py::arg("model_file"))
        .def(py::init<const std::vector<std::string>&>(), py::arg("model_files"))
        // Readable on the class itself: no model file is needed to ask for it.
        .def_property_readonly_static("version", [](const py::object&) { return QZ_QZMRuntime::GetVersion(); })
        .def_property_readonly("model_names", &QZ_QZMRuntime::GetModelNames)
        .def_property_readonly("model_count", &QZ_QZMRuntime::GetModelCount);
    return cls;
}
