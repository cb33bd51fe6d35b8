// (placeholder until this area is bound)
#include "bindings.h"

void RegisterCatalogueProperties(RuntimeClass& cls) {}
