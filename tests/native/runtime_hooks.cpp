// Test hooks of the runtime (loading, scheduling).
#include <pybind11/pybind11.h>

void RegisterRuntimeHooks(pybind11::module_&) {}
