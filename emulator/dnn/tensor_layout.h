// Where a tensor's elements lie in its memory: dims and byte strides, with
// the innermost axis packed (the layout input staging produces).
#ifndef QZ_EMULATOR_DNN_TENSOR_LAYOUT_H
#define QZ_EMULATOR_DNN_TENSOR_LAYOUT_H

#include <cstdint>
#include <vector>

namespace qz_emulator_dnn {

struct TensorLayout {
    int32_t element_type = 0;
    std::vector<int64_t> dims;     // all non-negative
    std::vector<int64_t> strides;  // all non-negative; the innermost is the element size
};

// Product of the dims (1 for a 0-d tensor); false when it overflows.
bool ElementCount(const std::vector<int64_t>& dims, uint64_t* count);

// One past the last byte any element of the layout touches (0 when a dim is
// 0); false when it overflows. 4-bit rows take half a byte per element,
// rounded up.
bool LayoutFootprint(const TensorLayout& layout, uint64_t* bytes);

// Dense row-major copies of a laid-out tensor: PackDense gathers its rows
// into dense, UnpackDense spreads dense back into the layout, leaving the
// padding between rows untouched. Both need a type with a byte size and a
// base whose block covers the footprint.
void PackDense(const TensorLayout& layout, const uint8_t* base, uint8_t* dense);
void UnpackDense(const TensorLayout& layout, const uint8_t* dense, uint8_t* base);

// The layout of a dense tensor of these dims.
TensorLayout DenseLayout(int32_t element_type, const std::vector<int64_t>& dims);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_TENSOR_LAYOUT_H
