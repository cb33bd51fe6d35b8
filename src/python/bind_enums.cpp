// (placeholder until this area is bound)
#include "bindings.h"

void RegisterEnums(pybind11::module_& module) {}
