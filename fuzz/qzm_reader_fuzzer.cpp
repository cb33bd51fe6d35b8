// libFuzzer target: the emulator's .qzm reader on arbitrary bytes. A file is
// either read or refused with QzmLoadError; any other exception, a crash, a
// sanitizer report or a hang is a finding.
#include <cstddef>
#include <cstdint>

#include "qzm_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        qz_emulator_dnn::ParseQzm(data, size);
    } catch (const qz_emulator_dnn::QzmLoadError&) {
        // A refusal with a status is the reader doing its job.
    }
    return 0;
}
