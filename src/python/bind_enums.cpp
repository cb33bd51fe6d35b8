// The element-type and quantisation-kind enumerations, reached only through
// their classes (nothing is exported to the module).
#include "bindings.h"

namespace py = pybind11;

void RegisterEnums(py::module_& module) {
    py::enum_<qzDNNDataType>(module, "qzDNNDataType")
        .value("S4", S4)
        .value("U4", U4)
        .value("S8", S8)
        .value("U8", U8)
        .value("F16", F16)
        .value("S16", S16)
        .value("U16", U16)
        .value("F32", F32)
        .value("S32", S32)
        .value("U32", U32)
        .value("F64", F64)
        .value("S64", S64)
        .value("U64", U64)
        .value("BOOL8", BOOL8)
        .value("MAX", MAX);

    py::enum_<qzDNNQuantiType>(module, "qzDNNQuantiType").value("NONE", NONE).value("SCALE", SCALE);
}
