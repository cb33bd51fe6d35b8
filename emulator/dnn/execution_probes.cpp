// Debug probes of the emulator's execution: per-operation times and captured
// scratch tensors, for the control interface only.
#include "execution_probes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qz_emulator_control.h"

namespace qz_emulator_dnn {

std::atomic<bool> g_time_operations{false};
std::atomic<bool> g_capture_scratch{false};

namespace {

struct OperationTime {
    std::string name;
    uint64_t count = 0;
    uint64_t nanoseconds = 0;
};

// Keyed by model name and position: tasks of one model on several cores add
// to the same entry. Reports come out in model and graph order.
struct Probes {
    std::mutex mutex;
    std::map<std::pair<std::string, uint32_t>, OperationTime> times;
    std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> scratch;
};

Probes& State() {
    static Probes* probes = new Probes();  // never destroyed: core threads may still record at exit
    return *probes;
}

void CopyName(char* target, size_t capacity, const std::string& name) {
    const size_t length = std::min(name.size(), capacity - 1);
    std::memcpy(target, name.data(), length);
    target[length] = '\0';
}

}  // namespace

void RecordOperationTime(const Model& model, size_t position, std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    try {
        std::lock_guard<std::mutex> lock(State().mutex);
        OperationTime& entry = State().times[{model.name, static_cast<uint32_t>(position)}];
        if (entry.count == 0) entry.name = model.ops[position].name;
        entry.count += 1;
        entry.nanoseconds += static_cast<uint64_t>(std::max<int64_t>(nanoseconds, 0));
    } catch (...) {
        // A debug figure lost to a failed allocation must not fail the task.
    }
}

void CaptureScratch(const Model& model, size_t index, const uint8_t* bytes, uint64_t size) {
    try {
        std::vector<uint8_t> copy(bytes, bytes + size);
        std::lock_guard<std::mutex> lock(State().mutex);
        State().scratch[{model.name, static_cast<uint32_t>(index)}] = std::move(copy);
    } catch (...) {
        // As above: the run goes on without this copy.
    }
}

}  // namespace qz_emulator_dnn

using namespace qz_emulator_dnn;

extern "C" void qzEmuSetOperationTiming(int32_t enabled) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().times.clear();
    }
    g_time_operations.store(enabled != 0, std::memory_order_relaxed);
}

extern "C" int32_t qzEmuGetOperationTimes(qzEmuOperationTime* records, int32_t capacity) {
    std::lock_guard<std::mutex> lock(State().mutex);
    int32_t copied = 0;
    for (const auto& [key, entry] : State().times) {
        if (records == nullptr || copied >= capacity) break;
        qzEmuOperationTime& record = records[copied++];
        std::memset(&record, 0, sizeof record);
        CopyName(record.model, sizeof record.model, key.first);
        CopyName(record.name, sizeof record.name, entry.name);
        record.position = key.second;
        record.count = entry.count;
        record.nanoseconds = entry.nanoseconds;
    }
    return records == nullptr ? static_cast<int32_t>(State().times.size()) : copied;
}

extern "C" void qzEmuSetScratchCapture(int32_t enabled) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().scratch.clear();
    }
    g_capture_scratch.store(enabled != 0, std::memory_order_relaxed);
}

extern "C" int64_t qzEmuGetCapturedScratch(const char* model, uint32_t index, void* buffer, uint64_t capacity) {
    if (model == nullptr) return -1;
    std::lock_guard<std::mutex> lock(State().mutex);
    const auto found = State().scratch.find({std::string(model), index});
    if (found == State().scratch.end()) return -1;
    const std::vector<uint8_t>& bytes = found->second;
    if (buffer != nullptr && !bytes.empty()) {
        std::memcpy(buffer, bytes.data(), std::min<uint64_t>(capacity, bytes.size()));
    }
    return static_cast<int64_t>(bytes.size());
}
