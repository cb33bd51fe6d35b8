// What the graph-operator kernels share: element type dispatch, unaligned
// element access, numpy broadcasting plans and the split of a shape around
// one axis.
#ifndef QZ_EMULATOR_DNN_OPS_KERNEL_SUPPORT_H
#define QZ_EMULATOR_DNN_OPS_KERNEL_SUPPORT_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "graph_op.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {

template <typename T>
struct ElementTag {
    using type = T;
};

// Calls visit(ElementTag<T>{}) with the C++ type of an element type that has
// one (S8 to U64, F32, F64) and returns true; false for F16, BOOL8 and the
// rest, which a kernel converts or refuses.
template <typename Visitor>
bool VisitArithmeticType(int32_t type, Visitor&& visit) {
    switch (type) {
        case S8:
            visit(ElementTag<int8_t>{});
            return true;
        case U8:
            visit(ElementTag<uint8_t>{});
            return true;
        case S16:
            visit(ElementTag<int16_t>{});
            return true;
        case U16:
            visit(ElementTag<uint16_t>{});
            return true;
        case S32:
            visit(ElementTag<int32_t>{});
            return true;
        case U32:
            visit(ElementTag<uint32_t>{});
            return true;
        case S64:
            visit(ElementTag<int64_t>{});
            return true;
        case U64:
            visit(ElementTag<uint64_t>{});
            return true;
        case F32:
            visit(ElementTag<float>{});
            return true;
        case F64:
            visit(ElementTag<double>{});
            return true;
        default:
            return false;
    }
}

// Tensors lie in emulated memory at whatever address the application chose,
// so kernels read and write elements through memcpy (one plain load or store
// once compiled) instead of assuming alignment.
template <typename T>
inline T LoadElement(const uint8_t* bytes, uint64_t index) {
    T value;
    std::memcpy(&value, bytes + index * sizeof(T), sizeof(T));
    return value;
}

template <typename T>
inline void StoreElement(uint8_t* bytes, uint64_t index, T value) {
    std::memcpy(bytes + index * sizeof(T), &value, sizeof(T));
}

// Rounds half to even for |value| < 2^22: adding and taking away 1.5 * 2^23
// leaves no fraction bits, so the addition rounds in the current (nearest
// even) mode. Loops using it vectorise, where nearbyint would not.
inline float RoundHalfToEven(float value) {
    constexpr float kShift = 12582912.0f;
    return (value + kShift) - kShift;
}

// exp for float32 within 2 ulp, written so that loops over it vectorise
// (std::exp is a library call per element): exp(x) = 2^n * exp(r) with
// |r| <= ln(2) / 2 and a degree-7 polynomial for exp(r). 2^n is applied as
// two normal factors so that results in the denormal range are scaled
// exactly; beyond the range the result is infinity or 0, NaN stays NaN.
inline float ExpFloat(float x) {
    constexpr float kLog2e = 1.44269504088896341f;
    constexpr float kLn2High = 0.693359375f;  // ln(2) split so that n * kLn2High is exact
    constexpr float kLn2Low = -2.12194440e-4f;
    constexpr float kHighest = 88.7228390f;     // ln of the largest float
    constexpr float kLowest = -103.972076f;     // ln of half the smallest denormal
    float clamped = x < kLowest ? kLowest : x;  // NaN passes
    clamped = clamped > kHighest ? kHighest : clamped;
    const float n = RoundHalfToEven(clamped * kLog2e);
    const float r = (clamped - n * kLn2High) - n * kLn2Low;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    // NaN has no integer value: its exponent is taken as 0 (p is NaN already).
    const int32_t exponent = n == n ? static_cast<int32_t>(n) : 0;
    const int32_t first_half = exponent / 2;
    const uint32_t first_bits = static_cast<uint32_t>(first_half + 127) << 23;
    const uint32_t second_bits = static_cast<uint32_t>(exponent - first_half + 127) << 23;
    float first_scale, second_scale;
    std::memcpy(&first_scale, &first_bits, sizeof(float));
    std::memcpy(&second_scale, &second_bits, sizeof(float));
    const float result = p * first_scale * second_scale;
    return x > kHighest ? std::numeric_limits<float>::infinity() : (x < kLowest ? 0.0f : result);
}

// exp in the element's own type: ExpFloat for float32.
template <typename T>
inline T Exp(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return ExpFloat(x);
    } else {
        return std::exp(x);
    }
}

// The product of dims[begin, end).
uint64_t DimsProduct(const std::vector<int64_t>& dims, size_t begin, size_t end);

// A shape seen around one axis: outer blocks, the axis, inner elements.
struct AxisSplit {
    uint64_t outer = 1;
    uint64_t axis = 1;
    uint64_t inner = 1;
};
AxisSplit SplitAtAxis(const std::vector<int64_t>& dims, size_t axis);

// numpy's multidirectional broadcasting of the operands' dims; false if a
// pair of sizes is neither equal nor 1.
bool BroadcastDims(const std::vector<std::vector<int64_t>>& operand_dims, std::vector<int64_t>* result);

// How each operand's elements line up with the elements of a broadcast
// result. Axes are merged where every operand steps through them alike, so
// an operation without broadcasting has a single axis and a broadcast
// channel vector has three at most.
struct BroadcastPlan {
    std::vector<int64_t> dims;                  // merged result axes, at least one
    std::vector<std::vector<int64_t>> strides;  // per operand, element strides (0 where broadcast)
    uint64_t count = 0;                         // result elements
};
BroadcastPlan PlanBroadcast(const std::vector<std::vector<int64_t>>& operand_dims,
                            const std::vector<int64_t>& result_dims);

// Calls row(offsets, length, result_offset) for every run of the plan's
// innermost axis that holds result elements of [begin, end), cut to them:
// offsets[k] is operand k's element offset of the (cut) run's first
// element; along the run operand k steps by plan.strides[k].back(). Pieces
// of a result may so be computed apart.
template <size_t N, typename RowFunction>
void ForEachBroadcastRowIn(const BroadcastPlan& plan, uint64_t begin, uint64_t end, RowFunction&& row) {
    end = std::min(end, plan.count);
    if (begin >= end) return;
    const size_t rank = plan.dims.size();
    const uint64_t length = static_cast<uint64_t>(plan.dims.back());
    std::vector<int64_t> counter(rank, 0);
    std::array<int64_t, N> offsets{};
    // The outer axes' counter of begin's run, as the odometer below counts them.
    uint64_t run = begin / length;
    for (size_t axis = rank - 1; axis > 0; --axis) {
        const size_t outer = axis - 1;
        counter[outer] = static_cast<int64_t>(run % static_cast<uint64_t>(plan.dims[outer]));
        run /= static_cast<uint64_t>(plan.dims[outer]);
        for (size_t k = 0; k < N; ++k) offsets[k] += counter[outer] * plan.strides[k][outer];
    }
    const uint64_t skip = begin % length;
    std::array<int64_t, N> first = offsets;
    for (size_t k = 0; k < N; ++k) first[k] += static_cast<int64_t>(skip) * plan.strides[k].back();
    uint64_t result_offset = begin;
    const uint64_t first_length = std::min(length - skip, end - begin);
    row(first, static_cast<int64_t>(first_length), result_offset);
    result_offset += first_length;
    while (result_offset < end) {
        // Advance the outer axes like an odometer, keeping the offsets in step.
        for (size_t axis = rank - 1; axis > 0; --axis) {
            const size_t outer = axis - 1;
            if (++counter[outer] < plan.dims[outer]) {
                for (size_t k = 0; k < N; ++k) offsets[k] += plan.strides[k][outer];
                break;
            }
            counter[outer] = 0;
            for (size_t k = 0; k < N; ++k) offsets[k] -= plan.strides[k][outer] * (plan.dims[outer] - 1);
        }
        const uint64_t run_length = std::min(length, end - result_offset);
        row(offsets, static_cast<int64_t>(run_length), result_offset);
        result_offset += run_length;
    }
}

// The same for every result element.
template <size_t N, typename RowFunction>
void ForEachBroadcastRow(const BroadcastPlan& plan, RowFunction&& row) {
    ForEachBroadcastRowIn<N>(plan, 0, plan.count, row);
}

// Copies the operand's bytes unchanged: every operator whose result is its
// operand in another shape (Identity, Reshape, Flatten, ...).
class ByteCopyKernel : public GraphOpKernel {
public:
    explicit ByteCopyKernel(uint64_t bytes) : bytes_(bytes) {}
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        if (bytes_ > 0) std::memcpy(outputs[0], inputs[0], bytes_);
    }

private:
    uint64_t bytes_;
};

// Wraps the float32 kernel of a float16 operation: every float16 operand is
// widened to float32 before it runs and every float16 result rounded back
// after (numpy computes on float16 the same way).
std::unique_ptr<GraphOpKernel> ThroughFloat32(const GraphOpCheck& check, std::unique_ptr<GraphOpKernel> float_kernel);

// Kernel<T> constructed from args for the operation's element type; F16
// gets the float32 kernel through ThroughFloat32; null for other types.
template <template <typename> class Kernel, typename... Args>
std::unique_ptr<GraphOpKernel> MakeTypedKernel(const GraphOpCheck& check, int32_t type, const Args&... args) {
    if (type == F16) return ThroughFloat32(check, MakeTypedKernel<Kernel>(check, F32, args...));
    std::unique_ptr<GraphOpKernel> kernel;
    VisitArithmeticType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        kernel = std::make_unique<Kernel<T>>(args...);
    });
    return kernel;
}

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_KERNEL_SUPPORT_H
