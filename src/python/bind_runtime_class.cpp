// (placeholder until this area is bound)
#include "bindings.h"

RuntimeClass RegisterRuntimeClass(pybind11::module_& module) { return RuntimeClass(module, "QZ_QZMRuntime"); }
