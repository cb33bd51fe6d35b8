#include "quantised_operands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "element_types.h"
#include "qzdnn.h"
#include "vector_dispatch.h"

// The helpers that take and return vectors are always inlined, so no call
// passes one across the baseline and AVX2 builds' differing conventions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qz_emulator_dnn {

bool BroadcastsOnto(const std::vector<int64_t>& dims, const std::vector<int64_t>& target) {
    if (dims.size() > target.size()) return false;
    const size_t skip = target.size() - dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] != 1 && dims[i] != target[skip + i]) return false;
    }
    return true;
}

ZeroPointPlan::ZeroPointPlan(const std::vector<int64_t>& operand_dims, const std::vector<int64_t>& zero_point_dims) {
    int64_t zero_point_count = 1;
    for (int64_t dim : zero_point_dims) zero_point_count *= dim;
    if (zero_point_count == 1) return;
    // Strides of the zero point seen with the operand's dims: 0 where it
    // is broadcast.
    const size_t rank = operand_dims.size();
    const size_t skip = rank - zero_point_dims.size();
    std::vector<int64_t> strides(rank, 0);
    int64_t stride = 1;
    for (size_t i = zero_point_dims.size(); i > 0; --i) {
        if (zero_point_dims[i - 1] != 1) strides[skip + i - 1] = stride;
        stride *= zero_point_dims[i - 1];
    }
    int64_t count = 1;
    for (int64_t dim : operand_dims) count *= dim;
    index_.resize(static_cast<size_t>(count));
    std::vector<int64_t> position(rank, 0);
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        index_[static_cast<size_t>(i)] = static_cast<uint32_t>(offset);
        for (size_t axis = rank; axis > 0; --axis) {
            offset += strides[axis - 1];
            if (++position[axis - 1] < operand_dims[axis - 1]) break;
            offset -= strides[axis - 1] * operand_dims[axis - 1];
            position[axis - 1] = 0;
        }
    }
}

namespace {

template <typename Source>
void WidenFrom(const Source* operand, const Source* zero_point, const std::vector<uint32_t>& index, uint64_t count,
               uint32_t* out) {
    if (zero_point == nullptr) {
        for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]));
    } else if (index.empty()) {
        const int32_t subtrahend = zero_point[0];
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]) - subtrahend);
        }
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]) - zero_point[index[i]]);
        }
    }
}

}  // namespace

void ZeroPointPlan::Widen(const uint8_t* operand, int32_t operand_type, const uint8_t* zero_point, uint64_t count,
                          uint32_t* out) const {
    if (operand_type == S8) {
        WidenFrom(reinterpret_cast<const int8_t*>(operand), reinterpret_cast<const int8_t*>(zero_point), index_, count,
                  out);
    } else {
        WidenFrom(operand, zero_point, index_, count, out);
    }
}

void RequireZeroPoint(const GraphOpCheck& check, const OperandInfo& zero_point, const OperandInfo& operand,
                      const std::vector<int64_t>& broadcast_dims) {
    check.RequireSameType(zero_point, operand);
    if (!BroadcastsOnto(broadcast_dims, operand.dims)) {
        check.Refuse("zero point '" + zero_point.name + "' of dims " + DimsText(zero_point.dims) + " does not fit '" +
                     operand.name + "' of dims " + DimsText(operand.dims));
    }
}

bool IsSingleValue(const OperandInfo& operand) { return operand.dims.size() <= 1 && operand.Count() == 1; }

void RequireConstantSingleValues(const GraphOpCheck& check, std::initializer_list<size_t> positions) {
    for (size_t position : positions) {
        const OperandInfo& operand = check.Input(position);
        if (!operand.IsConstant() || !IsSingleValue(operand)) {
            check.Refuse("'" + operand.name + "' must be a constant single value");
        }
    }
}

void RequireScale(const GraphOpCheck& check, const OperandInfo& scale, bool allow_half) {
    if (allow_half) {
        check.RequireType(scale, {F32, F16});
    } else {
        check.RequireType(scale, {F32});
    }
}

float ScaleAt(const uint8_t* bytes, int32_t type, uint64_t index) {
    if (type == F16) {
        uint16_t bits = 0;
        std::memcpy(&bits, bytes + index * sizeof(bits), sizeof(bits));
        return HalfToFloat(bits);
    }
    float value = 0;
    std::memcpy(&value, bytes + index * sizeof(value), sizeof(value));
    return value;
}

double RequantisationMultiplier(float input_scale, float weight_scale, float result_scale, int32_t) {
    // The scales' product is exact in double (two 24-bit significands); the
    // quotient rounds once, at double precision, so that the accumulator is
    // scaled as exactly as an integer accelerator's wide fixed-point
    // multiplier would, and the one rounding that matters is the final one.
    return static_cast<double>(input_scale) * static_cast<double>(weight_scale) / static_cast<double>(result_scale);
}

namespace {

// Four lanes at a time in the compiler's vector extension: the clamps are
// selects and the rounding needs no library call, so the whole row is
// vector code.
constexpr double kNoFraction = 6755399441055744.0;  // 1.5 * 2^52
typedef int32_t Int32x4 __attribute__((vector_size(16)));
typedef uint8_t Bytesx16 __attribute__((vector_size(16)));
typedef uint8_t Bytesx8 __attribute__((vector_size(8)));
typedef int64_t Int64x4 __attribute__((vector_size(32)));
typedef double Doublex4 __attribute__((vector_size(32)));
typedef int32_t Int32x8 __attribute__((vector_size(32), aligned(4)));
typedef float Floatx8 __attribute__((vector_size(32)));
typedef uint8_t Bytesx32 __attribute__((vector_size(32)));
constexpr float kNoFloatFraction = 12582912.0f;  // 1.5 * 2^23

template <typename Accumulator>
struct AccumulatorLanes;
template <>
struct AccumulatorLanes<uint32_t> {
    typedef Int32x4 type;
    typedef int32_t signed_type;
};
template <>
struct AccumulatorLanes<uint64_t> {
    typedef Int64x4 type;
    typedef int64_t signed_type;
};

// The float path's constants for one row (see RequantiseRowAs).
struct FloatRounding {
    float multiplier, shift, low, high;
    int32_t nearest_safe_bits;
};

#if QZ_HAS_AVX2_BUILD
typedef short Int16x16 __attribute__((vector_size(32)));
typedef char Bytes32 __attribute__((vector_size(32)));
typedef long long LongLongx4 __attribute__((vector_size(32)));

// One group's values rounded (as int32); near gets the bits of those that
// lie near a half-integer.
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE Int32x8 RoundedGroup(const uint32_t* accumulators, const FloatRounding& how,
                                                     Int32x8& near) {
    Int32x8 accumulator;
    std::memcpy(&accumulator, accumulators, sizeof(accumulator));
    Floatx8 value = __builtin_convertvector(accumulator, Floatx8) * how.multiplier + how.shift;
    value = __builtin_ia32_maxps256(value, how.low - Floatx8{});
    value = __builtin_ia32_minps256(value, how.high - Floatx8{});
    const Floatx8 nearest = __builtin_ia32_roundps256(value, 0x08);  // to nearest, ties to even
    near |= (reinterpret_cast<Int32x8>(value - nearest) & 0x7fffffff) > how.nearest_safe_bits;
    return __builtin_convertvector(nearest, Int32x8);
}

QZ_TARGET_AVX2 QZ_ALWAYS_INLINE bool AnyNear(Int32x8 near) {
    return !__builtin_ia32_ptestz256(reinterpret_cast<LongLongx4>(near), reinterpret_cast<LongLongx4>(near));
}

// Int16 values (in range) packed to Q's bytes, then put back in order:
// packing works within each half of a register.
template <typename Q>
QZ_TARGET_AVX2 QZ_ALWAYS_INLINE Bytes32 PackedInOrder(Int16x16 first, Int16x16 second) {
    Bytes32 packed;
    if constexpr (std::is_same_v<Q, int8_t>) {
        packed = __builtin_ia32_packsswb256(first, second);
    } else {
        packed = __builtin_ia32_packuswb256(first, second);
    }
    const Int32x8 order = {0, 4, 1, 5, 2, 6, 3, 7};
    return reinterpret_cast<Bytes32>(__builtin_ia32_permvarsi256(reinterpret_cast<Int32x8>(packed), order));
}

// A row's float path in AVX2: whole groups of eight from `begin`, the last
// one ending at `count` (count >= 8), rounded and packed to bytes by the
// processor, 32 at a time where it can. Returns count, or the start of the
// first group with a value near a half-integer, which the caller computes
// in double.
template <typename Q>
QZ_TARGET_AVX2 __attribute__((noinline)) int64_t RoundRowAvx2(const uint32_t* accumulators, int64_t begin,
                                                              int64_t count, const FloatRounding& how, Q* result) {
    int64_t at = begin;
    for (; at + 32 <= count; at += 32) {
        Int32x8 near{};
        const Int32x8 r0 = RoundedGroup(accumulators + at, how, near);
        const Int32x8 r1 = RoundedGroup(accumulators + at + 8, how, near);
        const Int32x8 r2 = RoundedGroup(accumulators + at + 16, how, near);
        const Int32x8 r3 = RoundedGroup(accumulators + at + 24, how, near);
        if (AnyNear(near)) return at;
        const Bytes32 packed = PackedInOrder<Q>(__builtin_ia32_packssdw256(r0, r1), __builtin_ia32_packssdw256(r2, r3));
        std::memcpy(result + at, &packed, sizeof(packed));
    }
    for (;;) {
        if (at + 8 > count) at = count - 8;
        Int32x8 near{};
        const Int32x8 r = RoundedGroup(accumulators + at, how, near);
        if (AnyNear(near)) return at;
        const Int16x16 pairs = __builtin_ia32_packssdw256(r, r);
        const Bytes32 packed = PackedInOrder<Q>(pairs, pairs);
        std::memcpy(result + at, &packed, 8);
        at += 8;
        if (at >= count) return count;
    }
}
#endif

template <typename Q, typename Accumulator, bool kPerElement, bool kAvx2 = false>
QZ_ALWAYS_INLINE void RequantiseRowAs(const Accumulator* accumulators, int64_t count, const Requantisation& how,
                                      Q* result) {
    using Lanes = typename AccumulatorLanes<Accumulator>::type;
    using Signed = typename AccumulatorLanes<Accumulator>::signed_type;
    // The activation's bounds, then the result type's, in steps of the
    // result's scale around its zero point.
    const double offset = static_cast<double>(how.zero_point);
    const double lowest = std::max(static_cast<double>(std::numeric_limits<Q>::lowest()), how.low + offset);
    const double highest = std::min(static_cast<double>(std::numeric_limits<Q>::max()), how.high + offset);
    // Copies, so that the stores of results (bytes, which may alias
    // anything) do not make the loop read them again.
    const double* const multipliers = how.multipliers;
    const double* const offsets = how.offsets;
    const Doublex4 row_multiplier = kPerElement ? Doublex4{} : multipliers[0] - Doublex4{};
    const Doublex4 row_shift = kPerElement || !offsets ? Doublex4{} : offsets[0] - Doublex4{};
    const auto four = [&](int64_t at) {
        Lanes accumulator;
        std::memcpy(&accumulator, accumulators + at, sizeof(accumulator));
        Doublex4 multiplier = row_multiplier, shift = row_shift;
        if (kPerElement) {
            std::memcpy(&multiplier, multipliers + at, sizeof(multiplier));
            if (offsets) std::memcpy(&shift, offsets + at, sizeof(shift));
        }
        Doublex4 value = (__builtin_convertvector(accumulator, Doublex4) * multiplier + shift) + offset;
        value = value < lowest ? lowest : value;
        value = value > highest ? highest : value;
        // Adding 1.5 * 2^52 leaves no bits for a fraction: the processor's
        // rounding (to nearest, ties to even) rounds the value.
        value = (value + kNoFraction) - kNoFraction;
        return reinterpret_cast<Bytesx16>(__builtin_convertvector(value, Int32x4));
    };
    // In the result type's range already, so each lane's low byte is its
    // value (uint8 or two's-complement int8): one shuffle gathers them.
    const auto eight = [&](int64_t at) {
        const Bytesx8 values = __builtin_shufflevector(four(at), four(at + 4), 0, 4, 8, 12, 16, 20, 24, 28);
        std::memcpy(result + at, &values, sizeof(values));
    };
    int64_t j = 0;
    // One multiplier and shift for the row: eight lanes in float first
    // (rows shorter than that go straight to the tail).
    // Where the float value, clamped, lies further than the bound of its
    // error from every half-integer, it rounds to the integer the double
    // computation gives; eight lanes of which one lies nearer are computed
    // in double (about one group in 250).
    if constexpr (std::is_same_v<Accumulator, uint32_t> && !kPerElement) {
        const double shift = (offsets ? offsets[0] : 0.0) + offset;
        const float multiplier_f = static_cast<float>(multipliers[0]);
        const float shift_f = static_cast<float>(shift);
        // The value and its bounds matter only within [-128, 255]: there
        // the product is at most 512 + |shift|, and the float errors (the
        // multiplier's, the accumulator's above 2^24, the product's, the
        // shift's, the sum's and the bounds') add up to less than
        // 2^-24 * (4096 + 8 |shift|), a margin over their sum.
        const double bound = (4096.0 + 8.0 * std::fabs(shift)) * 0x1p-24 + 1e-9;
        if (count >= 8 && std::isfinite(multiplier_f) && std::isfinite(shift_f) && bound < 0.25) {
            const float nearest_safe = static_cast<float>(0.5 - bound);
            int32_t nearest_safe_bits;
            std::memcpy(&nearest_safe_bits, &nearest_safe, sizeof(nearest_safe_bits));
            const float low = static_cast<float>(lowest), high = static_cast<float>(highest);
#if QZ_HAS_AVX2_BUILD
            if constexpr (kAvx2) {
                const FloatRounding rounding{multiplier_f, shift_f, low, high, nearest_safe_bits};
                for (;;) {
                    j = RoundRowAvx2(accumulators, j, count, rounding, result);
                    if (j == count) return;
                    eight(j);
                    j += 8;
                    if (j + 8 > count) {
                        if (j < count) eight(count - 8);
                        return;
                    }
                }
            }
#endif
            // Four groups of eight at a time: one verdict for the four,
            // and their bytes gathered together.
            const auto rounded_eight = [&](int64_t at, Int32x8& near) __attribute__((always_inline)) {
                Int32x8 accumulator;
                std::memcpy(&accumulator, accumulators + at, sizeof(accumulator));
                Floatx8 value = __builtin_convertvector(accumulator, Floatx8) * multiplier_f + shift_f;
                value = value < low ? low : value;
                value = value > high ? high : value;
                const Floatx8 rounded = (value + kNoFloatFraction) - kNoFloatFraction;
                // |value - rounded| compared as bits (the order of
                // non-negative floats).
                const Int32x8 distance = reinterpret_cast<Int32x8>(value - rounded) & 0x7fffffff;
                near |= distance > nearest_safe_bits;
                return reinterpret_cast<Bytesx32>(__builtin_convertvector(rounded, Int32x8));
            };
            for (; j + 32 <= count; j += 32) {
                Int32x8 near{};
                const Bytesx32 b0 = rounded_eight(j, near), b1 = rounded_eight(j + 8, near);
                const Bytesx32 b2 = rounded_eight(j + 16, near), b3 = rounded_eight(j + 24, near);
                const Int32x4 folded =
                    __builtin_shufflevector(near, near, 0, 1, 2, 3) | __builtin_shufflevector(near, near, 4, 5, 6, 7);
                uint64_t words[2];
                std::memcpy(words, &folded, sizeof(words));
                if ((words[0] | words[1]) != 0) {
                    for (int64_t at = j; at < j + 32; at += 8) eight(at);
                    continue;
                }
                const Bytesx16 low_half =
                    __builtin_shufflevector(b0, b1, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
                const Bytesx16 high_half =
                    __builtin_shufflevector(b2, b3, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
                std::memcpy(result + j, &low_half, sizeof(low_half));
                std::memcpy(result + j + 16, &high_half, sizeof(high_half));
            }
            for (; j + 8 <= count; j += 8) {
                Int32x8 near{};
                const Bytesx32 bytes = rounded_eight(j, near);
                const Int32x4 folded =
                    __builtin_shufflevector(near, near, 0, 1, 2, 3) | __builtin_shufflevector(near, near, 4, 5, 6, 7);
                uint64_t words[2];
                std::memcpy(words, &folded, sizeof(words));
                if ((words[0] | words[1]) != 0) {
                    eight(j);
                    continue;
                }
                const Bytesx8 values = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
                std::memcpy(result + j, &values, sizeof(values));
            }
        }
    }
    for (; j + 8 <= count; j += 8) eight(j);
    for (; j < count; ++j) {
        const size_t at = kPerElement ? static_cast<size_t>(j) : 0;
        double value = (static_cast<double>(static_cast<Signed>(accumulators[j])) * multipliers[at] +
                        (offsets ? offsets[at] : 0.0)) +
                       offset;
        value = value < lowest ? lowest : value;
        value = value > highest ? highest : value;
        result[j] = static_cast<Q>((value + kNoFraction) - kNoFraction);
    }
}

template <typename Accumulator, bool kAvx2>
QZ_ALWAYS_INLINE void RequantiseRowBody(const Accumulator* accumulators, int64_t count, const Requantisation& how,
                                        uint8_t* result) {
    if (how.result_type == S8) {
        int8_t* to = reinterpret_cast<int8_t*>(result);
        if (how.per_element) {
            RequantiseRowAs<int8_t, Accumulator, true, kAvx2>(accumulators, count, how, to);
        } else {
            RequantiseRowAs<int8_t, Accumulator, false, kAvx2>(accumulators, count, how, to);
        }
    } else if (how.per_element) {
        RequantiseRowAs<uint8_t, Accumulator, true, kAvx2>(accumulators, count, how, result);
    } else {
        RequantiseRowAs<uint8_t, Accumulator, false, kAvx2>(accumulators, count, how, result);
    }
}

template <typename Accumulator>
void RequantiseRowBaseline(const Accumulator* accumulators, int64_t count, const Requantisation& how, uint8_t* result) {
    RequantiseRowBody<Accumulator, false>(accumulators, count, how, result);
}

template <typename Accumulator>
QZ_TARGET_AVX2 void RequantiseRowAvx2(const Accumulator* accumulators, int64_t count, const Requantisation& how,
                                      uint8_t* result) {
    RequantiseRowBody<Accumulator, true>(accumulators, count, how, result);
}

template <typename Accumulator>
void RequantiseRowDispatch(const Accumulator* accumulators, int64_t count, const Requantisation& how, uint8_t* result) {
    // This file is compiled without floating-point contraction: the
    // product and the sums round separately in both builds, so they give
    // the same bytes.
    if (UseAvx2Build()) {
        RequantiseRowAvx2(accumulators, count, how, result);
    } else {
        RequantiseRowBaseline(accumulators, count, how, result);
    }
}

}  // namespace

void RequantiseRow(const uint32_t* accumulators, int64_t count, const Requantisation& how, uint8_t* result) {
    RequantiseRowDispatch(accumulators, count, how, result);
}

void RequantiseRow(const uint64_t* accumulators, int64_t count, const Requantisation& how, uint8_t* result) {
    RequantiseRowDispatch(accumulators, count, how, result);
}

void RequantiseRow(const uint32_t* accumulators, int64_t count, const double* multipliers, bool per_element,
                   int32_t zero_point, int32_t result_type, uint8_t* result) {
    Requantisation how;
    how.multipliers = multipliers;
    how.per_element = per_element;
    how.zero_point = zero_point;
    how.result_type = result_type;
    RequantiseRowDispatch(accumulators, count, how, result);
}

int32_t ZeroPointAt(const uint8_t* bytes, int32_t type, uint64_t index) {
    return type == S8 ? static_cast<int32_t>(reinterpret_cast<const int8_t*>(bytes)[index])
                      : static_cast<int32_t>(bytes[index]);
}

}  // namespace qz_emulator_dnn
