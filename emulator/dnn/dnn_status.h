// Status values of the emulated model runtime. Each has a fixed text, handed
// out by qzDNNGetErrorDesc; docs/qzm-format.md lists them for users.
#ifndef QZ_EMULATOR_DNN_STATUS_H
#define QZ_EMULATOR_DNN_STATUS_H

#include <cstdint>

namespace qz_emulator_dnn {

enum DnnStatus : int32_t {
    kDnnOk = 0,
    kDnnNullArgument = 1,
    kDnnInvalidArgument = 2,
    kDnnUnknownModelSet = 3,
    kDnnUnknownModel = 4,
    kDnnModelNotFound = 5,
    kDnnIndexOutOfRange = 6,
    kDnnFileOpenFailed = 7,
    kDnnFileNotRegular = 8,
    kDnnFileReadFailed = 9,
    kDnnBadMagic = 10,
    kDnnUnsupportedVersion = 11,
    kDnnCorruptFile = 12,
    kDnnInvalidModel = 13,
    kDnnTensorMismatch = 14,
    kDnnBadTensorMemory = 15,
    kDnnUnknownTask = 16,
    kDnnTaskNotDone = 17,
    kDnnTaskFailed = 18,
    kDnnOutOfMemory = 19,
    kDnnTaskCreationFailed = 20,
    kDnnBadSubtask = 21,
};

// One line on standard error, prefixed with the library's name and flushed:
// statuses alone cannot say which file, tensor or check was at fault.
void ReportProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line for a call that fails with status: the calling thread's next
// qzDNNGetErrorDesc(status) carries it after the status's text. Returns status.
int32_t ReportFailure(int32_t status, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_STATUS_H
