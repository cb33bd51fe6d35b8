// (placeholder until the task runtime is emulated)
#include "qzkrt.h"

extern "C" const char* qzKRTGetErrorDesc(int32_t) { return "unknown status"; }
