// Convolutions: Conv on floats, and the integer forms ConvInteger and
// QLinearConv, over 1 to 3 spatial dims with pads, strides, dilations and
// groups. Each group's input is unrolled into a column matrix (one row per
// weight tap, one column per output position), so that the convolution is
// one matrix product of the group's weights by it.
#include <algorithm>
#include <string>

#include "element_types.h"
#include "gemm.h"
#include "graph_op.h"
#include "quantised_operands.h"
#include "qzdnn.h"
#include "sliding_window.h"

namespace qz_emulator_dnn {
namespace {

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
    // A 1x1 kernel with unit strides and no pads: the input is its own
    // column matrix.
    bool pointwise = false;
};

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
    plan.pointwise = true;
    for (const WindowAxis& axis : plan.window.axes) {
        plan.pointwise =
            plan.pointwise && axis.kernel == 1 && axis.stride == 1 && axis.pad_begin == 0 && axis.pad_end == 0;
    }
    std::vector<int64_t> result_dims{plan.batch, plan.filters};
    for (int64_t dim : plan.window.OutputDims()) result_dims.push_back(dim);
    check.RequireDims(result, result_dims);
    return plan;
}

// Unrolls the group_channels channels at x into columns [depth x output_plane].
template <typename T>
void Im2Col(const ConvPlan& plan, const T* x, T* columns) {
    const WindowAxis& depth_axis = plan.window.axes[0];
    const WindowAxis& height_axis = plan.window.axes[1];
    const WindowAxis& width_axis = plan.window.axes[2];
    const int64_t output_width = width_axis.output;
    T* row = columns;
    for (int64_t c = 0; c < plan.group_channels; ++c) {
        const T* channel = x + c * plan.input_plane;
        for (int64_t kd = 0; kd < depth_axis.kernel; ++kd) {
            for (int64_t kh = 0; kh < height_axis.kernel; ++kh) {
                for (int64_t kw = 0; kw < width_axis.kernel; ++kw, row += plan.output_plane) {
                    const int64_t first = width_axis.FirstOutput(kw);
                    const int64_t end = width_axis.EndOutput(kw);
                    T* out = row;
                    for (int64_t od = 0; od < depth_axis.output; ++od) {
                        const int64_t id = depth_axis.Position(od, kd);
                        if (id < 0 || id >= depth_axis.input) {
                            std::fill(out, out + height_axis.output * output_width, T(0));
                            out += height_axis.output * output_width;
                            continue;
                        }
                        for (int64_t oh = 0; oh < height_axis.output; ++oh, out += output_width) {
                            const int64_t ih = height_axis.Position(oh, kh);
                            if (ih < 0 || ih >= height_axis.input || first >= end) {
                                std::fill(out, out + output_width, T(0));
                                continue;
                            }
                            const T* line = channel + (id * height_axis.input + ih) * width_axis.input;
                            std::fill(out, out + first, T(0));
                            const int64_t start = width_axis.Position(first, kw);
                            if (width_axis.stride == 1) {
                                std::copy(line + start, line + start + (end - first), out + first);
                            } else {
                                for (int64_t ow = first; ow < end; ++ow) {
                                    out[ow] = line[start + (ow - first) * width_axis.stride];
                                }
                            }
                            std::fill(out + end, out + output_width, T(0));
                        }
                    }
                }
            }
        }
    }
}

// Convolves one image (n) group by group: result rows [filters x
// output_plane] from weights [filters x depth] and the image's channels.
// row_init (per filter, or null) starts each result row.
template <typename T>
void ConvolveImage(const ConvPlan& plan, const T* image, const T* weights, const T* row_init, T* result) {
    for (int64_t g = 0; g < plan.groups; ++g) {
        const T* group_input = image + g * plan.group_channels * plan.input_plane;
        const T* columns = group_input;
        if (!plan.pointwise) {
            T* unrolled = ThreadScratch<T>(1, static_cast<size_t>(plan.depth * plan.output_plane));
            Im2Col(plan, group_input, unrolled);
            columns = unrolled;
        }
        const int64_t first_filter = g * plan.group_filters;
        Gemm<T>(plan.group_filters, plan.output_plane, plan.depth,
                GemmA<T>{weights + first_filter * plan.depth, plan.depth, 1}, columns, plan.output_plane,
                result + first_filter * plan.output_plane, plan.output_plane,
                row_init ? row_init + first_filter : nullptr);
    }
}

template <typename T>
class ConvKernel : public GraphOpKernel {
public:
    explicit ConvKernel(ConvPlan plan) : plan_(std::move(plan)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const T* x = reinterpret_cast<const T*>(inputs[0]);
        const T* w = reinterpret_cast<const T*>(inputs[1]);
        const T* bias = inputs.size() > 2 ? reinterpret_cast<const T*>(inputs[2]) : nullptr;
        T* y = reinterpret_cast<T*>(outputs[0]);
        for (int64_t n = 0; n < plan_.batch; ++n) {
            ConvolveImage(plan_, x + n * plan_.channels * plan_.input_plane, w, bias,
                          y + n * plan_.filters * plan_.output_plane);
        }
    }

private:
    ConvPlan plan_;
};

// ConvInteger and QLinearConv: int8/uint8 input and weights less their
// zero points, convolved with int32 accumulation (plus QLinearConv's int32
// bias); QLinearConv then requantises per filter to its result type.
class IntegerConvKernel : public GraphOpKernel {
public:
    static constexpr size_t kAbsent = ~size_t{0};
    struct Operands {
        size_t x, x_zero_point, w, w_zero_point;  // kAbsent where not given
        // QLinearConv only:
        size_t x_scale, w_scale, y_scale, y_zero_point, bias;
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
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint64_t image_size = static_cast<uint64_t>(plan_.channels * plan_.input_plane);
        const uint64_t result_size = static_cast<uint64_t>(plan_.filters * plan_.output_plane);
        const uint32_t* weights = widened_weights_.data();
        if (widened_weights_.empty()) {
            const uint64_t count = static_cast<uint64_t>(plan_.filters * plan_.depth);
            uint32_t* widened = ThreadScratch<uint32_t>(3, count);
            w_zero_point_.Widen(inputs[operands_.w], w_type_, Optional(inputs, operands_.w_zero_point), count, widened);
            weights = widened;
        }
        const uint32_t* bias =
            operands_.bias < inputs.size() ? reinterpret_cast<const uint32_t*>(inputs[operands_.bias]) : nullptr;
        std::vector<double> multipliers;
        if (Requantises()) {
            const float x_scale = ScaleAt(inputs[operands_.x_scale], F32, 0);
            const float y_scale = ScaleAt(inputs[operands_.y_scale], F32, 0);
            for (int64_t f = 0; f < (per_filter_scale_ ? plan_.filters : 1); ++f) {
                multipliers.push_back(RequantisationMultiplier(
                    x_scale, ScaleAt(inputs[operands_.w_scale], F32, static_cast<uint64_t>(f)), y_scale, F32));
            }
        }
        const ZeroPointPlan x_zero_point;  // one value: the plan needs no index
        for (int64_t n = 0; n < plan_.batch; ++n) {
            uint32_t* image = ThreadScratch<uint32_t>(0, image_size);
            x_zero_point.Widen(inputs[operands_.x] + n * image_size, x_type_, Optional(inputs, operands_.x_zero_point),
                               image_size, image);
            if (!Requantises()) {
                ConvolveImage<uint32_t>(plan_, image, weights, bias,
                                        reinterpret_cast<uint32_t*>(outputs[0]) + n * result_size);
                continue;
            }
            uint32_t* accumulators = ThreadScratch<uint32_t>(2, result_size);
            ConvolveImage<uint32_t>(plan_, image, weights, bias, accumulators);
            const int32_t zero_point = ZeroPointAt(inputs[operands_.y_zero_point], result_type_, 0);
            uint8_t* result = outputs[0] + n * result_size;
            for (int64_t f = 0; f < plan_.filters; ++f) {
                const double multiplier = multipliers[per_filter_scale_ ? static_cast<size_t>(f) : 0];
                const uint32_t* row = accumulators + f * plan_.output_plane;
                uint8_t* out = result + f * plan_.output_plane;
                if (result_type_ == S8) {
                    for (int64_t p = 0; p < plan_.output_plane; ++p) {
                        reinterpret_cast<int8_t*>(out)[p] =
                            Requantise<int8_t>(static_cast<int32_t>(row[p]), multiplier, zero_point);
                    }
                } else {
                    for (int64_t p = 0; p < plan_.output_plane; ++p) {
                        out[p] = Requantise<uint8_t>(static_cast<int32_t>(row[p]), multiplier, zero_point);
                    }
                }
            }
        }
    }

private:
    bool Requantises() const { return operands_.y_scale != kAbsent; }

    static const uint8_t* Optional(const std::vector<const uint8_t*>& inputs, size_t index) {
        return index < inputs.size() ? inputs[index] : nullptr;
    }

    ConvPlan plan_;
    Operands operands_;
    ZeroPointPlan w_zero_point_;
    std::vector<uint32_t> widened_weights_;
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

}  // namespace

std::unique_ptr<GraphOpKernel> BuildConv(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& w = check.Input(1);
    check.RequireType(x, {F32, F64});
    check.RequireSameType(x, w);
    check.RequireSameType(x, check.Output(0));
    ConvPlan plan = PlanConv(check, x, w, check.Output(0));
    if (check.HasInput(2)) {
        check.RequireSameType(x, check.Input(2));
        RequireOnePerFilter(check, check.Input(2), plan);
    }
    if (x.element_type == F32) return std::make_unique<ConvKernel<float>>(std::move(plan));
    return std::make_unique<ConvKernel<double>>(std::move(plan));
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

std::unique_ptr<GraphOpKernel> BuildQLinearConv(const GraphOpCheck& check) {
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
    IntegerConvKernel::Operands operands{0, 2, 3, 5, 1, 4, 6, 7, IntegerConvKernel::kAbsent};
    if (check.HasInput(8)) {
        check.RequireType(check.Input(8), {S32});
        RequireOnePerFilter(check, check.Input(8), plan);
        operands.bias = 8;
    }
    return std::make_unique<IntegerConvKernel>(check, std::move(plan), operands);
}

}  // namespace qz_emulator_dnn
