// Pooling: MaxPool (with its optional Indices result), AveragePool and
// GlobalAveragePool over 1 to 3 spatial dims. Which taps of each output
// fall inside the input is worked out per axis at load.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "element_types.h"
#include "graph_op.h"
#include "qzdnn.h"
#include "sliding_window.h"

namespace qz_emulator_dnn {
namespace {

// Half floats are held as their bits and compared and summed as float.
struct HalfBits {
    uint16_t bits;
};
inline float ValueOf(HalfBits half) { return HalfToFloat(half.bits); }
template <typename T>
inline T ValueOf(T value) {
    return value;
}
template <typename Stored, typename Value>
inline Stored StoredFrom(Value value) {
    if constexpr (std::is_same_v<Stored, HalfBits>) {
        return HalfBits{DoubleToHalf(value)};
    } else {
        return static_cast<Stored>(value);
    }
}
template <typename Value>
inline bool IsNan(Value value) {
    if constexpr (std::is_floating_point_v<Value>) {
        return std::isnan(value);
    } else {
        return false;
    }
}

// Per axis and output position: where its first tap inside the input
// falls, how many taps fall inside (a dilation apart), and (for averages
// that count the padding) how many fall inside the padded input.
struct AxisTaps {
    std::vector<int64_t> start;
    std::vector<int64_t> count;
    std::vector<int64_t> padded_count;
};
using WindowTaps = std::array<AxisTaps, kMaxSpatialAxes>;

WindowTaps PlanTaps(const Window& window) {
    WindowTaps taps;
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        const WindowAxis& axis = window.axes[a];
        for (int64_t o = 0; o < axis.output; ++o) {
            taps[a].start.push_back(axis.Position(o, axis.FirstTap(o)));
            taps[a].count.push_back(axis.TapCount(o));
            int64_t padded = 0;
            for (int64_t t = 0; t < axis.kernel; ++t) padded += axis.Position(o, t) < axis.input + axis.pad_end;
            taps[a].padded_count.push_back(padded);
        }
    }
    return taps;
}

// Refuses a window of which some output sees only padding: its maximum or
// average over no input would be undefined.
void RequireInputInEveryWindow(const GraphOpCheck& check, const Window& window, const WindowTaps& taps) {
    for (size_t a = 0; a < kMaxSpatialAxes; ++a) {
        for (size_t o = 0; o < taps[a].count.size(); ++o) {
            if (taps[a].count[o] == 0) {
                check.Refuse("output " + std::to_string(o) + " along spatial dim " +
                             std::to_string(a - (kMaxSpatialAxes - window.spatial_axes)) +
                             " covers only padding (pads must be smaller than the window)");
            }
        }
    }
}

struct PoolPlan {
    Window window;
    WindowTaps taps;
    int64_t planes = 0;  // N x C
};

PoolPlan PlanPool(const GraphOpCheck& check, bool count_include_pad) {
    const OperandInfo& x = check.Input(0);
    PoolPlan plan;
    plan.window = ReadWindow(check, x.dims, {}, WindowKind::kPooling);
    plan.taps = PlanTaps(plan.window);
    if (!count_include_pad) RequireInputInEveryWindow(check, plan.window, plan.taps);
    plan.planes = x.dims[0] * x.dims[1];
    std::vector<int64_t> result_dims{x.dims[0], x.dims[1]};
    for (int64_t dim : plan.window.OutputDims()) result_dims.push_back(dim);
    for (size_t r = 0; r < check.OutputCount(); ++r) check.RequireDims(check.Output(r), result_dims);
    return plan;
}

// Calls visit(output index in the plane, taps) for every output of a plane,
// where taps(visit_tap) calls visit_tap(position in the plane) for each tap
// inside the input, in row-major order.
template <typename VisitOutput>
inline void ForEachWindow(const PoolPlan& plan, VisitOutput&& visit_output) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const WindowTaps& taps = plan.taps;
    int64_t output = 0;
    for (size_t od = 0; od < taps[0].start.size(); ++od) {
        for (size_t oh = 0; oh < taps[1].start.size(); ++oh) {
            for (size_t ow = 0; ow < taps[2].start.size(); ++ow, ++output) {
                auto for_each_tap = [&](auto&& visit_tap) {
                    for (int64_t td = 0; td < taps[0].count[od]; ++td) {
                        const int64_t id = taps[0].start[od] + td * axes[0].dilation;
                        for (int64_t th = 0; th < taps[1].count[oh]; ++th) {
                            const int64_t row =
                                (id * axes[1].input + taps[1].start[oh] + th * axes[1].dilation) * axes[2].input +
                                taps[2].start[ow];
                            for (int64_t tw = 0; tw < taps[2].count[ow]; ++tw) visit_tap(row + tw * axes[2].dilation);
                        }
                    }
                };
                visit_output(output, od, oh, ow, for_each_tap);
            }
        }
    }
}

// Pools one plane separably (the maximum and the sum both are): the input
// rows under each output row combine element by element into one line,
// then each output combines its taps along that line. finish(value, od,
// oh, ow) makes the stored result; a window without rows starts from
// Accumulator{} (only averages that count the padding have such windows).
template <typename Stored, typename Accumulator, typename Combine, typename Finish>
void PoolPlane(const PoolPlan& plan, const Stored* in, Stored* out, std::vector<Accumulator>& line, Combine combine,
               Finish finish) {
    const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan.window.axes;
    const WindowTaps& taps = plan.taps;
    const int64_t input_width = axes[2].input;
    line.resize(static_cast<size_t>(input_width));
    for (size_t od = 0; od < taps[0].start.size(); ++od) {
        for (size_t oh = 0; oh < taps[1].start.size(); ++oh) {
            bool empty = true;
            for (int64_t td = 0; td < taps[0].count[od]; ++td) {
                const int64_t id = taps[0].start[od] + td * axes[0].dilation;
                for (int64_t th = 0; th < taps[1].count[oh]; ++th) {
                    const int64_t ih = taps[1].start[oh] + th * axes[1].dilation;
                    const Stored* row = in + (id * axes[1].input + ih) * input_width;
                    if (empty) {
                        for (int64_t iw = 0; iw < input_width; ++iw) line[iw] = ValueOf(row[iw]);
                        empty = false;
                    } else {
                        for (int64_t iw = 0; iw < input_width; ++iw) line[iw] = combine(line[iw], ValueOf(row[iw]));
                    }
                }
            }
            for (size_t ow = 0; ow < taps[2].start.size(); ++ow) {
                Accumulator value{};
                if (!empty && taps[2].count[ow] > 0) {
                    const Accumulator* tap = line.data() + taps[2].start[ow];
                    value = tap[0];
                    for (int64_t tw = 1; tw < taps[2].count[ow]; ++tw)
                        value = combine(value, tap[tw * axes[2].dilation]);
                }
                *out++ = finish(value, od, oh, ow);
            }
        }
    }
}

template <typename Stored>
class MaxPoolKernel : public GraphOpKernel {
public:
    MaxPoolKernel(PoolPlan plan, bool column_major_indices)
        : plan_(std::move(plan)), column_major_indices_(column_major_indices) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const int64_t input_plane = plan_.window.InputVolume();
        const int64_t output_plane = plan_.window.OutputVolume();
        const Stored* x = reinterpret_cast<const Stored*>(inputs[0]);
        Stored* y = reinterpret_cast<Stored*>(outputs[0]);
        int64_t* indices = outputs.size() > 1 ? reinterpret_cast<int64_t*>(outputs[1]) : nullptr;
        using Value = decltype(ValueOf(Stored{}));
        if (!indices) {
            // NaN loses to any number: a maximum is NaN only where all its
            // taps are.
            std::vector<Value> line;
            const auto larger = [](Value a, Value b) { return (b > a || IsNan(a)) ? b : a; };
            const auto finish = [](Value value, size_t, size_t, size_t) { return StoredFrom<Stored>(value); };
            for (int64_t plane = 0; plane < plan_.planes; ++plane) {
                PoolPlane(plan_, x + plane * input_plane, y + plane * output_plane, line, larger, finish);
            }
            return;
        }
        for (int64_t plane = 0; plane < plan_.planes; ++plane) {
            const Stored* in = x + plane * input_plane;
            Stored* out = y + plane * output_plane;
            ForEachWindow(plan_, [&](int64_t output, size_t, size_t, size_t, auto&& for_each_tap) {
                // The first of equal maxima wins; NaN loses to any number.
                Value best_value = std::numeric_limits<Value>::lowest();
                int64_t best = -1;
                int64_t first = -1;
                for_each_tap([&](int64_t position) {
                    const Value value = ValueOf(in[position]);
                    if (first < 0) first = position;
                    if (value > best_value || (best < 0 && !IsNan(value))) {
                        best_value = value;
                        best = position;
                    }
                });
                if (best < 0) best = first;  // only NaN
                out[output] = in[best];
                if (indices) indices[plane * output_plane + output] = plane * input_plane + IndexInPlane(best);
            });
        }
    }

private:
    // The flat index ONNX reports: row-major, or with the first spatial
    // axis fastest for storage_order 1.
    int64_t IndexInPlane(int64_t position) const {
        if (!column_major_indices_) return position;
        const std::array<WindowAxis, kMaxSpatialAxes>& axes = plan_.window.axes;
        const int64_t w = position % axes[2].input;
        const int64_t h = position / axes[2].input % axes[1].input;
        const int64_t d = position / axes[2].input / axes[1].input;
        const size_t first_axis = kMaxSpatialAxes - plan_.window.spatial_axes;
        const int64_t coordinates[kMaxSpatialAxes] = {d, h, w};
        int64_t index = 0, step = 1;
        for (size_t a = first_axis; a < kMaxSpatialAxes; ++a) {
            index += coordinates[a] * step;
            step *= axes[a].input;
        }
        return index;
    }

    PoolPlan plan_;
    bool column_major_indices_;
};

template <typename Stored>
class AveragePoolKernel : public GraphOpKernel {
public:
    AveragePoolKernel(PoolPlan plan, bool count_include_pad)
        : plan_(std::move(plan)), count_include_pad_(count_include_pad) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const WindowTaps& taps = plan_.taps;
        const int64_t input_plane = plan_.window.InputVolume();
        const int64_t output_plane = plan_.window.OutputVolume();
        const Stored* x = reinterpret_cast<const Stored*>(inputs[0]);
        Stored* y = reinterpret_cast<Stored*>(outputs[0]);
        std::vector<double> line;
        const auto add = [](double a, double b) { return a + b; };
        const auto finish = [&](double sum, size_t od, size_t oh, size_t ow) {
            const int64_t divisor = count_include_pad_
                                        ? taps[0].padded_count[od] * taps[1].padded_count[oh] * taps[2].padded_count[ow]
                                        : taps[0].count[od] * taps[1].count[oh] * taps[2].count[ow];
            return StoredFrom<Stored>(divisor > 0 ? sum / static_cast<double>(divisor) : 0.0);
        };
        for (int64_t plane = 0; plane < plan_.planes; ++plane) {
            PoolPlane(plan_, x + plane * input_plane, y + plane * output_plane, line, add, finish);
        }
    }

private:
    PoolPlan plan_;
    bool count_include_pad_;
};

template <typename Stored>
class GlobalAveragePoolKernel : public GraphOpKernel {
public:
    GlobalAveragePoolKernel(int64_t planes, int64_t plane_size) : planes_(planes), plane_size_(plane_size) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const Stored* x = reinterpret_cast<const Stored*>(inputs[0]);
        Stored* y = reinterpret_cast<Stored*>(outputs[0]);
        for (int64_t plane = 0; plane < planes_; ++plane) {
            // Eight running sums, which the compiler keeps in vector registers.
            const Stored* in = x + plane * plane_size_;
            double sums[8] = {};
            int64_t i = 0;
            for (; i + 8 <= plane_size_; i += 8) {
                for (int64_t lane = 0; lane < 8; ++lane) sums[lane] += ValueOf(in[i + lane]);
            }
            for (; i < plane_size_; ++i) sums[0] += ValueOf(in[i]);
            double sum = 0;
            for (double part : sums) sum += part;
            y[plane] = StoredFrom<Stored>(plane_size_ > 0 ? sum / static_cast<double>(plane_size_) : 0.0);
        }
    }

private:
    int64_t planes_;
    int64_t plane_size_;
};

template <template <typename> class Kernel, typename... Args>
std::unique_ptr<GraphOpKernel> ForFloatType(int32_t type, Args&&... args) {
    switch (type) {
        case F32:
            return std::make_unique<Kernel<float>>(std::forward<Args>(args)...);
        case F64:
            return std::make_unique<Kernel<double>>(std::forward<Args>(args)...);
        default:
            return std::make_unique<Kernel<HalfBits>>(std::forward<Args>(args)...);
    }
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildMaxPool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16, S8, U8});
    check.RequireSameType(x, check.Output(0));
    if (check.OutputCount() > 1) check.RequireType(check.Output(1), {S64});
    const int64_t storage_order = check.Int("storage_order", 0);
    if (storage_order != 0 && storage_order != 1) check.Refuse("attribute 'storage_order' must be 0 or 1");
    PoolPlan plan = PlanPool(check, false);
    const bool column_major = storage_order == 1;
    switch (x.element_type) {
        case S8:
            return std::make_unique<MaxPoolKernel<int8_t>>(std::move(plan), column_major);
        case U8:
            return std::make_unique<MaxPoolKernel<uint8_t>>(std::move(plan), column_major);
        default:
            return ForFloatType<MaxPoolKernel>(x.element_type, std::move(plan), column_major);
    }
}

std::unique_ptr<GraphOpKernel> BuildAveragePool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16});
    check.RequireSameType(x, check.Output(0));
    const int64_t count_include_pad = check.Int("count_include_pad", 0);
    if (count_include_pad != 0 && count_include_pad != 1) {
        check.Refuse("attribute 'count_include_pad' must be 0 or 1");
    }
    PoolPlan plan = PlanPool(check, count_include_pad == 1);
    return ForFloatType<AveragePoolKernel>(x.element_type, std::move(plan), count_include_pad == 1);
}

std::unique_ptr<GraphOpKernel> BuildGlobalAveragePool(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    check.RequireType(x, {F32, F64, F16});
    check.RequireSameType(x, check.Output(0));
    if (x.dims.size() < 3) {
        check.Refuse("input has " + std::to_string(x.dims.size()) + " dims, the operation takes at least 3");
    }
    std::vector<int64_t> result_dims(x.dims.size(), 1);
    result_dims[0] = x.dims[0];
    result_dims[1] = x.dims[1];
    check.RequireDims(check.Output(0), result_dims);
    int64_t plane_size = 1;
    for (size_t i = 2; i < x.dims.size(); ++i) plane_size *= x.dims[i];
    return ForFloatType<GlobalAveragePoolKernel>(x.element_type, x.dims[0] * x.dims[1], plane_size);
}

}  // namespace qz_emulator_dnn
