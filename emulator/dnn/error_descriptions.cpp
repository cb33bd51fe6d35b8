// Texts of the model runtime's statuses, and its standard-error reports.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include <pthread.h>

#include "dnn_status.h"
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

void ReportProblem(const char* format, ...) {
    std::lock_guard<std::mutex> lock(report_mutex);
    std::fputs("qzDNN: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace qz_emulator_dnn

// An armed failure has no status to return here, so it hands out a null text.
extern "C" const char* qzDNNGetErrorDesc(int32_t status) {
    using namespace qz_emulator_dnn;
    if (qzEmuFailurePoint("qzDNNGetErrorDesc", nullptr, nullptr) != 0) return nullptr;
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
