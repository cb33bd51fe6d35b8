// Element-wise operators: arithmetic with numpy broadcasting, activations,
// Clip, BatchNormalization (inference), Cast, comparisons and Where.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_support.h"
#include "operations.h"
#include "parallel_work.h"
#include "vector_dispatch.h"

namespace qz_emulator_dnn {
namespace {

// The fewest elements each thread takes when a multi-core task divides an
// operation: a thread's share must outlast handing it over (tens of
// microseconds). Most operators take a fraction of a nanosecond per element
// and are limited by memory; the transcendental ones (given their own
// figure below) take about one.
constexpr int64_t kCheapElementsPerThread = int64_t{1} << 17;
// Covers the transcendental functors, a quarter of the cheap figure: at roughly a nanosecond an
// element, 32768 elements keep a thread busy for some tens of microseconds, the same floor that
// 131072 memory-bound elements give.
constexpr int64_t kCostlyElementsPerThread = int64_t{1} << 15;
// Read by functor type wherever work is split. The specialisations after the unary functors raise
// only Pow, Sigmoid, Tanh, Exp, Erf, Log and Softplus to the costly figure, so a new expensive
// functor gets the cheap share unless it is given its own specialisation.
template <typename Op>
constexpr int64_t kElementsPerThread = kCheapElementsPerThread;

// Accepted by Pow and by the unary functions that make sense only on reals, such as Sigmoid, Log
// and Erf.
const std::vector<int32_t> kFloatTypes = {F16, F32, F64};
// Taken by Relu and Neg, which leave out the unsigned integers.
const std::vector<int32_t> kSignedTypes = {S8, S16, S32, S64, F16, F32, F64};
// Every integer width and float, with no BOOL8. The equality and logical builders add BOOL8 to
// their own copy of this list.
const std::vector<int32_t> kNumericTypes = {S8, U8, S16, U16, S32, U32, S64, U64, F16, F32, F64};

// Integer arithmetic wraps modulo 2^bits as numpy's does; it is done in the
// unsigned type of the promoted operands, where overflow is defined.
template <typename T>
using WrapType = std::make_unsigned_t<decltype(T{} + T{})>;

// Where both operands of a sum or product are NaN, the result is the first
// one's: the processor returns one operand's NaN, and which one would follow
// the compiler's order of the operands, which may differ between a vector
// loop and its last elements, and so with the parts the cores take.
template <typename T>
struct AddOp {
    // Integers are computed in WrapType, the unsigned form of the promoted type. For int8 that is
    // unsigned int, so 100 + 100 is 200 there and casts back to -56.
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(static_cast<WrapType<T>>(a) + static_cast<WrapType<T>>(b));
        } else {
            // With a NaN, a + a draws only on a's payload, so b's NaN cannot win. Otherwise a + b
            // is taken as usual, and a NaN in b alone comes through.
            return a != a ? a + a : a + b;
        }
    }
};

// Subtracts with the same wrapping as AddOp. uint8 0 - 1 is 0xFFFFFFFF in unsigned int and casts
// back to 255.
template <typename T>
struct SubOp {
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(static_cast<WrapType<T>>(a) - static_cast<WrapType<T>>(b));
        } else {
            return a - b;
        }
    }
};

template <typename T>
struct MulOp {
    // Products wrap like sums. For int16, 300 * 300 is 90000 in unsigned int, and reducing it
    // modulo 65536 gives 24464.
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(static_cast<WrapType<T>>(a) * static_cast<WrapType<T>>(b));
        } else {
            return a != a ? a * a : a * b;  // the first NaN, as AddOp
        }
    }
};

// Integer division truncates toward zero (ONNX computes it as the float
// quotient cast back). A zero divisor has no answer, so it fails the task;
// the one overflowing quotient, lowest / -1, wraps.
template <typename T>
struct DivOp {
    // C++ integer division already truncates toward zero, so -7 / 2 is -3. A divisor of -1 is
    // negated in the unsigned type instead, because lowest / -1 overflows int and int64. int8 -128
    // / -1 gives 0u - 0xFFFFFF80 = 128, which casts back to -128. Floats follow IEEE, so 1 / 0 is
    // infinity and 0 / 0 is NaN.
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>) {
            if (b == 0) throw TaskFailure("integer division by zero");
            if constexpr (std::is_signed_v<T>) {
                if (b == -1) return static_cast<T>(WrapType<T>{0} - static_cast<WrapType<T>>(a));
            }
            return static_cast<T>(a / b);
        } else {
            return a / b;
        }
    }
};

// Lets MaxOp and MinOp share one body for all types. Integers can never be NaN, so for them only
// the comparison is left.
template <typename T>
bool IsNanValue(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        return x != x;
    } else {
        return false;
    }
}

// Max and Min: a NaN operand makes the result NaN, as numpy's maximum does.
template <typename T>
struct MaxOp {
    // When both operands are NaN, a's is returned. A tie returns a, so signed zeros keep the first
    // operand: max(-0.0, +0.0) is -0.0, because -0.0 < +0.0 is false.
    T operator()(T a, T b) const {
        if (IsNanValue(a)) return a;
        if (IsNanValue(b)) return b;
        return a < b ? b : a;
    }
};

template <typename T>
struct MinOp {
    // Mirrors MaxOp, with ties also going to a, so min(+0.0, -0.0) is +0.0.
    T operator()(T a, T b) const {
        if (IsNanValue(a)) return a;
        if (IsNanValue(b)) return b;
        return b < a ? b : a;
    }
};

// Computed in double and rounded once: the float32 result is then the
// correctly rounded power but for the rarest of double roundings.
template <typename T>
struct PowOp {
    // Reached only for float types. A negative base with a non-integer exponent gives NaN, as
    // std::pow does.
    T operator()(T a, T b) const { return static_cast<T>(std::pow(static_cast<double>(a), static_cast<double>(b))); }
};

// One run of a broadcast row: the operands step by 0 or 1 after merging, and
// each of those pairs gets a loop the compiler can vectorise. Compiled for
// the baseline and for AVX2 (vector_dispatch.h); the operators are the same
// element by element either way.
template <typename T, typename Op>
QZ_ALWAYS_INLINE void BinaryRowBody(const uint8_t* a, int64_t a_step, const uint8_t* b, int64_t b_step, uint8_t* out,
                                    int64_t length, const Op& op) {
    const uint64_t n = static_cast<uint64_t>(length);
    // The four branches cover: both operands contiguous; a broadcast single value of a against a
    // row of b; the reverse; and any other step pair, such as both steps 0, in the general strided
    // loop. Loading the step-0 operand once into a local lets the compiler treat it as
    // loop-invariant.
    if (a_step == 1 && b_step == 1) {
        for (uint64_t i = 0; i < n; ++i) StoreElement<T>(out, i, op(LoadElement<T>(a, i), LoadElement<T>(b, i)));
    } else if (a_step == 0 && b_step == 1) {
        const T a_value = LoadElement<T>(a, 0);
        for (uint64_t i = 0; i < n; ++i) StoreElement<T>(out, i, op(a_value, LoadElement<T>(b, i)));
    } else if (a_step == 1 && b_step == 0) {
        const T b_value = LoadElement<T>(b, 0);
        for (uint64_t i = 0; i < n; ++i) StoreElement<T>(out, i, op(LoadElement<T>(a, i), b_value));
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            StoreElement<T>(out, i, op(LoadElement<T>(a, i * a_step), LoadElement<T>(b, i * b_step)));
        }
    }
}

// Both entry points inline the same body. Each therefore gets its own code generation, one for the
// baseline and one for AVX2, while computing the same values.
template <typename T, typename Op>
void BinaryRowBaseline(const uint8_t* a, int64_t a_step, const uint8_t* b, int64_t b_step, uint8_t* out, int64_t length,
                       const Op& op) {
    BinaryRowBody<T>(a, a_step, b, b_step, out, length, op);
}

template <typename T, typename Op>
QZ_TARGET_AVX2 void BinaryRowAvx2(const uint8_t* a, int64_t a_step, const uint8_t* b, int64_t b_step, uint8_t* out,
                                  int64_t length, const Op& op) {
    BinaryRowBody<T>(a, a_step, b, b_step, out, length, op);
}

// Built once per node with a BroadcastPlan fixed at build time. Run divides the plan's output
// elements over threads, and each range is walked row by row, with one vectorisable row call per
// run of the innermost dimension.
template <typename T, typename Op>
class BinaryKernel : public GraphOpKernel {
public:
    explicit BinaryKernel(BroadcastPlan plan) : plan_(std::move(plan)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* a = inputs[0];
        const uint8_t* b = inputs[1];
        uint8_t* out = outputs[0];
        // The last stride of each operand is its step inside a row, in elements. Row offsets and
        // the output position come in elements too, and are scaled by sizeof(T) to reach bytes.
        const int64_t a_step = plan_.strides[0].back();
        const int64_t b_step = plan_.strides[1].back();
        const Op op;
        // The build is chosen once, outside the threaded lambda, so every part of one Run uses the
        // same loop.
        const bool avx2 = UseAvx2Build();
        // Splits the output's element indices [0, count). ForEachBroadcastRowIn then gives the
        // rows that fall within [begin, end), along with each row's output index.
        ParallelFor(static_cast<int64_t>(plan_.count), kElementsPerThread<Op>, [&](int64_t begin, int64_t end) {
            const auto row = [&](const std::array<int64_t, 2>& offsets, int64_t length, uint64_t at) {
                const uint8_t* a_row = a + offsets[0] * sizeof(T);
                const uint8_t* b_row = b + offsets[1] * sizeof(T);
                uint8_t* out_row = out + at * sizeof(T);
                if (avx2) {
                    BinaryRowAvx2<T>(a_row, a_step, b_row, b_step, out_row, length, op);
                } else {
                    BinaryRowBaseline<T>(a_row, a_step, b_row, b_step, out_row, length, op);
                }
            };
            ForEachBroadcastRowIn<2>(plan_, static_cast<uint64_t>(begin), static_cast<uint64_t>(end), row);
        });
    }

private:
    // Holds the shapes and strides decided at build. Run only reads it.
    BroadcastPlan plan_;
};

// Turns a functor template into a kernel template with one type parameter, which MakeTypedKernel
// instantiates for the element type found at build.
template <template <typename> class Op>
struct BinaryKernelOf {
    template <typename T>
    using Kernel = BinaryKernel<T, Op<T>>;
};

// Operands and result must all share one element type from the list, and the result must have
// exactly the broadcast shape. For example, a [2,3,1] with b [4] aligns trailing dims and
// stretches the 1s, which requires a result of [2,3,4].
template <template <typename> class Op>
std::unique_ptr<GraphOpKernel> BuildBinary(const GraphOpCheck& check, const std::vector<int32_t>& types) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(1);
    const OperandInfo& out = check.Output(0);
    check.RequireType(a, types);
    check.RequireSameType(a, b);
    check.RequireSameType(a, out);
    std::vector<int64_t> dims;
    if (!BroadcastDims({a.dims, b.dims}, &dims)) {
        check.Refuse("operands '" + a.name + "' " + DimsText(a.dims) + " and '" + b.name + "' " + DimsText(b.dims) +
                     " do not broadcast");
    }
    check.RequireDims(out, dims);
    // PlanBroadcast turns both input shapes and the result shape into the strides and rows that
    // BinaryKernel walks.
    return MakeTypedKernel<BinaryKernelOf<Op>::template Kernel>(check, a.element_type,
                                                                PlanBroadcast({a.dims, b.dims}, dims));
}

// Unary operators: one functor per operator, applied along dense bytes.
template <typename T>
struct ReluOp {
    // x < 0 is false for NaN and for -0.0, so both come back unchanged.
    T operator()(T x) const { return x < T{0} ? T{0} : x; }  // NaN stays NaN
};

template <typename T>
struct AbsOp {
    // Unsigned values are returned as they are. Signed ones negate in the unsigned type, so int8
    // -128 goes through 0u - 0xFFFFFF80 = 128 and casts back to -128.
    T operator()(T x) const {
        if constexpr (std::is_floating_point_v<T>) {
            return std::fabs(x);
        } else if constexpr (std::is_signed_v<T>) {
            // abs(lowest) wraps to lowest, as in numpy.
            return x < 0 ? static_cast<T>(WrapType<T>{0} - static_cast<WrapType<T>>(x)) : x;
        } else {
            return x;
        }
    }
};

template <typename T>
struct NegOp {
    // Builds reach this only with signed integers and floats. Float negation flips the sign bit,
    // so 0.0 becomes -0.0.
    T operator()(T x) const {
        if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(WrapType<T>{0} - static_cast<WrapType<T>>(x));
        } else {
            return -x;
        }
    }
};

template <typename T>
struct SigmoidOp {
    // With e as exp(-|x|), positive is sigmoid(|x|), and for negative x, sigmoid(x) = e / (1 + e)
    // = e * positive. For x = -2: e ≈ 0.1353, positive ≈ 0.8808, result ≈ 0.1192. -0.0 takes the x
    // >= 0 branch and gives 0.5, and NaN falls to e * positive, which is NaN.
    T operator()(T x) const {
        // Written on |x| so exp never overflows: the negative half mirrors it.
        const T e = Exp(-std::fabs(x));
        const T positive = T{1} / (T{1} + e);
        return x >= T{0} ? positive : e * positive;
    }
};

template <typename T>
struct TanhOp {
    // Computed in the element type itself, not widened to double like Erf, Log and Softplus.
    T operator()(T x) const { return std::tanh(x); }
};

template <typename T>
struct ExpOp {
    // Uses the same Exp helper as SigmoidOp, in the element type.
    T operator()(T x) const { return Exp(x); }
};

template <typename T>
struct SqrtOp {
    // Gives NaN for negative input and keeps -0.0, following std::sqrt. It keeps the cheap
    // per-thread figure.
    T operator()(T x) const { return std::sqrt(x); }
};

// Erf, Log and Softplus in double, rounded once to the element type.
template <typename T>
struct ErfOp {
    // For float64 the widening changes nothing. For float32 the error function is rounded once
    // from double.
    T operator()(T x) const { return static_cast<T>(std::erf(static_cast<double>(x))); }
};

template <typename T>
struct LogOp {
    // log(0) gives -infinity and negative input gives NaN, as std::log does.
    T operator()(T x) const { return static_cast<T>(std::log(static_cast<double>(x))); }
};

// log(1 + exp(x)) written so that exp never overflows: for large x it is x.
template <typename T>
struct SoftplusOp {
    // max(x, 0) + log1p(exp(-|x|)). For x = 2: 2 + log1p(0.1353) ≈ 2.1269. For x = -30, exp gives
    // about 9.4e-14, and log1p keeps that tiny value where the sum 1 + e would lose most of its
    // digits.
    T operator()(T x) const {
        const double value = static_cast<double>(x);
        const double positive = value > 0 ? value : 0.0;
        return static_cast<T>(positive + std::log1p(std::exp(-std::fabs(value))));
    }
};

template <typename T>
struct LeakyReluOp {
    // alpha comes from the node's attribute and is rounded to T once, when the kernel is built, so
    // float32 kernels multiply by 0.01f. NaN fails x < 0 and passes through.
    explicit LeakyReluOp(double alpha_value) : alpha(static_cast<T>(alpha_value)) {}
    T operator()(T x) const { return x < T{0} ? alpha * x : x; }
    T alpha;
};

// These specialisations give the transcendental functors the costly share. Relu, Abs, Neg, Sqrt
// and LeakyRelu keep the cheap one.
template <typename T>
constexpr int64_t kElementsPerThread<PowOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<SigmoidOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<TanhOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<ExpOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<ErfOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<LogOp<T>> = kCostlyElementsPerThread;
template <typename T>
constexpr int64_t kElementsPerThread<SoftplusOp<T>> = kCostlyElementsPerThread;

// The loops take their bounds and operands by value: the results are
// written through byte pointers, which may alias anything the compiler cannot
// see is local, and a bound it had to reload would stop vectorisation.
template <typename T, typename Op>
QZ_ALWAYS_INLINE void ApplyUnaryBody(const uint8_t* in, uint8_t* out, uint64_t count, const Op op) {
    // The functor is applied to each element of a contiguous span. In and out hold the same
    // element type, so index i addresses both.
    for (uint64_t i = 0; i < count; ++i) StoreElement<T>(out, i, op(LoadElement<T>(in, i)));
}

template <typename T>
QZ_ALWAYS_INLINE void ClipBody(const uint8_t* in, uint8_t* out, uint64_t count, const T lowest, const T highest) {
    // min(max(x, lowest), highest): a low bound above the high one gives the
    // high one everywhere, and NaN passes through, as numpy's clip.
    for (uint64_t i = 0; i < count; ++i) {
        T x = LoadElement<T>(in, i);
        // The low bound is applied before the high one; that order is what makes crossed bounds
        // give the high bound. NaN fails both comparisons and is stored unchanged.
        x = x < lowest ? lowest : x;
        x = highest < x ? highest : x;
        StoreElement<T>(out, i, x);
    }
}

template <typename T>
QZ_ALWAYS_INLINE void NormaliseBody(const uint8_t* in, uint8_t* out, uint64_t count, const T centre, const T factor,
                                    const T shift) {
    // centre, factor and shift are one channel's values, computed once per Run. With no
    // contraction, the subtract, multiply and add round separately in both builds.
    for (uint64_t i = 0; i < count; ++i) StoreElement<T>(out, i, (LoadElement<T>(in, i) - centre) * factor + shift);
}

// Each loop compiled for the baseline and for AVX2 (vector_dispatch.h).
// Nothing is fused in either (this file is compiled without contraction),
// so both give the same bytes.
template <typename T, typename Op>
void ApplyUnaryBaseline(const uint8_t* in, uint8_t* out, uint64_t count, const Op op) {
    ApplyUnaryBody<T>(in, out, count, op);
}

template <typename T, typename Op>
QZ_TARGET_AVX2 void ApplyUnaryAvx2(const uint8_t* in, uint8_t* out, uint64_t count, const Op op) {
    ApplyUnaryBody<T>(in, out, count, op);
}

template <typename T>
void ClipBaseline(const uint8_t* in, uint8_t* out, uint64_t count, const T lowest, const T highest) {
    ClipBody<T>(in, out, count, lowest, highest);
}

template <typename T>
QZ_TARGET_AVX2 void ClipAvx2(const uint8_t* in, uint8_t* out, uint64_t count, const T lowest, const T highest) {
    ClipBody<T>(in, out, count, lowest, highest);
}

template <typename T>
void NormaliseBaseline(const uint8_t* in, uint8_t* out, uint64_t count, const T centre, const T factor, const T shift) {
    NormaliseBody<T>(in, out, count, centre, factor, shift);
}

template <typename T>
QZ_TARGET_AVX2 void NormaliseAvx2(const uint8_t* in, uint8_t* out, uint64_t count, const T centre, const T factor,
                                  const T shift) {
    NormaliseBody<T>(in, out, count, centre, factor, shift);
}

// Calls run(in, out, count) for contiguous parts of count elements of T,
// divided over the task's threads when there are enough of them.
template <typename T, typename Run>
void ForEachRange(const uint8_t* in, uint8_t* out, uint64_t count, int64_t per_thread, const Run& run) {
    // ParallelFor gives a range of element indices. Input and output share T, so one byte offset,
    // begin * sizeof(T), positions both pointers.
    ParallelFor(static_cast<int64_t>(count), per_thread, [&](int64_t begin, int64_t end) {
        const uint64_t skip = static_cast<uint64_t>(begin) * sizeof(T);
        run(in + skip, out + skip, static_cast<uint64_t>(end - begin));
    });
}

template <typename T, typename Op>
void ApplyUnary(const uint8_t* in, uint8_t* out, uint64_t count, const Op& op) {
    const bool avx2 = UseAvx2Build();
    // The per-thread floor is taken from the functor type, so the transcendental ones split at
    // 32768 elements.
    ForEachRange<T>(in, out, count, kElementsPerThread<Op>, [&](const uint8_t* from, uint8_t* to, uint64_t part) {
        if (avx2) {
            ApplyUnaryAvx2<T>(from, to, part, op);
        } else {
            ApplyUnaryBaseline<T>(from, to, part, op);
        }
    });
}

template <typename T, typename Op>
class UnaryKernel : public GraphOpKernel {
public:
    // Forwards the build-time arguments, such as LeakyRelu's alpha, to the functor's constructor.
    // Functors without arguments are default-constructed.
    template <typename... OpArgs>
    UnaryKernel(uint64_t count, const OpArgs&... op_args) : count_(count), op_(op_args...) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        // Input and output are dense spans of count_ elements of T each.
        ApplyUnary<T>(inputs[0], outputs[0], count_, op_);
    }

private:
    uint64_t count_;
    Op op_;
};

// Plays the same role for unary kernels that BinaryKernelOf plays for binary ones.
template <template <typename> class Op>
struct UnaryKernelOf {
    template <typename T>
    using Kernel = UnaryKernel<T, Op<T>>;
};

// The result must match the input's type and dims, so the element count comes from the input
// alone. op_args reach the functor through MakeTypedKernel and the kernel's constructor.
template <template <typename> class Op, typename... OpArgs>
std::unique_ptr<GraphOpKernel> BuildUnary(const GraphOpCheck& check, const std::vector<int32_t>& types,
                                          const OpArgs&... op_args) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, types);
    check.RequireSameType(in, out);
    check.RequireDims(out, in.dims);
    return MakeTypedKernel<UnaryKernelOf<Op>::template Kernel>(check, in.element_type, in.Count(), op_args...);
}

// Clip: the bounds are one-element operands read when the task runs, so
// they may be tensors; an absent bound does not limit.
template <typename T>
class ClipKernel : public GraphOpKernel {
public:
    // Only the element count is fixed at build. The bounds are inputs, so they can change from one
    // Run to the next.
    explicit ClipKernel(uint64_t count) : count_(count) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        // The bounds are read from inputs 1 and 2 by position. BuildClip has made each one a
        // single element, so element 0 is the whole bound. A missing bound takes the
        // numeric_limits extreme of T.
        const T lowest = inputs.size() > 1 ? LoadElement<T>(inputs[1], 0) : std::numeric_limits<T>::lowest();
        const T highest = inputs.size() > 2 ? LoadElement<T>(inputs[2], 0) : std::numeric_limits<T>::max();
        const bool avx2 = UseAvx2Build();
        // Clip is always memory-bound, so it uses the cheap per-thread figure rather than a
        // functor lookup.
        ForEachRange<T>(inputs[0], outputs[0], count_, kCheapElementsPerThread,
                        [&](const uint8_t* from, uint8_t* to, uint64_t part) {
                            if (avx2) {
                                ClipAvx2<T>(from, to, part, lowest, highest);
                            } else {
                                ClipBaseline<T>(from, to, part, lowest, highest);
                            }
                        });
    }

private:
    uint64_t count_;
};

// BatchNormalization in inference mode: per channel,
// y = (x - mean) * scale / sqrt(var + epsilon) + B.
template <typename T>
class BatchNormalizationKernel : public GraphOpKernel {
public:
    // split_ comes from SplitAtAxis at axis 1. Run treats its axis as the channel count and its
    // inner as the elements of one image and channel. For [2,3,4,5] that makes 3 channels, 6 rows
    // of 20 elements.
    BatchNormalizationKernel(AxisSplit split, std::vector<int32_t> parameter_types, double epsilon)
        : split_(split), parameter_types_(std::move(parameter_types)), epsilon_(epsilon) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint64_t channels = split_.axis;
        // The parameters are runtime inputs, so they are converted to double on every Run,
        // whatever their stored type.
        std::vector<double> scale = ChannelValues(inputs[1], parameter_types_[0]);
        std::vector<double> bias = ChannelValues(inputs[2], parameter_types_[1]);
        std::vector<double> mean = ChannelValues(inputs[3], parameter_types_[2]);
        std::vector<double> variance = ChannelValues(inputs[4], parameter_types_[3]);
        std::vector<T> factors(channels), shifts(channels), centres(channels);
        for (uint64_t c = 0; c < channels; ++c) {
            // The factor is computed in double and rounded to T once. With scale 2, variance
            // 3.99999 and epsilon 1e-5 it is 2 / sqrt(4) = 1. With mean 1 and B 0.5, x = 3 then
            // gives (3 - 1) * 1 + 0.5 = 2.5.
            factors[c] = static_cast<T>(scale[c] / std::sqrt(variance[c] + epsilon_));
            shifts[c] = static_cast<T>(bias[c]);
            centres[c] = static_cast<T>(mean[c]);
        }
        // Rows of one image and channel, divided over the task's threads.
        const uint64_t inner = split_.inner;
        const int64_t rows = static_cast<int64_t>(split_.outer * channels);
        // Gives each thread enough whole rows to reach about 131072 elements. inner 20 gives 6553
        // rows per part, and inner 200000 gives 131072 / 200000 = 0, which is raised to 1 row. The
        // inner max guards the division when a dimension is 0.
        const int64_t rows_per_part = std::max<int64_t>(1, kCheapElementsPerThread / std::max<int64_t>(1, inner));
        const bool avx2 = UseAvx2Build();
        ParallelFor(rows, rows_per_part, [&](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) {
                // Rows are numbered n * channels + c, so the channel is the remainder. Row r
                // starts r * inner elements into the data.
                const uint64_t c = static_cast<uint64_t>(row) % channels;
                const uint64_t start = static_cast<uint64_t>(row) * inner * sizeof(T);
                if (avx2) {
                    NormaliseAvx2<T>(inputs[0] + start, outputs[0] + start, inner, centres[c], factors[c], shifts[c]);
                } else {
                    NormaliseBaseline<T>(inputs[0] + start, outputs[0] + start, inner, centres[c], factors[c],
                                         shifts[c]);
                }
            }
        });
    }

private:
    // Converts the split_.axis per-channel values from the given type to F64 in place in a new
    // vector. The parameter must hold exactly one value per channel, which the build checks.
    std::vector<double> ChannelValues(const uint8_t* bytes, int32_t type) const {
        std::vector<double> values(split_.axis);
        ConvertElements(bytes, type, reinterpret_cast<uint8_t*>(values.data()), F64, values.size());
        return values;
    }

    AxisSplit split_;
    // These record the types the kernel actually receives. A float16 parameter of a float16
    // operation is recorded as F32, so it is read in its widened layout.
    std::vector<int32_t> parameter_types_;  // of scale, B, input_mean, input_var
    double epsilon_;
};

// The source and target types are fixed at build. Run hands the whole span to ConvertElements in
// one call, with no division over threads.
class CastKernel : public GraphOpKernel {
public:
    CastKernel(int32_t from, int32_t to, uint64_t count) : from_(from), to_(to), count_(count) {}
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        ConvertElements(inputs[0], from_, outputs[0], to_, count_);
    }

private:
    int32_t from_;
    int32_t to_;
    uint64_t count_;
};

template <typename T>
struct EqualOp {
    // The comparisons use C++ operators, so any comparison involving NaN is false: Equal(NaN, NaN)
    // is 0.
    bool operator()(T a, T b) const { return a == b; }
};

template <typename T>
struct LessOp {
    bool operator()(T a, T b) const { return a < b; }
};

template <typename T>
struct GreaterOp {
    bool operator()(T a, T b) const { return a > b; }
};

template <typename T>
struct LessOrEqualOp {
    bool operator()(T a, T b) const { return a <= b; }
};

template <typename T>
struct GreaterOrEqualOp {
    bool operator()(T a, T b) const { return a >= b; }
};

// The logical operators read booleans as their bytes (0 false, else true).
template <typename T>
struct AndOp {
    // The logical functors are built only for BOOL8, which runs as uint8_t, so any nonzero byte
    // counts as true.
    bool operator()(T a, T b) const { return a != 0 && b != 0; }
};

template <typename T>
struct OrOp {
    bool operator()(T a, T b) const { return a != 0 || b != 0; }
};

template <typename T>
struct XorOp {
    // Each side is reduced to a bool first, so bytes 1 and 2 are both true and give 0.
    bool operator()(T a, T b) const { return (a != 0) != (b != 0); }
};

// Works on bytes, storing 1 for a zero byte and 0 for any other. Run loops over all count_ bytes
// without ParallelFor.
class NotKernel : public GraphOpKernel {
public:
    explicit NotKernel(uint64_t count) : count_(count) {}
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        for (uint64_t i = 0; i < count_; ++i) outputs[0][i] = inputs[0][i] == 0 ? 1 : 0;
    }

private:
    uint64_t count_;
};

// Comparisons: broadcast like the arithmetic, booleans (one byte, 0 or 1) out.
template <typename T, typename Op>
class CompareKernel : public GraphOpKernel {
public:
    // Broadcasts like BinaryKernel, but Run walks the whole output through ForEachBroadcastRow
    // without ParallelFor. The output is one byte per element, so its index at needs no scaling,
    // while operand offsets are multiplied by sizeof(T).
    explicit CompareKernel(BroadcastPlan plan) : plan_(std::move(plan)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* a = inputs[0];
        const uint8_t* b = inputs[1];
        uint8_t* out = outputs[0];
        const int64_t a_step = plan_.strides[0].back();
        const int64_t b_step = plan_.strides[1].back();
        const Op op;
        ForEachBroadcastRow<2>(plan_, [&](const std::array<int64_t, 2>& offsets, int64_t length, uint64_t at) {
            const uint8_t* a_row = a + offsets[0] * sizeof(T);
            const uint8_t* b_row = b + offsets[1] * sizeof(T);
            for (int64_t i = 0; i < length; ++i) {
                const bool value = op(LoadElement<T>(a_row, static_cast<uint64_t>(i * a_step)),
                                      LoadElement<T>(b_row, static_cast<uint64_t>(i * b_step)));
                out[at + static_cast<uint64_t>(i)] = value ? 1 : 0;
            }
        });
    }

private:
    BroadcastPlan plan_;
};

template <template <typename> class Op>
struct CompareKernelOf {
    template <typename T>
    using Kernel = CompareKernel<T, Op<T>>;
};

// Selects the operand types: kNumeric for the ordering comparisons, kNumericOrBool for Equal, and
// kBool, which accepts only BOOL8, for And, Or and Xor.
enum class CompareOperands { kNumeric, kNumericOrBool, kBool };

template <template <typename> class Op>
std::unique_ptr<GraphOpKernel> BuildCompare(const GraphOpCheck& check, CompareOperands operands) {
    const OperandInfo& a = check.Input(0);
    const OperandInfo& b = check.Input(1);
    const OperandInfo& out = check.Output(0);
    // kBool starts from an empty list, so BOOL8 is its only entry once it is added below.
    std::vector<int32_t> types = operands == CompareOperands::kBool ? std::vector<int32_t>{} : kNumericTypes;
    if (operands != CompareOperands::kNumeric) types.push_back(BOOL8);
    check.RequireType(a, types);
    check.RequireSameType(a, b);
    check.RequireType(out, {BOOL8});
    std::vector<int64_t> dims;
    if (!BroadcastDims({a.dims, b.dims}, &dims)) {
        check.Refuse("operands '" + a.name + "' " + DimsText(a.dims) + " and '" + b.name + "' " + DimsText(b.dims) +
                     " do not broadcast");
    }
    check.RequireDims(out, dims);
    // Booleans compare as their bytes; float16 is compared widened, exactly.
    const int32_t type = a.element_type == BOOL8 ? static_cast<int32_t>(U8) : a.element_type;
    BroadcastPlan plan = PlanBroadcast({a.dims, b.dims}, dims);
    // float16 is not instantiated directly. A float kernel is built and wrapped by ThroughFloat32,
    // and comparing the widened values gives the same results because every float16 value is exact
    // in float32.
    if (type == F16) {
        return ThroughFloat32(check, std::make_unique<CompareKernel<float, Op<float>>>(std::move(plan)));
    }
    return MakeTypedKernel<CompareKernelOf<Op>::template Kernel>(check, type, plan);
}

// Where picks whole elements, so it moves them as unsigned integers of their
// size, whatever their type.
template <typename T>
class WhereKernel : public GraphOpKernel {
public:
    explicit WhereKernel(BroadcastPlan plan) : plan_(std::move(plan)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* condition = inputs[0];
        const uint8_t* x = inputs[1];
        const uint8_t* y = inputs[2];
        uint8_t* out = outputs[0];
        const int64_t c_step = plan_.strides[0].back();
        const int64_t x_step = plan_.strides[1].back();
        const int64_t y_step = plan_.strides[2].back();
        ForEachBroadcastRow<3>(plan_, [&](const std::array<int64_t, 3>& offsets, int64_t length, uint64_t at) {
            for (int64_t i = 0; i < length; ++i) {
                // Any nonzero condition byte picks x, and only the chosen operand is read.
                const bool pick_x = condition[offsets[0] + i * c_step] != 0;
                const T value = pick_x ? LoadElement<T>(x, static_cast<uint64_t>(offsets[1] + i * x_step))
                                       : LoadElement<T>(y, static_cast<uint64_t>(offsets[2] + i * y_step));
                StoreElement<T>(out, at + static_cast<uint64_t>(i), value);
            }
        });
    }

private:
    BroadcastPlan plan_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildAdd(const GraphOpCheck& check) { return BuildBinary<AddOp>(check, kNumericTypes); }
std::unique_ptr<GraphOpKernel> BuildSub(const GraphOpCheck& check) { return BuildBinary<SubOp>(check, kNumericTypes); }
std::unique_ptr<GraphOpKernel> BuildMul(const GraphOpCheck& check) { return BuildBinary<MulOp>(check, kNumericTypes); }
// Div accepts integers, so a zero divisor is found only when the task runs, and it fails there.
std::unique_ptr<GraphOpKernel> BuildDiv(const GraphOpCheck& check) { return BuildBinary<DivOp>(check, kNumericTypes); }

std::unique_ptr<GraphOpKernel> BuildMax(const GraphOpCheck& check) { return BuildBinary<MaxOp>(check, kNumericTypes); }
std::unique_ptr<GraphOpKernel> BuildMin(const GraphOpCheck& check) { return BuildBinary<MinOp>(check, kNumericTypes); }
// Pow alone among the binary operators is limited to float types.
std::unique_ptr<GraphOpKernel> BuildPow(const GraphOpCheck& check) { return BuildBinary<PowOp>(check, kFloatTypes); }

std::unique_ptr<GraphOpKernel> BuildEqual(const GraphOpCheck& check) {
    // Equal also accepts BOOL8, and booleans compare as their raw bytes.
    return BuildCompare<EqualOp>(check, CompareOperands::kNumericOrBool);
}
std::unique_ptr<GraphOpKernel> BuildLess(const GraphOpCheck& check) {
    return BuildCompare<LessOp>(check, CompareOperands::kNumeric);
}
std::unique_ptr<GraphOpKernel> BuildGreater(const GraphOpCheck& check) {
    return BuildCompare<GreaterOp>(check, CompareOperands::kNumeric);
}
std::unique_ptr<GraphOpKernel> BuildLessOrEqual(const GraphOpCheck& check) {
    return BuildCompare<LessOrEqualOp>(check, CompareOperands::kNumeric);
}
std::unique_ptr<GraphOpKernel> BuildGreaterOrEqual(const GraphOpCheck& check) {
    return BuildCompare<GreaterOrEqualOp>(check, CompareOperands::kNumeric);
}
// And, Or and Xor use the comparison path so that they broadcast and write BOOL8 results.
std::unique_ptr<GraphOpKernel> BuildAnd(const GraphOpCheck& check) {
    return BuildCompare<AndOp>(check, CompareOperands::kBool);
}
std::unique_ptr<GraphOpKernel> BuildOr(const GraphOpCheck& check) {
    return BuildCompare<OrOp>(check, CompareOperands::kBool);
}
std::unique_ptr<GraphOpKernel> BuildXor(const GraphOpCheck& check) {
    return BuildCompare<XorOp>(check, CompareOperands::kBool);
}
// Both operands must be BOOL8 with the same dims, so one element count covers both bytes.
std::unique_ptr<GraphOpKernel> BuildNot(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, {BOOL8});
    check.RequireType(out, {BOOL8});
    check.RequireDims(out, in.dims);
    return std::make_unique<NotKernel>(in.Count());
}

// Condition, x and y broadcast together. For example, a [3,1] condition with x [1,4] and a scalar
// y requires a [3,4] result. x, y and the result share a type, and the condition must be BOOL8.
std::unique_ptr<GraphOpKernel> BuildWhere(const GraphOpCheck& check) {
    const OperandInfo& condition = check.Input(0);
    const OperandInfo& x = check.Input(1);
    const OperandInfo& y = check.Input(2);
    const OperandInfo& out = check.Output(0);
    check.RequireType(condition, {BOOL8});
    check.RequireSameType(x, y);
    check.RequireSameType(x, out);
    std::vector<int64_t> dims;
    if (!BroadcastDims({condition.dims, x.dims, y.dims}, &dims)) {
        check.Refuse("operands '" + condition.name + "' " + DimsText(condition.dims) + ", '" + x.name + "' " +
                     DimsText(x.dims) + " and '" + y.name + "' " + DimsText(y.dims) + " do not broadcast");
    }
    check.RequireDims(out, dims);
    BroadcastPlan plan = PlanBroadcast({condition.dims, x.dims, y.dims}, dims);
    // F32 and S32, for example, share WhereKernel<uint32_t>, and BOOL8 uses the one-byte kernel.
    // Only element sizes of 1, 2, 4 and 8 get a kernel.
    switch (ElementSize(x.element_type)) {
        case 1:
            return std::make_unique<WhereKernel<uint8_t>>(std::move(plan));
        case 2:
            return std::make_unique<WhereKernel<uint16_t>>(std::move(plan));
        case 4:
            return std::make_unique<WhereKernel<uint32_t>>(std::move(plan));
        case 8:
            return std::make_unique<WhereKernel<uint64_t>>(std::move(plan));
        default:
            check.Refuse("'" + x.name + "' has element type " + ElementTypeName(x.element_type) +
                         ", which Where does not take");
    }
}

std::unique_ptr<GraphOpKernel> BuildRelu(const GraphOpCheck& check) { return BuildUnary<ReluOp>(check, kSignedTypes); }
// Abs accepts unsigned types too, and returns them unchanged.
std::unique_ptr<GraphOpKernel> BuildAbs(const GraphOpCheck& check) { return BuildUnary<AbsOp>(check, kNumericTypes); }
std::unique_ptr<GraphOpKernel> BuildNeg(const GraphOpCheck& check) { return BuildUnary<NegOp>(check, kSignedTypes); }
std::unique_ptr<GraphOpKernel> BuildSigmoid(const GraphOpCheck& check) {
    return BuildUnary<SigmoidOp>(check, kFloatTypes);
}
std::unique_ptr<GraphOpKernel> BuildTanh(const GraphOpCheck& check) { return BuildUnary<TanhOp>(check, kFloatTypes); }
std::unique_ptr<GraphOpKernel> BuildExp(const GraphOpCheck& check) { return BuildUnary<ExpOp>(check, kFloatTypes); }
std::unique_ptr<GraphOpKernel> BuildSqrt(const GraphOpCheck& check) { return BuildUnary<SqrtOp>(check, kFloatTypes); }
std::unique_ptr<GraphOpKernel> BuildErf(const GraphOpCheck& check) { return BuildUnary<ErfOp>(check, kFloatTypes); }
std::unique_ptr<GraphOpKernel> BuildLog(const GraphOpCheck& check) { return BuildUnary<LogOp>(check, kFloatTypes); }
std::unique_ptr<GraphOpKernel> BuildSoftplus(const GraphOpCheck& check) {
    return BuildUnary<SoftplusOp>(check, kFloatTypes);
}
std::unique_ptr<GraphOpKernel> BuildLeakyRelu(const GraphOpCheck& check) {
    // The alpha attribute defaults to 0.01 and is passed through BuildUnary to the functor's
    // constructor.
    return BuildUnary<LeakyReluOp>(check, kFloatTypes, check.Float("alpha", 0.01));
}

std::unique_ptr<GraphOpKernel> BuildClip(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, kNumericTypes);
    check.RequireSameType(in, out);
    check.RequireDims(out, in.dims);
    // Every input after the first is a bound. It must have the input's type and exactly one
    // element in at most one dim, so [] and [1] pass while [1,1] is refused.
    for (size_t i = 1; i < check.InputCount(); ++i) {
        const OperandInfo& bound = check.Input(i);
        check.RequireSameType(in, bound);
        if (bound.dims.size() > 1 || bound.Count() != 1) {
            check.Refuse("bound '" + bound.name + "' must be a scalar, not " + DimsText(bound.dims));
        }
    }
    return MakeTypedKernel<ClipKernel>(check, in.element_type, in.Count());
}

std::unique_ptr<GraphOpKernel> BuildBatchNormalization(const GraphOpCheck& check) {
    // Only inference is built, so a nonzero training_mode is refused before any operand is
    // checked.
    if (check.Int("training_mode", 0) != 0) check.Refuse("attribute 'training_mode' must be 0 (inference)");
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, kFloatTypes);
    check.RequireSameType(in, out);
    if (in.dims.size() < 2) check.Refuse("'" + in.name + "' must have at least 2 dims (N, C, ...)");
    check.RequireDims(out, in.dims);
    std::vector<int32_t> parameter_types;
    for (size_t i = 1; i < 5; ++i) {
        const OperandInfo& parameter = check.Input(i);
        check.RequireType(parameter, kFloatTypes);
        // Each of scale, B, input_mean and input_var must be exactly [C]. For an input of
        // [8,16,32,32], that is [16].
        if (parameter.dims != std::vector<int64_t>{in.dims[1]}) {
            check.Refuse("'" + parameter.name + "' has dims " + DimsText(parameter.dims) + ", the operation takes [" +
                         std::to_string(in.dims[1]) + "] (one per channel)");
        }
        // A float16 operation's kernel sees every float16 operand widened.
        const bool widened = in.element_type == F16 && parameter.element_type == F16;
        // A float32 operation with a float16 parameter keeps F16 here, and ChannelValues converts
        // it.
        parameter_types.push_back(widened ? static_cast<int32_t>(F32) : parameter.element_type);
    }
    const double epsilon = check.Float("epsilon", 1e-5);
    // The split at axis 1 makes dims before the channel the outer count and dims after it the row
    // length.
    return MakeTypedKernel<BatchNormalizationKernel>(check, in.element_type, SplitAtAxis(in.dims, 1), parameter_types,
                                                     epsilon);
}

std::unique_ptr<GraphOpKernel> BuildCast(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    // to must be present and map to a known element type, and the declared result type must equal
    // it. The input may have any element type.
    if (!check.HasAttribute("to")) check.Refuse("attribute 'to' is required");
    const int64_t to = check.Int("to", 0);
    const int32_t type = ElementTypeOfOnnxCode(to);
    if (type < 0) check.Refuse("attribute 'to' = " + std::to_string(to) + " names a type without an element type here");
    if (out.element_type != type) {
        check.Refuse("result '" + out.name + "' has element type " + ElementTypeName(out.element_type) +
                     ", attribute 'to' makes " + ElementTypeName(type));
    }
    check.RequireDims(out, in.dims);
    // The element count is taken from the input. RequireDims has already made the result the same
    // shape.
    return std::make_unique<CastKernel>(in.element_type, type, in.Count());
}

}  // namespace qz_emulator_dnn
