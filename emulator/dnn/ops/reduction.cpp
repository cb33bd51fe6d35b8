// Operators that reduce along axes: Softmax (normalising along one axis),
// ArgMax, ReduceSum, ReduceMax, ReduceMin and ReduceMean.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_support.h"

namespace qz_emulator_dnn {
namespace {

const std::vector<int32_t> kFloatTypes = {F16, F32, F64};
const std::vector<int32_t> kNumericTypes = {S8, U8, S16, U16, S32, U32, S64, U64, F16, F32, F64};

template <typename T>
bool IsNan(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(value);
    } else {
        return false;
    }
}

// Softmax along one axis: exp(x - max) / sum. A NaN anywhere makes its
// whole row NaN, as in numpy, through the sum.
//
// The loops take their bounds by value and work on arrays of their own:
// results are written through byte pointers, which may alias anything not
// plainly local, and a bound the compiler had to reload would stop
// vectorisation.
template <typename T>
void SoftmaxRow(const uint8_t* in, uint8_t* out, const uint64_t length) {
    T highest = -std::numeric_limits<T>::infinity();
    for (uint64_t i = 0; i < length; ++i) {
        const T x = LoadElement<T>(in, i);
        highest = x > highest ? x : highest;
    }
    for (uint64_t i = 0; i < length; ++i) StoreElement<T>(out, i, Exp<T>(LoadElement<T>(in, i) - highest));
    // Eight running sums in double: the additions vectorise and stay exact
    // enough for rows of any length.
    constexpr uint64_t kLanes = 8;
    double lanes[kLanes] = {};
    uint64_t i = 0;
    for (; i + kLanes <= length; i += kLanes) {
        for (uint64_t lane = 0; lane < kLanes; ++lane) lanes[lane] += LoadElement<T>(out, i + lane);
    }
    double sum = 0;
    for (; i < length; ++i) sum += LoadElement<T>(out, i);
    for (double lane : lanes) sum += lane;
    const T total = static_cast<T>(sum);
    for (uint64_t j = 0; j < length; ++j) StoreElement<T>(out, j, LoadElement<T>(out, j) / total);
}

// Softmax along an axis with inner elements after it: each inner position
// keeps its own maximum and sum, and every pass walks memory in order.
template <typename T>
void SoftmaxBlock(const uint8_t* in, uint8_t* out, const uint64_t axis, const uint64_t inner, T* highest,
                  double* sums) {
    for (uint64_t i = 0; i < inner; ++i) {
        highest[i] = -std::numeric_limits<T>::infinity();
        sums[i] = 0;
    }
    for (uint64_t k = 0; k < axis; ++k) {
        for (uint64_t i = 0; i < inner; ++i) {
            const T x = LoadElement<T>(in, k * inner + i);
            highest[i] = x > highest[i] ? x : highest[i];
        }
    }
    for (uint64_t k = 0; k < axis; ++k) {
        for (uint64_t i = 0; i < inner; ++i) {
            const T e = Exp<T>(LoadElement<T>(in, k * inner + i) - highest[i]);
            StoreElement<T>(out, k * inner + i, e);
            sums[i] += e;
        }
    }
    for (uint64_t i = 0; i < inner; ++i) highest[i] = static_cast<T>(sums[i]);  // now the totals
    for (uint64_t k = 0; k < axis; ++k) {
        for (uint64_t i = 0; i < inner; ++i) {
            StoreElement<T>(out, k * inner + i, LoadElement<T>(out, k * inner + i) / highest[i]);
        }
    }
}

template <typename T>
class SoftmaxKernel : public GraphOpKernel {
public:
    explicit SoftmaxKernel(AxisSplit split) : split_(split) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint64_t block_bytes = split_.axis * split_.inner * sizeof(T);
        if (split_.inner == 1) {
            for (uint64_t block = 0; block < split_.outer; ++block) {
                SoftmaxRow<T>(inputs[0] + block * block_bytes, outputs[0] + block * block_bytes, split_.axis);
            }
            return;
        }
        std::vector<T> highest(split_.inner);
        std::vector<double> sums(split_.inner);
        for (uint64_t block = 0; block < split_.outer; ++block) {
            SoftmaxBlock<T>(inputs[0] + block * block_bytes, outputs[0] + block * block_bytes, split_.axis,
                            split_.inner, highest.data(), sums.data());
        }
    }

private:
    AxisSplit split_;
};

// ArgMax: the index of the largest element along the axis, the first (or
// with select_last_index the last) of equal ones; NaN counts as the largest,
// as numpy's argmax has it.
template <typename T>
class ArgMaxKernel : public GraphOpKernel {
public:
    ArgMaxKernel(AxisSplit split, bool select_last) : split_(split), select_last_(select_last) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        const uint8_t* in = inputs[0];
        uint8_t* out = outputs[0];
        const uint64_t inner = split_.inner;
        std::vector<T> best(inner);
        std::vector<int64_t> best_index(inner);
        for (uint64_t block = 0; block < split_.outer; ++block) {
            const uint64_t start = block * split_.axis * inner;
            for (uint64_t i = 0; i < inner; ++i) best[i] = LoadElement<T>(in, start + i);
            std::fill(best_index.begin(), best_index.end(), 0);
            for (uint64_t k = 1; k < split_.axis; ++k) {
                for (uint64_t i = 0; i < inner; ++i) {
                    const T x = LoadElement<T>(in, start + k * inner + i);
                    if (Better(x, best[i])) {
                        best[i] = x;
                        best_index[i] = static_cast<int64_t>(k);
                    }
                }
            }
            for (uint64_t i = 0; i < inner; ++i) StoreElement<int64_t>(out, block * inner + i, best_index[i]);
        }
    }

private:
    bool Better(T candidate, T best) const {
        if (IsNan(best)) return select_last_ && IsNan(candidate);
        if (IsNan(candidate)) return true;
        return select_last_ ? candidate >= best : candidate > best;
    }

    AxisSplit split_;
    bool select_last_;
};

enum class Reduction { kSum, kMax, kMin, kMean };

// The type sums are accumulated in: double for floats, 64-bit integers
// (wrapping like the element type does) for integers.
template <typename T>
using SumType = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;

// ReduceSum, ReduceMax and ReduceMean over any set of axes: the result, with
// the reduced axes kept as 1, is broadcast against the input, so each input
// run adds into results that step by 0 (a reduced innermost axis) or 1.
template <typename T>
class ReduceKernel : public GraphOpKernel {
public:
    ReduceKernel(Reduction reduction, BroadcastPlan plan, uint64_t result_count, uint64_t reduced_count)
        : reduction_(reduction), plan_(std::move(plan)), result_count_(result_count), reduced_count_(reduced_count) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        if (reduction_ == Reduction::kMax) {
            RunExtreme<true>(inputs[0], outputs[0]);
        } else if (reduction_ == Reduction::kMin) {
            RunExtreme<false>(inputs[0], outputs[0]);
        } else {
            RunSum(inputs[0], outputs[0]);
        }
    }

private:
    void RunSum(const uint8_t* in, uint8_t* out) const {
        using Sum = SumType<T>;
        std::vector<Sum> sums(result_count_, Sum{0});
        const int64_t step = plan_.strides[0].back();
        ForEachBroadcastRow<1>(plan_, [&](const std::array<int64_t, 1>& offsets, int64_t length, uint64_t at) {
            Sum* target = sums.data() + offsets[0];
            if (step == 0) {
                Sum row_sum{0};
                for (int64_t j = 0; j < length; ++j) row_sum += static_cast<Sum>(LoadElement<T>(in, at + j));
                *target += row_sum;
            } else {
                for (int64_t j = 0; j < length; ++j) target[j] += static_cast<Sum>(LoadElement<T>(in, at + j));
            }
        });
        for (uint64_t i = 0; i < result_count_; ++i) {
            T value;
            if (reduction_ == Reduction::kSum) {
                value = static_cast<T>(sums[i]);
            } else if constexpr (std::is_floating_point_v<T>) {
                value = static_cast<T>(sums[i] / static_cast<double>(reduced_count_));
            } else {
                // The sum wraps in the element type, then divides truncating,
                // as numpy's mean in an integer type does.
                value = static_cast<T>(
                    std::trunc(static_cast<double>(static_cast<T>(sums[i])) / static_cast<double>(reduced_count_)));
            }
            StoreElement<T>(out, i, value);
        }
    }

    // The largest (or smallest) element; a NaN wins, as in numpy.
    template <bool kLargest>
    void RunExtreme(const uint8_t* in, uint8_t* out) const {
        constexpr bool kFloat = std::is_floating_point_v<T>;
        const T lowest = kFloat ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
        const T highest = kFloat ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
        std::vector<T> best(result_count_, kLargest ? lowest : highest);
        const int64_t step = plan_.strides[0].back();
        auto keep_larger = [](T& target, T x) {
            const bool better = kLargest ? x > target : x < target;
            if (better || IsNan(x)) target = IsNan(target) ? target : x;
        };
        ForEachBroadcastRow<1>(plan_, [&](const std::array<int64_t, 1>& offsets, int64_t length, uint64_t at) {
            T* target = best.data() + offsets[0];
            for (int64_t j = 0; j < length; ++j) keep_larger(target[j * step], LoadElement<T>(in, at + j));
        });
        for (uint64_t i = 0; i < result_count_; ++i) StoreElement<T>(out, i, best[i]);
    }

    Reduction reduction_;
    BroadcastPlan plan_;
    uint64_t result_count_;
    uint64_t reduced_count_;  // input elements per result
};

std::vector<int64_t> ReducedDims(const std::vector<int64_t>& dims, const std::vector<bool>& reduced, bool keepdims) {
    std::vector<int64_t> result;
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        if (!reduced[axis]) {
            result.push_back(dims[axis]);
        } else if (keepdims) {
            result.push_back(1);
        }
    }
    return result;
}

std::unique_ptr<GraphOpKernel> BuildReduce(const GraphOpCheck& check, Reduction reduction,
                                           const std::vector<int32_t>& types) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, types);
    check.RequireSameType(in, out);
    const bool keepdims = check.Int("keepdims", 1) != 0;
    const bool noop_with_empty_axes = check.Int("noop_with_empty_axes", 0) != 0;
    const size_t rank = in.dims.size();

    std::vector<int64_t> axes;
    if (check.HasInput(1)) {
        const OperandInfo& axes_operand = check.Input(1);
        check.RequireType(axes_operand, {S64});
        if (axes_operand.dims.size() != 1) check.Refuse("'" + axes_operand.name + "' (axes) must be 1-d");
        if (!axes_operand.IsConstant()) {
            check.Refuse("axes '" + axes_operand.name + "' must be a constant: the result's dims depend on them");
        }
        axes = axes_operand.ConstantInts();
    }
    if (axes.empty() && noop_with_empty_axes) {
        check.RequireDims(out, in.dims);
        return std::make_unique<ByteCopyKernel>(in.Count() * static_cast<uint64_t>(ElementSize(in.element_type)));
    }
    std::vector<bool> reduced(rank, axes.empty());
    for (int64_t axis : axes) {
        const size_t at = check.NormaliseAxis(axis, rank, "axis");
        if (reduced[at]) check.Refuse("axis " + std::to_string(axis) + " is given twice");
        reduced[at] = true;
    }
    check.RequireDims(out, ReducedDims(in.dims, reduced, keepdims));

    const std::vector<int64_t> kept_dims = ReducedDims(in.dims, reduced, true);
    const uint64_t result_count = DimsProduct(kept_dims, 0, kept_dims.size());
    uint64_t reduced_count = 1;
    for (size_t axis = 0; axis < rank; ++axis)
        reduced_count *= reduced[axis] ? static_cast<uint64_t>(in.dims[axis]) : 1;
    if (reduction == Reduction::kMean && reduced_count == 0 && IsIntegerType(in.element_type)) {
        check.Refuse("the mean of no elements has no integer value");
    }
    // The largest of booleans is whether any is true, the smallest whether all
    // are: the maximum and minimum of their bytes.
    const int32_t kernel_type = in.element_type == BOOL8 ? static_cast<int32_t>(U8) : in.element_type;
    return MakeTypedKernel<ReduceKernel>(check, kernel_type, reduction, PlanBroadcast({kept_dims}, in.dims),
                                         result_count, reduced_count);
}

}  // namespace

std::unique_ptr<GraphOpKernel> BuildSoftmax(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, kFloatTypes);
    check.RequireSameType(in, out);
    check.RequireDims(out, in.dims);
    if (in.dims.empty()) check.Refuse("'" + in.name + "' must have at least one dim");
    const size_t axis = check.NormaliseAxis(check.Int("axis", -1), in.dims.size(), "axis");
    return MakeTypedKernel<SoftmaxKernel>(check, in.element_type, SplitAtAxis(in.dims, axis));
}

std::unique_ptr<GraphOpKernel> BuildArgMax(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireType(in, kNumericTypes);
    check.RequireType(out, {S64});
    if (in.dims.empty()) check.Refuse("'" + in.name + "' must have at least one dim");
    const size_t axis = check.NormaliseAxis(check.Int("axis", 0), in.dims.size(), "axis");
    if (in.dims[axis] == 0) check.Refuse("axis " + std::to_string(axis) + " is empty: it has no largest element");
    std::vector<bool> reduced(in.dims.size(), false);
    reduced[axis] = true;
    check.RequireDims(out, ReducedDims(in.dims, reduced, check.Int("keepdims", 1) != 0));
    const bool select_last = check.Int("select_last_index", 0) != 0;
    return MakeTypedKernel<ArgMaxKernel>(check, in.element_type, SplitAtAxis(in.dims, axis), select_last);
}

std::unique_ptr<GraphOpKernel> BuildReduceSum(const GraphOpCheck& check) {
    return BuildReduce(check, Reduction::kSum, {S32, U32, S64, U64, F16, F32, F64});
}

std::unique_ptr<GraphOpKernel> BuildReduceMean(const GraphOpCheck& check) {
    return BuildReduce(check, Reduction::kMean, {S32, U32, S64, U64, F16, F32, F64});
}

std::unique_ptr<GraphOpKernel> BuildReduceMax(const GraphOpCheck& check) {
    return BuildReduce(check, Reduction::kMax, {S8, U8, S32, U32, S64, U64, F16, F32, F64, BOOL8});
}

std::unique_ptr<GraphOpKernel> BuildReduceMin(const GraphOpCheck& check) {
    return BuildReduce(check, Reduction::kMin, {S8, U8, S32, U32, S64, U64, F16, F32, F64, BOOL8});
}

}  // namespace qz_emulator_dnn
