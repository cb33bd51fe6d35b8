/* Task and memory runtime of the JPU accelerator: cached memory shared by CPU
 * and accelerator, cache maintenance, task submission, waiting and release.
 *
 * Declarations only. The default build links the emulated accelerator in
 * emulator/; a board build links the maker's library (see README). Every
 * operation returns an int32 status, 0 meaning success. */
#ifndef QZ_PLATFORM_QZKRT_H
#define QZ_PLATFORM_QZKRT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One inference task; built by qzDNNInferV2, run and released here. */
typedef void* qzKRTTaskHandle;

/* One block of cached memory. hostPtr is the CPU's view of the bytes; the
 * accelerator knows the block by deviceAddr. A by-value copy of a block can be
 * freed in place of the block it was copied from. */
typedef struct qzKRTMemBlock {
    uint64_t deviceAddr;
    void* hostPtr;
    uint64_t size;
} qzKRTMemBlock;

/* Settings of one submitted task. Zero-fill before setting fields: the
 * reserved words must stay zero. */
typedef struct qzKRTSubmitOptions {
    int32_t priority; /* 0 to 255 */
    uint32_t reserved0;
    int64_t customId;
    uint64_t coreMask; /* bit n allows core n; 0x80 lets the runtime choose */
    uint32_t deviceId;
    uint32_t reserved1;
} qzKRTSubmitOptions;

/* Cache maintenance modes of qzKRTMemFlush. */
#define QZ_KRT_FLUSH_TO_CPU 1    /* make what the accelerator wrote visible to the CPU */
#define QZ_KRT_FLUSH_TO_DEVICE 2 /* make what the CPU wrote visible to the accelerator */

/* Core mask value meaning "no core chosen". */
#define QZ_KRT_CORE_MASK_ANY 0x80u

int32_t qzKRTMallocCached(qzKRTMemBlock* block, uint64_t size, int32_t flags);
int32_t qzKRTMemFlush(qzKRTMemBlock* block, int32_t mode);
int32_t qzKRTFree(qzKRTMemBlock* block);
int32_t qzKRTSubmitTask(qzKRTTaskHandle task, const qzKRTSubmitOptions* options);
int32_t qzKRTWaitTaskDone(qzKRTTaskHandle task, int32_t timeout);
int32_t qzKRTReleaseTask(qzKRTTaskHandle task);
const char* qzKRTGetErrorDesc(int32_t status);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(qzKRTMemBlock) == 24, "qzKRTMemBlock is three 64-bit fields");
static_assert(sizeof(qzKRTSubmitOptions) == 32, "qzKRTSubmitOptions is 32 bytes");
static_assert(offsetof(qzKRTSubmitOptions, priority) == 0, "priority at offset 0");
static_assert(offsetof(qzKRTSubmitOptions, customId) == 8, "customId at offset 8");
static_assert(offsetof(qzKRTSubmitOptions, coreMask) == 16, "coreMask at offset 16");
static_assert(offsetof(qzKRTSubmitOptions, deviceId) == 24, "deviceId at offset 24");
#else
_Static_assert(sizeof(qzKRTMemBlock) == 24, "qzKRTMemBlock is three 64-bit fields");
_Static_assert(sizeof(qzKRTSubmitOptions) == 32, "qzKRTSubmitOptions is 32 bytes");
_Static_assert(offsetof(qzKRTSubmitOptions, priority) == 0, "priority at offset 0");
_Static_assert(offsetof(qzKRTSubmitOptions, customId) == 8, "customId at offset 8");
_Static_assert(offsetof(qzKRTSubmitOptions, coreMask) == 16, "coreMask at offset 16");
_Static_assert(offsetof(qzKRTSubmitOptions, deviceId) == 24, "deviceId at offset 24");
#endif

#endif /* QZ_PLATFORM_QZKRT_H */
