// Refusing layouts whose elements overlap.
#include "layout_limits.h"

#include <cstdint>

#include "dnn_status.h"
#include "element_types.h"
#include "qzm_reader.h"

namespace qz_emulator_dnn {
namespace {

// True when some reference names the same tensor by both kind and index; an empty list gives
// false.
bool Uses(const std::vector<TensorRef>& refs, TensorRef tensor) {
    for (const TensorRef& ref : refs) {
        if (ref.kind == tensor.kind && ref.index == tensor.index) return true;
    }
    return false;
}

// The layout of a tensor whose dims and strides are all static.
bool StaticLayout(const TensorInfo& tensor, TensorLayout* layout) {
    // Dims and strides are appended one axis at a time, and the first negative (dynamic) value
    // stops with false, leaving the layout only partly filled; the caller then skips it.
    layout->element_type = tensor.element_type;
    for (size_t axis = 0; axis < tensor.dims.size(); ++axis) {
        if (tensor.dims[axis] < 0 || tensor.strides[axis] < 0) return false;
        layout->dims.push_back(tensor.dims[axis]);
        layout->strides.push_back(tensor.strides[axis]);
    }
    return true;
}

}  // namespace

std::string OverlapProblem(const TensorLayout& layout) {
    const size_t ndim = layout.dims.size();
    for (int64_t dim : layout.dims) {
        // Any axis of size 0 means the tensor has no element, so nothing can overlap whatever the
        // strides are.
        if (dim == 0) return "";  // no element at all
    }
    // With one axis there is no outer axis to compare against a span, so nothing is checked here.
    if (ndim < 2) return "";
    // Bytes spanned by one step of the axis being looked at: a packed row first.
    const uint64_t row_length = static_cast<uint64_t>(layout.dims.back());
    uint64_t inner = 0;
    // Four-bit types hold two elements per byte, rounded up: a row of 5 spans 3 bytes.
    if (IsFourBitType(layout.element_type)) {
        inner = (row_length + 1) / 2;
    } else if (__builtin_mul_overflow(row_length, static_cast<uint64_t>(LayoutElementSize(layout.element_type)),
                                      &inner)) {
        return "has rows beyond addressable memory";
    }
    // Walks from the axis next to the innermost outwards, with inner growing to the bytes spanned
    // by everything inside the current axis. S8 dims (3, 4, 8), strides (32, 8, 1): inner starts
    // at 8; axis 1 has stride 8 >= 8, so inner becomes 8 + 3*8 = 32; axis 0 has stride 32 >= 32,
    // so inner becomes 32 + 2*32 = 96. With strides (2, 1) and a row of 8, stride 2 < 8 is
    // refused.
    for (size_t axis = ndim - 1; axis-- > 0;) {
        const uint64_t dim = static_cast<uint64_t>(layout.dims[axis]);
        const uint64_t stride = static_cast<uint64_t>(layout.strides[axis]);
        // A size-1 axis has no second step, so its stride is never used and inner stays as it is.
        if (dim < 2) continue;  // a single step overlaps nothing
        if (stride < inner) {
            return "has overlapping elements: the stride of axis " + std::to_string(axis) + " (" +
                   std::to_string(stride) + ") is less than the " + std::to_string(inner) +
                   " bytes one step of it spans";
        }
        uint64_t reach;
        // reach is the offset of the axis's last step, and inner + reach becomes the span of the
        // whole axis, used when checking the next axis out.
        if (__builtin_mul_overflow(dim - 1, stride, &reach) || __builtin_add_overflow(inner, reach, &inner)) {
            return "has a layout beyond addressable memory";
        }
    }
    return "";
}

// A tensor that only raw_copy touches, or that no operation touches, gives false.
bool ReadOrWrittenElementWise(const Model& model, TensorRef tensor) {
    for (const Operation& op : model.ops) {
        if (op.kind == OpKind::kRawCopy) continue;
        if (Uses(op.inputs, tensor) || Uses(op.outputs, tensor)) return true;
    }
    return false;
}

void ValidateLayouts(const Model& model) {
    // Each table pairs a kind with its list, so the reference built below names the right side.
    const struct {
        TensorKind kind;
        const std::vector<TensorInfo>& tensors;
    } tables[] = {{TensorKind::kInput, model.inputs}, {TensorKind::kOutput, model.outputs}};
    for (const auto& table : tables) {
        for (size_t index = 0; index < table.tensors.size(); ++index) {
            const TensorInfo& tensor = table.tensors[index];
            TensorLayout layout;
            // Dynamic layouts are skipped here; CheckRecord checks them once a task supplies real
            // dims and strides.
            if (!StaticLayout(tensor, &layout)) continue;
            if (!ReadOrWrittenElementWise(model, TensorRef{table.kind, static_cast<uint32_t>(index)})) continue;
            const std::string problem = OverlapProblem(layout);
            // Model loading stops at the first overlapping tensor, with a message that names it.
            if (!problem.empty()) throw QzmLoadError(kDnnInvalidModel, "tensor '" + tensor.name + "' " + problem);
        }
    }
}

}  // namespace qz_emulator_dnn
