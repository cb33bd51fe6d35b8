// The record of recent task submissions, for tests: what each task carried
// and which core ran it.
#ifndef QZ_EMULATOR_KRT_TASK_RECORDS_H
#define QZ_EMULATOR_KRT_TASK_RECORDS_H

#include <cstdint>

#include "qzkrt.h"

namespace qz_krt {

// Identifies one record. A record cleared away (or pushed out of the ring)
// since the submission is no longer updated.
struct RecordTicket {
    uint64_t epoch = 0;
    uint64_t sequence = 0;
};

constexpr int32_t kTaskRecordCapacity = 1024;

RecordTicket RecordSubmission(const qzKRTSubmitOptions& options, const char* model_name);
void RecordCore(const RecordTicket& ticket, int32_t core);

// Held across fork, so that the child gets the ring unlocked.
void LockTaskRecordsForFork();
void UnlockTaskRecordsAfterFork();

}  // namespace qz_krt

#endif  // QZ_EMULATOR_KRT_TASK_RECORDS_H
