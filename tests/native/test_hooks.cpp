// Test-only binding: native operations that Python cannot reach through the
// shipped module. Built only with QZ_BUILD_TEST_HOOKS; never shipped.
#include <pybind11/pybind11.h>

void RegisterRuntimeHooks(pybind11::module_& module);   // runtime_hooks.cpp
void RegisterPipelineHooks(pybind11::module_& module);  // pipeline_hooks.cpp
void RegisterFloorHooks(pybind11::module_& module);     // floor_hooks.cpp

PYBIND11_MODULE(_qz_test_hooks, module) {
    module.doc() = "Test-only hooks of QZ_QZMRuntime";
    RegisterRuntimeHooks(module);
    RegisterPipelineHooks(module);
    RegisterFloorHooks(module);
}
