// Shape arithmetic the graph-operator kernels share.
#include "kernel_support.h"

#include <algorithm>

namespace qz_emulator_dnn {

uint64_t DimsProduct(const std::vector<int64_t>& dims, size_t begin, size_t end) {
    uint64_t product = 1;
    for (size_t i = begin; i < end && i < dims.size(); ++i) product *= static_cast<uint64_t>(dims[i]);
    return product;
}

AxisSplit SplitAtAxis(const std::vector<int64_t>& dims, size_t axis) {
    AxisSplit split;
    split.outer = DimsProduct(dims, 0, axis);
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
            merge = plan.strides[k].back() == full_strides[k][axis] * result_dims[axis];
        }
        if (merge) {
            plan.dims.back() *= result_dims[axis];
            for (size_t k = 0; k < operands; ++k) plan.strides[k].back() = full_strides[k][axis];
        } else {
            plan.dims.push_back(result_dims[axis]);
            for (size_t k = 0; k < operands; ++k) plan.strides[k].push_back(full_strides[k][axis]);
        }
    }
    if (plan.dims.empty()) {
        plan.dims.push_back(1);
        for (auto& strides : plan.strides) strides.push_back(0);
    }
    return plan;
}

}  // namespace qz_emulator_dnn
