// The qzDNNTensor records of a run's input and output lists: how each one
// starts, and the dimension count that every later step indexes by.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

#include "message_text.h"
#include "qzdnn.h"
#include "runtime_types.h"

// A record whose every byte is zero: its block counts as unallocated until
// the platform fills it, so a failure before then frees nothing.
inline qzDNNTensor& AppendZeroedRecord(TensorList& tensors) {
    tensors.emplace_back();
    std::memset(&tensors.back(), 0, sizeof(qzDNNTensor));
    return tensors.back();
}

// dims and strides hold QZ_DNN_MAX_DIMS entries: a count the platform reports
// outside 0..QZ_DNN_MAX_DIMS would have every later step read past them.
// `side` is "input" or "output".
inline void CheckDimensionCount(const char* side, const std::string& model_name, const std::string& tensor_name,
                                int32_t num_dimensions) {
    if (num_dimensions < 0 || num_dimensions > QZ_DNN_MAX_DIMS) {
        throw MakeRuntimeError("Unsupported model: " + std::string(side) + " " + tensor_name + " of model " +
                               model_name + " has " + std::to_string(num_dimensions) + " dimensions, at most " +
                               std::to_string(QZ_DNN_MAX_DIMS) + " are supported.");
    }
}
