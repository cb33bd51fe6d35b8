/*
 * Reads and checks the sliding-window attributes of a convolution or pooling operation into a
 * Window, then answers per-axis questions about which taps of an output, or which outputs of a
 * tap, land inside the unpadded input. ReadWindow places the operation's axes in the last slots of
 * the three-slot array and leaves the leading slots at their defaults of 1. Its limits keep every
 * later product within int64. The output count it computes is also the bound that FirstOutput and
 * EndOutput clamp to.
 */
#include "sliding_window.h"

#include <algorithm>
#include <string>

namespace qz_emulator_dnn {
namespace {

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ; FloorDiv(-3, 2) = -1 - 1 = -2.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
// Ceiling through negation: CeilDiv(3, 2) = -FloorDiv(-3, 2) = 2.
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Sizes and steps above this are refused, so that no product of them
// overflows.
constexpr int64_t kLargestWindowValue = int64_t{1} << 24;

// Reads an integer-list attribute, or count copies of fallback when it is absent, and refuses a
// list of the wrong length or any value outside [smallest, kLargestWindowValue].
std::vector<int64_t> PerAxis(const GraphOpCheck& check, const char* name, size_t count, int64_t fallback,
                             int64_t smallest) {
    std::vector<int64_t> values = check.Ints(name, std::vector<int64_t>(count, fallback));
    if (values.size() != count) {
        check.Refuse("attribute '" + std::string(name) + "' has " + std::to_string(values.size()) +
                     " values, the operation takes " + std::to_string(count));
    }
    for (int64_t value : values) {
        if (value < smallest || value > kLargestWindowValue) {
            check.Refuse("attribute '" + std::string(name) + "' value " + std::to_string(value) + " is not in [" +
                         std::to_string(smallest) + ", " + std::to_string(kLargestWindowValue) + "]");
        }
    }
    return values;
}

}  // namespace

// start is the input position of tap 0; when it lies in the leading padding, the first tap at or
// past position 0 is ceil(-start / dilation), capped at kernel. Example: stride 1, pad_begin 3,
// dilation 2, o = 0 gives start -3 and tap 2, which lands on position 1.
int64_t WindowAxis::FirstTap(int64_t o) const {
    const int64_t start = o * stride - pad_begin;
    return start >= 0 ? 0 : std::min(kernel, CeilDiv(-start, dilation));
}

int64_t WindowAxis::TapCount(int64_t o) const {
    const int64_t start = o * stride - pad_begin;
    // A window starting past the last input position has no taps inside.
    if (start > input - 1) return 0;
    // Index of the last tap at or before input - 1. Continuing the FirstTap example with input 5
    // and kernel 3: floor(7 / 2) = 3 is capped to 2, so the count is 2 - 2 + 1 = 1 (positions -3,
    // -1 and 1, of which only 1 is inside).
    const int64_t last = std::min(kernel - 1, FloorDiv(input - 1 - start, dilation));
    return std::max<int64_t>(0, last - FirstTap(o) + 1);
}

int64_t WindowAxis::FirstOutput(int64_t t) const {
    // Smallest o with o * stride - pad_begin + t * dilation >= 0, clamped to [0, output];
    // pad_begin 2, stride 2, t = 0 gives 1.
    return std::min(output, std::max<int64_t>(0, CeilDiv(pad_begin - t * dilation, stride)));
}

int64_t WindowAxis::EndOutput(int64_t t) const {
    // Largest o whose tap t still lands at or before input - 1.
    const int64_t last = FloorDiv(input - 1 + pad_begin - t * dilation, stride);
    // Never below FirstOutput, so an empty range comes back as end == first rather than end <
    // first.
    return std::max(FirstOutput(t), std::min(output, last + 1));
}

// Multiplies over all three slots; the leading unit slots contribute 1.
int64_t Window::InputVolume() const {
    int64_t volume = 1;
    for (const WindowAxis& axis : axes) volume *= axis.input;
    return volume;
}

int64_t Window::OutputVolume() const {
    int64_t volume = 1;
    for (const WindowAxis& axis : axes) volume *= axis.output;
    return volume;
}

int64_t Window::KernelVolume() const {
    int64_t volume = 1;
    for (const WindowAxis& axis : axes) volume *= axis.kernel;
    return volume;
}

std::vector<int64_t> Window::OutputDims() const {
    std::vector<int64_t> dims;
    // Only the last spatial_axes slots, where ReadWindow put the operation's own axes.
    for (size_t a = kMaxSpatialAxes - spatial_axes; a < kMaxSpatialAxes; ++a) dims.push_back(axes[a].output);
    return dims;
}

Window ReadWindow(const GraphOpCheck& check, const std::vector<int64_t>& input_dims,
                  const std::vector<int64_t>& weight_spatial_dims, WindowKind kind) {
    // Needs N, C and between 1 and kMaxSpatialAxes spatial dims.
    if (input_dims.size() < 3 || input_dims.size() > 2 + kMaxSpatialAxes) {
        check.Refuse("input has " + std::to_string(input_dims.size()) + " dims, the operation takes 3 to " +
                     std::to_string(2 + kMaxSpatialAxes) + " (N, C and 1 to " + std::to_string(kMaxSpatialAxes) +
                     " spatial dims)");
    }
    const size_t spatial = input_dims.size() - 2;
    std::vector<int64_t> kernel;
    if (kind == WindowKind::kConvolution) {
        kernel = weight_spatial_dims;
        // For a convolution the weights set the kernel, and a kernel_shape attribute, if present,
        // must match them exactly.
        if (check.HasAttribute("kernel_shape") && check.Ints("kernel_shape", {}) != kernel) {
            check.Refuse("attribute 'kernel_shape' " + DimsText(check.Ints("kernel_shape", {})) +
                         " differs from the weights' spatial dims " + DimsText(kernel));
        }
        for (int64_t size : kernel) {
            if (size < 1) check.Refuse("weights have an empty spatial dim");
        }
    } else {
        if (!check.HasAttribute("kernel_shape")) check.Refuse("attribute 'kernel_shape' is required");
        kernel = PerAxis(check, "kernel_shape", spatial, 1, 1);
    }
    const std::vector<int64_t> strides = PerAxis(check, "strides", spatial, 1, 1);
    const std::vector<int64_t> dilations = PerAxis(check, "dilations", spatial, 1, 1);
    // pads holds every begin value and then every end value, so it has 2 * spatial entries, each
    // at least 0.
    const std::vector<int64_t> pads = PerAxis(check, "pads", 2 * spatial, 0, 0);
    bool ceil_mode = false;
    if (kind == WindowKind::kPooling) {
        const int64_t value = check.Int("ceil_mode", 0);
        if (value != 0 && value != 1) check.Refuse("attribute 'ceil_mode' must be 0 or 1");
        ceil_mode = value == 1;
    }

    Window window;
    window.spatial_axes = spatial;
    for (size_t i = 0; i < spatial; ++i) {
        // Right-aligned: with 2 spatial dims, i = 0 goes to slot 1 and i = 1 to slot 2.
        WindowAxis& axis = window.axes[kMaxSpatialAxes - spatial + i];
        axis.input = input_dims[2 + i];
        axis.kernel = kernel[i];
        axis.stride = strides[i];
        axis.dilation = dilations[i];
        axis.pad_begin = pads[i];
        axis.pad_end = pads[spatial + i];
        // Stride, dilation and pads were already bounded by PerAxis; this bounds the rest, so span
        // and room cannot overflow.
        if (axis.input > kLargestWindowValue || axis.kernel > kLargestWindowValue) {
            check.Refuse("spatial dim " + std::to_string(i) + " is too large");
        }
        const int64_t span = (axis.kernel - 1) * axis.dilation + 1;
        const int64_t room = axis.input + axis.pad_begin + axis.pad_end - span;
        if (room < 0) {
            check.Refuse("the window (" + std::to_string(span) + " wide with dilations) is larger than the padded " +
                         "input (" + std::to_string(axis.input + axis.pad_begin + axis.pad_end) +
                         ") along spatial dim " + std::to_string(i));
        }
        // Example: input 5, kernel 2, stride 2, no pads gives room 3; floor mode yields 3 / 2 + 1
        // = 2 outputs and ceil mode CeilDiv(3, 2) + 1 = 3, whose last window starts at 4 < 5 and
        // is kept.
        axis.output = (ceil_mode ? CeilDiv(room, axis.stride) : room / axis.stride) + 1;
        // A last window that would start in the end padding is left out.
        if (ceil_mode && (axis.output - 1) * axis.stride >= axis.input + axis.pad_begin) --axis.output;
    }
    return window;
}

}  // namespace qz_emulator_dnn
