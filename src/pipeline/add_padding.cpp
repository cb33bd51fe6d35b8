// The padded copy: a dense row-major source spread out to a destination laid
// out with byte strides, the innermost axis packed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "qz_qzm_runtime.h"

namespace {

// Reports a null pointer on standard error; true when the copy must not go on.
bool ReportNullPointer(const void* pointer, const char* label) {
    if (pointer != nullptr) {
        return false;
    }
    std::cerr << label << " is null pointer" << std::endl;
    return true;
}

}  // namespace

int add_padding(void* dst, const void* src, unsigned int ndim, const unsigned int* dims, const long* strides,
                unsigned int element_size) {
    if (ReportNullPointer(dst, "output") || ReportNullPointer(src, "input") || ReportNullPointer(dims, "dim") ||
        ReportNullPointer(strides, "stride")) {
        return -1;
    }
    add_padding_core(dst, src, ndim, dims, strides, element_size);
    return 0;
}

void add_padding_core(void* dst, const void* src, unsigned int ndim, const unsigned int* dims, const long* strides,
                      unsigned int element_size) {
    if (ndim == 0) {
        // A scalar has one element at offset 0; without this the recursion below
        // would never reach its one-axis end.
        std::memcpy(dst, src, element_size);
        return;
    }
    if (ndim == 1) {
        // The row length is a 32-bit quantity; staging refuses rows that do not fit.
        std::memcpy(dst, src, element_size * dims[0]);
        return;
    }
    if (dims[0] == 0) {
        return;
    }
    uint64_t slice_bytes = element_size;
    for (unsigned int axis = 1; axis < ndim; ++axis) {
        slice_bytes *= dims[axis];
    }
    auto* destination = static_cast<unsigned char*>(dst);
    const auto* source = static_cast<const unsigned char*>(src);
    for (uint64_t index = 0; index < dims[0]; ++index) {
        add_padding_core(destination + static_cast<std::ptrdiff_t>(index) * strides[0], source + index * slice_bytes,
                         ndim - 1, dims + 1, strides + 1, element_size);
    }
}
