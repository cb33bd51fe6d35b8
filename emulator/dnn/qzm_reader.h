// Reading .qzm files (layout in docs/qzm-format.md). Every count, length and
// reference is checked against the bytes and tables that exist, so a damaged
// file is refused with a status and a reason, never read past its end.
#ifndef QZ_EMULATOR_DNN_QZM_READER_H
#define QZ_EMULATOR_DNN_QZM_READER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qzm_model.h"

namespace qz_emulator_dnn {

// A file that cannot be loaded: the status to return and why.
class QzmLoadError : public std::runtime_error {
public:
    QzmLoadError(int32_t status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
    int32_t status() const { return status_; }

private:
    int32_t status_;
};

ModelFile ParseQzm(const uint8_t* data, size_t size);
ModelFile ReadQzmFile(const char* path);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_QZM_READER_H
