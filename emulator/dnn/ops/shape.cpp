// Shape operators: they move elements without computing on them, so they
// work on every element type with a byte size.
#include <algorithm>
#include <cstring>
#include <functional>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_support.h"
#include "operations.h"

namespace qz_emulator_dnn {
namespace {

// Builds kernels for shape operators that only move bytes. Identity, flatten, reshape, squeeze and
// unsqueeze copy the input unchanged once the result dims are checked; transpose, concat and
// gather rearrange whole elements or byte blocks. Each Build function checks operand types and
// dims through GraphOpCheck when the model loads, and either refuses the node or returns a
// GraphOpKernel whose Run later gets raw input and output buffers. Reshape, Squeeze and Unsqueeze
// share one resolver path, which works at load for constant shape or axes operands and at every
// run for tensor ones. Transpose first plans merged axes and strides, then picks a plain copy, a
// strided walk or a tiled walk.
uint64_t ByteCount(const OperandInfo& operand) {
    return operand.Count() * static_cast<uint64_t>(ElementSize(operand.element_type));
}

// Works out the dims an operator makes from the values of its shape or axes
// operand; returns why the values make none, or "".
using DimsResolver = std::function<std::string(const std::vector<int64_t>& values, std::vector<int64_t>* dims)>;

// Reshape, Squeeze and Unsqueeze whose shape or axes operand is a tensor:
// the result's dims are fixed when the model loads, so each run checks that
// the operand's values make exactly those dims before copying the bytes.
class CheckedReshapeKernel : public GraphOpKernel {
public:
    CheckedReshapeKernel(uint64_t bytes, uint64_t value_count, DimsResolver resolve, std::vector<int64_t> result_dims)
        : bytes_(bytes),
          value_count_(value_count),
          resolve_(std::move(resolve)),
          result_dims_(std::move(result_dims)) {}

    // Reads the value_count_ int64 values of the shape or axes operand and resolves them with the
    // same function the build used. The task fails when the values are invalid or name dims other
    // than the ones fixed at load. Only then is the whole input copied, since the bytes are the
    // same in any of these shapes.
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        std::vector<int64_t> values(value_count_);
        for (uint64_t i = 0; i < value_count_; ++i) values[i] = LoadElement<int64_t>(inputs[1], i);
        std::vector<int64_t> dims;
        const std::string problem = resolve_(values, &dims);
        if (!problem.empty()) throw TaskFailure(problem);
        if (dims != result_dims_) {
            throw TaskFailure("operand values " + DimsText(values) + " make dims " + DimsText(dims) +
                              ", the result has " + DimsText(result_dims_));
        }
        // An empty tensor skips memcpy entirely.
        if (bytes_ > 0) std::memcpy(outputs[0], inputs[0], bytes_);
    }

private:
    // Input size in bytes, copied as is.
    uint64_t bytes_;
    // Length of the 1-d values operand, read as that many int64 elements.
    uint64_t value_count_;
    DimsResolver resolve_;
    // The output dims the model declared, which each run's values must reproduce exactly.
    std::vector<int64_t> result_dims_;
};

// The common path of Reshape, Squeeze and Unsqueeze: the values operand is
// 1-d int64; a constant is resolved now, a tensor at every run.
std::unique_ptr<GraphOpKernel> BuildReshapeLike(const GraphOpCheck& check, const OperandInfo* values,
                                                const DimsResolver& resolve) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    // The copy is byte for byte, so input and result must have the same element type.
    check.RequireSameType(in, out);
    std::vector<int64_t> constant_values;
    // A null values operand (Squeeze without axes) skips these checks and resolves at load with an
    // empty list.
    if (values != nullptr) {
        check.RequireType(*values, {S64});
        if (values->dims.size() != 1) check.Refuse("'" + values->name + "' must be 1-d");
        // A tensor's values are unknown until run, so the kernel keeps the resolver and rechecks
        // each time against out.dims.
        if (!values->IsConstant()) {
            return std::make_unique<CheckedReshapeKernel>(ByteCount(in), values->Count(), resolve, out.dims);
        }
        constant_values = values->ConstantInts();
    }
    std::vector<int64_t> dims;
    // With constant or absent values the dims are settled now and the result operand must carry
    // them, so a plain byte copy suffices at run.
    const std::string problem = resolve(constant_values, &dims);
    if (!problem.empty()) check.Refuse(problem);
    check.RequireDims(out, dims);
    return std::make_unique<ByteCopyKernel>(ByteCount(in));
}

// Turns a reshape shape into dims. A 0 copies the input dim at the same position unless allowzero
// is set, when it is a real zero; one -1 takes whatever the other dims leave. Example: input
// {2,3,4}, shape {0,-1}, allowzero false: dim 0 becomes 2, known is 2, count is 24, so the -1
// becomes 12 and the result is {2,12}.
std::string ResolveReshape(const std::vector<int64_t>& in_dims, const std::vector<int64_t>& shape, bool allowzero,
                           std::vector<int64_t>* dims) {
    dims->assign(shape.begin(), shape.end());
    int64_t inferred = -1;
    uint64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        int64_t& dim = (*dims)[i];
        if (dim == -1) {
            if (inferred >= 0) return "shape " + DimsText(shape) + " has more than one -1";
            inferred = static_cast<int64_t>(i);
            continue;
        }
        // A copied dim needs an input dim at the same position.
        if (dim == 0 && !allowzero) {
            if (i >= in_dims.size()) {
                return "shape " + DimsText(shape) + " copies dim " + std::to_string(i) + " the data does not have";
            }
            dim = in_dims[i];
        }
        // Runs after the -1 and 0 cases, so any negative left is an explicit value other than -1.
        if (dim < 0) return "shape " + DimsText(shape) + " has a negative dim";
        known *= static_cast<uint64_t>(dim);
    }
    uint64_t count = DimsProduct(in_dims, 0, in_dims.size());
    if (inferred >= 0) {
        // With allowzero on, a literal 0 beside a -1 makes known zero and is refused, as the -1
        // could then take any value.
        if (known == 0 || count % known != 0) {
            return "shape " + DimsText(shape) + " cannot hold the " + std::to_string(count) + " elements of " +
                   DimsText(in_dims);
        }
        (*dims)[inferred] = static_cast<int64_t>(count / known);
        known *= count / known;
    }
    // Without a -1 the given dims must multiply to exactly the input's count; with one, the
    // inferred dim has already made them equal.
    if (known != count) {
        return "shape " + DimsText(shape) + " does not hold the " + std::to_string(count) + " elements of " +
               DimsText(in_dims);
    }
    return "";
}

// An axis in [-rank, rank) made non-negative, or -1.
int64_t AxisWithin(int64_t axis, size_t rank) {
    const int64_t signed_rank = static_cast<int64_t>(rank);
    // For rank 3, axis -1 gives 2, while axes 3 and -4 give -1.
    if (axis < -signed_rank || axis >= signed_rank) return -1;
    return axis < 0 ? axis + signed_rank : axis;
}

// Marks the axes (non-negative, each once) within rank; returns why not, or "".
std::string MarkAxes(const std::vector<int64_t>& axes, size_t rank, std::vector<bool>* marked) {
    // Duplicates are caught after normalising, so for rank 3 the axes -1 and 2 count as one axis
    // given twice.
    marked->assign(rank, false);
    for (int64_t axis : axes) {
        const int64_t at = AxisWithin(axis, rank);
        if (at < 0) return "axis " + std::to_string(axis) + " is outside the " + std::to_string(rank) + " dims";
        if ((*marked)[at]) return "axis " + std::to_string(axis) + " is given twice";
        (*marked)[at] = true;
    }
    return "";
}

// Drops axes from the input dims: with all_ones every size-1 axis, otherwise the given axes, each
// of which must have size 1. Example: input {1,3,1} with axes {0} gives {3,1}; with all_ones it
// gives {3}.
std::string ResolveSqueeze(const std::vector<int64_t>& in_dims, const std::vector<int64_t>& axes, bool all_ones,
                           std::vector<int64_t>* dims) {
    std::vector<bool> squeezed(in_dims.size(), false);
    if (all_ones) {
        for (size_t i = 0; i < in_dims.size(); ++i) squeezed[i] = in_dims[i] == 1;
    } else {
        const std::string problem = MarkAxes(axes, in_dims.size(), &squeezed);
        if (!problem.empty()) return problem;
    }
    dims->clear();
    for (size_t i = 0; i < in_dims.size(); ++i) {
        if (!squeezed[i]) {
            dims->push_back(in_dims[i]);
        } else if (in_dims[i] != 1) {
            return "axis " + std::to_string(i) + " has size " + std::to_string(in_dims[i]) + ", not 1";
        }
    }
    return "";
}

// Inserts size-1 axes at positions counted in the result, whose rank is the input's plus the
// number of axes, so negative axes count from the result's end. Example: input {3,4}, axes {0,-1}:
// the result has rank 4, positions 0 and 3 are marked, giving {1,3,4,1}.
std::string ResolveUnsqueeze(const std::vector<int64_t>& in_dims, const std::vector<int64_t>& axes,
                             std::vector<int64_t>* dims) {
    std::vector<bool> inserted;
    const std::string problem = MarkAxes(axes, in_dims.size() + axes.size(), &inserted);
    if (!problem.empty()) return problem;
    dims->clear();
    size_t next = 0;
    // MarkAxes rejects duplicates, so exactly in_dims.size() positions stay unmarked and next
    // never runs past the input dims.
    for (bool one : inserted) dims->push_back(one ? 1 : in_dims[next++]);
    return "";
}

// Transpose walks the result in order with the input's strides (after
// merging axes that stay neighbours). When the input's innermost axis is not
// the result's, that walk would read each element from another cache line,
// so such a transpose copies tiles instead: a tile's input lines stay cached
// while its result rows are written.
struct TransposePlan {
    std::vector<int64_t> dims;        // result axes, merged where the input runs alike
    std::vector<int64_t> in_strides;  // input element strides along them
    int64_t tile_axis = -1;           // the result axis the input runs along, or -1 if it is the last
};

// Writes the result in order, one run of the innermost planned axis at a time, reading it with
// that axis's input stride. counter and offset form an odometer over the outer axes, and offset
// always points at the input element where the next run starts. The plan always has at least one
// axis, so dims.back() exists.
template <typename Word>
void StridedCopy(const uint8_t* in, uint8_t* out, const TransposePlan& plan) {
    const std::vector<int64_t>& dims = plan.dims;
    const size_t rank = dims.size();
    const int64_t length = dims.back();
    const int64_t step = plan.in_strides.back();
    const uint64_t count = DimsProduct(dims, 0, rank);
    std::vector<int64_t> counter(rank, 0);
    int64_t offset = 0;
    for (uint64_t at = 0; at < count; at += static_cast<uint64_t>(length)) {
        for (int64_t j = 0; j < length; ++j) StoreElement<Word>(out, at + j, LoadElement<Word>(in, offset + j * step));
        // Steps the innermost outer axis that has room. Each axis that wraps to 0 takes back the
        // (size - 1) strides it had added. After the last run every counter wraps, and the outer
        // loop ends on count.
        for (size_t axis = rank - 1; axis > 0; --axis) {
            const size_t outer = axis - 1;
            if (++counter[outer] < dims[outer]) {
                offset += plan.in_strides[outer];
                break;
            }
            counter[outer] = 0;
            offset -= plan.in_strides[outer] * (dims[outer] - 1);
        }
    }
}

// out[r * row_step + c] = in[r + c * column_step] over rows x columns.
template <typename Word>
void TileCopy(const uint8_t* in, uint8_t* out, const int64_t rows, const int64_t row_step, const int64_t columns,
              const int64_t column_step) {
    // Walks rows x columns in 16 by 16 blocks, so each block touches at most 16 input and 16
    // output runs; the last block in each direction is cut to what remains.
    constexpr int64_t kTile = 16;
    for (int64_t r0 = 0; r0 < rows; r0 += kTile) {
        const int64_t r1 = std::min(rows, r0 + kTile);
        for (int64_t c0 = 0; c0 < columns; c0 += kTile) {
            const int64_t c1 = std::min(columns, c0 + kTile);
            for (int64_t r = r0; r < r1; ++r) {
                for (int64_t c = c0; c < c1; ++c) {
                    StoreElement<Word>(out, r * row_step + c, LoadElement<Word>(in, r + c * column_step));
                }
            }
        }
    }
}

// Treats the tile axis as rows and the last planned axis as columns: the input runs along the tile
// axis with stride 1, the result along the last axis. Each TileCopy handles one rows x columns
// plane, and an odometer over every other axis moves both offsets, counted in elements, on to the
// next plane.
template <typename Word>
void TiledCopy(const uint8_t* in, uint8_t* out, const TransposePlan& plan) {
    const std::vector<int64_t>& dims = plan.dims;
    const size_t rank = dims.size();
    const size_t tile_axis = static_cast<size_t>(plan.tile_axis);
    std::vector<int64_t> out_strides(rank, 1);
    // Row-major strides of the result, e.g. dims {2,4,3} give {12,3,1}.
    for (size_t axis = rank - 1; axis > 0; --axis) out_strides[axis - 1] = out_strides[axis] * dims[axis];
    // Every axis but the two of the tiles, walked like an odometer.
    std::vector<size_t> outer_axes;
    for (size_t axis = 0; axis + 1 < rank; ++axis) {
        if (axis != tile_axis) outer_axes.push_back(axis);
    }
    std::vector<int64_t> counter(outer_axes.size(), 0);
    int64_t in_offset = 0, out_offset = 0;
    while (true) {
        // Offsets are in elements, so they are scaled by the word size before being added to the
        // byte pointers.
        TileCopy<Word>(in + in_offset * sizeof(Word), out + out_offset * sizeof(Word), dims[tile_axis],
                       out_strides[tile_axis], dims.back(), plan.in_strides.back());
        size_t level = outer_axes.size();
        for (; level > 0; --level) {
            const size_t axis = outer_axes[level - 1];
            if (++counter[level - 1] < dims[axis]) {
                in_offset += plan.in_strides[axis];
                out_offset += out_strides[axis];
                break;
            }
            counter[level - 1] = 0;
            in_offset -= plan.in_strides[axis] * (dims[axis] - 1);
            out_offset -= out_strides[axis] * (dims[axis] - 1);
        }
        // level reaches 0 only when every outer axis has wrapped, that is after the last plane;
        // with no outer axes, that happens right after the first TileCopy.
        if (level == 0) return;
    }
}

class TransposeKernel : public GraphOpKernel {
public:
    TransposeKernel(int64_t element_size, TransposePlan plan) : element_size_(element_size), plan_(std::move(plan)) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        // An empty result has nothing to copy, so Run returns before any walk starts.
        if (DimsProduct(plan_.dims, 0, plan_.dims.size()) == 0) return;
        // Elements are moved as unsigned words of their size, so the copy never looks at the
        // values they hold.
        switch (element_size_) {
            case 1:
                return Copy<uint8_t>(inputs[0], outputs[0]);
            case 2:
                return Copy<uint16_t>(inputs[0], outputs[0]);
            case 4:
                return Copy<uint32_t>(inputs[0], outputs[0]);
            default:
                return Copy<uint64_t>(inputs[0], outputs[0]);
        }
    }

private:
    template <typename Word>
    void Copy(const uint8_t* in, uint8_t* out) const {
        // tile_axis is -1 when the input's stride-1 axis is already the result's innermost, or
        // when no planned axis but the last has stride 1.
        if (plan_.tile_axis < 0) {
            StridedCopy<Word>(in, out, plan_);
        } else {
            TiledCopy<Word>(in, out, plan_);
        }
    }

    int64_t element_size_;
    TransposePlan plan_;
};

class ConcatKernel : public GraphOpKernel {
public:
    ConcatKernel(uint64_t outer, std::vector<uint64_t> block_bytes)
        : outer_(outer), block_bytes_(std::move(block_bytes)) {}

    // Writes the result in order: for each outer block, each operand's slab of that block in input
    // order. Example: inputs {2,3} and {2,5} of 4-byte elements on axis 1 give outer 2 and block
    // bytes 12 and 20, so each of the 2 result rows is 12 bytes from the first input and then 20
    // from the second.
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        uint8_t* out = outputs[0];
        for (uint64_t block = 0; block < outer_; ++block) {
            for (size_t k = 0; k < inputs.size(); ++k) {
                // An operand of size 0 along the axis adds nothing and is skipped.
                if (block_bytes_[k] == 0) continue;
                std::memcpy(out, inputs[k] + block * block_bytes_[k], block_bytes_[k]);
                out += block_bytes_[k];
            }
        }
    }

private:
    // Product of the dims before the axis.
    uint64_t outer_;
    std::vector<uint64_t> block_bytes_;  // per operand: its bytes within one block of the outer axes
};

// Gather: for each outer block, the slices of the axis the indices pick.
// An index outside the axis fails the task before anything is read.
class GatherKernel : public GraphOpKernel {
public:
    GatherKernel(AxisSplit split, uint64_t slice_bytes, uint64_t index_count, int32_t index_type)
        : split_(split), slice_bytes_(slice_bytes), index_count_(index_count), index_type_(index_type) {}

    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        std::vector<uint64_t> positions(index_count_);
        // split_.axis holds the size of the gathered axis, so indices must lie in [-size, size).
        const int64_t size = static_cast<int64_t>(split_.axis);
        for (uint64_t j = 0; j < index_count_; ++j) {
            // Indices are widened to int64, whether they are S32 or S64.
            const int64_t index =
                index_type_ == S32 ? LoadElement<int32_t>(inputs[1], j) : LoadElement<int64_t>(inputs[1], j);
            if (index < -size || index >= size) {
                throw TaskFailure("index " + std::to_string(index) + " is outside an axis of size " +
                                  std::to_string(size));
            }
            // A negative index counts from the end: for size 5, -1 becomes 4.
            positions[j] = static_cast<uint64_t>(index < 0 ? index + size : index);
        }
        const uint8_t* data = inputs[0];
        uint8_t* out = outputs[0];
        // Zero-size slices return only after every index has been checked, so a bad index still
        // fails the task.
        if (slice_bytes_ == 0) return;
        for (uint64_t block = 0; block < split_.outer; ++block) {
            // Each outer block holds axis-size slices, and the output gets index_count_ slices per
            // block in index order. Example: data {2,5,3} on axis 1 with indices {4,-1} copies
            // slice 4 twice per block, giving {2,2,3}.
            const uint8_t* source = data + block * split_.axis * slice_bytes_;
            for (uint64_t position : positions) {
                std::memcpy(out, source + position * slice_bytes_, slice_bytes_);
                out += slice_bytes_;
            }
        }
    }

private:
    AxisSplit split_;
    uint64_t slice_bytes_;  // the inner elements of one index
    uint64_t index_count_;
    // S32 or S64, as BuildGather allows; anything but S32 is read as int64.
    int32_t index_type_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildIdentity(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(in, out);
    // The result must have the input's type and dims, so the kernel copies the bytes as they are.
    check.RequireDims(out, in.dims);
    return std::make_unique<ByteCopyKernel>(ByteCount(in));
}

std::unique_ptr<GraphOpKernel> BuildFlatten(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(in, out);
    const int64_t rank = static_cast<int64_t>(in.dims.size());
    int64_t axis = check.Int("axis", 1);
    // axis may equal rank here. Example: input {2,3,4} with axis 1 gives {2,12}, and with -1 (made
    // 2) gives {6,4}.
    if (axis < -rank || axis > rank) {
        check.Refuse("axis " + std::to_string(axis) + " is outside [-" + std::to_string(rank) + ", " +
                     std::to_string(rank) + "]");
    }
    if (axis < 0) axis += rank;
    const size_t split = static_cast<size_t>(axis);
    check.RequireDims(out, {static_cast<int64_t>(DimsProduct(in.dims, 0, split)),
                            static_cast<int64_t>(DimsProduct(in.dims, split, in.dims.size()))});
    return std::make_unique<ByteCopyKernel>(ByteCount(in));
}

std::unique_ptr<GraphOpKernel> BuildReshape(const GraphOpCheck& check) {
    const std::vector<int64_t> in_dims = check.Input(0).dims;
    const bool allowzero = check.Int("allowzero", 0) != 0;
    const OperandInfo& shape = check.Input(1);
    // A 1-d shape must give one value per result dim. This is checked here, before the shared path
    // refuses any shape that is not 1-d.
    if (shape.dims.size() == 1 && shape.dims[0] != static_cast<int64_t>(check.Output(0).dims.size())) {
        check.Refuse("shape '" + shape.name + "' has " + std::to_string(shape.dims[0]) + " values for the " +
                     std::to_string(check.Output(0).dims.size()) + " dims of the result");
    }
    // The resolver copies in_dims and allowzero by value because, for a tensor shape, the kernel
    // keeps it after this build returns.
    return BuildReshapeLike(check, &shape, [in_dims, allowzero](const std::vector<int64_t>& values, auto* dims) {
        return ResolveReshape(in_dims, values, allowzero, dims);
    });
}

std::unique_ptr<GraphOpKernel> BuildSqueeze(const GraphOpCheck& check) {
    const std::vector<int64_t> in_dims = check.Input(0).dims;
    // Without an axes input every size-1 axis is squeezed, and the null values pointer makes the
    // dims resolve at load.
    const bool all_ones = !check.HasInput(1);
    return BuildReshapeLike(check, all_ones ? nullptr : &check.Input(1),
                            [in_dims, all_ones](const std::vector<int64_t>& values, auto* dims) {
                                return ResolveSqueeze(in_dims, values, all_ones, dims);
                            });
}

std::unique_ptr<GraphOpKernel> BuildUnsqueeze(const GraphOpCheck& check) {
    const std::vector<int64_t> in_dims = check.Input(0).dims;
    return BuildReshapeLike(check, &check.Input(1), [in_dims](const std::vector<int64_t>& values, auto* dims) {
        return ResolveUnsqueeze(in_dims, values, dims);
    });
}

std::unique_ptr<GraphOpKernel> BuildTranspose(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(in, out);
    const size_t rank = in.dims.size();
    std::vector<int64_t> reversed(rank);
    // Without a perm attribute the axes are reversed, e.g. rank 3 gives {2,1,0}.
    for (size_t i = 0; i < rank; ++i) reversed[i] = static_cast<int64_t>(rank - 1 - i);
    const std::vector<int64_t> perm = check.Ints("perm", reversed);
    std::vector<bool> seen(rank, false);
    if (perm.size() != rank) {
        check.Refuse("attribute 'perm' has " + std::to_string(perm.size()) + " axes for " + std::to_string(rank) +
                     " dims");
    }
    for (int64_t axis : perm) {
        if (axis < 0 || axis >= static_cast<int64_t>(rank) || seen[axis]) {
            check.Refuse("attribute 'perm' " + DimsText(perm) + " is not a permutation of the " + std::to_string(rank) +
                         " axes");
        }
        seen[axis] = true;
    }
    std::vector<int64_t> out_dims(rank);
    // Result axis i is input axis perm[i].
    for (size_t i = 0; i < rank; ++i) out_dims[i] = in.dims[perm[i]];
    check.RequireDims(out, out_dims);

    std::vector<int64_t> in_strides(rank);
    int64_t stride = 1;
    // Row-major strides of the input, e.g. dims {2,3,4} give {12,4,1}.
    for (size_t axis = rank; axis > 0; --axis) {
        in_strides[axis - 1] = stride;
        stride *= in.dims[axis - 1];
    }
    // Result axes of size 1 step nowhere; neighbours that are neighbours in
    // the input too run as one axis.
    TransposePlan plan;
    for (size_t i = 0; i < rank; ++i) {
        if (out_dims[i] == 1) continue;
        const int64_t input_stride = in_strides[perm[i]];
        // The previous planned axis absorbs this one when its stride is exactly this axis's span
        // in the input, so the two walk memory as one. Example: input {2,3,4}, perm {1,2,0}: the
        // result {3,4,2} has strides 4, 1 and 12; the first two merge into 12 with stride 1, and
        // the plan becomes {12,2} with strides {1,12}.
        if (!plan.dims.empty() && plan.in_strides.back() == input_stride * out_dims[i]) {
            plan.dims.back() *= out_dims[i];
            plan.in_strides.back() = input_stride;
        } else {
            plan.dims.push_back(out_dims[i]);
            plan.in_strides.push_back(input_stride);
        }
    }
    // When every result axis has size 1 the plan is empty; a single axis of size 1 keeps later
    // code working on dims.back().
    if (plan.dims.empty()) {
        plan.dims.push_back(1);
        plan.in_strides.push_back(1);
    }
    // A single contiguous axis means the transpose keeps element order, as with any identity perm,
    // so a byte copy does the job.
    if (plan.dims.size() == 1 && plan.in_strides[0] == 1) return std::make_unique<ByteCopyKernel>(ByteCount(in));
    // A stride-1 outer axis becomes the tile axis only when the result's innermost axis is not
    // contiguous in the input. For input {2,3,4} with perm {0,2,1}, the plan {2,4,3} with strides
    // {12,1,4} tiles on axis 1.
    if (plan.in_strides.back() != 1) {
        for (size_t axis = 0; axis + 1 < plan.dims.size(); ++axis) {
            if (plan.in_strides[axis] == 1) plan.tile_axis = static_cast<int64_t>(axis);
        }
    }
    return std::make_unique<TransposeKernel>(ElementSize(in.element_type), std::move(plan));
}

std::unique_ptr<GraphOpKernel> BuildConcat(const GraphOpCheck& check) {
    // The axis attribute has no real default here, so a missing one is refused before Int reads
    // it.
    if (!check.HasAttribute("axis")) check.Refuse("attribute 'axis' is required");
    const OperandInfo& first = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(first, out);
    if (first.dims.empty()) check.Refuse("'" + first.name + "' must have at least one dim");
    const size_t rank = first.dims.size();
    const size_t axis = check.NormaliseAxis(check.Int("axis", 0), rank, "axis");
    std::vector<int64_t> out_dims = first.dims;
    out_dims[axis] = 0;
    std::vector<uint64_t> block_bytes;
    const uint64_t element_size = static_cast<uint64_t>(ElementSize(first.element_type));
    // The loop starts at operand 0, which matches itself, so its size along the axis is added like
    // the others'.
    for (size_t k = 0; k < check.InputCount(); ++k) {
        const OperandInfo& operand = check.Input(k);
        check.RequireSameType(first, operand);
        bool matches = operand.dims.size() == rank;
        // Every dim but the axis must equal the first operand's.
        for (size_t i = 0; matches && i < rank; ++i) matches = i == axis || operand.dims[i] == first.dims[i];
        if (!matches) {
            check.Refuse("'" + operand.name + "' " + DimsText(operand.dims) + " does not match '" + first.name + "' " +
                         DimsText(first.dims) + " outside axis " + std::to_string(axis));
        }
        out_dims[axis] += operand.dims[axis];
        block_bytes.push_back(DimsProduct(operand.dims, axis, rank) * element_size);
    }
    check.RequireDims(out, out_dims);
    // The outer count is the product of the dims before the axis, the same for every operand by
    // the check above.
    return std::make_unique<ConcatKernel>(DimsProduct(first.dims, 0, axis), std::move(block_bytes));
}

std::unique_ptr<GraphOpKernel> BuildGather(const GraphOpCheck& check) {
    const OperandInfo& data = check.Input(0);
    const OperandInfo& indices = check.Input(1);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(data, out);
    check.RequireType(indices, {S32, S64});
    if (data.dims.empty()) check.Refuse("'" + data.name + "' must have at least one dim");
    const size_t axis = check.NormaliseAxis(check.Int("axis", 0), data.dims.size(), "axis");
    // The result dims are data's dims before the axis, then all of the indices' dims, then data's
    // dims after the axis; e.g. data {2,5,3}, axis 1 and indices {4} give {2,4,3}.
    std::vector<int64_t> out_dims(data.dims.begin(), data.dims.begin() + axis);
    out_dims.insert(out_dims.end(), indices.dims.begin(), indices.dims.end());
    out_dims.insert(out_dims.end(), data.dims.begin() + axis + 1, data.dims.end());
    check.RequireDims(out, out_dims);
    // Constant indices are checked now, so a bad one refuses the model; tensor indices are checked
    // by the kernel on every run.
    if (indices.IsConstant()) {
        for (int64_t index : indices.ConstantInts()) {
            if (index < -data.dims[axis] || index >= data.dims[axis]) {
                check.Refuse("index " + std::to_string(index) + " of '" + indices.name + "' is outside axis " +
                             std::to_string(axis) + " of size " + std::to_string(data.dims[axis]));
            }
        }
    }
    const AxisSplit split = SplitAtAxis(data.dims, axis);
    // Slice bytes are the inner elements after the axis times the element size.
    return std::make_unique<GatherKernel>(split, split.inner * static_cast<uint64_t>(ElementSize(data.element_type)),
                                          indices.Count(), indices.element_type);
}

}  // namespace qz_emulator_dnn
