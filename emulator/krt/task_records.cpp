// A ring of the last kTaskRecordCapacity submissions. Clearing starts a new
// epoch with sequence numbers from 1 again; tasks submitted before that can
// still finish without touching the new records.
#include "task_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "qz_emulator_control.h"

namespace qz_krt {
namespace {

// Slots are reused in sequence order, so a record stays readable until kTaskRecordCapacity newer
// submissions have pushed it out.
class TaskRecordRing {
public:
    RecordTicket Add(const qzKRTSubmitOptions& options, const char* model_name) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first submission of each epoch gets sequence 1.
        const uint64_t sequence = ++last_sequence_;
        qzEmuTaskRecord& record = SlotOf(sequence);
        // Resetting the slot first leaves record.model zero-filled, so the strncpy of at most
        // sizeof - 1 bytes always leaves it terminated.
        record = qzEmuTaskRecord{};
        record.sequence = sequence;
        record.priority = options.priority;
        record.deviceId = options.deviceId;
        record.customId = options.customId;
        record.coreMask = options.coreMask;
        record.core = -1;
        if (model_name != nullptr) std::strncpy(record.model, model_name, sizeof(record.model) - 1);
        return RecordTicket{epoch_, sequence};
    }

    // A stale ticket is ignored: after Clear the epoch differs, and after a wrap the slot holds a
    // newer sequence, for example 1029 in the slot of 5.
    void SetCore(const RecordTicket& ticket, int32_t core) {
        std::lock_guard<std::mutex> lock(mutex_);
        qzEmuTaskRecord& record = SlotOf(ticket.sequence);
        if (ticket.epoch == epoch_ && record.sequence == ticket.sequence) record.core = core;
    }

    int32_t Copy(qzEmuTaskRecord* out, int32_t capacity) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A negative capacity counts as 0; with last_sequence_ 1500 and capacity 10, count is 10
        // and records 1491 to 1500 are copied.
        const uint64_t held = std::min<uint64_t>(last_sequence_, kTaskRecordCapacity);
        const uint64_t count = std::min<uint64_t>(held, static_cast<uint64_t>(std::max(capacity, 0)));
        // The most recent count records, oldest first.
        const uint64_t first = last_sequence_ - count + 1;
        for (uint64_t i = 0; i < count; ++i) out[i] = SlotOf(first + i);
        return static_cast<int32_t>(count);
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++epoch_;
        last_sequence_ = 0;
        slots_.fill(qzEmuTaskRecord{});
    }

    void LockForFork() { mutex_.lock(); }
    void UnlockAfterFork() { mutex_.unlock(); }

private:
    // Sequence 1 maps to slot 0 and sequence 1025 to slot 0 again.
    qzEmuTaskRecord& SlotOf(uint64_t sequence) { return slots_[(sequence - 1) % kTaskRecordCapacity]; }

    std::mutex mutex_;
    uint64_t epoch_ = 0;
    uint64_t last_sequence_ = 0;
    std::array<qzEmuTaskRecord, kTaskRecordCapacity> slots_{};
};

TaskRecordRing& Ring() {
    static TaskRecordRing* ring = new TaskRecordRing;  // leaked: cores update it until the process ends
    return *ring;
}

}  // namespace

RecordTicket RecordSubmission(const qzKRTSubmitOptions& options, const char* model_name) {
    return Ring().Add(options, model_name);
}

void RecordCore(const RecordTicket& ticket, int32_t core) { Ring().SetCore(ticket, core); }

void LockTaskRecordsForFork() { Ring().LockForFork(); }

void UnlockTaskRecordsAfterFork() { Ring().UnlockAfterFork(); }

}  // namespace qz_krt

// A null buffer copies nothing and reports no records.
extern "C" int32_t qzEmuGetTaskRecords(qzEmuTaskRecord* records, int32_t capacity) {
    if (records == nullptr) return 0;
    return qz_krt::Ring().Copy(records, capacity);
}

extern "C" void qzEmuClearTaskRecords(void) { qz_krt::Ring().Clear(); }
