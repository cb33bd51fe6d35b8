// (placeholder until this area is bound)
#include "bindings.h"

void RegisterScheduling(RuntimeClass& cls) {}
