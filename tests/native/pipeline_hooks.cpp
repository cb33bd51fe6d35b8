// Test hooks of the run pipeline (staging, padding).
#include <pybind11/pybind11.h>

void RegisterPipelineHooks(pybind11::module_&) {}
