// Shape arithmetic the graph-operator kernels share.
#include "kernel_support.h"

#include <algorithm>
#include <limits>

#include "element_types.h"

namespace qz_emulator_dnn {
namespace {

// Runs a float32 kernel on float16 operands. Each float16 input is widened into a temporary
// buffer, and each float16 output is given a temporary float32 buffer that is rounded back into
// the caller's output once the inner kernel returns. Operands of other types pass through as they
// are.
class HalfThroughFloatKernel : public GraphOpKernel {
public:
    // Marks an operand that is not float16, which is handed on untouched.
    static constexpr uint64_t kNotHalf = std::numeric_limits<uint64_t>::max();

    HalfThroughFloatKernel(std::unique_ptr<GraphOpKernel> inner, std::vector<uint64_t> half_input_counts,
                           std::vector<uint64_t> half_output_counts)
        : inner_(std::move(inner)),
          half_input_counts_(std::move(half_input_counts)),
          half_output_counts_(std::move(half_output_counts)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        std::vector<std::vector<uint8_t>> widened;
        widened.reserve(inputs.size() + outputs.size());  // the pointers handed on must stay valid
        std::vector<const uint8_t*> float_inputs = inputs;
        for (size_t i = 0; i < inputs.size(); ++i) {
            // The counts were fixed at build from the check, so inputs and outputs must hold as
            // many operands, in the same order, as the check had.
            if (half_input_counts_[i] == kNotHalf) continue;
            widened.emplace_back(half_input_counts_[i] * sizeof(float));
            ConvertElements(inputs[i], F16, widened.back().data(), F32, half_input_counts_[i]);
            float_inputs[i] = widened.back().data();
        }
        std::vector<uint8_t*> float_outputs = outputs;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (half_output_counts_[i] == kNotHalf) continue;
            widened.emplace_back(half_output_counts_[i] * sizeof(float));
            float_outputs[i] = widened.back().data();
        }
        inner_->Run(float_inputs, float_outputs);
        // Results are narrowed only after the inner kernel has finished writing all of them.
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (half_output_counts_[i] == kNotHalf) continue;
            ConvertElements(float_outputs[i], F32, outputs[i], F16, half_output_counts_[i]);
        }
    }

private:
    std::unique_ptr<GraphOpKernel> inner_;
    std::vector<uint64_t> half_input_counts_;  // element count of each float16 operand, kNotHalf for others
    std::vector<uint64_t> half_output_counts_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> ThroughFloat32(const GraphOpCheck& check, std::unique_ptr<GraphOpKernel> float_kernel) {
    // A missing float kernel stays missing, so the caller sees null just as it would for an
    // unsupported type.
    if (!float_kernel) return nullptr;
    auto half_counts = [](const OperandInfo& operand) {
        return operand.element_type == F16 ? operand.Count() : HalfThroughFloatKernel::kNotHalf;
    };
    std::vector<uint64_t> inputs, outputs;
    for (size_t i = 0; i < check.InputCount(); ++i) inputs.push_back(half_counts(check.Input(i)));
    for (size_t i = 0; i < check.OutputCount(); ++i) outputs.push_back(half_counts(check.Output(i)));
    return std::make_unique<HalfThroughFloatKernel>(std::move(float_kernel), std::move(inputs), std::move(outputs));
}

// Indices past the end of dims are ignored, and an empty range gives 1: for dims {2, 3, 4}, [1, 3)
// gives 12 and [0, 0) gives 1.
uint64_t DimsProduct(const std::vector<int64_t>& dims, size_t begin, size_t end) {
    uint64_t product = 1;
    for (size_t i = begin; i < end && i < dims.size(); ++i) product *= static_cast<uint64_t>(dims[i]);
    return product;
}

AxisSplit SplitAtAxis(const std::vector<int64_t>& dims, size_t axis) {
    AxisSplit split;
    split.outer = DimsProduct(dims, 0, axis);
    // For dims {2, 3, 4} and axis 1 the split is 2, 3, 4. An axis past the last dim is taken as
    // size 1, with every element outer.
    split.axis = axis < dims.size() ? static_cast<uint64_t>(dims[axis]) : 1;
    split.inner = DimsProduct(dims, axis + 1, dims.size());
    return split;
}

bool BroadcastDims(const std::vector<std::vector<int64_t>>& operand_dims, std::vector<int64_t>* result) {
    size_t rank = 0;
    for (const auto& dims : operand_dims) rank = std::max(rank, dims.size());
    std::vector<int64_t> broadcast(rank, 1);
    for (const auto& dims : operand_dims) {
        const size_t shift = rank - dims.size();
        for (size_t i = 0; i < dims.size(); ++i) {
            int64_t& target = broadcast[shift + i];
            // A size equal to the running one, or 1, leaves it as it is. The first other size
            // replaces a 1, and a second, different one fails, leaving result untouched. For
            // example, {3, 1} and {4} align right and give {3, 4}, while {3} and {4} fail.
            if (dims[i] == target || dims[i] == 1) continue;
            if (target != 1) return false;
            target = dims[i];
        }
    }
    *result = std::move(broadcast);
    return true;
}

BroadcastPlan PlanBroadcast(const std::vector<std::vector<int64_t>>& operand_dims,
                            const std::vector<int64_t>& result_dims) {
    const size_t operands = operand_dims.size();
    const size_t rank = result_dims.size();
    BroadcastPlan plan;
    plan.count = DimsProduct(result_dims, 0, rank);
    plan.strides.resize(operands);

    // Each operand's element strides on the result's axes, its dims aligned
    // to the right as numpy does.
    std::vector<std::vector<int64_t>> full_strides(operands, std::vector<int64_t>(rank, 0));
    for (size_t k = 0; k < operands; ++k) {
        const std::vector<int64_t>& dims = operand_dims[k];
        const size_t shift = rank - dims.size();
        // Strides follow the operand's own row-major layout, innermost first. A size-1 dim gets
        // stride 0, so its one element repeats along the result axis, and axes the operand lacks
        // keep 0.
        int64_t stride = 1;
        for (size_t i = dims.size(); i > 0; --i) {
            const size_t axis = shift + i - 1;
            full_strides[k][axis] = dims[i - 1] == 1 ? 0 : stride;
            stride *= dims[i - 1];
        }
    }

    for (size_t axis = 0; axis < rank; ++axis) {
        if (result_dims[axis] == 1) continue;  // steps through nothing
        bool merge = !plan.dims.empty();
        for (size_t k = 0; merge && k < operands; ++k) {
            // An axis joins the previous kept one when every operand's outer stride equals its
            // inner stride times the axis size. For result {2, 3} with operands {2, 3} (strides 3,
            // 1) and {3} (0, 1), the first passes (3 == 1 * 3) but the second has 0 != 3, so two
            // axes stay. Without the {3} operand they merge into {6} with stride 1.
            merge = plan.strides[k].back() == full_strides[k][axis] * result_dims[axis];
        }
        if (merge) {
            plan.dims.back() *= result_dims[axis];
            // The merged axis steps like the inner one, so the inner stride replaces the outer's.
            for (size_t k = 0; k < operands; ++k) plan.strides[k].back() = full_strides[k][axis];
        } else {
            plan.dims.push_back(result_dims[axis]);
            for (size_t k = 0; k < operands; ++k) plan.strides[k].push_back(full_strides[k][axis]);
        }
    }
    // A result with no axis above size 1 gets a single axis of 1 with stride 0, which keeps dims
    // non-empty for the row walker.
    if (plan.dims.empty()) {
        plan.dims.push_back(1);
        for (auto& strides : plan.strides) strides.push_back(0);
    }
    return plan;
}

}  // namespace qz_emulator_dnn
