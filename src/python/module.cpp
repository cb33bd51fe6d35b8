// Entry point of the QZ_QZMRuntime extension module: registers every area in order.
#include <pybind11/pybind11.h>

#include "bindings.h"

PYBIND11_MODULE(QZ_QZMRuntime, module, pybind11::multiple_interpreters::not_supported()) {
    module.doc() = "Pybind11 binding for QZ_QZMRuntime class";
    RegisterEnums(module);
    RegisterRecords(module);
    RuntimeClass cls = RegisterRuntimeClass(module);
    RegisterCatalogueProperties(cls);
    RegisterScheduling(cls);
    RegisterRun(cls);
}
