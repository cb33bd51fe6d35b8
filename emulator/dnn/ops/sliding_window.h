// The window that convolutions and pooling slide over the spatial axes of
// an N x C x D1 x ... tensor: its attributes (kernel_shape, strides,
// dilations, pads, ceil_mode) read and checked once at load, and where each
// output position's taps fall in the input.
#ifndef QZ_EMULATOR_DNN_OPS_SLIDING_WINDOW_H
#define QZ_EMULATOR_DNN_OPS_SLIDING_WINDOW_H

#include <array>
#include <cstdint>
#include <vector>

#include "graph_op.h"

namespace qz_emulator_dnn {

// Kernels handle up to three spatial axes; fewer are given leading axes of
// size 1 (with a kernel of 1), which change nothing.
constexpr size_t kMaxSpatialAxes = 3;

struct WindowAxis {
    int64_t input = 1;
    int64_t output = 1;
    int64_t kernel = 1;
    int64_t stride = 1;
    int64_t dilation = 1;
    int64_t pad_begin = 0;
    int64_t pad_end = 0;

    // Input position of tap t of output o (may fall in the padding).
    int64_t Position(int64_t o, int64_t t) const { return o * stride - pad_begin + t * dilation; }
    // The taps of output o that fall inside the input: [first, first + count).
    int64_t FirstTap(int64_t o) const;
    int64_t TapCount(int64_t o) const;
    // The outputs whose tap t falls inside the input: [first, end).
    int64_t FirstOutput(int64_t t) const;
    int64_t EndOutput(int64_t t) const;
};

struct Window {
    std::array<WindowAxis, kMaxSpatialAxes> axes;  // leading unit axes first
    size_t spatial_axes = 0;                       // as the operation has them

    int64_t InputVolume() const;
    int64_t OutputVolume() const;
    int64_t KernelVolume() const;
    // The result's spatial dims, as the operation has them.
    std::vector<int64_t> OutputDims() const;
};

enum class WindowKind { kConvolution, kPooling };

// Reads the window of an operation on input dims [N, C, spatial...]:
// kernel_shape (for a convolution the weights' spatial dims, which the
// attribute must repeat if given; for pooling required), strides,
// dilations, pads ([begin..., end...]) and, for pooling, ceil_mode. Refuses
// values ONNX does not allow and windows that produce no output.
Window ReadWindow(const GraphOpCheck& check, const std::vector<int64_t>& input_dims,
                  const std::vector<int64_t>& weight_spatial_dims, WindowKind kind);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_SLIDING_WINDOW_H
