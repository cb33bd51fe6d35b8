// IntegerAdd and IntegerMul: a quantised addition or multiplication of two
// tensors of the same shape, as an integer accelerator runs it; what the
// emulator makes at load of a float Add or Mul between DequantizeLinear and
// QuantizeLinear (and an optional Relu or Clip). Operands as QLinearAdd's
// (a, a_scale, a_zero_point, b, b_scale, b_zero_point, y_scale,
// y_zero_point), every scale and zero point a constant single value;
// attributes activation_min and activation_max (real bounds of the result).
// Each result is the exact value rounded once (half to even) and saturated.
//
// The value is computed in double from per-operand tables of 256 entries,
// (q - zero point) * scale / y_scale: each entry holds at most 33
// significant bits of an exact product and one rounding of the quotient,
// so the result is within about 1e-16 of exact, far inside a step.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "graph_op.h"
#include "kernel_scratch.h"
#include "quantised_operands.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {
namespace {

constexpr double kNoFraction = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer

enum class Combine { kAdd, kMul };

class IntegerElementwiseKernel : public GraphOpKernel {
public:
    IntegerElementwiseKernel(const GraphOpCheck& check, Combine combine) : combine_(combine) {
        a_type_ = check.Input(0).element_type;
        b_type_ = check.Input(3).element_type;
        result_type_ = check.Output(0).element_type;
        count_ = check.Output(0).Count();
        const double a_scale = ScaleAt(check.Input(1).constant->bytes.data(), F32, 0);
        const double b_scale = ScaleAt(check.Input(4).constant->bytes.data(), F32, 0);
        const double y_scale = ScaleAt(check.Input(6).constant->bytes.data(), F32, 0);
        const int32_t a_zero = ZeroPointAt(check.Input(2).constant->bytes.data(), a_type_, 0);
        const int32_t b_zero = ZeroPointAt(check.Input(5).constant->bytes.data(), b_type_, 0);
        // For Add each table holds its operand's share of the result in steps;
        // for Mul, a holds (q - zero point) and b the rest of the product.
        const double a_factor = combine == Combine::kAdd ? a_scale / y_scale : 1.0;
        const double b_factor = combine == Combine::kAdd ? b_scale / y_scale : a_scale * b_scale / y_scale;
        for (int32_t byte = 0; byte < 256; ++byte) {
            a_table_[static_cast<size_t>(byte)] = (Value(byte, a_type_) - a_zero) * a_factor;
            b_table_[static_cast<size_t>(byte)] = (Value(byte, b_type_) - b_zero) * b_factor;
        }
        zero_point_ = ZeroPointAt(check.Input(7).constant->bytes.data(), result_type_, 0);
        const double lowest = result_type_ == S8 ? -128.0 : 0.0;
        const double highest = result_type_ == S8 ? 127.0 : 255.0;
        low_ = std::max(
            lowest, check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale + zero_point_);
        high_ = std::min(
            highest, check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale + zero_point_);
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* a = inputs[0];
        const uint8_t* b = inputs[3];
        uint8_t* y = outputs[0];
        for (uint64_t i = 0; i < count_; ++i) {
            const double share_a = a_table_[a[i]];
            const double share_b = b_table_[b[i]];
            double value = (combine_ == Combine::kAdd ? share_a + share_b : share_a * share_b) + zero_point_;
            value = value < low_ ? low_ : value;
            value = value > high_ ? high_ : value;
            const int32_t rounded = static_cast<int32_t>((value + kNoFraction) - kNoFraction);
            y[i] = static_cast<uint8_t>(rounded);  // two's complement bytes for S8
        }
    }

private:
    static double Value(int32_t byte, int32_t type) {
        return type == S8 ? static_cast<double>(static_cast<int8_t>(byte)) : static_cast<double>(byte);
    }

    Combine combine_;
    int32_t a_type_ = 0, b_type_ = 0, result_type_ = 0;
    uint64_t count_ = 0;
    std::array<double, 256> a_table_{};
    std::array<double, 256> b_table_{};
    double zero_point_ = 0, low_ = 0, high_ = 0;
};

std::unique_ptr<GraphOpKernel> BuildIntegerElementwise(const GraphOpCheck& check, Combine combine) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(3);
    const OperandInfo& result = check.Output(0);
    check.RequireType(a, {S8, U8});
    check.RequireType(b, {S8, U8});
    check.RequireType(result, {S8, U8});
    if (a.dims != result.dims || b.dims != result.dims) {
        check.Refuse("operands " + DimsText(a.dims) + " and " + DimsText(b.dims) + " and result " +
                     DimsText(result.dims) + " must have the same dims");
    }
    for (size_t scale : {1, 4, 6}) RequireScale(check, check.Input(scale), false);
    check.RequireSameType(check.Input(2), a);
    check.RequireSameType(check.Input(5), b);
    check.RequireSameType(check.Input(7), result);
    for (size_t fixed : {1, 2, 4, 5, 6, 7}) {
        const OperandInfo& operand = check.Input(fixed);
        if (!operand.IsConstant() || !IsSingleValue(operand)) {
            check.Refuse("'" + operand.name + "' must be a constant single value");
        }
    }
    return std::make_unique<IntegerElementwiseKernel>(check, combine);
}

// IntegerChannelAffine: y = x * gain[c] + shift[c] per channel c (axis 1)
// of a quantised x, requantised: what a BatchNormalization between
// quantisations is. Operands x, x_scale, x_zero_point, gain (F64 [C]), shift
// (F64 [C]), y_scale, y_zero_point; the value in steps of the result,
// (x - zero point) * (x_scale * gain / y_scale) + shift / y_scale, is within
// about 1e-16 of exact and rounds once.
class IntegerChannelAffineKernel : public GraphOpKernel {
public:
    explicit IntegerChannelAffineKernel(const GraphOpCheck& check) {
        const OperandInfo& x = check.Input(0);
        x_type_ = x.element_type;
        channels_ = x.dims[1];
        inner_ = 1;
        for (size_t axis = 2; axis < x.dims.size(); ++axis) inner_ *= x.dims[axis];
        outer_ = x.dims[0];
        const double x_scale = ScaleAt(check.Input(1).constant->bytes.data(), F32, 0);
        const double y_scale = ScaleAt(check.Input(5).constant->bytes.data(), F32, 0);
        x_zero_ = ZeroPointAt(check.Input(2).constant->bytes.data(), x_type_, 0);
        const std::vector<double> gain = check.Input(3).ConstantDoubles();
        const std::vector<double> shift = check.Input(4).ConstantDoubles();
        for (int64_t c = 0; c < channels_; ++c) {
            multipliers_.push_back(x_scale * gain[static_cast<size_t>(c)] / y_scale);
            offsets_.push_back(shift[static_cast<size_t>(c)] / y_scale);
        }
        requantisation_.per_element = false;
        requantisation_.low = check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale;
        requantisation_.high = check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale;
        requantisation_.result_type = check.Output(0).element_type;
        requantisation_.zero_point = ZeroPointAt(check.Input(6).constant->bytes.data(), requantisation_.result_type, 0);
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        uint32_t* widened = ThreadScratch<uint32_t>(0, static_cast<size_t>(inner_));
        Requantisation how = requantisation_;
        for (int64_t n = 0; n < outer_; ++n) {
            for (int64_t c = 0; c < channels_; ++c) {
                const int64_t start = (n * channels_ + c) * inner_;
                const uint8_t* x = inputs[0] + start;
                for (int64_t i = 0; i < inner_; ++i) {
                    const int32_t value = x_type_ == S8 ? static_cast<int8_t>(x[i]) : x[i];
                    widened[i] = static_cast<uint32_t>(value - x_zero_);
                }
                how.multipliers = &multipliers_[static_cast<size_t>(c)];
                how.offsets = &offsets_[static_cast<size_t>(c)];
                RequantiseRow(widened, inner_, how, outputs[0] + start);
            }
        }
    }

private:
    int32_t x_type_ = 0, x_zero_ = 0;
    int64_t outer_ = 1, channels_ = 1, inner_ = 1;
    std::vector<double> multipliers_, offsets_;
    Requantisation requantisation_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildIntegerChannelAffine(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& result = check.Output(0);
    check.RequireType(x, {S8, U8});
    check.RequireType(result, {S8, U8});
    if (x.dims.size() < 2) check.Refuse("'" + x.name + "' needs a channel axis (at least 2 dims)");
    check.RequireDims(result, x.dims);
    for (size_t scale : {1, 5}) RequireScale(check, check.Input(scale), false);
    check.RequireSameType(check.Input(2), x);
    check.RequireSameType(check.Input(6), result);
    for (size_t fixed : {1, 2, 5, 6}) {
        const OperandInfo& operand = check.Input(fixed);
        if (!operand.IsConstant() || !IsSingleValue(operand)) {
            check.Refuse("'" + operand.name + "' must be a constant single value");
        }
    }
    for (size_t per_channel : {3, 4}) {
        const OperandInfo& operand = check.Input(per_channel);
        check.RequireType(operand, {F64});
        if (!operand.IsConstant() || operand.dims != std::vector<int64_t>{x.dims[1]}) {
            check.Refuse("'" + operand.name + "' must be a constant with one value per channel (" +
                         std::to_string(x.dims[1]) + ")");
        }
    }
    return std::make_unique<IntegerChannelAffineKernel>(check);
}

std::unique_ptr<GraphOpKernel> BuildIntegerAdd(const GraphOpCheck& check) {
    return BuildIntegerElementwise(check, Combine::kAdd);
}

std::unique_ptr<GraphOpKernel> BuildIntegerMul(const GraphOpCheck& check) {
    return BuildIntegerElementwise(check, Combine::kMul);
}

}  // namespace qz_emulator_dnn
