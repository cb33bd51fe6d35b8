// Convolutions: Conv on floats, and the integer forms ConvInteger and
// QLinearConv, over 1 to 3 spatial dims with pads, strides, dilations and
// groups. Each group's input is unrolled into a column matrix (one row per
// weight tap, one column per output position), so that the convolution is
// one matrix product of the group's weights by it. Depthwise convolutions
// (one input channel per group), where that product would be a single row,
// accumulate whole output rows directly instead.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "byte_gemm.h"
#include "element_types.h"
#include "gemm.h"
#include "graph_op.h"
#include "integer_gemm.h"
#include "parallel_work.h"
#include "quantised_operands.h"
#include "qzdnn.h"
#include "sliding_window.h"
#include "vector_dispatch.h"

// The helpers that take and return vectors are always inlined, so no call
// passes one across the baseline and AVX2 builds' differing conventions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qz_emulator_dnn {
namespace {

// The calling thread's scratch memory (ThreadScratch) each use takes.
enum ScratchSlot : size_t { kImageSlot, kColumnsSlot, kProductSlot, kAccumulatorSlot, kWeightsSlot };

struct ConvPlan {
    Window window;
    int64_t batch = 0;
    int64_t channels = 0;
    int64_t filters = 0;
    int64_t groups = 1;
    int64_t group_channels = 0;
    int64_t group_filters = 0;
    int64_t depth = 0;  // weights per filter: group_channels x kernel volume
    int64_t input_plane = 0;
    int64_t output_plane = 0;
    // The input is its own column matrix: a 1x1 kernel with unit strides
    // and no pads (one column per position), or an unpadded kernel as large
    // as the input (one column: a dense layer written as a convolution).
    bool input_is_columns = false;
    // One input channel per group, and more than one group (a
    // single-channel input is a small matrix product, which is faster).
    bool depthwise = false;
    // Per tap of the innermost axis: the outputs whose tap falls inside the
    // input, [first, end).
    std::vector<int64_t> width_first;
    std::vector<int64_t> width_end;
    // One channel's input inside its zero padding.
    std::array<int64_t, kMaxSpatialAxes> padded_dims{};
    // Each tap's row of the column matrix is a shifted view of the group's
    // input copied into zero padding and split by the phases of the
    // strides: padded element (d, h, w) lies in phase ((d % sd) * sh + h %
    // sh) * sw + w % sw at (d / sd, h / sh, w / sw) of its phase plane
    // (shifted_dims; with unit strides, the padded input itself). Phase
    // planes of the batch's images lie one after the other, then the next
    // phase's, then the next channel's. Output (od, oh, ow) of image n is
    // then column n * shifted_plane + (od * shifted height + oh) * shifted
    // width + ow of the product for every tap, so the product reads the
    // input in place of an unrolled copy; the columns in between are
    // computed and dropped.
    bool shifted = false;
    std::array<int64_t, kMaxSpatialAxes> shifted_dims{};
    int64_t shifted_plane = 0;
    int64_t shifted_phases = 1;
    int64_t shifted_columns = 0;  // whole panels
    int64_t shifted_buffer = 0;   // the phase planes and what the last panel reads past them
    std::vector<int64_t> tap_offsets;
    // An output plane narrower than half a panel of the matrix product
    // (the last stages of a network at a small input size): most of each
    // panel would be padding, so the product is taken transposed, the
    // output positions as its rows and the filters as its panels.
    bool small_plane = false;
    // Output planes of at most kGatherPlane positions: per tap and output
    // position, the input element it reads within a channel (-1 in the
    // padding), so unrolling a channel is one gather instead of a loop per
    // row of a few outputs.
    std::vector<int32_t> gather;
};

constexpr int64_t kGatherPlane = 64;

// Plans the shifted-view product, for the whole batch at once, where it
// computes at most twice the outputs it keeps.
void PlanShifted(ConvPlan& plan) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        plan.shifted_dims[a] = (plan.padded_dims[a] + axes[a].stride - 1) / axes[a].stride;
        plan.shifted_phases *= axes[a].stride;
    }
    const int64_t shifted_height = plan.shifted_dims[1], shifted_width = plan.shifted_dims[2];
    plan.shifted_plane = plan.shifted_dims[0] * shifted_height * shifted_width;
    const int64_t last_output = (plan.batch - 1) * plan.shifted_plane +
                                ((axes[0].output - 1) * shifted_height + axes[1].output - 1) * shifted_width +
                                axes[2].output - 1;
    plan.shifted_columns = (last_output / kGemmPanelWidth + 1) * kGemmPanelWidth;
    if (plan.batch == 0 || plan.shifted_columns > 2 * plan.batch * plan.output_plane) return;
    plan.shifted = true;
    const int64_t phase_stride = plan.batch * plan.shifted_plane;
    const int64_t channel_stride = plan.shifted_phases * phase_stride;
    // With strides the taps of a later phase start further in than later
    // rows of an earlier one: the buffer ends past the furthest.
    int64_t furthest_offset = 0;
    for (int64_t c = 0; c < plan.group_channels; ++c) {
        for (int64_t kd = 0; kd < axes[0].kernel; ++kd) {
            for (int64_t kh = 0; kh < axes[1].kernel; ++kh) {
                for (int64_t kw = 0; kw < axes[2].kernel; ++kw) {
                    const int64_t d = kd * axes[0].dilation, h = kh * axes[1].dilation, w = kw * axes[2].dilation;
                    const int64_t phase =
                        ((d % axes[0].stride) * axes[1].stride + h % axes[1].stride) * axes[2].stride +
                        w % axes[2].stride;
                    const int64_t offset =
                        c * channel_stride + phase * phase_stride +
                        ((d / axes[0].stride) * shifted_height + h / axes[1].stride) * shifted_width +
                        w / axes[2].stride;
                    plan.tap_offsets.push_back(offset);
                    furthest_offset = std::max(furthest_offset, offset);
                }
            }
        }
    }
    plan.shifted_buffer = std::max(plan.group_channels * channel_stride, furthest_offset + plan.shifted_columns);
}

// Fills ConvPlan::gather.
void PlanGather(ConvPlan& plan) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    for (int64_t kd = 0; kd < axes[0].kernel; ++kd) {
        for (int64_t kh = 0; kh < axes[1].kernel; ++kh) {
            for (int64_t kw = 0; kw < axes[2].kernel; ++kw) {
                for (int64_t od = 0; od < axes[0].output; ++od) {
                    for (int64_t oh = 0; oh < axes[1].output; ++oh) {
                        for (int64_t ow = 0; ow < axes[2].output; ++ow) {
                            const int64_t id = axes[0].Position(od, kd), ih = axes[1].Position(oh, kh),
                                          iw = axes[2].Position(ow, kw);
                            const bool inside = id >= 0 && id < axes[0].input && ih >= 0 && ih < axes[1].input &&
                                                iw >= 0 && iw < axes[2].input;
                            plan.gather.push_back(
                                inside ? static_cast<int32_t>((id * axes[1].input + ih) * axes[2].input + iw) : -1);
                        }
                    }
                }
            }
        }
    }
}

// Checks X [N, C, spatial...] and W [M, C / group, kernel...]; the result
// must be [N, M, output spatial...].
ConvPlan PlanConv(const GraphOpCheck& check, const OperandInfo& x, const OperandInfo& w, const OperandInfo& result) {
    if (w.dims.size() != x.dims.size()) {
        check.Refuse("weights '" + w.name + "' " + DimsText(w.dims) + " and input '" + x.name + "' " +
                     DimsText(x.dims) + " must have the same number of dims");
    }
    ConvPlan plan;
    plan.window =
        ReadWindow(check, x.dims, std::vector<int64_t>(w.dims.begin() + 2, w.dims.end()), WindowKind::kConvolution);
    plan.batch = x.dims[0];
    plan.channels = x.dims[1];
    plan.filters = w.dims[0];
    plan.groups = check.Int("group", 1);
    if (plan.groups < 1) check.Refuse("attribute 'group' must be at least 1");
    if (plan.channels % plan.groups != 0 || plan.filters % plan.groups != 0) {
        check.Refuse("attribute 'group' " + std::to_string(plan.groups) + " divides neither " +
                     std::to_string(plan.channels) + " input channels nor " + std::to_string(plan.filters) +
                     " filters evenly");
    }
    plan.group_channels = plan.channels / plan.groups;
    plan.group_filters = plan.filters / plan.groups;
    if (w.dims[1] != plan.group_channels) {
        check.Refuse("weights '" + w.name + "' " + DimsText(w.dims) + " have " + std::to_string(w.dims[1]) +
                     " channels per filter, the input gives " + std::to_string(plan.group_channels) + " per group");
    }
    plan.depth = plan.group_channels * plan.window.KernelVolume();
    plan.input_plane = plan.window.InputVolume();
    plan.output_plane = plan.window.OutputVolume();
    bool pointwise = true, whole_window = true;
    for (const WindowAxis& axis : plan.window.axes) {
        const bool unpadded = axis.pad_begin == 0 && axis.pad_end == 0;
        pointwise = pointwise && unpadded && axis.kernel == 1 && axis.stride == 1;
        whole_window = whole_window && unpadded && axis.kernel == axis.input;
    }
    plan.input_is_columns = pointwise || whole_window;
    plan.depthwise = plan.group_channels == 1 && plan.groups > 1;
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        const WindowAxis& axis = plan.window.axes[a];
        plan.padded_dims[a] = axis.input + axis.pad_begin + axis.pad_end;
    }
    const WindowAxis& width = plan.window.axes[kMaxSpatialAxes - 1];
    for (int64_t t = 0; t < width.kernel; ++t) {
        plan.width_first.push_back(width.FirstOutput(t));
        plan.width_end.push_back(width.EndOutput(t));
    }
    // A kernel of one tap has no overlapping views to share: its column
    // matrix is the strided input alone, a fraction of the copy into phases.
    if (!plan.input_is_columns && !plan.depthwise && plan.window.KernelVolume() > 1) PlanShifted(plan);
    plan.small_plane = !plan.depthwise && !plan.shifted && plan.output_plane * 2 <= kGemmPanelWidth &&
                       plan.group_filters >= kGemmPanelWidth / 2;
    if (!plan.input_is_columns && !plan.depthwise && plan.output_plane <= kGatherPlane) PlanGather(plan);
    std::vector<int64_t> result_dims{plan.batch, plan.filters};
    for (int64_t dim : plan.window.OutputDims()) result_dims.push_back(dim);
    check.RequireDims(result, result_dims);
    return plan;
}

// Unrolls the group_channels channels at x into columns [depth x output_plane],
// pad where a tap falls in the padding.
template <typename T>
void Im2Col(const ConvPlan& plan, const T* x, T* columns, T pad = T(0)) {
    const WindowAxis& depth_axis = plan.window.axes[0];
    const WindowAxis& height_axis = plan.window.axes[1];
    const WindowAxis& width_axis = plan.window.axes[2];
    const int64_t output_width = width_axis.output;
    const int64_t taps = plan.window.KernelVolume();
    if (!plan.gather.empty()) {
        const int32_t* gather = plan.gather.data();
        const int64_t count = static_cast<int64_t>(plan.gather.size());
        for (int64_t c = 0; c < plan.group_channels; ++c) {
            const T* channel = x + c * plan.input_plane;
            T* row = columns + c * count;
            for (int64_t i = 0; i < count; ++i) row[i] = gather[i] < 0 ? pad : channel[gather[i]];
        }
        return;
    }
    // Channels divided over the task's cores: each fills its own rows.
    ParallelFor(plan.group_channels, ItemsPerPart(taps * plan.output_plane),
                [&](int64_t first_channel, int64_t end_channel) {
                    for (int64_t c = first_channel; c < end_channel; ++c) {
                        T* row = columns + c * taps * plan.output_plane;
                        const T* channel = x + c * plan.input_plane;
                        for (int64_t kd = 0; kd < depth_axis.kernel; ++kd) {
                            for (int64_t kh = 0; kh < height_axis.kernel; ++kh) {
                                for (int64_t kw = 0; kw < width_axis.kernel; ++kw, row += plan.output_plane) {
                                    const int64_t first = plan.width_first[static_cast<size_t>(kw)];
                                    const int64_t end = plan.width_end[static_cast<size_t>(kw)];
                                    T* out = row;
                                    for (int64_t od = 0; od < depth_axis.output; ++od) {
                                        const int64_t id = depth_axis.Position(od, kd);
                                        if (id < 0 || id >= depth_axis.input) {
                                            std::fill(out, out + height_axis.output * output_width, pad);
                                            out += height_axis.output * output_width;
                                            continue;
                                        }
                                        for (int64_t oh = 0; oh < height_axis.output; ++oh, out += output_width) {
                                            const int64_t ih = height_axis.Position(oh, kh);
                                            if (ih < 0 || ih >= height_axis.input || first >= end) {
                                                std::fill(out, out + output_width, pad);
                                                continue;
                                            }
                                            const T* line = channel + (id * height_axis.input + ih) * width_axis.input;
                                            std::fill(out, out + first, pad);
                                            const int64_t start = width_axis.Position(first, kw);
                                            if (width_axis.stride == 1) {
                                                // Lines are short: a loop beats a call to memmove.
                                                const T* from = line + start - first;
                                                for (int64_t ow = first; ow < end; ++ow) out[ow] = from[ow];
                                            } else {
                                                for (int64_t ow = first; ow < end; ++ow) {
                                                    out[ow] = line[start + (ow - first) * width_axis.stride];
                                                }
                                            }
                                            std::fill(out + end, out + output_width, pad);
                                        }
                                    }
                                }
                            }
                        }
                    }
                });
}

// Copies image n's plane of one channel into its phase planes
// (ConvPlan::shifted) at `to`, the channel's first phase plane of image
// n, each value as convert makes it; the padding is left as it is.
template <typename T, typename Source, typename Convert>
QZ_ALWAYS_INLINE void CopyIntoPhases(const ConvPlan& plan, const Source* channel, const Convert& convert, T* to) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t phase_stride = plan.batch * plan.shifted_plane;
    const int64_t depth_stride = axes[0].stride, height_stride = axes[1].stride, width_stride = axes[2].stride;
    const int64_t width = axes[2].input, width_pad = axes[2].pad_begin;
    const int64_t shifted_height = plan.shifted_dims[1], shifted_width = plan.shifted_dims[2];
    // Phase by phase of the width stride, so that no division is left in
    // the loops over rows (lines are short, a division is not).
    for (int64_t phase = 0; phase < width_stride; ++phase) {
        // The phase's input columns first, first + s, ... and where the
        // first goes in a row of the phase.
        const int64_t first = ((phase - width_pad) % width_stride + width_stride) % width_stride;
        T* const phase_start = to + phase * phase_stride + (first + width_pad) / width_stride;
        for (int64_t id = 0; id < axes[0].input; ++id) {
            const int64_t d = id + axes[0].pad_begin;
            T* const depth_start = phase_start + (d % depth_stride) * height_stride * width_stride * phase_stride +
                                   (d / depth_stride) * shifted_height * shifted_width;
            int64_t height_phase = axes[1].pad_begin % height_stride, row = axes[1].pad_begin / height_stride;
            for (int64_t ih = 0; ih < axes[1].input; ++ih) {
                T* out = depth_start + height_phase * width_stride * phase_stride + row * shifted_width;
                const Source* from = channel + (id * axes[1].input + ih) * width;
                if (width_stride == 1) {
                    for (int64_t iw = 0; iw < width; ++iw) out[iw] = convert(from[iw]);
                } else {
                    for (int64_t iw = first; iw < width; iw += width_stride) *out++ = convert(from[iw]);
                }
                if (++height_phase == height_stride) {
                    height_phase = 0;
                    ++row;
                }
            }
        }
    }
}

// One channel of a depthwise convolution in its zero padding, each padded
// row split by phase of the width stride: row y holds the padded elements
// x = r, r + s, r + 2s, ... of phase r at y * row_length + r * phase_width.
// Tap kw of output ow then reads element ow + (kw * dilation) / s of phase
// (kw * dilation) % s, so consecutive outputs read consecutive elements
// whatever the stride, and a vector of outputs is one load per tap.
//
// The plane's outputs are computed as vectors of `lanes` consecutive
// outputs of a row, each row's last vector ending at its end (it may
// recompute outputs of the one before). Rows narrower than a vector are
// computed as one line per output depth: output (oh, ow) reads the padded
// rows at oh * row_step + ow plus each tap's offset, so the line of
// row_step * (rows - 1) + output_width positions is computed vectors at a
// time and the outputs taken from it; the positions past each row's end
// are computed and dropped.
struct DepthwiseLayout {
    static constexpr int64_t kMaxLine = 4096;

    int64_t phase_width = 0;
    int64_t row_length = 0;
    int64_t plane = 0;
    std::vector<int64_t> tap_offsets;  // per tap of the width axis, within a row
    // Per phase: the first input element of an input row that falls in it
    // (the input's width where none does), and where it goes in the row.
    std::vector<int64_t> phase_first_input;
    std::vector<int64_t> phase_first_offset;
    // Every tap's offset in the padded plane, in the kernel's order.
    std::vector<int64_t> taps;
    // Vector v of outputs reads its first tap at vector_input[v] and goes
    // to vector_output[v] of the output plane, or of the lines.
    std::vector<int64_t> vector_input;
    std::vector<int64_t> vector_output;
    bool through_line = false;
    int64_t row_step = 0;     // between the first taps of two output rows
    int64_t line_length = 0;  // positions of one output depth's line
    // Where each input element goes in the padded plane, for inputs whose
    // rows are too narrow to be filled a row at a time; else empty.
    std::vector<int32_t> fill_offsets;
    static constexpr int64_t kNarrowInput = 32;
    // Input rows of at least a block, with a stride of 1 or 2, are
    // converted a block at a time (see FillDepthwisePadding).
    static constexpr int64_t kFillBlock = 8;
    static bool FillsByRows(const WindowAxis& width) {
        return (width.stride == 1 || width.stride == 2) && width.input >= kFillBlock;
    }

    DepthwiseLayout(const ConvPlan& plan, int64_t lanes) {
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
        const WindowAxis& width = axes[2];
        const int64_t stride = width.stride;
        phase_width = (plan.padded_dims[2] + stride - 1) / stride;
        row_length = stride * phase_width;
        plane = plan.padded_dims[0] * plan.padded_dims[1] * row_length;
        for (int64_t kw = 0; kw < width.kernel; ++kw) {
            const int64_t x = kw * width.dilation;
            tap_offsets.push_back((x % stride) * phase_width + x / stride);
        }
        for (int64_t phase = 0; phase < stride; ++phase) {
            const int64_t first = std::min(((phase - width.pad_begin) % stride + stride) % stride, width.input);
            const int64_t x = first + width.pad_begin;
            phase_first_input.push_back(first);
            phase_first_offset.push_back((x % stride) * phase_width + x / stride);
        }
        const int64_t padded_height = plan.padded_dims[1];
        for (int64_t kd = 0; kd < axes[0].kernel; ++kd) {
            for (int64_t kh = 0; kh < axes[1].kernel; ++kh) {
                const int64_t row = (kd * axes[0].dilation * padded_height + kh * axes[1].dilation) * row_length;
                for (int64_t kw = 0; kw < width.kernel; ++kw) taps.push_back(row + tap_offsets[kw]);
            }
        }
        if (!FillsByRows(width) && width.input < kNarrowInput && plane <= std::numeric_limits<int32_t>::max()) {
            for (int64_t id = 0; id < axes[0].input; ++id) {
                for (int64_t ih = 0; ih < axes[1].input; ++ih) {
                    const int64_t row =
                        ((id + axes[0].pad_begin) * padded_height + ih + axes[1].pad_begin) * row_length;
                    for (int64_t iw = 0; iw < width.input; ++iw) {
                        const int64_t x = iw + width.pad_begin;
                        fill_offsets.push_back(static_cast<int32_t>(row + (x % stride) * phase_width + x / stride));
                    }
                }
            }
        }
        row_step = axes[1].stride * row_length;
        const int64_t depth_step = axes[0].stride * padded_height * row_length;
        const int64_t output_width = width.output;
        line_length = (axes[1].output - 1) * row_step + output_width;
        if (output_width >= lanes) {
            for (int64_t od = 0; od < axes[0].output; ++od) {
                for (int64_t oh = 0; oh < axes[1].output; ++oh) {
                    for (int64_t ow = 0;; ow = std::min(ow + lanes, output_width - lanes)) {
                        vector_input.push_back(od * depth_step + oh * row_step + ow);
                        vector_output.push_back((od * axes[1].output + oh) * output_width + ow);
                        if (ow == output_width - lanes) break;
                    }
                }
            }
        } else if (line_length >= lanes && axes[0].output * line_length <= kMaxLine) {
            through_line = true;
            for (int64_t od = 0; od < axes[0].output; ++od) {
                for (int64_t c = 0;; c = std::min(c + lanes, line_length - lanes)) {
                    vector_input.push_back(od * depth_step + c);
                    vector_output.push_back(od * line_length + c);
                    if (c == line_length - lanes) break;
                }
            }
        }
    }
};

// Eight 8-bit values less `zero`, as int32, widened by one shuffle: the
// compilers widen a vector of eight bytes one byte at a time.
template <typename Source>
QZ_ALWAYS_INLINE auto WidenEight(const Source* at, int32_t zero) {
    static_assert(sizeof(Source) == 1, "8-bit values");
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    typedef uint8_t Bytes32 __attribute__((vector_size(32)));
    typedef long long Halves __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(32)));
    long long bits;
    std::memcpy(&bits, at, sizeof(bits));
    Bytes16 bytes = reinterpret_cast<Bytes16>(Halves{bits, 0});
    if constexpr (std::is_signed_v<Source>) {
        // As unsigned bytes 128 more, and so the zero point.
        bytes ^= 0x80;
        zero += 128;
    }
    const Bytes32 wide = __builtin_shufflevector(bytes, Bytes16{}, 0, 16, 16, 16, 1, 16, 16, 16, 2, 16, 16, 16, 3, 16,
                                                 16, 16, 4, 16, 16, 16, 5, 16, 16, 16, 6, 16, 16, 16, 7, 16, 16, 16);
    return reinterpret_cast<Ints>(wide) - zero;
}

// How a depthwise convolution takes its input's values: less the input's
// zero point, as T (integer inputs), or as they are (float ones). Block
// converts kCount consecutive values as vector code.
template <typename T>
struct LessZeroPoint {
    int32_t zero;
    template <typename Source>
    T operator()(Source value) const {
        return static_cast<T>(value - zero);
    }
    // Eight at a time: the compilers split wider vectors of 8-bit values
    // into single elements.
    template <int64_t kCount, typename Source>
    QZ_ALWAYS_INLINE void Block(const Source* from, T* to) const {
        static_assert(kCount % 8 == 0, "whole groups of eight");
        typedef T Values __attribute__((vector_size(8 * sizeof(T))));
        for (int64_t i = 0; i < kCount; i += 8) {
            const Values values = __builtin_convertvector(WidenEight(from + i, zero), Values);
            std::memcpy(to + i, &values, sizeof(values));
        }
    }
};

template <typename T>
struct AsTheyAre {
    T operator()(T value) const { return value; }
    template <int64_t kCount>
    QZ_ALWAYS_INLINE void Block(const T* from, T* to) const {
        std::memcpy(to, from, kCount * sizeof(T));
    }
};

#if QZ_HAS_AVX2_BUILD
// A row of 8-bit inputs less their zero point, as T (float, or int32 as
// uint32), by AVX2 code: eight values widened and converted at a time (the
// compilers' own widening of eight bytes goes a byte at a time). With odds
// null, to[iw] for every input; else the even inputs to to[iw / 2] and the
// odd ones to odds[iw / 2], but for the last input of an odd width. Rows of
// at least eight.
template <typename T, typename Source>
QZ_TARGET_AVX2 __attribute__((noinline)) void ByteRowAvx2(const Source* from, int64_t width, int32_t zero, T* to,
                                                          T* odds) {
    typedef char Bytes16 __attribute__((vector_size(16)));
    typedef long long Halves __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(32)));
    typedef T Values __attribute__((vector_size(32)));
    const auto eight = [zero](const Source* at) __attribute__((always_inline)) {
        long long bits;
        std::memcpy(&bits, at, sizeof(bits));
        const Bytes16 bytes = reinterpret_cast<Bytes16>(Halves{bits, 0});
        Ints ints;
        if constexpr (std::is_signed_v<Source>) {
            ints = __builtin_ia32_pmovsxbd256(bytes);
        } else {
            ints = __builtin_ia32_pmovzxbd256(bytes);
        }
        return __builtin_convertvector(ints - zero, Values);
    };
    if (odds == nullptr) {
        for (int64_t iw = 0;; iw = std::min<int64_t>(iw + 8, width - 8)) {
            const Values values = eight(from + iw);
            std::memcpy(to + iw, &values, sizeof(values));
            if (iw == width - 8) return;
        }
    }
    if (width < 16) {
        // Two blocks of eight, the second from the last even input that
        // leaves eight.
        typedef T Quarter __attribute__((vector_size(16)));
        for (const int64_t iw : {int64_t{0}, (width - 8) / 2 * 2}) {
            const Values values = eight(from + iw);
            const Quarter even = __builtin_shufflevector(values, values, 0, 2, 4, 6);
            const Quarter odd = __builtin_shufflevector(values, values, 1, 3, 5, 7);
            std::memcpy(to + iw / 2, &even, sizeof(even));
            std::memcpy(odds + iw / 2, &odd, sizeof(odd));
        }
        return;
    }
    const int64_t last = (width - 16) / 2 * 2;
    for (int64_t iw = 0;; iw = std::min(iw + 16, last)) {
        const Values first = eight(from + iw), second = eight(from + iw + 8);
        const Values even = EvenLanes(first, second, std::make_index_sequence<8>{});
        const Values odd = OddLanes(first, second, std::make_index_sequence<8>{});
        std::memcpy(to + iw / 2, &even, sizeof(even));
        std::memcpy(odds + iw / 2, &odd, sizeof(odd));
        if (iw == last) return;
    }
}
#endif

// Copies a channel into the middle of its zero padding (the padding itself
// is left as it is), each value as convert makes it.
template <bool kAvx2, typename T, typename Source, typename Convert>
QZ_ALWAYS_INLINE void FillDepthwisePadding(const ConvPlan& plan, const DepthwiseLayout& layout, const Source* channel,
                                           const Convert& convert, T* padded) {
    if (!layout.fill_offsets.empty()) {
        // Converted a chunk at a time (vector code), then put in place.
        constexpr int64_t kChunk = 64;
        const int32_t* offsets = layout.fill_offsets.data();
        const int64_t count = static_cast<int64_t>(layout.fill_offsets.size());
        for (int64_t i = 0; i < count; i += kChunk) {
            const int64_t n = std::min(kChunk, count - i);
            Source block[kChunk];
            std::memcpy(block, channel + i, static_cast<size_t>(n) * sizeof(Source));
            T values[kChunk];
            for (int64_t j = 0; j < n; ++j) values[j] = convert(block[j]);
            for (int64_t j = 0; j < n; ++j) padded[offsets[i + j]] = values[j];
        }
        return;
    }
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t stride = axes[2].stride, width = axes[2].input;
    constexpr int64_t kBlock = DepthwiseLayout::kFillBlock;
    const bool by_rows = DepthwiseLayout::FillsByRows(axes[2]);
    // With a stride of 2, the even inputs go to one phase, the odd ones to
    // the other.
    const bool even_first = layout.phase_first_input[0] == 0;
    for (int64_t id = 0; id < axes[0].input; ++id) {
        for (int64_t ih = 0; ih < axes[1].input; ++ih) {
            const int64_t y = (id + axes[0].pad_begin) * plan.padded_dims[1] + ih + axes[1].pad_begin;
            const Source* from = channel + (id * axes[1].input + ih) * width;
            T* row = padded + y * layout.row_length;
#if QZ_HAS_AVX2_BUILD
            if constexpr (kAvx2 && sizeof(Source) == 1 && sizeof(T) == 4 && std::is_same_v<Convert, LessZeroPoint<T>>) {
                if (by_rows) {
                    // With a stride of 1 the row; with 2, the phase of the even
                    // inputs and that of the odd ones.
                    const bool parted = stride == 2;
                    T* to = row + layout.phase_first_offset[parted && !even_first ? 1 : 0];
                    T* odds = parted ? row + layout.phase_first_offset[even_first ? 1 : 0] : nullptr;
                    ByteRowAvx2(from, width, convert.zero, to, odds);
                    if (parted && width % 2 != 0) to[width / 2] = convert(from[width - 1]);
                    continue;
                }
            }
#endif
            if (by_rows && stride == 1) {
                // Whole blocks, the last one ending at the row's end.
                T* to = row + layout.phase_first_offset[0];
                for (int64_t iw = 0;; iw = std::min(iw + kBlock, width - kBlock)) {
                    convert.template Block<kBlock>(from + iw, to + iw);
                    if (iw == width - kBlock) break;
                }
                continue;
            }
            using Vector = typename VectorOf<T>::type;
            constexpr int64_t kLanes = VectorOf<T>::kLanes;
            if (by_rows && stride == 2 && width >= kLanes && width < 2 * kLanes) {
                // Two vectors' worth, the second from the last even input
                // that leaves a whole vector, each parted into half vectors
                // of even and odd inputs.
                static_assert(kLanes == 8 || kLanes == 4, "whole halves");
                typedef T Half __attribute__((vector_size(sizeof(Vector) / 2), aligned(alignof(T))));
                T* evens = row + layout.phase_first_offset[even_first ? 0 : 1];
                T* odds = row + layout.phase_first_offset[even_first ? 1 : 0];
                for (const int64_t iw : {int64_t{0}, (width - kLanes) / 2 * 2}) {
                    T values[kLanes];
                    const T* converted = values;
                    if constexpr (std::is_same_v<Convert, AsTheyAre<T>>) {
                        converted = from + iw;
                    } else {
                        convert.template Block<kLanes>(from + iw, values);
                    }
                    Vector all;
                    std::memcpy(&all, converted, sizeof(all));
                    Half even, odd;
                    if constexpr (kLanes == 8) {
                        even = __builtin_shufflevector(all, all, 0, 2, 4, 6);
                        odd = __builtin_shufflevector(all, all, 1, 3, 5, 7);
                    } else {
                        even = __builtin_shufflevector(all, all, 0, 2);
                        odd = __builtin_shufflevector(all, all, 1, 3);
                    }
                    std::memcpy(evens + iw / 2, &even, sizeof(even));
                    std::memcpy(odds + iw / 2, &odd, sizeof(odd));
                }
                if (width % 2 != 0) evens[width / 2] = convert(from[width - 1]);
                continue;
            }
            if (by_rows && width >= 2 * kLanes) {
                // Two vectors' worth at a time, each starting at an even
                // input, parted into a vector of even and one of odd ones;
                // an odd width leaves its last input to itself.
                T* evens = row + layout.phase_first_offset[even_first ? 0 : 1];
                T* odds = row + layout.phase_first_offset[even_first ? 1 : 0];
                const int64_t last = (width - 2 * kLanes) / 2 * 2;
                for (int64_t iw = 0;; iw = std::min(iw + 2 * kLanes, last)) {
                    // Values as they are load straight into vectors: through
                    // an array, the compiler stores them in halves and the
                    // whole-vector loads wait for the stores.
                    T values[2 * kLanes];
                    const T* converted = values;
                    if constexpr (std::is_same_v<Convert, AsTheyAre<T>>) {
                        converted = from + iw;
                    } else {
                        convert.template Block<2 * kLanes>(from + iw, values);
                    }
                    Vector first, second;
                    std::memcpy(&first, converted, sizeof(first));
                    std::memcpy(&second, converted + kLanes, sizeof(second));
                    const Vector even = EvenLanes(first, second, std::make_index_sequence<kLanes>{});
                    const Vector odd = OddLanes(first, second, std::make_index_sequence<kLanes>{});
                    std::memcpy(evens + iw / 2, &even, sizeof(even));
                    std::memcpy(odds + iw / 2, &odd, sizeof(odd));
                    if (iw == last) break;
                }
                if (width % 2 != 0) evens[width / 2] = convert(from[width - 1]);
                continue;
            }
            // Phase by phase, so that each one's elements are consecutive.
            for (int64_t phase = 0; phase < stride; ++phase) {
                T* to = row + layout.phase_first_offset[static_cast<size_t>(phase)];
                const int64_t first = layout.phase_first_input[static_cast<size_t>(phase)];
                for (int64_t iw = first, at = 0; iw < width; iw += stride, ++at) to[at] = convert(from[iw]);
            }
        }
    }
}

// The vectors of one filter's outputs (DepthwiseLayout), kBlock at a
// time: each output's sum is a chain of multiply-adds, one per tap, and
// independent chains keep the multipliers busy while each waits on its
// last. kTaps is the kernel's tap count where it is known when compiled
// (its weights then stay in registers), else 0. Sums are made in T and
// stored as Out: T itself, starting at start, or (float sums of integer
// taps, exact) as int32 in uint32_t, to which start is then added.
template <typename T, typename Out, int kTaps>
QZ_ALWAYS_INLINE void DepthwiseVectors(const DepthwiseLayout& layout, const T* padded, const T* filter, Out start,
                                       const T* bounds, Out* out) {
    using Vector = typename VectorOf<T>::type;
    typedef int32_t Int32Vector __attribute__((vector_size(sizeof(Vector) / sizeof(T) * 4), aligned(4)));
    typedef uint32_t WordVector __attribute__((vector_size(sizeof(Vector) / sizeof(T) * 4), aligned(4)));
    constexpr bool kConverts = !std::is_same_v<T, Out>;
    static_assert(!kConverts || (std::is_same_v<T, float> && std::is_same_v<Out, uint32_t>), "float to int32");
    const T initial = kConverts ? T(0) : static_cast<T>(start);
    constexpr int kBlock = 4;  // the sums below start four
    const int64_t taps = kTaps ? kTaps : static_cast<int64_t>(layout.taps.size());
    const int64_t* tap = layout.taps.data();
    const int64_t* input = layout.vector_input.data();
    const int64_t* output = layout.vector_output.data();
    const int64_t count = static_cast<int64_t>(layout.vector_input.size());
    const auto load = [](const T* at) {
        Vector v;
        std::memcpy(&v, at, sizeof(v));
        return v;
    };
    const auto store = [&](Out* at, Vector sum) {
        if constexpr (kConverts) {
            // Added as uint32, as the int32 sums of integer products wrap.
            const WordVector exact = reinterpret_cast<WordVector>(__builtin_convertvector(sum, Int32Vector)) + start;
            std::memcpy(at, &exact, sizeof(exact));
        } else {
            if (bounds) {
                sum = sum < bounds[0] ? bounds[0] - Vector{} : sum;
                sum = bounds[1] < sum ? bounds[1] - Vector{} : sum;
            }
            std::memcpy(at, &sum, sizeof(sum));
        }
    };
    // The last block repeats the last vector where fewer than kBlock are
    // left: it stores the same values again.
    for (int64_t v = 0; v < count; v += kBlock) {
        int64_t at[kBlock];
        for (int b = 0; b < kBlock; ++b) at[b] = std::min<int64_t>(v + b, count - 1);
        const T* from[kBlock];
        for (int b = 0; b < kBlock; ++b) from[b] = padded + input[at[b]];
        const Vector first = initial - Vector{};
        Vector sums[kBlock] = {first, first, first, first};
        for (int64_t t = 0; t < taps; ++t) {
            for (int b = 0; b < kBlock; ++b) sums[b] += filter[t] * load(from[b] + tap[t]);
        }
        for (int b = 0; b < kBlock; ++b) store(out + output[at[b]], sums[b]);
    }
}

// One filter's output plane from its channel in padding (Out and start as
// DepthwiseVectors takes them; lines: DepthwiseLayout::kMaxLine of Out
// where the plane is computed through a line).
template <typename T, typename Out>
QZ_ALWAYS_INLINE void DepthwisePlaneBody(const ConvPlan& plan, const DepthwiseLayout& layout, const T* padded,
                                         const T* filter, Out start, const T* bounds, Out* lines, Out* out) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t output_width = axes[2].output;
    // (No lambdas here: they would not be compiled for the AVX2 build.)
    if (!layout.vector_input.empty()) {
        Out* to = layout.through_line ? lines : out;
        if (layout.taps.size() == 9) {
            DepthwiseVectors<T, Out, 9>(layout, padded, filter, start, bounds, to);
        } else {
            DepthwiseVectors<T, Out, 0>(layout, padded, filter, start, bounds, to);
        }
        if (!layout.through_line) return;
        // The outputs from the lines, clamped already where bounds are given.
        for (int64_t od = 0; od < axes[0].output; ++od) {
            const Out* line = lines + od * layout.line_length;
            for (int64_t oh = 0; oh < axes[1].output; ++oh, out += output_width) {
                for (int64_t ow = 0; ow < output_width; ++ow) out[ow] = line[oh * layout.row_step + ow];
            }
        }
        return;
    }
    // Planes too small for a vector, one output at a time.
    const int64_t depth_step = axes[0].stride * plan.padded_dims[1] * layout.row_length;
    const int64_t taps = static_cast<int64_t>(layout.taps.size());
    for (int64_t od = 0; od < axes[0].output; ++od) {
        for (int64_t oh = 0; oh < axes[1].output; ++oh, out += output_width) {
            const T* line = padded + od * depth_step + oh * layout.row_step;
            for (int64_t ow = 0; ow < output_width; ++ow) {
                T sum = std::is_same_v<T, Out> ? static_cast<T>(start) : T(0);
                for (int64_t t = 0; t < taps; ++t) sum += filter[t] * line[ow + layout.taps[static_cast<size_t>(t)]];
                if constexpr (std::is_same_v<T, Out>) {
                    if (bounds) {
                        sum = sum < bounds[0] ? bounds[0] : sum;
                        sum = bounds[1] < sum ? bounds[1] : sum;
                    }
                    out[ow] = sum;
                } else {
                    out[ow] = start + static_cast<uint32_t>(static_cast<int32_t>(sum));
                }
            }
        }
    }
}

template <typename T, typename Source, typename Convert>
void FillDepthwisePaddingBaseline(const ConvPlan& plan, const DepthwiseLayout& layout, const Source* channel,
                                  const Convert& convert, T* padded) {
    FillDepthwisePadding<false>(plan, layout, channel, convert, padded);
}

template <typename T, typename Source, typename Convert>
QZ_TARGET_AVX2 void FillDepthwisePaddingAvx2(const ConvPlan& plan, const DepthwiseLayout& layout, const Source* channel,
                                             const Convert& convert, T* padded) {
    FillDepthwisePadding<true>(plan, layout, channel, convert, padded);
}

template <typename T, typename Out>
void DepthwisePlaneBaseline(const ConvPlan& plan, const DepthwiseLayout& layout, const T* padded, const T* filter,
                            Out start, const T* bounds, Out* lines, Out* out) {
    DepthwisePlaneBody(plan, layout, padded, filter, start, bounds, lines, out);
}

template <typename T, typename Out>
QZ_TARGET_AVX2 void DepthwisePlaneAvx2(const ConvPlan& plan, const DepthwiseLayout& layout, const T* padded,
                                       const T* filter, Out start, const T* bounds, Out* lines, Out* out) {
    DepthwisePlaneBody(plan, layout, padded, filter, start, bounds, lines, out);
}

// A depthwise convolution of one image, its filters divided among the
// task's host threads. The image's values become T as convert makes them;
// the sums are made in T and given as Out (see DepthwiseVectors), filter
// f's starting at row_init[f] (or zero); finish(f, plane) takes filter f's
// output plane where plane_for(f) placed it.
template <typename T, typename Out = T, typename Source, typename Convert, typename PlaneFor, typename Finish>
void ConvolveDepthwise(const ConvPlan& plan, const Source* image, const Convert& convert, const T* weights,
                       const Out* row_init, const T* bounds, const PlaneFor& plane_for, const Finish& finish) {
    const DepthwiseLayout layout(plan, VectorOf<T>::kLanes);
    const int64_t taps = plan.window.KernelVolume();
    const bool avx2 = UseAvx2Build();
    ParallelFor(
        plan.filters, ItemsPerPart(taps * plan.output_plane + plan.input_plane), [&](int64_t first, int64_t end) {
            T* padded = ThreadScratch<T>(kColumnsSlot, static_cast<size_t>(layout.plane));
            std::fill(padded, padded + layout.plane, T(0));
            // In the workspace, not on the stack: a run's thread is new
            // every time, and its stack's pages with it.
            Out* lines = layout.through_line
                             ? ThreadScratch<Out>(kAccumulatorSlot, static_cast<size_t>(DepthwiseLayout::kMaxLine))
                             : nullptr;
            int64_t filled = -1;
            for (int64_t f = first; f < end; ++f) {
                const int64_t channel = f / plan.group_filters;
                if (channel != filled) {
                    if (avx2) {
                        FillDepthwisePaddingAvx2(plan, layout, image + channel * plan.input_plane, convert, padded);
                    } else {
                        FillDepthwisePaddingBaseline(plan, layout, image + channel * plan.input_plane, convert, padded);
                    }
                    filled = channel;
                }
                Out* out = plane_for(f);
                const Out start = row_init ? row_init[f] : Out(0);
                if (avx2) {
                    DepthwisePlaneAvx2(plan, layout, padded, weights + f * taps, start, bounds, lines, out);
                } else {
                    DepthwisePlaneBaseline(plan, layout, padded, weights + f * taps, start, bounds, lines, out);
                }
                finish(f, out);
            }
        });
}

// Depthwise convolutions of integer taps over small planes (one filter per
// channel, two spatial axes), with the channels side by side: a vector
// holds eight channels' values at one position, so a filter's few outputs
// cost no more work of their own than the taps need. The padded image is
// [padded_height x padded_width x channels rounded to eight] floats (the
// values less the input's zero point, the padding zero) and the weights
// [taps x channels rounded to eight]; the sums, exact in float (see
// kExactFloatTaps), go out as int32 rows [channels x output_plane].
struct ChannelsLastDepthwise {
    static constexpr int64_t kLanes = 8;
    static constexpr int64_t kMaxOutputPlane = 16;
    static constexpr int64_t kMaxInputPlane = 4096;  // 64 x 64

    int64_t channels = 0;
    int64_t width = 0;          // channels rounded up to whole vectors
    std::vector<int64_t> taps;  // each tap's offset in padded positions
    std::vector<float> weights;
    std::vector<int32_t> input_positions;  // each input position's in the padding

    static bool Fits(const ConvPlan& plan) {
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
        return plan.depthwise && plan.group_filters == 1 && axes[0].input == 1 && axes[0].kernel == 1 &&
               axes[0].output == 1 && plan.output_plane <= kMaxOutputPlane && plan.input_plane <= kMaxInputPlane &&
               plan.filters >= kLanes;
    }

    // filter_weights: [channels x taps], exact in float.
    ChannelsLastDepthwise(const ConvPlan& plan, const std::vector<float>& filter_weights)
        : channels(plan.filters), width((plan.filters + kLanes - 1) / kLanes * kLanes) {
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
        for (int64_t kh = 0; kh < axes[1].kernel; ++kh) {
            for (int64_t kw = 0; kw < axes[2].kernel; ++kw) {
                taps.push_back(kh * axes[1].dilation * plan.padded_dims[2] + kw * axes[2].dilation);
            }
        }
        for (int64_t ih = 0; ih < axes[1].input; ++ih) {
            for (int64_t iw = 0; iw < axes[2].input; ++iw) {
                input_positions.push_back(
                    static_cast<int32_t>((ih + axes[1].pad_begin) * plan.padded_dims[2] + iw + axes[2].pad_begin));
            }
        }
        const int64_t tap_count = static_cast<int64_t>(taps.size());
        weights.assign(static_cast<size_t>(tap_count * width), 0.0f);
        for (int64_t c = 0; c < channels; ++c) {
            for (int64_t t = 0; t < tap_count; ++t) {
                weights[static_cast<size_t>(t * width + c)] = filter_weights[static_cast<size_t>(c * tap_count + t)];
            }
        }
    }

    int64_t PaddedSize(const ConvPlan& plan) const { return plan.padded_dims[1] * plan.padded_dims[2] * width; }
};

// Transposes eight vectors of eight lanes: rows[i][j] becomes rows[j][i].
template <typename Vector>
QZ_ALWAYS_INLINE void Transpose8x8(Vector (&rows)[8]) {
    Vector t[8], u[8];
    for (int r = 0; r < 8; r += 2) {
        t[r] = __builtin_shufflevector(rows[r], rows[r + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[r + 1] = __builtin_shufflevector(rows[r], rows[r + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int half = 0; half < 8; half += 4) {
        u[half] = __builtin_shufflevector(t[half], t[half + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[half + 1] = __builtin_shufflevector(t[half], t[half + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[half + 2] = __builtin_shufflevector(t[half + 1], t[half + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[half + 3] = __builtin_shufflevector(t[half + 1], t[half + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
        rows[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        rows[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Puts one image's channels in the channels-last padding (zeroed by the
// caller), each value less the zero point: blocks of eight channels by
// eight input positions are transposed in registers, the rest (the last
// positions, channels past the last whole eight) one at a time.
template <typename Source>
QZ_ALWAYS_INLINE void FillChannelsLastBody(const ConvPlan& plan, const ChannelsLastDepthwise& layout,
                                           const Source* image, int32_t zero, float* padded) {
    typedef float Floats __attribute__((vector_size(32), aligned(4)));
    const int64_t plane = plan.input_plane, width = layout.width;
    const int32_t* positions = layout.input_positions.data();
    const int64_t whole_channels = layout.channels / 8 * 8;
    int64_t p0 = 0;
    for (; p0 + 8 <= plane; p0 += 8) {
        for (int64_t c0 = 0; c0 < whole_channels; c0 += 8) {
            Floats a[8];
            for (int c = 0; c < 8; ++c)
                a[c] = __builtin_convertvector(WidenEight(image + (c0 + c) * plane + p0, zero), Floats);
            Transpose8x8(a);
            for (int k = 0; k < 8; ++k) std::memcpy(padded + positions[p0 + k] * width + c0, &a[k], sizeof(a[k]));
        }
        for (int64_t c = whole_channels; c < layout.channels; ++c) {
            for (int64_t p = p0; p < p0 + 8; ++p)
                padded[positions[p] * width + c] =
                    static_cast<float>(static_cast<int32_t>(image[c * plane + p]) - zero);
        }
    }
    for (int64_t p = p0; p < plane; ++p) {
        for (int64_t c = 0; c < layout.channels; ++c)
            padded[positions[p] * width + c] = static_cast<float>(static_cast<int32_t>(image[c * plane + p]) - zero);
    }
}

template <typename Source>
void FillChannelsLastBaseline(const ConvPlan& plan, const ChannelsLastDepthwise& layout, const Source* image,
                              int32_t zero, float* padded) {
    FillChannelsLastBody(plan, layout, image, zero, padded);
}

template <typename Source>
QZ_TARGET_AVX2 void FillChannelsLastAvx2(const ConvPlan& plan, const ChannelsLastDepthwise& layout, const Source* image,
                                         int32_t zero, float* padded) {
    FillChannelsLastBody(plan, layout, image, zero, padded);
}

template <typename Source>
void FillChannelsLast(const ConvPlan& plan, const ChannelsLastDepthwise& layout, const Source* image, int32_t zero,
                      float* padded) {
    if (UseAvx2Build()) {
        FillChannelsLastAvx2(plan, layout, image, zero, padded);
    } else {
        FillChannelsLastBaseline(plan, layout, image, zero, padded);
    }
}

// The sums of every output position: four vectors of channels at a time,
// so that four chains of multiply-adds run side by side, every position of
// those channels before the next four (their padding and their rows of
// sums stay in cache). Eight positions' sums are kept and then transposed
// in registers, each channel's eight going out as one vector. start: one
// int32 per channel of the rounded width (the bias, or zeros).
QZ_ALWAYS_INLINE void ChannelsLastSumsBody(const ConvPlan& plan, const ChannelsLastDepthwise& layout,
                                           const float* padded, const uint32_t* start, uint32_t* sums) {
    typedef float Floats __attribute__((vector_size(32), aligned(4)));
    typedef int32_t Ints __attribute__((vector_size(32), aligned(4)));
    typedef uint32_t Words __attribute__((vector_size(32), aligned(4)));
    constexpr int64_t kLanes = ChannelsLastDepthwise::kLanes;
    constexpr int64_t kBlock = 4;
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t width = layout.width, vectors = width / kLanes, plane = plan.output_plane;
    const int64_t tap_count = static_cast<int64_t>(layout.taps.size());
    const int64_t* taps = layout.taps.data();
    const float* weights = layout.weights.data();
    for (int64_t v0 = 0; v0 < vectors; v0 += kBlock) {
        // The last block repeats the last vector where fewer are left.
        int64_t at[kBlock];
        for (int64_t b = 0; b < kBlock; ++b) at[b] = std::min(v0 + b, vectors - 1) * kLanes;
        Words staged[kBlock][8];
        for (int64_t position = 0; position < plane; ++position) {
            const int64_t oh = position / axes[2].output, ow = position % axes[2].output;
            const float* origin = padded + (oh * axes[1].stride * plan.padded_dims[2] + ow * axes[2].stride) * width;
            Floats total[kBlock] = {};
            for (int64_t t = 0; t < tap_count; ++t) {
                const float* row = origin + taps[t] * width;
                const float* tap_weights = weights + t * width;
                for (int64_t b = 0; b < kBlock; ++b) {
                    Floats x, w;
                    std::memcpy(&x, row + at[b], sizeof(x));
                    std::memcpy(&w, tap_weights + at[b], sizeof(w));
                    total[b] += w * x;
                }
            }
            const int64_t slot = position % 8;
            for (int64_t b = 0; b < kBlock; ++b) {
                Words first;
                std::memcpy(&first, start + at[b], sizeof(first));
                staged[b][slot] = reinterpret_cast<Words>(__builtin_convertvector(total[b], Ints)) + first;
            }
            if (slot != 7 && position != plane - 1) continue;
            const int64_t p0 = position - slot;
            for (int64_t b = 0; b < kBlock; ++b) {
                const int64_t lanes = std::min(kLanes, layout.channels - at[b]);
                if (slot == 7) {
                    Transpose8x8(staged[b]);
                    for (int64_t lane = 0; lane < lanes; ++lane) {
                        std::memcpy(sums + (at[b] + lane) * plane + p0, &staged[b][lane], sizeof(Words));
                    }
                    continue;
                }
                for (int64_t k = 0; k <= slot; ++k) {
                    for (int64_t lane = 0; lane < lanes; ++lane)
                        sums[(at[b] + lane) * plane + p0 + k] = staged[b][k][lane];
                }
            }
        }
    }
}

void ChannelsLastSumsBaseline(const ConvPlan& plan, const ChannelsLastDepthwise& layout, const float* padded,
                              const uint32_t* start, uint32_t* sums) {
    ChannelsLastSumsBody(plan, layout, padded, start, sums);
}

QZ_TARGET_AVX2 void ChannelsLastSumsAvx2(const ConvPlan& plan, const ChannelsLastDepthwise& layout, const float* padded,
                                         const uint32_t* start, uint32_t* sums) {
    ChannelsLastSumsBody(plan, layout, padded, start, sums);
}

// A convolution's weights [filters x depth], each group's packed once for
// the matrix product where they are constant.
template <typename T>
struct ConvWeights {
    const T* data;
    const std::vector<PackedA<T>>* packed;  // per group, or null

    GemmA<T> Group(const ConvPlan& plan, int64_t g) const {
        if (packed) return (*packed)[static_cast<size_t>(g)].View();
        return GemmA<T>{data + g * plan.group_filters * plan.depth, plan.depth, 1};
    }
};

// The shifted-view convolution of the whole batch (see ConvPlan::shifted).
template <typename T>
void ConvolveShifted(const ConvPlan& plan, const T* images, const ConvWeights<T>& weights, const T* row_init,
                     const T* bounds, T* result) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const int64_t shifted_height = plan.shifted_dims[1], shifted_width = plan.shifted_dims[2];
    const int64_t channel_stride = plan.shifted_phases * plan.batch * plan.shifted_plane;
    T* padded = ThreadScratch<T>(kColumnsSlot, static_cast<size_t>(plan.shifted_buffer));
    T* product = ThreadScratch<T>(kProductSlot, static_cast<size_t>(plan.group_filters * plan.shifted_columns));
    std::fill(padded, padded + plan.shifted_buffer, T(0));
    for (int64_t g = 0; g < plan.groups; ++g) {
        ParallelFor(plan.group_channels * plan.batch, ItemsPerPart(plan.input_plane), [&](int64_t first, int64_t end) {
            for (int64_t index = first; index < end; ++index) {
                const int64_t c = index / plan.batch, n = index % plan.batch;
                CopyIntoPhases(
                    plan, images + (n * plan.channels + g * plan.group_channels + c) * plan.input_plane,
                    [](T value) { return value; }, padded + c * channel_stride + n * plan.shifted_plane);
            }
        });
        const int64_t first_filter = g * plan.group_filters;
        GemmShiftedRows<T>(plan.group_filters, plan.shifted_columns, plan.depth, weights.Group(plan, g), padded,
                           plan.tap_offsets.data(), product, plan.shifted_columns,
                           row_init ? row_init + first_filter : nullptr, bounds);
        ParallelFor(plan.batch * plan.group_filters, ItemsPerPart(plan.output_plane), [&](int64_t first, int64_t end) {
            for (int64_t index = first; index < end; ++index) {
                const int64_t n = index / plan.group_filters, f = index % plan.group_filters;
                T* out = result + (n * plan.filters + first_filter + f) * plan.output_plane;
                const T* image_product = product + f * plan.shifted_columns + n * plan.shifted_plane;
                for (int64_t od = 0; od < axes[0].output; ++od) {
                    for (int64_t oh = 0; oh < axes[1].output; ++oh, out += axes[2].output) {
                        const T* from = image_product + (od * shifted_height + oh) * shifted_width;
                        for (int64_t ow = 0; ow < axes[2].output; ++ow) out[ow] = from[ow];
                    }
                }
            }
        });
    }
}

// Convolves one image (n) group by group: result rows [filters x
// output_plane] from weights [filters x depth] and the image's channels.
// row_init (per filter, or null) starts each result row.
template <typename T>
void ConvolveImage(const ConvPlan& plan, const T* image, const ConvWeights<T>& weights, const T* row_init,
                   const T* bounds, T* result) {
    if (plan.depthwise) {
        ConvolveDepthwise<T>(
            plan, image, AsTheyAre<T>{}, weights.data, row_init, bounds,
            [&](int64_t f) { return result + f * plan.output_plane; }, [](int64_t, const T*) {});
        return;
    }
    for (int64_t g = 0; g < plan.groups; ++g) {
        const T* group_input = image + g * plan.group_channels * plan.input_plane;
        const T* columns = group_input;
        if (!plan.input_is_columns) {
            T* unrolled = ThreadScratch<T>(kColumnsSlot, static_cast<size_t>(plan.depth * plan.output_plane));
            Im2Col(plan, group_input, unrolled);
            columns = unrolled;
        }
        const int64_t first_filter = g * plan.group_filters;
        Gemm<T>(plan.group_filters, plan.output_plane, plan.depth, weights.Group(plan, g), columns, plan.output_plane,
                result + first_filter * plan.output_plane, plan.output_plane,
                row_init ? row_init + first_filter : nullptr, bounds);
    }
}

// Convolves the whole batch: images [batch x channels x input_plane] into
// result [batch x filters x output_plane].
template <typename T>
void ConvolveBatch(const ConvPlan& plan, const T* images, const ConvWeights<T>& weights, const T* row_init,
                   const T* bounds, T* result) {
    if (plan.shifted) {
        ConvolveShifted(plan, images, weights, row_init, bounds, result);
        return;
    }
    for (int64_t n = 0; n < plan.batch; ++n) {
        ConvolveImage(plan, images + n * plan.channels * plan.input_plane, weights, row_init, bounds,
                      result + n * plan.filters * plan.output_plane);
    }
}

// Whether a float convolution's product computes markedly less with the
// output positions as its rows and the filters as its columns (the
// small-plane form): rows go in tiles of kGemmTileRows, columns in panels
// of kGemmPanelWidth (or the shifted views' columns), so a plane of a few
// panels, 7 x 7 or 14 x 14, is computed with fewer outputs it drops.
bool TransposedComputesLess(const ConvPlan& plan) {
    constexpr int64_t kMostPositions = 256;
    if (plan.depthwise || plan.group_filters < kGemmPanelWidth || plan.output_plane > kMostPositions) return false;
    const auto round_up = [](int64_t value, int64_t step) { return (value + step - 1) / step * step; };
    const int64_t columns =
        plan.shifted ? plan.shifted_columns : plan.batch * round_up(plan.output_plane, kGemmPanelWidth);
    const int64_t as_is = round_up(plan.group_filters, kGemmTileRows) * columns;
    const int64_t transposed =
        plan.batch * round_up(plan.output_plane, kGemmTileRows) * round_up(plan.group_filters, kGemmPanelWidth);
    return transposed * 20 < as_is * 17;
}

template <typename T>
class ConvKernel : public GraphOpKernel {
public:
    // bounds: [low, high] that each result is clipped to (ConvClip), or
    // none.
    ConvKernel(ConvPlan plan, std::optional<std::array<T, 2>> bounds, const OperandInfo& w)
        : plan_(std::move(plan)), bounds_(bounds) {
        if (!w.IsConstant() || plan_.depthwise) return;
        const T* weights = reinterpret_cast<const T*>(w.constant->bytes.data());
        if (!plan_.small_plane && !TransposedComputesLess(plan_)) {
            for (int64_t g = 0; g < plan_.groups; ++g) {
                packed_weights_.emplace_back(weights + g * plan_.group_filters * plan_.depth, plan_.group_filters,
                                             plan_.depth, plan_.depth, 1);
            }
            return;
        }
        // Each group's weights transposed (depth x filters), packed once.
        for (int64_t g = 0; g < plan_.groups; ++g) {
            transposed_weights_.emplace_back(weights + g * plan_.group_filters * plan_.depth, plan_.depth,
                                             plan_.group_filters, 1, plan_.depth);
        }
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const T* x = reinterpret_cast<const T*>(inputs[0]);
        const T* w = reinterpret_cast<const T*>(inputs[1]);
        const T* bias = inputs.size() > 2 ? reinterpret_cast<const T*>(inputs[2]) : nullptr;
        const T* bounds = bounds_ ? bounds_->data() : nullptr;
        T* y = reinterpret_cast<T*>(outputs[0]);
        if (transposed_weights_.empty()) {
            ConvolveBatch(plan_, x, ConvWeights<T>{w, packed_weights_.empty() ? nullptr : &packed_weights_}, bias,
                          bounds, y);
            return;
        }
        // Output position s of filter f is element (s, f) of the product.
        const int64_t plane = plan_.output_plane, group_filters = plan_.group_filters;
        T* product = ThreadScratch<T>(kProductSlot, static_cast<size_t>(plane * group_filters));
        for (int64_t n = 0; n < plan_.batch; ++n) {
            for (int64_t g = 0; g < plan_.groups; ++g) {
                const T* columns = x + (n * plan_.channels + g * plan_.group_channels) * plan_.input_plane;
                if (!plan_.input_is_columns) {
                    T* unrolled = ThreadScratch<T>(kColumnsSlot, static_cast<size_t>(plan_.depth * plane));
                    Im2Col(plan_, columns, unrolled);
                    columns = unrolled;
                }
                Gemm<T>(plane, GemmA<T>{columns, 1, plane}, transposed_weights_[static_cast<size_t>(g)], product,
                        group_filters, nullptr);
                for (int64_t f = 0; f < group_filters; ++f) {
                    const int64_t filter = g * group_filters + f;
                    const T start = bias ? bias[filter] : T(0);
                    T* out = y + (n * plan_.filters + filter) * plane;
                    for (int64_t position = 0; position < plane; ++position) {
                        T value = start + product[position * group_filters + f];
                        if (bounds) {
                            value = value < bounds[0] ? bounds[0] : value;
                            value = bounds[1] < value ? bounds[1] : value;
                        }
                        out[position] = value;
                    }
                }
            }
        }
    }

private:
    ConvPlan plan_;
    std::optional<std::array<T, 2>> bounds_;
    std::vector<PackedB<T>> transposed_weights_;  // small planes with constant weights, per group
    std::vector<PackedA<T>> packed_weights_;      // other constant weights, per group
};

// ConvInteger and QLinearConv: int8/uint8 input and weights less their
// zero points, convolved with int32 accumulation (plus QLinearConv's int32
// bias); QLinearConv then requantises per filter to its result type.
class IntegerConvKernel : public GraphOpKernel {
public:
    static constexpr size_t kAbsent = ~size_t{0};
    struct Operands {
        size_t x, x_zero_point, w, w_zero_point;  // kAbsent where not given
        // QLinearConv and IntegerConv only:
        size_t x_scale, w_scale, y_scale, y_zero_point, bias;
        // IntegerConv only: the real-valued bias (F64, one per filter).
        size_t real_bias = kAbsent;
    };

    IntegerConvKernel(const GraphOpCheck& check, ConvPlan plan, Operands operands)
        : plan_(std::move(plan)), operands_(operands) {
        const OperandInfo& w = check.Input(operands.w);
        x_type_ = check.Input(operands.x).element_type;
        w_type_ = w.element_type;
        if (operands.w_zero_point != kAbsent && !IsSingleValue(check.Input(operands.w_zero_point))) {
            std::vector<int64_t> per_filter(w.dims.size(), 1);
            per_filter[0] = plan_.filters;
            w_zero_point_ = ZeroPointPlan(w.dims, per_filter);
        }
        if (Requantises()) {
            result_type_ = check.Output(0).element_type;
            per_filter_scale_ = !IsSingleValue(check.Input(operands.w_scale));
        }
        const bool zero_point_constant =
            operands.w_zero_point == kAbsent || check.Input(operands.w_zero_point).IsConstant();
        if (w.IsConstant() && zero_point_constant) {
            widened_weights_.resize(w.Count());
            w_zero_point_.Widen(
                w.constant->bytes.data(), w_type_,
                operands.w_zero_point == kAbsent ? nullptr : check.Input(operands.w_zero_point).constant->bytes.data(),
                w.Count(), widened_weights_.data());
        }
        if (!widened_weights_.empty() && !plan_.depthwise) weights16_ = PairedRows(widened_weights_.data());
        // Weights that fit int8 multiply the input's bytes as they are; small
        // planes keep their transposed product (TransposedPays).
        if (!weights16_.empty()) {
            byte_weights_ = ByteWeights::From(weights16_.data(), plan_.filters, plan_.depth, PairedDepth(plan_.depth));
            if (byte_weights_ && TransposedPays() &&
                !(plan_.output_plane == kOneNarrowPanel && byte_weights_->NarrowWorthIt())) {
                byte_weights_.reset();
            }
            if (byte_weights_) weights16_ = {};
        }
        if (!widened_weights_.empty() && plan_.depthwise && plan_.window.KernelVolume() <= kExactFloatTaps) {
            for (uint32_t weight : widened_weights_) {
                exact_float_weights_.push_back(static_cast<float>(static_cast<int32_t>(weight)));
            }
            if (ChannelsLastDepthwise::Fits(plan_)) channels_last_.emplace(plan_, exact_float_weights_);
        }
        if (!byte_weights_ && !widened_weights_.empty() && TransposedPays()) PackTransposedWeights();
        if (check.OpName() == "IntegerConv") {
            PlanExactRequantisation(check);
        } else if (Requantises() && ScalesAreConstant(check)) {
            FixRequantisation(check);
        }
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        if (!plan_.depthwise) {
            RunPaired(inputs, outputs);
            return;
        }
        const uint32_t* weights = widened_weights_.data();
        if (widened_weights_.empty()) {
            const uint64_t count = static_cast<uint64_t>(plan_.filters * plan_.depth);
            uint32_t* widened = ThreadScratch<uint32_t>(kWeightsSlot, count);
            w_zero_point_.Widen(inputs[operands_.w], w_type_, Optional(inputs, operands_.w_zero_point), count, widened);
            weights = widened;
        }
        const uint32_t* bias =
            operands_.bias < inputs.size() ? reinterpret_cast<const uint32_t*>(inputs[operands_.bias]) : nullptr;
        const uint8_t* x_zero_point = Optional(inputs, operands_.x_zero_point);
        const int32_t zero = x_zero_point ? ZeroPointAt(x_zero_point, x_type_, 0) : 0;
        const RowWriter write(*this, inputs, outputs[0]);
        // Each filter's plane is requantised as soon as it is made, while it
        // is still in cache.
        for (int64_t n = 0; n < plan_.batch; ++n) {
            const uint8_t* image = inputs[operands_.x] + n * plan_.channels * plan_.input_plane;
            const int64_t plane = plan_.output_plane;
            const auto finish = [&](int64_t f, const uint32_t* sums) {
                write(f, sums, plane, (n * plan_.filters + f) * plane);
            };
            if (channels_last_) {
                RunChannelsLast(image, zero, bias, write, n);
                continue;
            }
            if (!exact_float_weights_.empty()) {
                ConvolveDepthwiseImage<float>(image, zero, exact_float_weights_.data(), bias, finish);
            } else {
                ConvolveDepthwiseImage<uint32_t>(image, zero, weights, bias, finish);
            }
        }
    }

private:
    // One image of a small-plane depthwise convolution (ChannelsLastDepthwise),
    // each filter's row of sums then requantised.
    template <typename Writer>
    void RunChannelsLast(const uint8_t* image, int32_t zero, const uint32_t* bias, const Writer& write,
                         int64_t n) const {
        const ChannelsLastDepthwise& layout = *channels_last_;
        const int64_t padded_size = layout.PaddedSize(plan_);
        float* padded = ThreadScratch<float>(kColumnsSlot, static_cast<size_t>(padded_size));
        std::fill(padded, padded + padded_size, 0.0f);
        if (x_type_ == S8) {
            FillChannelsLast(plan_, layout, reinterpret_cast<const int8_t*>(image), zero, padded);
        } else {
            FillChannelsLast(plan_, layout, image, zero, padded);
        }
        uint32_t* start = ThreadScratch<uint32_t>(kWeightsSlot, static_cast<size_t>(layout.width));
        for (int64_t c = 0; c < layout.width; ++c) start[c] = bias && c < layout.channels ? bias[c] : 0;
        const int64_t plane = plan_.output_plane;
        uint32_t* sums = ThreadScratch<uint32_t>(kAccumulatorSlot, static_cast<size_t>(layout.channels * plane));
        if (UseAvx2Build()) {
            ChannelsLastSumsAvx2(plan_, layout, padded, start, sums);
        } else {
            ChannelsLastSumsBaseline(plan_, layout, padded, start, sums);
        }
        if (RowWriter::IsShort(plane)) {
            write.ShortRows(sums, plane, n * plan_.filters * plane);
            return;
        }
        ParallelFor(plan_.filters, ItemsPerPart(8 * plane), [&](int64_t first, int64_t end) {
            for (int64_t f = first; f < end; ++f) write(f, sums + f * plane, plane, (n * plan_.filters + f) * plane);
        });
    }

    // Sums of the taps of a depthwise kernel of at most this many taps are
    // exact in float: each product of 8-bit values less their zero points
    // is at most 255 * 255, and every partial sum stays within the 2^24
    // that float holds exactly. One fused multiply-add per tap of eight
    // outputs then does what int32 lanes take a multiply and an add for.
    static constexpr int64_t kExactFloatTaps = (int64_t{1} << 24) / (255 * 255);

    // Convolves one image's channels (less the input's zero point, as T),
    // each filter's plane of int32 sums from its row_init (or zero) then
    // passed to finish(f, plane).
    template <typename T, typename Finish>
    void ConvolveDepthwiseImage(const uint8_t* image, int32_t zero, const T* weights, const uint32_t* row_init,
                                const Finish& finish) const {
        const auto plane_for = [&](int64_t) {
            return ThreadScratch<uint32_t>(kProductSlot, static_cast<size_t>(plan_.output_plane));
        };
        const uint32_t* start = row_init;
        if (x_type_ == S8) {
            ConvolveDepthwise<T, uint32_t>(plan_, reinterpret_cast<const int8_t*>(image), LessZeroPoint<T>{zero},
                                           weights, start, nullptr, plane_for, finish);
        } else {
            ConvolveDepthwise<T, uint32_t>(plan_, image, LessZeroPoint<T>{zero}, weights, start, nullptr, plane_for,
                                           finish);
        }
    }

private:
    // Writes count sums of filter f at element `at` of the result: as
    // int32 (ConvInteger), or requantised with the filter's scale.
    class RowWriter {
    public:
        RowWriter(const IntegerConvKernel& kernel, const std::vector<const uint8_t*>& inputs, uint8_t* result)
            : kernel_(kernel), result_(result) {
            if (!kernel.Requantises() || !kernel.multipliers_.empty()) return;
            const float x_scale = ScaleAt(inputs[kernel.operands_.x_scale], F32, 0);
            const float y_scale = ScaleAt(inputs[kernel.operands_.y_scale], F32, 0);
            for (int64_t f = 0; f < (kernel.per_filter_scale_ ? kernel.plan_.filters : 1); ++f) {
                run_multipliers_.push_back(RequantisationMultiplier(
                    x_scale, ScaleAt(inputs[kernel.operands_.w_scale], F32, static_cast<uint64_t>(f)), y_scale, F32));
            }
            zero_point_ = ZeroPointAt(inputs[kernel.operands_.y_zero_point], kernel.result_type_, 0);
        }

        void operator()(int64_t f, const uint32_t* sums, int64_t count, int64_t at) const {
            if (!kernel_.Requantises()) {
                std::memcpy(result_ + at * 4, sums, static_cast<size_t>(count) * 4);
                return;
            }
            const size_t index = static_cast<size_t>(f);
            if (!kernel_.multipliers_.empty()) {
                Requantisation how = kernel_.requantisation_;
                how.multipliers = &kernel_.multipliers_[kernel_.multipliers_.size() == 1 ? 0 : index];
                how.offsets = kernel_.offsets_.empty() ? nullptr : &kernel_.offsets_[index];
                RequantiseRow(sums, count, how, result_ + at);
                return;
            }
            RequantiseRow(sums, count, &run_multipliers_[run_multipliers_.size() == 1 ? 0 : index], false, zero_point_,
                          kernel_.result_type_, result_ + at);
        }

        // Writes the sums [filters x plane] of every filter of one image,
        // the first filter's row at element `at` of the result, where the
        // rows are short (IsShort): requantised a position at a time
        // across the filters (a multiplier and offset per filter), so that
        // the set-up of a row is paid once per position rather than once
        // per filter, then put in place.
        void ShortRows(const uint32_t* sums, int64_t plane, int64_t at) const {
            const int64_t filters = kernel_.plan_.filters;
            if (!kernel_.Requantises()) {
                std::memcpy(result_ + at * 4, sums, static_cast<size_t>(filters * plane) * 4);
                return;
            }
            uint32_t* across = ThreadScratch<uint32_t>(kProductSlot, static_cast<size_t>(filters * plane));
            uint8_t* bytes = ThreadScratch<uint8_t>(kProductSlot, static_cast<size_t>(filters * plane));
            for (int64_t f = 0; f < filters; ++f) {
                for (int64_t s = 0; s < plane; ++s) across[s * filters + f] = sums[f * plane + s];
            }
            Requantisation how = kernel_.requantisation_;
            if (kernel_.multipliers_.empty()) {
                how.multipliers = run_multipliers_.data();
                how.per_element = run_multipliers_.size() > 1;
                how.zero_point = zero_point_;
                how.result_type = kernel_.result_type_;
            } else {
                how.offsets = kernel_.offsets_.empty() ? nullptr : kernel_.offsets_.data();
                how.per_element = kernel_.multipliers_.size() > 1 || how.offsets != nullptr;
                how.multipliers = how.per_element ? kernel_.filter_multipliers_.data() : kernel_.multipliers_.data();
            }
            for (int64_t s = 0; s < plane; ++s) RequantiseRow(across + s * filters, filters, how, bytes + s * filters);
            for (int64_t f = 0; f < filters; ++f) {
                for (int64_t s = 0; s < plane; ++s) result_[at + f * plane + s] = bytes[s * filters + f];
            }
        }

        // Rows too short for the row requantisation's vectors to pay for
        // its set-up.
        static bool IsShort(int64_t plane) { return plane < kShortRow; }

    private:
        static constexpr int64_t kShortRow = 8;

        const IntegerConvKernel& kernel_;
        uint8_t* result_;
        std::vector<double> run_multipliers_;
        int32_t zero_point_ = 0;
    };

    bool Requantises() const { return operands_.y_scale != kAbsent; }

    static const uint8_t* Optional(const std::vector<const uint8_t*>& inputs, size_t index) {
        return index < inputs.size() ? inputs[index] : nullptr;
    }

    // Widened weights [filters x depth] as int16 rows of PairedDepth(depth).
    std::vector<int16_t> PairedRows(const uint32_t* widened) const {
        const int64_t paired = PairedDepth(plan_.depth);
        std::vector<int16_t> rows(static_cast<size_t>(plan_.filters * paired), 0);
        for (int64_t f = 0; f < plan_.filters; ++f) {
            for (int64_t p = 0; p < plan_.depth; ++p) {
                rows[static_cast<size_t>(f * paired + p)] =
                    static_cast<int16_t>(static_cast<int32_t>(widened[f * plan_.depth + p]));
            }
        }
        return rows;
    }

    // Every convolution but the depthwise one (RunColumns), on the input's
    // bytes where the weights fit int8 (byte_gemm.h), else on int16 values
    // less the zero points (integer_gemm.h).
    void RunPaired(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const {
        const uint8_t* x = inputs[operands_.x];
        const uint8_t* x_zero_point = Optional(inputs, operands_.x_zero_point);
        const int32_t zero = x_zero_point ? ZeroPointAt(x_zero_point, x_type_, 0) : 0;
        const int32_t* bias =
            operands_.bias < inputs.size() ? reinterpret_cast<const int32_t*>(inputs[operands_.bias]) : nullptr;
        const RowWriter write(*this, inputs, outputs[0]);
        if (byte_weights_) {
            // The input's bytes as they are (int8 moved up by 128 to
            // uint8), its padding its zero point: each filter's sums start
            // at its bias less the zero point times its weights' sum.
            const ByteOperand operand{static_cast<uint8_t>(x_type_ == S8 ? zero + 128 : zero)};
            uint32_t* row_init = ThreadScratch<uint32_t>(kWeightsSlot, static_cast<size_t>(plan_.filters));
            for (int64_t f = 0; f < plan_.filters; ++f) {
                row_init[f] = (bias ? static_cast<uint32_t>(bias[f]) : 0u) -
                              operand.pad * static_cast<uint32_t>(byte_weights_->WeightSum(f));
            }
            const int32_t* init = reinterpret_cast<const int32_t*>(row_init);
            RunColumns(
                x, operand,
                [&](int64_t first_filter, const uint8_t* data, int64_t row_stride, const int64_t* row_offsets,
                    int64_t n, int32_t* c, int64_t c_row_stride) {
                    ByteGemm(*byte_weights_, first_filter, plan_.group_filters,
                             ByteRows{data, row_stride, row_offsets, plan_.depth, n}, c, c_row_stride,
                             init + first_filter);
                },
                bias, write);
            return;
        }
        const int64_t paired = PairedDepth(plan_.depth);
        std::vector<int16_t> run_weights;
        const int16_t* weights = weights16_.data();
        if (weights16_.empty()) {
            const uint64_t count = static_cast<uint64_t>(plan_.filters * plan_.depth);
            uint32_t* widened = ThreadScratch<uint32_t>(kWeightsSlot, count);
            w_zero_point_.Widen(inputs[operands_.w], w_type_, Optional(inputs, operands_.w_zero_point), count, widened);
            run_weights = PairedRows(widened);
            weights = run_weights.data();
        }
        RunColumns(
            x, WideOperand{zero},
            [&](int64_t first_filter, const int16_t* data, int64_t row_stride, const int64_t* row_offsets, int64_t n,
                int32_t* c, int64_t c_row_stride) {
                IntegerGemm(plan_.group_filters, weights + first_filter * paired, paired,
                            IntegerRows{data, row_stride, row_offsets, plan_.depth, n}, c, c_row_stride,
                            bias ? bias + first_filter : nullptr);
            },
            bias, write);
    }

    // The forms an input value takes in the product: less its zero point as
    // int16 (WideOperand), or as the byte it is (ByteOperand; int8 moved up
    // by 128), the zero point then taken out of each filter's sums.
    struct WideOperand {
        using Element = int16_t;
        int32_t zero;
        static constexpr int16_t pad = 0;
        template <typename Source>
        int16_t operator()(Source value) const {
            return static_cast<int16_t>(value - zero);
        }
    };
    struct ByteOperand {
        using Element = uint8_t;
        uint8_t pad;  // the zero point, as a byte
        uint8_t operator()(uint8_t value) const { return value; }
        uint8_t operator()(int8_t value) const { return static_cast<uint8_t>(static_cast<uint8_t>(value) ^ 0x80u); }
    };

    // The input (all images), each value as operand makes it.
    template <typename Operand>
    void Convert(const uint8_t* x, int64_t count, const Operand& operand, typename Operand::Element* to) const {
        if (x_type_ == S8) {
            const int8_t* values = reinterpret_cast<const int8_t*>(x);
            for (int64_t i = 0; i < count; ++i) to[i] = operand(values[i]);
        } else {
            for (int64_t i = 0; i < count; ++i) to[i] = operand(x[i]);
        }
    }

    // Every convolution but the depthwise one: for each image and group,
    // the input (as shifted views of it in its padding, or its column
    // matrix) times the weights, in exact int32 sums, then requantised row
    // by row. multiply(first_filter, rows of the input's form, row stride,
    // row offsets, columns, C, C's row stride) takes the group's filters'
    // product.
    template <typename Operand, typename Multiply>
    void RunColumns(const uint8_t* x, const Operand& operand, const Multiply& multiply, const int32_t* bias,
                    const RowWriter& write) const {
        using Element = typename Operand::Element;
        const int64_t plane = plan_.output_plane;
        // The integer product is most of the time here, so the shifted views
        // are worth it only where they add few columns.
        if (plan_.shifted && plan_.shifted_columns * 4 <= plan_.batch * plane * 5) {
            RunShifted(x, operand, multiply, write);
            return;
        }
        const int64_t batch_size = plan_.batch * plan_.channels * plan_.input_plane;
        const Element* images = reinterpret_cast<const Element*>(x);
        if (!std::is_same_v<Element, uint8_t> || x_type_ == S8) {
            Element* converted = ThreadScratch<Element>(kImageSlot, static_cast<size_t>(batch_size));
            Convert(x, batch_size, operand, converted);
            images = converted;
        }
        if constexpr (std::is_same_v<Element, uint8_t>) {
            if (plan_.group_filters * plane > kColumnBlockSums * 8) {
                RunColumnBlocks(images, operand, multiply, write);
                return;
            }
        }
        int32_t* accumulators =
            ThreadScratch<int32_t>(kAccumulatorSlot, static_cast<size_t>(plan_.batch * plan_.filters * plane));
        for (int64_t n = 0; n < plan_.batch; ++n) {
            for (int64_t g = 0; g < plan_.groups; ++g) {
                const Element* columns = GroupColumns(images, n, g, operand.pad);
                const int64_t first_filter = g * plan_.group_filters;
                int32_t* c = accumulators + (n * plan_.filters + first_filter) * plane;
                if constexpr (std::is_same_v<Element, int16_t>) {
                    if (!transposed_weights_.empty()) {
                        MultiplyTransposed(columns, g, bias, c);
                        continue;
                    }
                }
                multiply(first_filter, columns, plane, nullptr, plane, c, plane);
            }
        }
        const uint32_t* sums = reinterpret_cast<const uint32_t*>(accumulators);
        if (RowWriter::IsShort(plane)) {
            for (int64_t n = 0; n < plan_.batch; ++n) {
                write.ShortRows(sums + n * plan_.filters * plane, plane, n * plan_.filters * plane);
            }
            return;
        }
        ParallelFor(plan_.batch * plan_.filters, ItemsPerPart(4 * plane), [&](int64_t first, int64_t end) {
            for (int64_t row = first; row < end; ++row) {
                write(row % plan_.filters, sums + row * plane, plane, row * plane);
            }
        });
    }

    // The column matrix [depth x output_plane] of image n's group g: the
    // input itself where it is one, else unrolled (pad in the padding).
    template <typename Element>
    const Element* GroupColumns(const Element* images, int64_t n, int64_t g, Element pad) const {
        const Element* group_input = images + (n * plan_.channels + g * plan_.group_channels) * plan_.input_plane;
        if (plan_.input_is_columns) return group_input;
        Element* unrolled = ThreadScratch<Element>(kColumnsSlot, static_cast<size_t>(plan_.depth * plan_.output_plane));
        Im2Col(plan_, group_input, unrolled, pad);
        return unrolled;
    }

    // RunColumns on the input's bytes where a group's sums would far
    // outgrow the cache: the output plane in blocks of columns, each
    // block's product and its requantisation computed by one thread, so
    // that the block's sums are requantised while they are in its cache
    // rather than written out for the whole plane and read back. (Where
    // they fit, whole rows requantise faster than blocks of them.)
    static constexpr int64_t kColumnBlockSums = 65536;  // 256 KiB of int32

    template <typename Operand, typename Multiply>
    void RunColumnBlocks(const uint8_t* images, const Operand& operand, const Multiply& multiply,
                         const RowWriter& write) const {
        const int64_t plane = plan_.output_plane, filters = plan_.group_filters;
        const int64_t block =
            std::max<int64_t>(kBytePanelWidth, kColumnBlockSums / filters / kBytePanelWidth * kBytePanelWidth);
        const int64_t blocks = (plane + block - 1) / block;
        for (int64_t n = 0; n < plan_.batch; ++n) {
            for (int64_t g = 0; g < plan_.groups; ++g) {
                const uint8_t* columns = GroupColumns(images, n, g, operand.pad);
                const int64_t first_filter = g * filters;
                ParallelFor(blocks, ItemsPerPart(filters * plan_.depth * block), [&](int64_t first, int64_t end) {
                    const OneThreadScope one_thread;
                    int32_t* sums = ThreadScratch<int32_t>(kAccumulatorSlot, static_cast<size_t>(filters * block));
                    for (int64_t b = first; b < end; ++b) {
                        const int64_t j0 = b * block, count = std::min(block, plane - j0);
                        multiply(first_filter, columns + j0, plane, nullptr, count, sums, count);
                        const uint32_t* rows = reinterpret_cast<const uint32_t*>(sums);
                        for (int64_t f = 0; f < filters; ++f) {
                            write(first_filter + f, rows + f * count, count,
                                  (n * plan_.filters + first_filter + f) * plane + j0);
                        }
                    }
                });
            }
        }
    }

    // The shifted-view product of the whole batch, group by group (see
    // ConvPlan::shifted): the input is copied straight into its padding,
    // and each output row is written from the columns of the product it
    // keeps.
    template <typename Operand, typename Multiply>
    void RunShifted(const uint8_t* x, const Operand& operand, const Multiply& multiply, const RowWriter& write) const {
        using Element = typename Operand::Element;
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan_.window.axes;
        const int64_t shifted_height = plan_.shifted_dims[1], shifted_width = plan_.shifted_dims[2];
        const int64_t channel_stride = plan_.shifted_phases * plan_.batch * plan_.shifted_plane;
        Element* padded = ThreadScratch<Element>(kColumnsSlot, static_cast<size_t>(plan_.shifted_buffer));
        int32_t* product =
            ThreadScratch<int32_t>(kProductSlot, static_cast<size_t>(plan_.group_filters * plan_.shifted_columns));
        std::fill(padded, padded + plan_.shifted_buffer, operand.pad);
        for (int64_t g = 0; g < plan_.groups; ++g) {
            ParallelFor(plan_.group_channels * plan_.batch, ItemsPerPart(plan_.input_plane),
                        [&](int64_t first, int64_t end) {
                            for (int64_t index = first; index < end; ++index) {
                                const int64_t c = index / plan_.batch, n = index % plan_.batch;
                                const uint8_t* channel =
                                    x + (n * plan_.channels + g * plan_.group_channels + c) * plan_.input_plane;
                                Element* to = padded + c * channel_stride + n * plan_.shifted_plane;
                                if (x_type_ == S8) {
                                    CopyIntoPhases(plan_, reinterpret_cast<const int8_t*>(channel), operand, to);
                                } else {
                                    CopyIntoPhases(plan_, channel, operand, to);
                                }
                            }
                        });
            const int64_t first_filter = g * plan_.group_filters;
            multiply(first_filter, padded, 0, plan_.tap_offsets.data(), plan_.shifted_columns, product,
                     plan_.shifted_columns);
            const uint32_t* sums = reinterpret_cast<const uint32_t*>(product);
            ParallelFor(plan_.batch * plan_.group_filters, ItemsPerPart(4 * plan_.output_plane),
                        [&](int64_t first, int64_t end) {
                            // Each plane's rows kept side by side first, so that it is
                            // written in one pass (rows may be only a few outputs wide).
                            uint32_t* kept =
                                ThreadScratch<uint32_t>(kAccumulatorSlot, static_cast<size_t>(plan_.output_plane));
                            for (int64_t index = first; index < end; ++index) {
                                const int64_t n = index / plan_.group_filters, f = index % plan_.group_filters;
                                const uint32_t* image_sums = sums + f * plan_.shifted_columns + n * plan_.shifted_plane;
                                const int64_t out = (n * plan_.filters + first_filter + f) * plan_.output_plane;
                                const int64_t width = axes[2].output;
                                uint32_t* to = kept;
                                for (int64_t od = 0; od < axes[0].output; ++od) {
                                    for (int64_t oh = 0; oh < axes[1].output; ++oh, to += width) {
                                        std::copy_n(image_sums + (od * shifted_height + oh) * shifted_width, width, to);
                                    }
                                }
                                write(first_filter + f, kept, plan_.output_plane, out);
                            }
                        });
        }
    }

    // Output planes of at most this many positions take the transposed
    // product (the positions as its rows, in int16 pairs), but for a plane
    // of exactly one narrow panel of 8-bit products (2 x 2) where the
    // weights leave few residual groups: measured against the 8-bit
    // product's narrow and wide panels, the transposed one took 0.44 to
    // 0.93 of their time at 1 to 12 positions (0.6 at a 3 x 3 plane), and
    // 1.0 to 1.25 of it at 2 x 2 where no more than 3% of the groups of
    // four weights need a residual (2 to 6% do with bell-shaped full-range
    // weights, 37 to 43% with uniform ones).
    static constexpr int64_t kTransposedPlane = 12;
    static constexpr int64_t kOneNarrowPanel = 4;

    bool TransposedPays() const {
        return !plan_.depthwise && plan_.output_plane <= kTransposedPlane && plan_.group_filters >= kGemmPanelWidth / 2;
    }

    // Group g's weights transposed (depth x filters, int16) in paired panels.
    void PackTransposedWeights() {
        const int64_t depth = plan_.depth, group_filters = plan_.group_filters;
        std::vector<int16_t> rows(static_cast<size_t>(depth * group_filters));
        for (int64_t g = 0; g < plan_.groups; ++g) {
            for (int64_t p = 0; p < depth; ++p) {
                for (int64_t f = 0; f < group_filters; ++f) {
                    rows[static_cast<size_t>(p * group_filters + f)] = static_cast<int16_t>(static_cast<int32_t>(
                        widened_weights_[static_cast<size_t>((g * group_filters + f) * depth + p)]));
                }
            }
            transposed_weights_.emplace_back(rows.data(), depth, group_filters, plan_.output_plane);
        }
    }

    // The small-plane product of group g (ConvPlan::small_plane): the
    // columns [depth x plane] transposed into paired rows, times the
    // transposed weights, then each filter's sums (plus its bias) written
    // as its row of the result.
    void MultiplyTransposed(const int16_t* columns, int64_t g, const int32_t* bias, int32_t* result) const {
        const int64_t plane = plan_.output_plane, depth = plan_.depth, group_filters = plan_.group_filters;
        const int64_t paired = PairedDepth(depth);
        int16_t* rows = ThreadScratch<int16_t>(kProductSlot, static_cast<size_t>(plane * paired));
        for (int64_t position = 0; position < plane; ++position) {
            int16_t* row = rows + position * paired;
            for (int64_t p = 0; p < depth; ++p) row[p] = columns[p * plane + position];
            if (paired != depth) row[depth] = 0;
        }
        int32_t* product = ThreadScratch<int32_t>(kProductSlot, static_cast<size_t>(plane * group_filters));
        transposed_weights_[static_cast<size_t>(g)].Multiply(plane, rows, paired, product, group_filters, nullptr);
        for (int64_t f = 0; f < group_filters; ++f) {
            const uint32_t start = bias ? static_cast<uint32_t>(bias[g * group_filters + f]) : 0;
            for (int64_t position = 0; position < plane; ++position) {
                result[f * plane + position] =
                    static_cast<int32_t>(start + static_cast<uint32_t>(product[position * group_filters + f]));
            }
        }
    }

    // Whether the scales and the result's zero point are constants (as
    // they are in a quantised model's QLinearConv).
    bool ScalesAreConstant(const GraphOpCheck& check) const {
        for (size_t operand : {operands_.x_scale, operands_.w_scale, operands_.y_scale, operands_.y_zero_point}) {
            if (operand == kAbsent || !check.Input(operand).IsConstant()) return false;
        }
        return true;
    }

    // Fixes at load each filter's multiplier and the result's zero point,
    // which every run would otherwise work out again (a division per
    // filter).
    void FixRequantisation(const GraphOpCheck& check) {
        const float x_scale = ScaleAt(check.Input(operands_.x_scale).constant->bytes.data(), F32, 0);
        const float y_scale = ScaleAt(check.Input(operands_.y_scale).constant->bytes.data(), F32, 0);
        const uint8_t* w_scales = check.Input(operands_.w_scale).constant->bytes.data();
        for (int64_t f = 0; f < (per_filter_scale_ ? plan_.filters : 1); ++f) {
            multipliers_.push_back(
                RequantisationMultiplier(x_scale, ScaleAt(w_scales, F32, static_cast<uint64_t>(f)), y_scale, F32));
        }
        requantisation_.zero_point =
            ZeroPointAt(check.Input(operands_.y_zero_point).constant->bytes.data(), result_type_, 0);
        requantisation_.result_type = result_type_;
        filter_multipliers_ = multipliers_;
        filter_multipliers_.resize(static_cast<size_t>(plan_.filters), multipliers_[0]);
    }

    // IntegerConv: every scale and zero point is a constant, so the
    // requantisation of each filter (multiplier, the real bias in steps of
    // the result's scale, the activation's bounds) is fixed at load.
    void PlanExactRequantisation(const GraphOpCheck& check) {
        FixRequantisation(check);
        const double y_scale = ScaleAt(check.Input(operands_.y_scale).constant->bytes.data(), F32, 0);
        if (operands_.real_bias != kAbsent) {
            const std::vector<double> bias = check.Input(operands_.real_bias).ConstantDoubles();
            for (double value : bias) offsets_.push_back(value / y_scale);
        }
        requantisation_.low = check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale;
        requantisation_.high = check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale;
    }

    ConvPlan plan_;
    Operands operands_;
    std::vector<double> multipliers_;         // fixed at load: IntegerConv, QLinearConv of constant scales
    std::vector<double> filter_multipliers_;  // the same, one per filter
    std::vector<double> offsets_;
    Requantisation requantisation_;
    ZeroPointPlan w_zero_point_;
    std::vector<uint32_t> widened_weights_;
    std::optional<ChannelsLastDepthwise> channels_last_;  // small planes of exact float weights
    std::vector<float> exact_float_weights_;              // constant depthwise weights of at most kExactFloatTaps taps
    std::vector<int16_t> weights16_;                   // constant weights as PairedRows, but for depthwise convolutions
    std::optional<ByteWeights> byte_weights_;          // constant weights that fit int8, in their place
    std::vector<ConstantPairedB> transposed_weights_;  // small planes, per group: PackTransposedWeights
    int32_t x_type_ = 0, w_type_ = 0, result_type_ = 0;
    bool per_filter_scale_ = false;
};

// A single value, or (where per_filter) one value per filter.
void RequireSingleOrPerFilter(const GraphOpCheck& check, const OperandInfo& operand, const ConvPlan& plan,
                              bool per_filter) {
    if (IsSingleValue(operand)) return;
    if (per_filter && operand.dims.size() == 1 && operand.dims[0] == plan.filters) return;
    check.Refuse("'" + operand.name + "' of dims " + DimsText(operand.dims) +
                 (per_filter ? " is neither one value nor one per filter (" + std::to_string(plan.filters) + ")"
                             : " must hold one value (per-tensor quantisation)"));
}

void RequireOnePerFilter(const GraphOpCheck& check, const OperandInfo& bias, const ConvPlan& plan) {
    if (bias.dims != std::vector<int64_t>{plan.filters}) {
        check.Refuse("bias '" + bias.name + "' has dims " + DimsText(bias.dims) + ", the operation takes [" +
                     std::to_string(plan.filters) + "] (one per filter)");
    }
}

// Where a quantisation operand must be fixed at load.
void RequireConstant(const GraphOpCheck& check, const OperandInfo& operand) {
    if (!operand.IsConstant()) check.Refuse("'" + operand.name + "' must be a constant");
}

}  // namespace

namespace {

// Checks a float Conv's operands (of the given types) and plans it.
ConvPlan PlanFloatConv(const GraphOpCheck& check, const std::vector<int32_t>& types) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, types);
    check.RequireSameType(x, check.Input(1));
    check.RequireSameType(x, check.Output(0));
    ConvPlan plan = PlanConv(check, x, check.Input(1), check.Output(0));
    if (check.HasInput(2)) {
        check.RequireSameType(x, check.Input(2));
        RequireOnePerFilter(check, check.Input(2), plan);
    }
    return plan;
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildConv(const GraphOpCheck& check) {
    ConvPlan plan = PlanFloatConv(check, {F32, F64});
    if (check.Input(0).element_type == F32) {
        return std::make_unique<ConvKernel<float>>(std::move(plan), std::nullopt, check.Input(1));
    }
    return std::make_unique<ConvKernel<double>>(std::move(plan), std::nullopt, check.Input(1));
}

// ConvClip: a float Conv whose results are clipped to [activation_min,
// activation_max] (either absent: unbounded) as they are stored, what the
// emulator makes at load of a Conv followed by Relu or Clip. The bounds
// apply as Clip applies them: NaN stays NaN.
std::unique_ptr<GraphOpKernel> BuildConvClip(const GraphOpCheck& check) {
    ConvPlan plan = PlanFloatConv(check, {F32});
    const std::array<float, 2> bounds{
        static_cast<float>(check.Float("activation_min", -std::numeric_limits<double>::infinity())),
        static_cast<float>(check.Float("activation_max", std::numeric_limits<double>::infinity()))};
    return std::make_unique<ConvKernel<float>>(std::move(plan), bounds, check.Input(1));
}

std::unique_ptr<GraphOpKernel> BuildConvInteger(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& w = check.Input(1);
    check.RequireType(x, {S8, U8});
    check.RequireType(w, {S8, U8});
    check.RequireType(check.Output(0), {S32});
    ConvPlan plan = PlanConv(check, x, w, check.Output(0));
    constexpr size_t kAbsent = IntegerConvKernel::kAbsent;
    IntegerConvKernel::Operands operands{0, kAbsent, 1, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    if (check.HasInput(2)) {
        check.RequireSameType(check.Input(2), x);
        RequireSingleOrPerFilter(check, check.Input(2), plan, false);
        operands.x_zero_point = 2;
    }
    if (check.HasInput(3)) {
        check.RequireSameType(check.Input(3), w);
        RequireSingleOrPerFilter(check, check.Input(3), plan, true);
        operands.w_zero_point = 3;
    }
    return std::make_unique<IntegerConvKernel>(check, std::move(plan), operands);
}

namespace {

// The operands QLinearConv and IntegerConv share (positions 0 to 7), checked;
// the convolution's plan.
ConvPlan PlanQuantisedConv(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& w = check.Input(3);
    const OperandInfo& result = check.Output(0);
    check.RequireType(x, {S8, U8});
    check.RequireType(w, {S8, U8});
    check.RequireType(result, {S8, U8});
    ConvPlan plan = PlanConv(check, x, w, result);
    for (size_t scale : {1, 4, 6}) RequireScale(check, check.Input(scale), false);
    check.RequireSameType(check.Input(2), x);
    check.RequireSameType(check.Input(5), w);
    check.RequireSameType(check.Input(7), result);
    for (size_t single : {1, 2, 6, 7}) RequireSingleOrPerFilter(check, check.Input(single), plan, false);
    for (size_t per_filter : {4, 5}) RequireSingleOrPerFilter(check, check.Input(per_filter), plan, true);
    return plan;
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildQLinearConv(const GraphOpCheck& check) {
    ConvPlan plan = PlanQuantisedConv(check);
    IntegerConvKernel::Operands operands{0, 2, 3, 5, 1, 4, 6, 7, IntegerConvKernel::kAbsent};
    if (check.HasInput(8)) {
        check.RequireType(check.Input(8), {S32});
        RequireOnePerFilter(check, check.Input(8), plan);
        operands.bias = 8;
    }
    return std::make_unique<IntegerConvKernel>(check, std::move(plan), operands);
}

// IntegerConv: a quantised convolution as an integer accelerator runs it,
// what the emulator makes at load of a float Conv between DequantizeLinear
// and QuantizeLinear (and an optional Relu or Clip). Operands as
// QLinearConv's (x, x_scale, x_zero_point, w, w_scale, w_zero_point,
// y_scale, y_zero_point), every scale and zero point constant, then an
// optional real-valued bias (F64, one per filter); attributes as Conv's,
// plus activation_min and activation_max (real bounds of the result). The
// products accumulate exactly in int32 and each result rounds once.
std::unique_ptr<GraphOpKernel> BuildIntegerConv(const GraphOpCheck& check) {
    ConvPlan plan = PlanQuantisedConv(check);
    for (size_t fixed : {1, 2, 4, 5, 6, 7}) RequireConstant(check, check.Input(fixed));
    // Accumulators hold int32: the largest sum the operands allow must fit.
    if (static_cast<double>(plan.depth) * 255.0 * 255.0 > 2147483647.0) {
        check.Refuse("a reduction over " + std::to_string(plan.depth) + " products could overflow int32");
    }
    IntegerConvKernel::Operands operands{0, 2, 3, 5, 1, 4, 6, 7, IntegerConvKernel::kAbsent};
    if (check.HasInput(8)) {
        const OperandInfo& bias = check.Input(8);
        check.RequireType(bias, {F64});
        RequireConstant(check, bias);
        RequireOnePerFilter(check, bias, plan);
        operands.real_bias = 8;
    }
    return std::make_unique<IntegerConvKernel>(check, std::move(plan), operands);
}

}  // namespace qz_emulator_dnn
