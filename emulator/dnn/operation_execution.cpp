// The computation of a task, on the CPU of an emulated core: each operation
// reads dense copies of its tensors and writes its results back with the
// output's own strides.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "element_types.h"
#include "execution_probes.h"
#include "model_workspace.h"
#include "operations.h"
#include "ops/graph_op.h"
#include "ops/parallel_work.h"
#include "qz_emulator_internal.h"
#include "tensor_layout.h"

namespace qz_emulator_dnn {
namespace {

// One tensor of a running task: where its bytes are and how they lie.
struct BoundTensor {
    // Points into the model: used for the names in messages and for the quantisation data.
    const TensorInfo* info = nullptr;
    // The dims and strides of this task, taken from the caller's record or, for scratch, built
    // dense. All counts at run time come from here, so dynamic dims are already resolved.
    TensorLayout layout;
    uint8_t* base = nullptr;
    // Bytes usable from base: the size the device view reports for a record, or the dense
    // footprint for scratch. RunRawCopy copies the smaller of two of these.
    uint64_t block_size = 0;

    uint64_t Count() const {
        uint64_t count = 0;
        if (!ElementCount(layout.dims, &count)) throw TaskFailure("tensor '" + info->name + "' is too large");
        return count;
    }
};

// The run-time counterpart of the load-time refusal: the same message shape, thrown as a
// TaskFailure.
[[noreturn]] void Fail(const Operation& op, size_t position, const std::string& reason) {
    throw TaskFailure("operation " + std::to_string(position) + " ('" + op.name + "'): " + reason);
}

BoundTensor BindRecord(const TensorInfo& info, const qzDNNTensor& record, const char* role) {
    BoundTensor tensor;
    tensor.info = &info;
    tensor.layout.element_type = record.props.elementType;
    // Clamping the rank to 0..QZ_DNN_MAX_DIMS keeps the reads of dims and strides within the
    // record's arrays; a negative numDimensions gives a 0-d tensor.
    const int32_t rank = std::clamp(record.props.numDimensions, 0, static_cast<int32_t>(QZ_DNN_MAX_DIMS));
    tensor.layout.dims.assign(record.props.dims, record.props.dims + rank);
    tensor.layout.strides.assign(record.props.strides, record.props.strides + rank);
    uint64_t footprint = 0;
    if (!LayoutFootprint(tensor.layout, &footprint)) {
        throw TaskFailure(std::string(role) + " '" + info.name + "' has a layout beyond addressable memory");
    }
    void* view = nullptr;
    uint64_t size = 0;
    // Only a result of 0 fills in base and the block size. Any other result leaves base null,
    // which the next check refuses unless the layout needs no bytes.
    if (qzEmuDeviceView(record.memory.deviceAddr, &view, &size) == 0) {
        tensor.base = static_cast<uint8_t*>(view);
        tensor.block_size = size;
    }
    // A layout with a zero footprint needs no block. Any other layout must not reach past the size
    // the view reports, so the packing and unpacking through its strides stay within that size.
    if (footprint > 0 && (tensor.base == nullptr || footprint > tensor.block_size)) {
        throw TaskFailure(std::string(role) + " '" + info.name + "' is not in a live block of at least " +
                          std::to_string(footprint) + " bytes");
    }
    return tensor;
}

// A scratch tensor in its workspace buffer (model_workspace.h).
BoundTensor BindScratch(const TensorInfo& info, std::vector<uint64_t>& storage) {
    BoundTensor tensor;
    tensor.info = &info;
    tensor.layout = DenseLayout(info.element_type, std::vector<int64_t>(info.dims.begin(), info.dims.end()));
    uint64_t footprint = 0;
    if (!LayoutFootprint(tensor.layout, &footprint)) throw TaskFailure("scratch '" + info.name + "' is too large");
    // The workspace buffer was sized to the footprint rounded up to whole uint64s, so it holds at
    // least block_size bytes.
    tensor.base = reinterpret_cast<uint8_t*>(storage.data());
    tensor.block_size = footprint;
    return tensor;
}

// Gathers the strided elements into a packed row-major copy of Count() * element-size bytes. An
// empty tensor skips PackDense.
std::vector<uint8_t> ReadDense(const BoundTensor& tensor) {
    std::vector<uint8_t> dense(tensor.Count() * static_cast<uint64_t>(ElementSize(tensor.layout.element_type)));
    if (!dense.empty()) PackDense(tensor.layout, tensor.base, dense.data());
    return dense;
}

void WriteDense(BoundTensor& tensor, const std::vector<uint8_t>& dense) {
    // Every operation checks its counts first; this keeps a slip there from
    // reading past the results.
    if (dense.size() != tensor.Count() * static_cast<uint64_t>(ElementSize(tensor.layout.element_type))) {
        throw TaskFailure("results do not fill tensor '" + tensor.info->name + "'");
    }
    if (!dense.empty()) UnpackDense(tensor.layout, dense.data(), tensor.base);
}

// Converts count elements from one element type to another, into a new buffer of count *
// ElementSize(to) bytes.
std::vector<uint8_t> Converted(const std::vector<uint8_t>& dense, int32_t from, int32_t to, uint64_t count) {
    std::vector<uint8_t> result(count * static_cast<uint64_t>(ElementSize(to)));
    ConvertElements(dense.data(), from, result.data(), to, count);
    return result;
}

// The arithmetic operations work in double: the elements are packed densely, then converted to F64
// whatever their stored type.
std::vector<double> AsDoubles(const BoundTensor& tensor) {
    const uint64_t count = tensor.Count();
    std::vector<double> values(count);
    const std::vector<uint8_t> dense = ReadDense(tensor);
    ConvertElements(dense.data(), tensor.layout.element_type, reinterpret_cast<uint8_t*>(values.data()), F64, count);
    return values;
}

// The reverse of AsDoubles: converts to the tensor's own element type, then scatters the values
// through its strides via WriteDense.
void WriteDoubles(BoundTensor& tensor, const std::vector<double>& values) {
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()),
                                     reinterpret_cast<const uint8_t*>(values.data() + values.size()));
    WriteDense(tensor, Converted(bytes, F64, tensor.layout.element_type, values.size()));
}

// The run-time twin of the load-time count check, now with the task's real dims, so shapes that
// were dynamic at load are checked here before any data moves.
void RequireCounts(const Operation& op, size_t position, const BoundTensor& in, const BoundTensor& out,
                   uint64_t divisor = 1, uint64_t multiplier = 1) {
    const std::string mismatch =
        CountMismatch(in.info->name, in.Count(), out.info->name, out.Count(), divisor, multiplier);
    if (!mismatch.empty()) Fail(op, position, mismatch);
}

// Scale and zero point of every element of a quantised tensor, by position
// along its quantisation axis (or one pair for the whole tensor).
struct QuantisationPlan {
    // Points at the tensor's model info, which holds the scales and zero points.
    const TensorInfo* info;
    uint64_t inner = 1;  // elements per step along the axis
    uint64_t axis_size = 1;

    // With per-axis scales, an element's position along the axis is (element / inner) % axis_size
    // in row-major order. For dims [2, 3, 4] and axis 1, inner = 4, so element 13 takes scale (13
    // / 4) % 3 = 0.
    double Scale(uint64_t element) const {
        return info->scales.size() == 1 ? info->scales[0] : info->scales[(element / inner) % axis_size];
    }
    double ZeroPoint(uint64_t element) const {
        // Without zero points every element's zero point is 0.
        if (info->zero_points.empty()) return 0;
        return info->zero_points.size() == 1 ? info->zero_points[0] : info->zero_points[(element / inner) % axis_size];
    }
};

// Checks the quantisation again with the task's dims first, so axis_size equals the number of
// scales before Scale or ZeroPoint indexes them.
QuantisationPlan PlanQuantisation(const Operation& op, size_t position, const BoundTensor& tensor) {
    const std::string problem = QuantisationProblem(*tensor.info, &tensor.layout.dims);
    if (!problem.empty()) Fail(op, position, problem);
    QuantisationPlan plan{tensor.info};
    if (tensor.info->scales.size() > 1) {
        const size_t axis = static_cast<size_t>(tensor.info->quant_axis);
        plan.axis_size = static_cast<uint64_t>(tensor.layout.dims[axis]);
        // inner is the product of every dim after the axis: the number of elements between steps
        // along it.
        for (size_t inner = axis + 1; inner < tensor.layout.dims.size(); ++inner) {
            plan.inner *= static_cast<uint64_t>(tensor.layout.dims[inner]);
        }
    }
    return plan;
}

// Converts element by element between the two types; the caller has already checked that the
// counts are equal.
void RunCopy(BoundTensor& in, BoundTensor& out) {
    const uint64_t count = in.Count();
    WriteDense(out, Converted(ReadDense(in), in.layout.element_type, out.layout.element_type, count));
}

// Copies the blocks byte for byte, ignoring both layouts, up to the smaller block size. memmove
// lets the two blocks overlap.
void RunRawCopy(BoundTensor& in, BoundTensor& out) {
    const uint64_t bytes = std::min(in.block_size, out.block_size);
    if (bytes > 0) std::memmove(out.base, in.base, bytes);
}

void RunDequantize(const Operation& op, size_t position, BoundTensor& in, BoundTensor& out) {
    const QuantisationPlan plan = PlanQuantisation(op, position, in);
    std::vector<double> values = AsDoubles(in);
    // real = (q - zero_point) * scale. For example, q = 130 with zero point 128 and scale 0.5
    // gives 1.0.
    for (uint64_t i = 0; i < values.size(); ++i) values[i] = (values[i] - plan.ZeroPoint(i)) * plan.Scale(i);
    WriteDoubles(out, values);
}

void RunQuantize(const Operation& op, size_t position, BoundTensor& in, BoundTensor& out) {
    const QuantisationPlan plan = PlanQuantisation(op, position, out);
    std::vector<double> values = AsDoubles(in);
    for (uint64_t i = 0; i < values.size(); ++i) {
        // The reverse of dequantize: x = 1.0 with scale 0.5 and zero point 128 gives 2 + 128 =
        // 130. A NaN input becomes the zero point.
        const double scaled = values[i] / plan.Scale(i);
        // Rounds half to even (the default rounding mode); the conversion to
        // the integer type then saturates.
        values[i] = (std::isnan(scaled) ? 0.0 : std::nearbyint(scaled)) + plan.ZeroPoint(i);
    }
    WriteDoubles(out, values);
}

// Reads the input as m rows of k = weight_rows values and multiplies them by the k x n row-major
// weights. For 8 input values and 4x3 weights, m = 2 and the result has 6 values. The caller has
// checked that the input count divides by k.
void RunMatmul(const Operation& op, BoundTensor& in, BoundTensor& out) {
    const std::vector<double> x = AsDoubles(in);
    const uint64_t k_size = op.weight_rows;
    const uint64_t n_size = op.weight_columns;
    const uint64_t m_size = x.size() / k_size;
    std::vector<double> y(m_size * n_size);
    for (uint64_t m = 0; m < m_size; ++m) {
        for (uint64_t n = 0; n < n_size; ++n) {
            // Each output column starts from its bias value, or from 0 when there is no bias.
            double sum = op.bias.empty() ? 0.0 : op.bias[n];
            for (uint64_t k = 0; k < k_size; ++k) sum += x[m * k_size + k] * op.weights[k * n_size + n];
            y[m * n_size + n] = sum;
        }
    }
    WriteDoubles(out, y);
}

void RunRelu(BoundTensor& in, BoundTensor& out) {
    std::vector<uint8_t> dense = ReadDense(in);
    // Works on the dense copy in the input's own type, so the input block is left unchanged and
    // the result is converted only afterwards.
    ReluInPlace(dense.data(), in.layout.element_type, in.Count());
    WriteDense(out, Converted(dense, in.layout.element_type, out.layout.element_type, in.Count()));
}

// A 0-d tensor counts as one row of one value.
uint64_t LastAxisLength(const BoundTensor& tensor) {
    return tensor.layout.dims.empty() ? 1 : static_cast<uint64_t>(tensor.layout.dims.back());
}

// Each row is a run of length consecutive values in the dense copy. Subtracting the row's highest
// value before exp keeps exp from overflowing without changing the ratios.
void RunSoftmax(BoundTensor& in, BoundTensor& out) {
    std::vector<double> values = AsDoubles(in);
    const uint64_t length = LastAxisLength(in);
    // With a length of 0 the loop never runs, and the values are written back unchanged.
    for (uint64_t start = 0; length > 0 && start < values.size(); start += length) {
        double* row = values.data() + start;
        const double highest = *std::max_element(row, row + length);
        double sum = 0;
        for (uint64_t i = 0; i < length; ++i) sum += row[i] = std::exp(row[i] - highest);
        for (uint64_t i = 0; i < length; ++i) row[i] /= sum;
    }
    WriteDoubles(out, values);
}

// Writes one index per row of the last axis. The indices are built as S64, then converted to the
// output's integer type.
void RunArgmax(const Operation& op, size_t position, BoundTensor& in, BoundTensor& out) {
    const uint64_t length = LastAxisLength(in);
    if (length == 0) Fail(op, position, "argmax of an empty axis");
    // The load-time check skips a dynamic last axis, so the count is checked here with the task's
    // length.
    RequireCounts(op, position, in, out, length, 1);
    const std::vector<uint8_t> dense = ReadDense(in);
    const uint64_t element_size = static_cast<uint64_t>(ElementSize(in.layout.element_type));
    std::vector<int64_t> indices(in.Count() / length);
    for (uint64_t row = 0; row < indices.size(); ++row) {
        indices[row] = static_cast<int64_t>(
            ArgmaxOfRow(dense.data() + row * length * element_size, in.layout.element_type, length));
    }
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(indices.data()),
                                     reinterpret_cast<const uint8_t*>(indices.data() + indices.size()));
    WriteDense(out, Converted(bytes, S64, out.layout.element_type, indices.size()));
}

// Whether the layout's elements lie densely in row-major order (axes of
// size 1 may have any stride), so a kernel can work on the block itself.
bool IsDense(const TensorLayout& layout) {
    // Walks the axes from last to first, expecting each stride to equal the element size times all
    // later dims. For float32 dims [2, 3], the strides must be [12, 4].
    int64_t dense_stride = LayoutElementSize(layout.element_type);
    for (size_t axis = layout.dims.size(); axis > 0; --axis) {
        const int64_t dim = layout.dims[axis - 1];
        if (dim > 1 && layout.strides[axis - 1] != dense_stride) return false;
        dense_stride *= dim;
    }
    return true;
}

bool SameTensor(TensorRef a, TensorRef b) { return a.kind == b.kind && a.index == b.index; }

// Hands a graph operation's kernel dense bytes: constants from the model,
// dense tensors in place, padded ones (and results that are also operands)
// through dense copies.
void RunGraphOperation(const Operation& op, size_t position, const std::vector<BoundTensor*>& operands,
                       const std::vector<BoundTensor*>& results) {
    std::vector<std::vector<uint8_t>> copies;
    copies.reserve(operands.size() + results.size());  // the pointers handed out must stay valid
    std::vector<const uint8_t*> operand_bytes;
    operand_bytes.reserve(operands.size());
    for (size_t i = 0; i < operands.size(); ++i) {
        const OperandSource& source = op.operand_sources[i];
        // A constant operand points into its parameter's bytes in the model, without a copy.
        if (source.constant) {
            operand_bytes.push_back(op.params[source.index].array.bytes.data());
        } else if (IsDense(operands[i]->layout)) {
            operand_bytes.push_back(operands[i]->base);
        } else {
            copies.push_back(ReadDense(*operands[i]));
            operand_bytes.push_back(copies.back().data());
        }
    }
    std::vector<uint8_t*> result_bytes;
    std::vector<std::pair<BoundTensor*, size_t>> results_to_spread;  // result, index into copies
    for (size_t r = 0; r < results.size(); ++r) {
        BoundTensor& result = *results[r];
        bool also_operand = false;
        // An output that is also an input gets its own buffer, so the kernel never writes over
        // operand bytes it is still reading.
        for (const TensorRef& ref : op.inputs) also_operand = also_operand || SameTensor(ref, op.outputs[r]);
        if (IsDense(result.layout) && !also_operand) {
            result_bytes.push_back(result.base);
        } else {
            // A zero-filled dense buffer for the result, copied into the output only after the
            // kernel returns.
            copies.emplace_back(result.Count() * static_cast<uint64_t>(ElementSize(result.layout.element_type)));
            result_bytes.push_back(copies.back().data());
            results_to_spread.emplace_back(&result, copies.size() - 1);
        }
    }
    // Kernel failures are thrown again with this operation's position and name.
    try {
        op.kernel->Run(operand_bytes, result_bytes);
    } catch (const TaskFailure& failure) {
        Fail(op, position, failure.what());
    }
    // Results are spread into their strided outputs only after Run returns, so an output that is
    // also an input was read intact.
    for (const auto& [result, copy] : results_to_spread) WriteDense(*result, copies[copy]);
}

void RunSpin(int64_t iterations) {
    // The volatile sink keeps the compiler from removing the loop, so the time taken grows with
    // iterations.
    volatile uint64_t sink = 0;
    for (int64_t i = 0; i < iterations; ++i) sink = sink * 6364136223846793005ULL + 1442695040888963407ULL;
}

void RunOperation(const Operation& op, size_t position, std::vector<BoundTensor>& inputs,
                  std::vector<BoundTensor>& outputs, std::vector<BoundTensor>& scratch) {
    // Maps a reference to the bound input, output or scratch tensor it names.
    auto bound = [&](TensorRef ref) -> BoundTensor& { return SelectTensor(ref, inputs, outputs, scratch); };
    switch (op.kind) {
        case OpKind::kDelay:
            std::this_thread::sleep_for(std::chrono::microseconds(op.microseconds));
            return;
        case OpKind::kSpin:
            RunSpin(op.iterations);
            return;
        case OpKind::kGraph: {
            std::vector<BoundTensor*> operands, results;
            for (const OperandSource& source : op.operand_sources) {
                // A constant operand gets a null entry, so operands[i] stays aligned with
                // operand_sources[i]; RunGraphOperation takes its bytes from the parameters
                // instead.
                operands.push_back(source.constant ? nullptr : &bound(op.inputs[source.index]));
            }
            for (const TensorRef& ref : op.outputs) results.push_back(&bound(ref));
            RunGraphOperation(op, position, operands, results);
            return;
        }
        default:
            break;
    }
    BoundTensor& in = bound(op.inputs[0]);
    BoundTensor& out = bound(op.outputs[0]);
    switch (op.kind) {
        case OpKind::kCopy:
            RequireCounts(op, position, in, out);
            RunCopy(in, out);
            return;
        case OpKind::kRawCopy:
            RunRawCopy(in, out);
            return;
        case OpKind::kDequantize:
            RequireCounts(op, position, in, out);
            RunDequantize(op, position, in, out);
            return;
        case OpKind::kQuantize:
            RequireCounts(op, position, in, out);
            RunQuantize(op, position, in, out);
            return;
        case OpKind::kMatmul:
            // The output must hold in_count / weight_rows * weight_columns values, the same rule
            // as at load.
            RequireCounts(op, position, in, out, op.weight_rows, op.weight_columns);
            RunMatmul(op, in, out);
            return;
        case OpKind::kRelu:
            RequireCounts(op, position, in, out);
            RunRelu(in, out);
            return;
        case OpKind::kSoftmax:
            RequireCounts(op, position, in, out);
            RunSoftmax(in, out);
            return;
        case OpKind::kArgmax:
            // Argmax checks its own counts, dividing by the task's last-axis length.
            RunArgmax(op, position, in, out);
            return;
        default:
            return;
    }
}

}  // namespace

// Binds records by position: inputs[i] and outputs[i] must belong to model.inputs[i] and
// model.outputs[i], and each vector must hold at least as many records as the model lists.
void ExecuteModel(const Model& model, const std::vector<qzDNNTensor>& inputs, const std::vector<qzDNNTensor>& outputs) {
    std::vector<BoundTensor> bound_inputs, bound_outputs, bound_scratch;
    bound_inputs.reserve(model.inputs.size());
    bound_outputs.reserve(model.outputs.size());
    bound_scratch.reserve(model.scratch.size());
    for (size_t i = 0; i < model.inputs.size(); ++i)
        bound_inputs.push_back(BindRecord(model.inputs[i], inputs[i], "input"));
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        bound_outputs.push_back(BindRecord(model.outputs[i], outputs[i], "output"));
    }
    // Taken after the records are bound, so a refused record takes no workspace. The lease's
    // destructor gives the workspace back even when an operation throws.
    const WorkspaceLease workspace(model);
    // The scopes end in reverse order of declaration, before the lease, so the kernels stop using
    // the workspace's kernel scratch before it is given back.
    const KernelScratchScope kernel_scratch(&workspace->kernels);
    const TaskCoresScope cores(qzEmuRunningTaskCoreMask());
    for (size_t i = 0; i < model.scratch.size(); ++i) {
        // Scratch i is bound to buffer i, which the pool sized from the same model.scratch entry.
        bound_scratch.push_back(BindScratch(model.scratch[i], workspace->scratch_tensors[i]));
    }
    // Read once per task, so every operation of this run is either timed or not.
    const bool timed = TimingOperations();
    for (size_t position = 0; position < model.ops.size(); ++position) {
        // When timing is off, the default time point is never read.
        const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        RunOperation(model.ops[position], position, bound_inputs, bound_outputs, bound_scratch);
        if (timed) RecordOperationTime(model, position, started);
    }
    if (CapturingScratch()) {
        // Only values this run wrote: the load-time rewrites leave some
        // scratch tensors unwritten (a fused product's float result).
        std::vector<bool> written(model.scratch.size(), false);
        // A scratch tensor counts as written when any operation lists it as an output.
        for (const Operation& op : model.ops) {
            for (const TensorRef& ref : op.outputs) {
                if (ref.kind == TensorKind::kScratch) written[ref.index] = true;
            }
        }
        for (size_t i = 0; i < bound_scratch.size(); ++i) {
            if (written[i]) CaptureScratch(model, i, bound_scratch[i].base, bound_scratch[i].block_size);
        }
    }
}

}  // namespace qz_emulator_dnn
