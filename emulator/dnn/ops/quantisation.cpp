// QuantizeLinear and DequantizeLinear: float32 to and from integers by a
// scale and zero point, one for the whole tensor or one per index of an axis.
#include <cmath>
#include <limits>
#include <type_traits>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_support.h"

namespace qz_emulator_dnn {
namespace {

// The quantised type an ONNX TensorProto code names, for output_dtype, or -1.
int32_t QuantisedTypeOfOnnxCode(int64_t code) {
    const int32_t type = ElementTypeOfOnnxCode(code);
    return type == U8 || type == S8 || type == U16 || type == S16 ? type : -1;
}

// How scales and zero points line up with the elements: per tensor (one
// value, split.axis == 1) or per index of an axis.
AxisSplit CheckQuantisationOperands(const GraphOpCheck& check, const OperandInfo& data) {
    const OperandInfo& scale = check.Input(1);
    check.RequireType(scale, {F32});
    if (scale.dims.size() > 1) {
        check.Refuse("scale '" + scale.name + "' has " + std::to_string(scale.dims.size()) +
                     " dims: blocked quantisation is not supported");
    }
    if (check.Int("block_size", 0) != 0)
        check.Refuse("attribute 'block_size' must be 0: blocked quantisation is not supported");
    AxisSplit split;
    split.inner = data.Count();
    if (scale.Count() != 1) {
        const size_t axis = check.NormaliseAxis(check.Int("axis", 1), data.dims.size(), "axis");
        if (data.dims[axis] != scale.dims[0]) {
            check.Refuse("scale '" + scale.name + "' has " + std::to_string(scale.dims[0]) + " values for axis " +
                         std::to_string(axis) + " of size " + std::to_string(data.dims[axis]));
        }
        split = SplitAtAxis(data.dims, axis);
    }
    if (check.HasInput(2)) {
        const OperandInfo& zero_point = check.Input(2);
        if (zero_point.Count() != scale.Count() || zero_point.dims.size() > 1) {
            check.Refuse("zero point '" + zero_point.name + "' " + DimsText(zero_point.dims) +
                         " does not match scale '" + scale.name + "' " + DimsText(scale.dims));
        }
    }
    return split;
}

// The loops take their bounds and operands by value: results are written
// through byte pointers, which may alias anything not plainly local, and a
// bound the compiler had to reload would stop vectorisation.
template <typename Q>
void QuantizeRun(const uint8_t* x, uint8_t* y, uint64_t count, const float scale, const int32_t zero_point) {
    const float low = static_cast<float>(int32_t{std::numeric_limits<Q>::lowest()} - zero_point);
    const float high = static_cast<float>(int32_t{std::numeric_limits<Q>::max()} - zero_point);
    for (uint64_t i = 0; i < count; ++i) {
        float q = LoadElement<float>(x, i) / scale;
        q = q > low ? q : low;
        q = q < high ? q : high;
        StoreElement<Q>(y, i, static_cast<Q>(static_cast<int32_t>(RoundHalfToEven(q)) + zero_point));
    }
}

template <typename Q>
void DequantizeRun(const uint8_t* x, uint8_t* y, uint64_t count, const float scale, const Q zero_point) {
    if constexpr (sizeof(Q) < 4) {
        const int32_t zero = zero_point;
        for (uint64_t i = 0; i < count; ++i) {
            const int32_t value = LoadElement<Q>(x, i);
            StoreElement<float>(y, i, static_cast<float>(value - zero) * scale);
        }
    } else {
        const double zero = zero_point;
        for (uint64_t i = 0; i < count; ++i) {
            const double value = static_cast<float>(LoadElement<Q>(x, i));
            StoreElement<float>(y, i, static_cast<float>((value - zero) * scale));
        }
    }
}

// y = saturate(round(x / scale) + zero_point). The quotient is clamped
// before rounding to the range the zero point leaves, which is the same as
// clamping after (the bounds are integers) and keeps the rounding exact;
// NaN goes to the lowest value, infinities to the bounds.
template <typename Q>
class QuantizeKernel : public GraphOpKernel {
public:
    explicit QuantizeKernel(AxisSplit split) : split_(split) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* x = inputs[0];
        uint8_t* y = outputs[0];
        for (uint64_t block = 0; block < split_.outer; ++block) {
            for (uint64_t c = 0; c < split_.axis; ++c) {
                const float scale = LoadElement<float>(inputs[1], c);
                const int32_t zero_point = inputs.size() > 2 ? LoadElement<Q>(inputs[2], c) : 0;
                const uint64_t start = (block * split_.axis + c) * split_.inner;
                QuantizeRun<Q>(x + start * sizeof(float), y + start * sizeof(Q), split_.inner, scale, zero_point);
            }
        }
    }

private:
    AxisSplit split_;
};

// y = (x - zero_point) * scale. For 8- and 16-bit integers x - zero_point
// is exact in float; int32 follows ONNX's order (x to float first, the rest
// in double) so that large values round the same way.
template <typename Q>
class DequantizeKernel : public GraphOpKernel {
public:
    explicit DequantizeKernel(AxisSplit split) : split_(split) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* x = inputs[0];
        uint8_t* y = outputs[0];
        for (uint64_t block = 0; block < split_.outer; ++block) {
            for (uint64_t c = 0; c < split_.axis; ++c) {
                const float scale = LoadElement<float>(inputs[1], c);
                const Q zero_point = inputs.size() > 2 ? LoadElement<Q>(inputs[2], c) : Q{0};
                const uint64_t start = (block * split_.axis + c) * split_.inner;
                DequantizeRun<Q>(x + start * sizeof(Q), y + start * sizeof(float), split_.inner, scale, zero_point);
            }
        }
    }

private:
    AxisSplit split_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildQuantizeLinear(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& y = check.Output(0);
    check.RequireType(x, {F32});
    check.RequireDims(y, x.dims);
    const int64_t precision = check.Int("precision", 0);
    if (precision != 0 && precision != 1) {
        check.Refuse("attribute 'precision' = " + std::to_string(precision) + " is not supported (0 or 1, float)");
    }
    // The quantised type: the zero point's; without one output_dtype, and
    // without that the result's (ONNX's default is uint8).
    const int64_t output_dtype = check.Int("output_dtype", 0);
    int32_t type = y.element_type;
    if (output_dtype != 0) {
        type = QuantisedTypeOfOnnxCode(output_dtype);
        if (type < 0) check.Refuse("attribute 'output_dtype' = " + std::to_string(output_dtype) + " is not supported");
    }
    if (check.HasInput(2)) {
        const OperandInfo& zero_point = check.Input(2);
        check.RequireType(zero_point, {S8, U8, S16, U16});
        if (output_dtype != 0 && zero_point.element_type != type) {
            check.Refuse("zero point '" + zero_point.name + "' (" + ElementTypeName(zero_point.element_type) +
                         ") is not of attribute 'output_dtype' (" + ElementTypeName(type) + ")");
        }
        type = zero_point.element_type;
    }
    if (y.element_type != type) {
        check.Refuse("result '" + y.name + "' has element type " + ElementTypeName(y.element_type) +
                     ", the operation makes " + ElementTypeName(type));
    }
    check.RequireType(y, {S8, U8, S16, U16});
    const AxisSplit split = CheckQuantisationOperands(check, x);
    switch (type) {
        case S8:
            return std::make_unique<QuantizeKernel<int8_t>>(split);
        case U8:
            return std::make_unique<QuantizeKernel<uint8_t>>(split);
        case S16:
            return std::make_unique<QuantizeKernel<int16_t>>(split);
        default:
            return std::make_unique<QuantizeKernel<uint16_t>>(split);
    }
}

std::unique_ptr<GraphOpKernel> BuildDequantizeLinear(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& y = check.Output(0);
    check.RequireType(x, {S8, U8, S16, U16, S32});
    if (check.HasInput(2)) check.RequireSameType(x, check.Input(2));
    const int64_t output_dtype = check.Int("output_dtype", 0);
    if (output_dtype != 0 && output_dtype != 1) {
        check.Refuse("attribute 'output_dtype' = " + std::to_string(output_dtype) + " is not supported (1, float)");
    }
    check.RequireType(y, {F32});
    check.RequireDims(y, x.dims);
    const AxisSplit split = CheckQuantisationOperands(check, x);
    switch (x.element_type) {
        case S8:
            return std::make_unique<DequantizeKernel<int8_t>>(split);
        case U8:
            return std::make_unique<DequantizeKernel<uint8_t>>(split);
        case S16:
            return std::make_unique<DequantizeKernel<int16_t>>(split);
        case U16:
            return std::make_unique<DequantizeKernel<uint16_t>>(split);
        default:
            return std::make_unique<DequantizeKernel<int32_t>>(split);
    }
}

}  // namespace qz_emulator_dnn
