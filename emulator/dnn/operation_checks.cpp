// Load-time checks of a model's operations: a file whose computation cannot
// work is refused when it is loaded rather than when a task runs.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "dnn_status.h"
#include "element_types.h"
#include "operations.h"
#include "ops/graph_op.h"
#include "qzm_reader.h"
#include "tensor_layout.h"

namespace qz_emulator_dnn {
namespace {

// The kind a built-in operation name maps to, and the exact number of input and output tensors an
// operation of that name must list; CheckOperation refuses any other count.
struct OpSignature {
    OpKind kind;
    size_t inputs;
    size_t outputs;
};

// Built on first use as a function-local static. A name missing from this table is looked up among
// the graph operations instead. delay and spin list no tensors at all.
const std::map<std::string, OpSignature>& OpSignatures() {
    static const std::map<std::string, OpSignature> signatures = {
        {"copy", {OpKind::kCopy, 1, 1}},
        {"raw_copy", {OpKind::kRawCopy, 1, 1}},
        {"dequantize", {OpKind::kDequantize, 1, 1}},
        {"quantize", {OpKind::kQuantize, 1, 1}},
        {"matmul", {OpKind::kMatmul, 1, 1}},
        {"relu", {OpKind::kRelu, 1, 1}},
        {"softmax", {OpKind::kSoftmax, 1, 1}},
        {"argmax", {OpKind::kArgmax, 1, 1}},
        {"delay", {OpKind::kDelay, 0, 0}},
        {"spin", {OpKind::kSpin, 0, 0}},
    };
    return signatures;
}

// Every load-time refusal passes through here, so the message always starts with the operation's
// position and name, as in "operation 3 ('relu'): ...", and carries kDnnInvalidModel.
[[noreturn]] void Refuse(const Operation& op, size_t position, const std::string& reason) {
    throw QzmLoadError(kDnnInvalidModel, "operation " + std::to_string(position) + " ('" + op.name + "'): " + reason);
}

// The element count when every dim is static; false while any is dynamic.
bool StaticCount(const TensorInfo& tensor, uint64_t* count) {
    // Widens the dims to int64, the type ElementCount takes.
    std::vector<int64_t> dims(tensor.dims.begin(), tensor.dims.end());
    for (int64_t dim : dims) {
        // A negative dim marks an axis whose size is known only when a task runs; callers then
        // skip their check instead of refusing.
        if (dim < 0) return false;
    }
    // A false result from ElementCount is passed on, so callers also skip a shape whose count it
    // cannot give.
    return ElementCount(dims, count);
}

std::string Describe(const TensorInfo& tensor) {
    return "tensor '" + tensor.name + "' (" + ElementTypeName(tensor.element_type) + ")";
}

// Copy, relu, quantize, softmax and argmax read and write their elements as bytes, so a type of
// element size 0 is refused for them.
void RequireByteSize(const Operation& op, size_t position, const TensorInfo& tensor) {
    if (ElementSize(tensor.element_type) == 0) Refuse(op, position, Describe(tensor) + " has no byte size");
}

void RequireInteger(const Operation& op, size_t position, const TensorInfo& tensor) {
    if (!IsIntegerType(tensor.element_type)) Refuse(op, position, Describe(tensor) + " is not of an integer type");
}

void RequireFloat(const Operation& op, size_t position, const TensorInfo& tensor) {
    if (!IsFloatType(tensor.element_type)) Refuse(op, position, Describe(tensor) + " is not of a float type");
}

// Requires out_count == in_count / divisor * multiplier, but only when both shapes are fully
// static. Otherwise RequireCounts makes the same check per task with the real dims. The defaults
// of 1 and 1 ask for equal counts.
void RequireEqualStaticCounts(const Operation& op, size_t position, const TensorInfo& in, const TensorInfo& out,
                              uint64_t divisor = 1, uint64_t multiplier = 1) {
    uint64_t in_count, out_count;
    if (!StaticCount(in, &in_count) || !StaticCount(out, &out_count)) return;
    const std::string mismatch = CountMismatch(in.name, in_count, out.name, out_count, divisor, multiplier);
    if (!mismatch.empty()) Refuse(op, position, mismatch);
}

// Passes no run dims, so a dynamic quantisation axis is not compared with the number of scales
// here.
void RequireQuantised(const Operation& op, size_t position, const TensorInfo& tensor) {
    const std::string error = QuantisationProblem(tensor, nullptr);
    if (!error.empty()) Refuse(op, position, error);
}

// Returns the first match. CheckOperation refuses duplicate names before any caller here looks a
// parameter up, so the first match is the only one.
const Param* FindParam(const Operation& op, const char* name) {
    for (const Param& param : op.params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

// Refuses a missing parameter, one of another kind and a negative int. For example, microseconds =
// -5 is refused and 0 is accepted.
int64_t NonNegativeIntParam(const Operation& op, size_t position, const char* name) {
    const Param* param = FindParam(op, name);
    if (param == nullptr) Refuse(op, position, std::string("needs the int parameter '") + name + "'");
    if (param->kind != Param::Kind::kInt || param->int_value < 0) {
        Refuse(op, position, std::string("parameter '") + name + "' must be a non-negative int");
    }
    return param->int_value;
}

// Requires a float32 array with exactly ndim dims. The values are copied out of the raw bytes with
// memcpy rather than read through a cast pointer.
std::vector<float> FloatArrayParam(const Operation& op, size_t position, const Param& param, size_t ndim) {
    if (param.kind != Param::Kind::kArray || param.array.element_type != F32 || param.array.shape.size() != ndim) {
        Refuse(op, position, "parameter '" + param.name + "' must be a " + std::to_string(ndim) + "-d float32 array");
    }
    // Integer division: bytes past the last whole float are not copied.
    std::vector<float> values(param.array.bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), param.array.bytes.data(), values.size() * sizeof(float));
    return values;
}

// Stores the weights, their shape and the bias on the operation, so RunMatmul uses them on every
// task without reading parameters again.
void CheckMatmul(Operation& op, size_t position, const TensorInfo& in, const TensorInfo& out) {
    if (in.element_type != F32 || out.element_type != F32) Refuse(op, position, "reads and writes float32 tensors");
    const Param* weights = FindParam(op, "weights");
    if (weights == nullptr) Refuse(op, position, "needs the array parameter 'weights'");
    op.weights = FloatArrayParam(op, position, *weights, 2);
    // The weights are rows x columns, row-major: k input values per row of the input, n outputs
    // per row.
    op.weight_rows = weights->array.shape[0];
    op.weight_columns = weights->array.shape[1];
    // Refusing an empty dimension also keeps the divisor handed to the count check from being 0.
    if (op.weight_rows == 0 || op.weight_columns == 0) Refuse(op, position, "weights must not be empty");
    if (const Param* bias = FindParam(op, "bias")) {
        op.bias = FloatArrayParam(op, position, *bias, 1);
        // There must be one bias value for each weight column, added to that output column.
        if (op.bias.size() != op.weight_columns) {
            Refuse(op, position,
                   "bias has " + std::to_string(op.bias.size()) + " values for " + std::to_string(op.weight_columns) +
                       " weight columns");
        }
    }
    // With 4x3 weights, an input of 8 elements needs an output of 8 / 4 * 3 = 6. An input of 10 is
    // refused because 10 % 4 != 0.
    RequireEqualStaticCounts(op, position, in, out, op.weight_rows, op.weight_columns);
}

// The length of the last axis, which softmax and argmax work along; 1 for a
// 0-d tensor, negative while dynamic.
int64_t LastAxisLength(const TensorInfo& tensor) { return tensor.dims.empty() ? 1 : tensor.dims.back(); }

// Sets op.kind, checks the tensor and parameter counts, and checks the types and static counts for
// each built-in kind. Names not in the built-in table go to the graph-operation registry, and
// PrepareGraphOperation takes the place of every check below.
void CheckOperation(Model& model, Operation& op, size_t position) {
    const auto signature = OpSignatures().find(op.name);
    if (signature == OpSignatures().end()) {
        const GraphOpEntry* graph_op = FindGraphOp(op.name);
        if (graph_op == nullptr) Refuse(op, position, "unknown operation");
        PrepareGraphOperation(model, op, position, *graph_op);
        return;
    }
    op.kind = signature->second.kind;
    if (op.inputs.size() != signature->second.inputs || op.outputs.size() != signature->second.outputs) {
        Refuse(op, position,
               "takes " + std::to_string(signature->second.inputs) + " input and " +
                   std::to_string(signature->second.outputs) + " output tensors, not " +
                   std::to_string(op.inputs.size()) + " and " + std::to_string(op.outputs.size()));
    }
    for (const TensorRef& ref : op.outputs) {
        if (ref.kind == TensorKind::kInput) {
            Refuse(op, position, "writes the model input '" + model.Tensor(ref).name + "'");
        }
    }
    // The parameters each kind may carry. Kinds not listed here, such as copy, relu or softmax,
    // accept none, so any parameter on them counts as unknown.
    static const std::map<OpKind, std::set<std::string>> kAllowedParams = {
        {OpKind::kMatmul, {"weights", "bias"}},
        {OpKind::kDelay, {"microseconds"}},
        {OpKind::kSpin, {"iterations"}},
    };
    std::set<std::string> seen;
    for (const Param& param : op.params) {
        // The duplicate check runs before the allowed-name check, so an unknown name given twice
        // is reported as given twice.
        if (!seen.insert(param.name).second) Refuse(op, position, "parameter '" + param.name + "' given twice");
        const auto allowed = kAllowedParams.find(op.kind);
        if (allowed == kAllowedParams.end() || allowed->second.count(param.name) == 0) {
            Refuse(op, position, "unknown parameter '" + param.name + "'");
        }
    }

    // delay and spin list no tensors, so they return before op.inputs[0] and op.outputs[0] are
    // read below.
    if (op.kind == OpKind::kDelay) {
        op.microseconds = NonNegativeIntParam(op, position, "microseconds");
        return;
    }
    if (op.kind == OpKind::kSpin) {
        op.iterations = NonNegativeIntParam(op, position, "iterations");
        return;
    }
    // Every remaining built-in kind was held to one input and one output above, so index 0 exists
    // on both lists.
    const TensorInfo& in = model.Tensor(op.inputs[0]);
    const TensorInfo& out = model.Tensor(op.outputs[0]);
    switch (op.kind) {
        // raw_copy moves bytes without reading them as elements, so neither types nor counts are
        // checked.
        case OpKind::kRawCopy:
            return;
        case OpKind::kCopy:
        case OpKind::kRelu:
            RequireByteSize(op, position, in);
            RequireByteSize(op, position, out);
            RequireEqualStaticCounts(op, position, in, out);
            return;
        // The input must be an integer type carrying consistent scale quantisation, and the output
        // a float type.
        case OpKind::kDequantize:
            RequireInteger(op, position, in);
            RequireFloat(op, position, out);
            RequireQuantised(op, position, in);
            RequireEqualStaticCounts(op, position, in, out);
            return;
        // Any input with a byte size is accepted; the quantised side is the integer output.
        case OpKind::kQuantize:
            RequireByteSize(op, position, in);
            RequireInteger(op, position, out);
            RequireQuantised(op, position, out);
            RequireEqualStaticCounts(op, position, in, out);
            return;
        case OpKind::kMatmul:
            CheckMatmul(op, position, in, out);
            return;
        case OpKind::kSoftmax:
            RequireByteSize(op, position, in);
            RequireFloat(op, position, out);
            RequireEqualStaticCounts(op, position, in, out);
            return;
        // One index per row of the last axis: an input of shape [4, 10] needs an output of 40 / 10
        // = 4 elements. A negative (dynamic) last axis skips the count check here, and RunArgmax
        // checks it when the task runs.
        case OpKind::kArgmax: {
            RequireByteSize(op, position, in);
            RequireInteger(op, position, out);
            const int64_t length = LastAxisLength(in);
            if (length == 0) Refuse(op, position, "argmax of an empty axis");
            if (length > 0) RequireEqualStaticCounts(op, position, in, out, static_cast<uint64_t>(length), 1);
            return;
        }
        default:
            return;
    }
}

}  // namespace

// Shared by the load-time and run-time checks; an empty string means the counts match. It reports
// a mismatch when the divisor is 0, when in_count is not a multiple of it, or when (in_count /
// divisor) * multiplier overflows uint64.
std::string CountMismatch(const std::string& in_name, uint64_t in_count, const std::string& out_name,
                          uint64_t out_count, uint64_t divisor, uint64_t multiplier) {
    uint64_t expected = 0;
    if (divisor != 0 && in_count % divisor == 0 && !__builtin_mul_overflow(in_count / divisor, multiplier, &expected) &&
        expected == out_count) {
        return "";
    }
    return "element counts of '" + in_name + "' (" + std::to_string(in_count) + ") and '" + out_name + "' (" +
           std::to_string(out_count) + ") do not match";
}

// Returns an empty string when the quantisation holds. run_dims gives the task's real dims; with
// nullptr the model's dims are used, and there a negative axis size lets any number of scales
// pass.
std::string QuantisationProblem(const TensorInfo& tensor, const std::vector<int64_t>* run_dims) {
    const std::string name = "tensor '" + tensor.name + "'";
    if (tensor.quant_type != SCALE) {
        return name + " is not quantised (quantType " + std::to_string(tensor.quant_type) + ")";
    }
    const size_t scales = tensor.scales.size();
    const size_t zero_points = tensor.zero_points.size();
    if (scales == 0) return name + " has no scale";
    // One scale is per-tensor quantisation: zero or one zero point, and the axis is not read.
    if (scales == 1) {
        if (zero_points > 1) return name + " has one scale but " + std::to_string(zero_points) + " zero points";
        return "";
    }
    // For per-axis quantisation the zero points may be absent, shared (one) or one per scale. For
    // example, 4 scales with 2 zero points is refused.
    if (zero_points != 0 && zero_points != 1 && zero_points != scales) {
        return name + " has " + std::to_string(scales) + " scales but " + std::to_string(zero_points) + " zero points";
    }
    if (tensor.quant_axis < 0 || static_cast<size_t>(tensor.quant_axis) >= tensor.dims.size()) {
        return name + " has quantisation axis " + std::to_string(tensor.quant_axis) + " outside its " +
               std::to_string(tensor.dims.size()) + " dims";
    }
    // Callers hand run_dims of the same rank as the model's dims, so the axis index checked
    // against tensor.dims also indexes run_dims.
    const int64_t axis_size = run_dims != nullptr ? (*run_dims)[tensor.quant_axis] : tensor.dims[tensor.quant_axis];
    if (axis_size >= 0 && static_cast<size_t>(axis_size) != scales) {
        return name + " has " + std::to_string(scales) + " scales along axis " + std::to_string(tensor.quant_axis) +
               " of size " + std::to_string(axis_size);
    }
    return "";
}

// Checks the scratch tensors first, because workspaces allocate them densely from their static
// dims. Each needs a byte size, no dynamic dim, and a byte total that fits in int64. Then every
// operation is checked in model order, and the first refusal ends the load.
void ValidateOperations(Model& model) {
    for (const TensorInfo& scratch : model.scratch) {
        if (ElementSize(scratch.element_type) == 0) {
            throw QzmLoadError(kDnnInvalidModel, "scratch " + Describe(scratch) + " has no byte size");
        }
        for (int32_t dim : scratch.dims) {
            if (dim < 0) throw QzmLoadError(kDnnInvalidModel, "scratch " + Describe(scratch) + " has a dynamic dim");
        }
        uint64_t count = 0, bytes = 0;
        if (!StaticCount(scratch, &count) ||
            __builtin_mul_overflow(count, static_cast<uint64_t>(ElementSize(scratch.element_type)), &bytes) ||
            bytes > static_cast<uint64_t>(INT64_MAX)) {
            throw QzmLoadError(kDnnInvalidModel, "scratch " + Describe(scratch) + " is too large");
        }
    }
    for (size_t position = 0; position < model.ops.size(); ++position) {
        CheckOperation(model, model.ops[position], position);
    }
}

}  // namespace qz_emulator_dnn
