// The record classes QuantParams (read-only, made only by the runtime) and
// SchedParam (free to build and change; changes reach a runtime only through
// set_scheduling_params).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <vector>

#include "bindings.h"

namespace py = pybind11;

namespace {

// A new array owning a copy, so writing into it never reaches the record.
template <typename Value>
py::array_t<Value> CopyToArray(const std::vector<Value>& values) {
    return py::array_t<Value>(static_cast<py::ssize_t>(values.size()), values.data());
}

}  // namespace

void RegisterRecords(py::module_& module) {
    py::class_<QuantParams>(module, "QuantParams")
        .def_property_readonly("scale", [](const QuantParams& quant) { return CopyToArray(quant.scale); })
        .def_property_readonly("zero_point", [](const QuantParams& quant) { return CopyToArray(quant.zero_point); })
        .def_property_readonly("quant_type", [](const QuantParams& quant) { return quant.quant_type; })
        .def_property_readonly("axis", [](const QuantParams& quant) { return quant.axis; });

    py::class_<SchedParam>(module, "SchedParam")
        .def(py::init<>())
        .def_readwrite("priority", &SchedParam::priority)
        .def_readwrite("customId", &SchedParam::customId)
        .def_readwrite("jpu_cores", &SchedParam::jpu_cores)
        .def_readwrite("deviceId", &SchedParam::deviceId);
}
