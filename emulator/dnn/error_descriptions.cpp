// (placeholder until the model runtime is emulated)
#include "qzdnn.h"

extern "C" const char* qzDNNGetErrorDesc(int32_t) { return "unknown status"; }
