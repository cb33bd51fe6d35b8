// (placeholder until this area is bound)
#include "bindings.h"

void RegisterRecords(pybind11::module_& module) {}
