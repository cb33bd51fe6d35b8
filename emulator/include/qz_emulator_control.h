/* Control interface of the emulated accelerator, for tests and benchmarks
 * only. Exported by libqzKRT; Python reaches it through qz_emulator.control
 * (ctypes). Nothing in the QZ_QZMRuntime module calls it. */
#ifndef QZ_EMULATOR_CONTROL_H
#define QZ_EMULATOR_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters since the last qzEmuResetCounters (live_* are never reset: they
 * describe what is alive now). */
typedef struct qzEmuCounters {
    int64_t live_blocks;
    int64_t live_bytes;
    int64_t allocations;
    int64_t frees;
    int64_t flushes_to_cpu;    /* mode 1 */
    int64_t flushes_to_device; /* mode 2 */
    int64_t model_sets_alive;
    int64_t tasks_created;
    int64_t tasks_submitted;
    int64_t tasks_released;
    int64_t tasks_alive;
    int64_t guard_violations; /* writes past a block's end seen so far */
} qzEmuCounters;

/* What one submitted task carried, and which core ran it. */
typedef struct qzEmuTaskRecord {
    uint64_t sequence; /* submission order, from 1 */
    int32_t priority;
    uint32_t deviceId;
    int64_t customId;
    uint64_t coreMask;
    int32_t core; /* core 0..3 that ran it; -1 while queued */
    int32_t reserved;
    char model[64]; /* model name, truncated, NUL-terminated */
} qzEmuTaskRecord;

void qzEmuGetCounters(qzEmuCounters* counters);
void qzEmuResetCounters(void);

/* Make the named operation (for example "qzKRTMallocCached") return status
 * once, after skip_calls successful calls that match. model and tensor, when
 * non-null, restrict the matching calls to that model name or tensor name.
 * Returns 0, or a non-zero status for an unknown operation or status 0. */
int32_t qzEmuArmFailure(const char* operation, int32_t status, uint32_t skip_calls, const char* model,
                        const char* tensor);
void qzEmuDisarmAll(void);

/* Copies up to capacity records of the most recent submissions, oldest
 * first, and returns how many were copied. */
int32_t qzEmuGetTaskRecords(qzEmuTaskRecord* records, int32_t capacity);
void qzEmuClearTaskRecords(void);

/* Strict coherence (the default) keeps separate CPU and accelerator views of
 * every block, so a forgotten flush shows stale bytes. With it off both views
 * share memory and flushes only count: benchmarks use this to measure the
 * module rather than the emulation of caches. */
void qzEmuSetStrictCoherence(int32_t strict);

/* How long, in microseconds, a thread waiting for a task (20 by default) and a
 * core that ran out of work (60) poll before they sleep; 0 sleeps at once,
 * a negative value counts as 0. Benchmarks compare the two. */
void qzEmuSetPollBudgets(int32_t wait_microseconds, int32_t core_idle_microseconds);

/* Tests only. While held (non-zero), the cores' threads run no task body:
 * a task still goes to a core, but its body runs only when a thread waits
 * for it without a timeout, which then runs it itself. Letting go (0) sends
 * the core threads to the tasks handed to them meanwhile. */
void qzEmuHoldCoreThreads(int32_t held);

/* Exported by libqzDNN. Whether the model runtime writes the reason of a
 * failed call to standard error as well (the default: yes). The reason also
 * follows the status's text in the calling thread's next qzDNNGetErrorDesc,
 * so a tool that shows the module's messages turns the line off rather than
 * print every reason twice. */
void qzEmuSetDnnReportsToStderr(int32_t enabled);
/* Exported by libqzDNN. Drops the calling thread's reason that no
 * qzDNNGetErrorDesc has taken yet (a test's failure that nobody described),
 * so that the next failure of its status is described by its text alone. */
void qzEmuForgetDnnReason(void);

/* Exported by libqzDNN: debug probes of the emulator's execution, for tools
 * (qzm bench --per-op, qzm compare). Enabling or disabling either clears what
 * it gathered. */

/* The time of each operation of every task, summed per model and position. */
typedef struct qzEmuOperationTime {
    char model[64]; /* model name, truncated, NUL-terminated */
    char name[64];  /* the operation's name (its ONNX operator for imported models) */
    uint32_t position;
    uint32_t reserved;
    uint64_t count;
    uint64_t nanoseconds;
} qzEmuOperationTime;

void qzEmuSetOperationTiming(int32_t enabled);
/* Copies up to capacity entries, in model and position order, and returns how
 * many were copied; with records null, returns how many there are. */
int32_t qzEmuGetOperationTimes(qzEmuOperationTime* records, int32_t capacity);

/* While enabled, each run keeps a copy of its model's scratch tensors (dense,
 * in their element type), replacing the previous run's. */
void qzEmuSetScratchCapture(int32_t enabled);
/* The byte size of the copy of the model's scratch tensor index (copying up
 * to capacity bytes into buffer when it is not null), or -1 if none is kept. */
int64_t qzEmuGetCapturedScratch(const char* model, uint32_t index, void* buffer, uint64_t capacity);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QZ_EMULATOR_CONTROL_H */
