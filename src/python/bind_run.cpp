// (placeholder until this area is bound)
#include "bindings.h"

void RegisterRun(RuntimeClass& cls) {}
