// Footprints and dense copies of strided tensors.
#include "tensor_layout.h"

#include <cstring>

#include "element_types.h"

namespace qz_emulator_dnn {
namespace {

// Calls visit(row offset) for every innermost row, in row-major order.
template <typename Visitor>
void ForEachRowOffset(const TensorLayout& layout, Visitor&& visit) {
    // Every axis but the innermost selects a row; a scalar (no dims) is one row at offset 0.
    const size_t outer_axes = layout.dims.empty() ? 0 : layout.dims.size() - 1;
    for (size_t axis = 0; axis < layout.dims.size(); ++axis) {
        // A zero dim means no rows, and visit is never called.
        if (layout.dims[axis] == 0) return;
    }
    std::vector<int64_t> index(outer_axes, 0);
    uint64_t offset = 0;
    // Example: dims [2, 3, 4] with strides [48, 16, 4] visit offsets 0, 16, 32, 48, 64, 80.
    while (true) {
        visit(offset);
        // Advance the outer index like an odometer, innermost outer axis first.
        size_t axis = outer_axes;
        while (axis > 0) {
            --axis;
            if (++index[axis] < layout.dims[axis]) {
                offset += static_cast<uint64_t>(layout.strides[axis]);
                break;
            }
            // Rewinds this axis to index 0 by subtracting (dim - 1) * stride, then carries into
            // the next outer axis.
            offset -= static_cast<uint64_t>(layout.strides[axis]) * static_cast<uint64_t>(layout.dims[axis] - 1);
            index[axis] = 0;
            // Wrapping axis 0 means every row has been visited.
            if (axis == 0) return;
        }
        // With no outer axes there is exactly one row.
        if (outer_axes == 0) return;
    }
}

// Four-bit rows are rounded up to whole bytes, so 5 elements take 3 bytes.
uint64_t RowBytes(const TensorLayout& layout) {
    const uint64_t length = layout.dims.empty() ? 1 : static_cast<uint64_t>(layout.dims.back());
    if (IsFourBitType(layout.element_type)) return (length + 1) / 2;
    return length * static_cast<uint64_t>(LayoutElementSize(layout.element_type));
}

}  // namespace

// Fails on a negative dim or on overflow; empty dims give 1.
bool ElementCount(const std::vector<int64_t>& dims, uint64_t* count) {
    uint64_t product = 1;
    for (int64_t dim : dims) {
        if (dim < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(dim), &product)) return false;
    }
    *count = product;
    return true;
}

// Bytes from the base to the end of the last row: one row's bytes plus (dim - 1) * stride for each
// outer axis. Example: float dims [2, 3] with strides [16, 4] give 12 + 16 = 28. Any zero dim
// gives 0 before the strides are looked at, and a negative stride fails.
bool LayoutFootprint(const TensorLayout& layout, uint64_t* bytes) {
    for (int64_t dim : layout.dims) {
        if (dim < 0) return false;
        if (dim == 0) {
            *bytes = 0;
            return true;
        }
    }
    const uint64_t length = layout.dims.empty() ? 1 : static_cast<uint64_t>(layout.dims.back());
    const uint64_t element_bytes = static_cast<uint64_t>(LayoutElementSize(layout.element_type));
    uint64_t total = 0;
    if (IsFourBitType(layout.element_type)) {
        total = (length + 1) / 2;
    } else if (__builtin_mul_overflow(length, element_bytes, &total)) {
        return false;
    }
    for (size_t axis = 0; axis + 1 < layout.dims.size(); ++axis) {
        uint64_t reach;
        if (layout.strides[axis] < 0 ||
            __builtin_mul_overflow(static_cast<uint64_t>(layout.dims[axis] - 1),
                                   static_cast<uint64_t>(layout.strides[axis]), &reach) ||
            __builtin_add_overflow(total, reach, &total)) {
            return false;
        }
    }
    *bytes = total;
    return true;
}

// Rows are written back to back in row-major order, so dense must hold the row count times
// RowBytes.
void PackDense(const TensorLayout& layout, const uint8_t* base, uint8_t* dense) {
    const uint64_t row_bytes = RowBytes(layout);
    ForEachRowOffset(layout, [&](uint64_t offset) {
        std::memcpy(dense, base + offset, row_bytes);
        dense += row_bytes;
    });
}

void UnpackDense(const TensorLayout& layout, const uint8_t* dense, uint8_t* base) {
    const uint64_t row_bytes = RowBytes(layout);
    ForEachRowOffset(layout, [&](uint64_t offset) {
        std::memmove(base + offset, dense, row_bytes);
        dense += row_bytes;
    });
}

// The innermost stride is the element size, and each outer stride is the next inner stride times
// that inner dim; float dims [2, 3] give strides [12, 4].
TensorLayout DenseLayout(int32_t element_type, const std::vector<int64_t>& dims) {
    TensorLayout layout;
    layout.element_type = element_type;
    layout.dims = dims;
    layout.strides.assign(dims.size(), 0);
    int64_t stride = LayoutElementSize(element_type);
    for (size_t axis = dims.size(); axis > 0; --axis) {
        layout.strides[axis - 1] = stride;
        stride *= dims[axis - 1];
    }
    return layout;
}

}  // namespace qz_emulator_dnn
