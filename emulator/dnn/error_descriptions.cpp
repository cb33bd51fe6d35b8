// Texts of the model runtime's statuses, and its standard-error reports.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "dnn_status.h"
#include "qz_emulator_control.h"
#include "qz_emulator_internal.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {
namespace {

// One lock keeps lines from concurrent tasks whole. It guards nothing but the
// writing of a line, so a child process made by fork() while another thread
// held it gets a new one instead of a lock that nobody would ever release.
// (Taking it around fork() instead would order it against every other lock.)
std::mutex report_mutex;

[[maybe_unused]] const bool kForkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { new (&report_mutex) std::mutex(); }) == 0;

}  // namespace

namespace {

// The reason of the last reported failure on this thread, until its status's
// description is asked for: a caller that turns the status into a message on
// the same thread (as the module does) gets the reason in that message.
struct LastFailure {
    int32_t status = kDnnOk;
    std::string reason;
    std::string description;  // what qzDNNGetErrorDesc last handed out with a reason
};
thread_local LastFailure last_failure;

std::atomic<bool> reports_to_stderr{true};

void Report(int32_t status, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    char stack_text[512];
    const int length = std::vsnprintf(stack_text, sizeof stack_text, format, copy);
    va_end(copy);
    if (length < 0) stack_text[0] = '\0';
    std::string text;
    try {
        if (length >= 0 && static_cast<size_t>(length) >= sizeof stack_text) {
            text.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(text.data(), text.size(), format, arguments);
            text.resize(static_cast<size_t>(length));
        } else if (length >= 0) {
            text.assign(stack_text, static_cast<size_t>(length));
        }
        last_failure.status = status;
        last_failure.reason = text;
    } catch (...) {
        // Without memory the reason stays on standard error alone.
        last_failure.status = kDnnOk;
    }
    if (!reports_to_stderr.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(report_mutex);
    std::fprintf(stderr, "qzDNN: %s\n", text.empty() ? stack_text : text.c_str());
    std::fflush(stderr);
}

// The status's fixed text, or that text and the reason when this thread's last
// reported failure had this status. The reason is handed out once: a caller
// that asks after each failure (the module does) never sees it beside a later
// failure of the same status that reported nothing. A later report replaces it.
const char* WithReason(int32_t status, const char* text) {
    if (last_failure.status != status || status == kDnnOk || last_failure.reason.empty()) return text;
    try {
        last_failure.description = std::string(text) + ": " + last_failure.reason;
    } catch (...) {
        return text;
    }
    last_failure.status = kDnnOk;
    last_failure.reason.clear();
    return last_failure.description.c_str();
}

}  // namespace

void ReportProblem(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Report(kDnnOk, format, arguments);
    va_end(arguments);
}

int32_t ReportFailure(int32_t status, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Report(status, format, arguments);
    va_end(arguments);
    return status;
}

}  // namespace qz_emulator_dnn

extern "C" void qzEmuSetDnnReportsToStderr(int32_t enabled) {
    qz_emulator_dnn::reports_to_stderr.store(enabled != 0, std::memory_order_relaxed);
}

extern "C" void qzEmuForgetDnnReason(void) {
    qz_emulator_dnn::last_failure.status = qz_emulator_dnn::kDnnOk;
    qz_emulator_dnn::last_failure.reason.clear();
}

namespace {

const char* StatusText(int32_t status) {
    using namespace qz_emulator_dnn;
    switch (status) {
        case kDnnOk:
            return "success";
        case kDnnNullArgument:
            return "null pointer argument";
        case kDnnInvalidArgument:
            return "invalid argument";
        case kDnnUnknownModelSet:
            return "unknown or released model set handle";
        case kDnnUnknownModel:
            return "unknown model handle";
        case kDnnModelNotFound:
            return "no model of that name in the model set";
        case kDnnIndexOutOfRange:
            return "index out of range";
        case kDnnFileOpenFailed:
            return "model file cannot be opened";
        case kDnnFileNotRegular:
            return "model file is not a regular file";
        case kDnnFileReadFailed:
            return "model file read error";
        case kDnnBadMagic:
            return "not a qzm model file";
        case kDnnUnsupportedVersion:
            return "unsupported qzm format version";
        case kDnnCorruptFile:
            return "qzm model file truncated or corrupt";
        case kDnnInvalidModel:
            return "invalid model in qzm file";
        case kDnnTensorMismatch:
            return "tensor record does not match the model";
        case kDnnBadTensorMemory:
            return "tensor memory is not a live block large enough for the tensor";
        case kDnnUnknownTask:
            return "unknown or released task handle";
        case kDnnTaskNotDone:
            return "task has not finished";
        case kDnnTaskFailed:
            return "task failed while running";
        case kDnnOutOfMemory:
            return "out of host memory";
        case kDnnTaskCreationFailed:
            return "task could not be created";
        case kDnnBadSubtask:
            return "no such subtask";
        default:
            return "unknown status";
    }
}

}  // namespace

// Each status has its fixed text; the last failure reported on the calling
// thread adds its reason to the text of its status, once. An armed failure
// has no status to return here, so it hands out a null text.
extern "C" const char* qzDNNGetErrorDesc(int32_t status) {
    if (qzEmuFailurePoint("qzDNNGetErrorDesc", nullptr, nullptr) != 0) return nullptr;
    return qz_emulator_dnn::WithReason(status, StatusText(status));
}
