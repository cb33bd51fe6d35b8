/* What libqzKRT offers libqzDNN inside the emulated accelerator: failure
 * points, model-set accounting, task creation and the accelerator's view of
 * memory blocks. Not part of the platform interface; the module never sees
 * it. */
#ifndef QZ_EMULATOR_INTERNAL_H
#define QZ_EMULATOR_INTERNAL_H

#include <stdint.h>

#include "qzkrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every emulated operation calls this first; a non-zero result is the status
 * that an armed failure asks the operation to return. model and tensor may
 * be null. */
int32_t qzEmuFailurePoint(const char* operation, const char* model, const char* tensor);

/* +1 when a model set is initialised, -1 when it is released. */
void qzEmuCountModelSet(int32_t delta);

/* Work of one task, run on an emulated core. ctx belongs to the task and is
 * destroyed with it by destroy (which may be null). */
typedef void (*qzEmuTaskBody)(void* ctx);
typedef void (*qzEmuTaskDestroy)(void* ctx);

int32_t qzEmuCreateTask(qzKRTTaskHandle* task, qzEmuTaskBody body, qzEmuTaskDestroy destroy, void* ctx,
                        const char* model_name);
/* The context of a live task; *done tells whether its body has finished. */
int32_t qzEmuTaskContext(qzKRTTaskHandle task, void** ctx, int32_t* done);

/* The core mask the running task was submitted with, when called from its
 * body's thread (QZ_KRT_CORE_MASK_ANY for any core); 0 elsewhere. */
uint64_t qzEmuRunningTaskCoreMask(void);

/* The accelerator's view of the block known by deviceAddr, and its size. */
int32_t qzEmuDeviceView(uint64_t deviceAddr, void** device_ptr, uint64_t* size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QZ_EMULATOR_INTERNAL_H */
