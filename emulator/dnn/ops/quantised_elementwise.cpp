// Quantised element-wise operations the emulator makes at load (IntegerAdd,
// IntegerMul, IntegerChannelAffine, IntegerLookup).
//
// IntegerAdd and IntegerMul: a quantised addition or multiplication of two
// tensors of the same shape (or b with its last axes 1, one value for each
// block of a: a squeeze-and-excitation's scale), as an integer accelerator
// runs it; what the
// emulator makes at load of a float Add or Mul between DequantizeLinear and
// QuantizeLinear (and an optional Relu or Clip). Operands as QLinearAdd's
// (a, a_scale, a_zero_point, b, b_scale, b_zero_point, y_scale,
// y_zero_point), every scale and zero point a constant single value;
// attributes activation_min and activation_max (real bounds of the result).
// Each result is the exact value rounded once (half to even) and saturated.
//
// The value is computed in double from each operand's share,
// (q - zero point) * scale / y_scale: each holds at most 33 significant bits
// of an exact product and one rounding of the quotient, so the result is
// within about 1e-16 of exact, far inside a step.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "graph_op.h"
#include "kernel_scratch.h"
#include "parallel_work.h"
#include "quantised_operands.h"
#include "qzdnn.h"
#include "vector_dispatch.h"

namespace qz_emulator_dnn {
namespace {

constexpr double kNoFraction = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer

// The fewest elements each thread takes when a multi-core task divides an
// operation: a thread's share must outlast handing it over (tens of
// microseconds), at about a nanosecond per element.
constexpr int64_t kElementsPerThread = int64_t{1} << 15;

enum class Combine { kAdd, kMul };

// What IntegerAdd and IntegerMul compute with. An operand byte q holds the
// value (q ^ flip) - 128 * (flip != 0) (flip 0x80 for int8, 0 for uint8),
// so its share of the result is ((q ^ flip) - bias) * factor with bias its
// zero point plus that 128: the integer is exact, and so is its double.
struct ElementwiseTerms {
    int32_t a_flip, a_bias, b_flip, b_bias;
    double a_factor, b_factor;
    double zero_point, low, high;  // steps of the result's scale
};

// The result bytes of elements [0, count). The loop vectorises (bytes
// widened to int32 and double, the clamps minimum and maximum); a vector
// lane computes what the single-element loop does.
template <Combine kCombine>
QZ_ALWAYS_INLINE void CombineBody(const ElementwiseTerms& given, const uint8_t* a, const uint8_t* b, uint8_t* y,
                                  int64_t count) {
    const ElementwiseTerms terms = given;  // a local copy: the results' stores cannot change it
    for (int64_t i = 0; i < count; ++i) {
        const double share_a = static_cast<double>((a[i] ^ terms.a_flip) - terms.a_bias) * terms.a_factor;
        const double share_b = static_cast<double>((b[i] ^ terms.b_flip) - terms.b_bias) * terms.b_factor;
        double value = (kCombine == Combine::kAdd ? share_a + share_b : share_a * share_b) + terms.zero_point;
        value = value < terms.low ? terms.low : value;
        value = value > terms.high ? terms.high : value;
        const int32_t rounded = static_cast<int32_t>((value + kNoFraction) - kNoFraction);
        y[i] = static_cast<uint8_t>(rounded);  // two's complement bytes for S8
    }
}

// The same where b holds one value per block of `inner` elements of a (a
// [N, C, 1, 1] scale of a [N, C, H, W] tensor, say): elements [begin, end).
template <Combine kCombine>
QZ_ALWAYS_INLINE void CombineBlocksBody(const ElementwiseTerms& given, const uint8_t* a, const uint8_t* b, uint8_t* y,
                                        int64_t inner, int64_t begin, int64_t end) {
    const ElementwiseTerms terms = given;
    for (int64_t i = begin; i < end;) {
        const int64_t block = i / inner, block_end = std::min(end, (block + 1) * inner);
        const double share_b = static_cast<double>((b[block] ^ terms.b_flip) - terms.b_bias) * terms.b_factor;
        for (; i < block_end; ++i) {
            const double share_a = static_cast<double>((a[i] ^ terms.a_flip) - terms.a_bias) * terms.a_factor;
            double value = (kCombine == Combine::kAdd ? share_a + share_b : share_a * share_b) + terms.zero_point;
            value = value < terms.low ? terms.low : value;
            value = value > terms.high ? terms.high : value;
            y[i] = static_cast<uint8_t>(static_cast<int32_t>((value + kNoFraction) - kNoFraction));
        }
    }
}

// inner 0: b as long as a; else one b per block of inner elements.
template <Combine kCombine>
void CombineBaseline(const ElementwiseTerms& terms, const uint8_t* a, const uint8_t* b, uint8_t* y, int64_t inner,
                     int64_t begin, int64_t end) {
    if (inner == 0) {
        CombineBody<kCombine>(terms, a + begin, b + begin, y + begin, end - begin);
    } else {
        CombineBlocksBody<kCombine>(terms, a, b, y, inner, begin, end);
    }
}

template <Combine kCombine>
QZ_TARGET_AVX2 void CombineAvx2(const ElementwiseTerms& terms, const uint8_t* a, const uint8_t* b, uint8_t* y,
                                int64_t inner, int64_t begin, int64_t end) {
    if (inner == 0) {
        CombineBody<kCombine>(terms, a + begin, b + begin, y + begin, end - begin);
    } else {
        CombineBlocksBody<kCombine>(terms, a, b, y, inner, begin, end);
    }
}

template <Combine kCombine>
void CombineRange(const ElementwiseTerms& terms, const uint8_t* a, const uint8_t* b, uint8_t* y, int64_t count,
                  int64_t inner) {
    const bool avx2 = UseAvx2Build();
    ParallelFor(count, kElementsPerThread, [&](int64_t begin, int64_t end) {
        if (avx2) {
            CombineAvx2<kCombine>(terms, a, b, y, inner, begin, end);
        } else {
            CombineBaseline<kCombine>(terms, a, b, y, inner, begin, end);
        }
    });
}

// How many trailing elements of `dims` each value of `b_dims` covers when
// b_dims is dims with its trailing axes (at least one) cut to 1; 0 when
// they are the same, -1 when b_dims is neither.
int64_t BroadcastBlock(const std::vector<int64_t>& dims, const std::vector<int64_t>& b_dims) {
    if (b_dims == dims) return 0;
    if (b_dims.size() != dims.size()) return -1;
    size_t axis = dims.size();
    while (axis > 0 && b_dims[axis - 1] == 1) --axis;
    int64_t inner = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i < axis && b_dims[i] != dims[i]) return -1;
        if (i >= axis) inner *= dims[i];
    }
    return inner;
}

class IntegerElementwiseKernel : public GraphOpKernel {
public:
    IntegerElementwiseKernel(const GraphOpCheck& check, Combine combine) : combine_(combine) {
        a_type_ = check.Input(0).element_type;
        b_type_ = check.Input(3).element_type;
        result_type_ = check.Output(0).element_type;
        count_ = check.Output(0).Count();
        inner_ = BroadcastBlock(check.Output(0).dims, check.Input(3).dims);
        const double a_scale = ScaleAt(check.Input(1).constant->bytes.data(), F32, 0);
        const double b_scale = ScaleAt(check.Input(4).constant->bytes.data(), F32, 0);
        const double y_scale = ScaleAt(check.Input(6).constant->bytes.data(), F32, 0);
        const int32_t a_zero = ZeroPointAt(check.Input(2).constant->bytes.data(), a_type_, 0);
        const int32_t b_zero = ZeroPointAt(check.Input(5).constant->bytes.data(), b_type_, 0);
        // For Add each share is its operand's part of the result in steps;
        // for Mul, a's is (q - zero point) and b's the rest of the product.
        terms_.a_factor = combine == Combine::kAdd ? a_scale / y_scale : 1.0;
        terms_.b_factor = combine == Combine::kAdd ? b_scale / y_scale : a_scale * b_scale / y_scale;
        terms_.a_flip = a_type_ == S8 ? 0x80 : 0;
        terms_.b_flip = b_type_ == S8 ? 0x80 : 0;
        terms_.a_bias = a_zero + terms_.a_flip;
        terms_.b_bias = b_zero + terms_.b_flip;
        const int32_t zero_point = ZeroPointAt(check.Input(7).constant->bytes.data(), result_type_, 0);
        terms_.zero_point = zero_point;
        const double lowest = result_type_ == S8 ? -128.0 : 0.0;
        const double highest = result_type_ == S8 ? 127.0 : 255.0;
        terms_.low = std::max(
            lowest, check.Float("activation_min", -std::numeric_limits<double>::infinity()) / y_scale + zero_point);
        terms_.high = std::min(
            highest, check.Float("activation_max", std::numeric_limits<double>::infinity()) / y_scale + zero_point);
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const int64_t count = static_cast<int64_t>(count_);
        if (combine_ == Combine::kAdd) {
            CombineRange<Combine::kAdd>(terms_, inputs[0], inputs[3], outputs[0], count, inner_);
        } else {
            CombineRange<Combine::kMul>(terms_, inputs[0], inputs[3], outputs[0], count, inner_);
        }
    }

private:
    Combine combine_;
    int32_t a_type_ = 0, b_type_ = 0, result_type_ = 0;
    uint64_t count_ = 0;
    int64_t inner_ = 0;  // BroadcastBlock of b
    ElementwiseTerms terms_{};
};

std::unique_ptr<GraphOpKernel> BuildIntegerElementwise(const GraphOpCheck& check, Combine combine) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(3);
    const OperandInfo& result = check.Output(0);
    check.RequireType(a, {S8, U8});
    check.RequireType(b, {S8, U8});
    check.RequireType(result, {S8, U8});
    if (a.dims != result.dims || BroadcastBlock(result.dims, b.dims) < 0) {
        check.Refuse("operands " + DimsText(a.dims) + " and " + DimsText(b.dims) + " and result " +
                     DimsText(result.dims) + " must have the same dims (b may have its last axes 1)");
    }
    for (size_t scale : {1, 4, 6}) RequireScale(check, check.Input(scale), false);
    check.RequireSameType(check.Input(2), a);
    check.RequireSameType(check.Input(5), b);
    check.RequireSameType(check.Input(7), result);
    RequireConstantSingleValues(check, {1, 2, 4, 5, 6, 7});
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
        // Rows of one image and channel, divided over the task's threads;
        // each part widens into its own thread's scratch.
        const int64_t rows_per_part = std::max<int64_t>(1, kElementsPerThread / std::max<int64_t>(1, inner_));
        ParallelFor(outer_ * channels_, rows_per_part, [&](int64_t begin, int64_t end) {
            uint32_t* widened = ThreadScratch<uint32_t>(0, static_cast<size_t>(inner_));
            Requantisation how = requantisation_;
            for (int64_t row = begin; row < end; ++row) {
                const int64_t c = row % channels_;
                const uint8_t* x = inputs[0] + row * inner_;
                for (int64_t i = 0; i < inner_; ++i) {
                    const int32_t value = x_type_ == S8 ? static_cast<int8_t>(x[i]) : x[i];
                    widened[i] = static_cast<uint32_t>(value - x_zero_);
                }
                how.multipliers = &multipliers_[static_cast<size_t>(c)];
                how.offsets = &offsets_[static_cast<size_t>(c)];
                RequantiseRow(widened, inner_, how, outputs[0] + row * inner_);
            }
        });
    }

private:
    int32_t x_type_ = 0, x_zero_ = 0;
    int64_t outer_ = 1, channels_ = 1, inner_ = 1;
    std::vector<double> multipliers_, offsets_;
    Requantisation requantisation_;
};

// y[i] = table[x[i]] for i in [begin, end), one element at a time.
void LookUpBaseline(const std::array<uint8_t, 256>& given, const uint8_t* x, uint8_t* y, int64_t begin, int64_t end) {
    const std::array<uint8_t, 256> table = given;  // a local copy: the stores cannot change it
    for (int64_t i = begin; i < end; ++i) y[i] = table[x[i]];
}

#if QZ_HAS_AVX2_BUILD
// The same 32 elements at a time: the table in sixteen rows of sixteen, each
// row looked up by the low half of every byte (pshufb) and kept where the
// high half names that row. The rest one at a time.
QZ_TARGET_AVX2 void LookUpAvx2(const std::array<uint8_t, 256>& table, const uint8_t* x, uint8_t* y, int64_t begin,
                               int64_t end) {
    typedef char Bytes32 __attribute__((vector_size(32)));
    typedef char Bytes16 __attribute__((vector_size(16)));
    Bytes32 rows[16];
    for (int row = 0; row < 16; ++row) {
        Bytes16 half;
        std::memcpy(&half, table.data() + 16 * row, sizeof(half));
        rows[row] = __builtin_shufflevector(half, half, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2,
                                            3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
    int64_t i = begin;
    for (; i + 32 <= end; i += 32) {
        Bytes32 bytes;
        std::memcpy(&bytes, x + i, sizeof(bytes));
        const Bytes32 low = bytes & 0x0f;
        const Bytes32 high = reinterpret_cast<Bytes32>(__builtin_ia32_psrlwi256(
                                 reinterpret_cast<short __attribute__((vector_size(32)))>(bytes), 4)) &
                             0x0f;
        Bytes32 result{};
        for (int row = 0; row < 16; ++row) {
            result |= __builtin_ia32_pshufb256(rows[row], low) & (high == static_cast<char>(row));
        }
        std::memcpy(y + i, &result, sizeof(result));
    }
    for (; i < end; ++i) y[i] = table[x[i]];
}
#endif

// IntegerLookup: y[i] = table[x[i]], x and y quantised (S8/U8), the table
// 256 results of y's type indexed by x's byte: what an element-wise function
// (Sigmoid, Tanh, ...) between DequantizeLinear and QuantizeLinear
// becomes at load, each entry the function of the exact value rounded once.
class IntegerLookupKernel : public GraphOpKernel {
public:
    explicit IntegerLookupKernel(const GraphOpCheck& check) : count_(check.Output(0).Count()) {
        std::memcpy(table_.data(), check.Input(1).constant->bytes.data(), table_.size());
    }

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* x = inputs[0];
        uint8_t* y = outputs[0];
        [[maybe_unused]] const bool avx2 = UseAvx2Build();
        ParallelFor(static_cast<int64_t>(count_), kElementsPerThread, [&](int64_t begin, int64_t end) {
#if QZ_HAS_AVX2_BUILD
            if (avx2) {
                LookUpAvx2(table_, x, y, begin, end);
                return;
            }
#endif
            LookUpBaseline(table_, x, y, begin, end);
        });
    }

private:
    uint64_t count_ = 0;
    std::array<uint8_t, 256> table_{};
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildIntegerLookup(const GraphOpCheck& check) {
    const OperandInfo& x = check.Input(0);
    const OperandInfo& table = check.Input(1);
    const OperandInfo& result = check.Output(0);
    check.RequireType(x, {S8, U8});
    check.RequireType(result, {S8, U8});
    check.RequireDims(result, x.dims);
    check.RequireSameType(table, result);
    if (!table.IsConstant() || table.dims != std::vector<int64_t>{256}) {
        check.Refuse("'" + table.name + "' must be a constant of 256 values");
    }
    return std::make_unique<IntegerLookupKernel>(check);
}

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
    RequireConstantSingleValues(check, {1, 2, 5, 6});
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
