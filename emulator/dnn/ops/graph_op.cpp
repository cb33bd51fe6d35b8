// Load-time preparation of graph operations: where each operand comes from,
// what the builder sees of it, and the attribute readers and shape checks
// every operator shares.
#include "graph_op.h"

#include <cstring>
#include <set>

#include "dnn_status.h"
#include "element_types.h"
#include "qzdnn.h"
#include "qzm_reader.h"
#include "tensor_layout.h"

namespace qz_emulator_dnn {
namespace {

// Parameter names that start with this prefix are constant operands, not attributes;
// PrepareGraphOperation tests every parameter name against it.
constexpr const char* kConstantPrefix = "const";

// The position a "const<position>" parameter names, or -1 for an attribute.
int64_t ConstantPosition(const std::string& name) {
    const size_t prefix = std::strlen(kConstantPrefix);
    // A bare "const" with no digits fails the size test, so it is read as an attribute name.
    if (name.size() <= prefix || name.compare(0, prefix, kConstantPrefix) != 0) return -1;
    int64_t position = 0;
    for (size_t i = prefix; i < name.size(); ++i) {
        // The cap is tested before each step, so the running value stays far below the int64
        // limit. "const12" gives 12, while "const1a" or a suffix of twenty digits gives -1.
        if (name[i] < '0' || name[i] > '9' || position > 1000000) return -1;
        position = position * 10 + (name[i] - '0');
    }
    return position;
}

// Converts the first count elements to double through ConvertElements with target F64. A zero
// count skips the call, so an empty byte buffer is never converted.
std::vector<double> ArrayAsDoubles(const ParamArray& array, uint64_t count) {
    std::vector<double> values(count);
    if (count > 0) {
        ConvertElements(array.bytes.data(), array.element_type, reinterpret_cast<uint8_t*>(values.data()), F64, count);
    }
    return values;
}

}  // namespace

uint64_t OperandInfo::Count() const {
    uint64_t count = 0;
    ElementCount(dims, &count);  // checked when the operand was described
    return count;
}

std::vector<double> OperandInfo::ConstantDoubles() const {
    // A tensor operand gives an empty list, the same as a constant with zero elements, so callers
    // test IsConstant to tell them apart.
    if (constant == nullptr) return {};
    return ArrayAsDoubles(*constant, Count());
}

std::vector<int64_t> OperandInfo::ConstantInts() const {
    if (constant == nullptr) return {};
    // Converts to S64 with the element count from dims; the count was accepted when
    // PrepareGraphOperation described the operand.
    std::vector<int64_t> values(Count());
    if (!values.empty()) {
        ConvertElements(constant->bytes.data(), constant->element_type, reinterpret_cast<uint8_t*>(values.data()), S64,
                        values.size());
    }
    return values;
}

int32_t ElementTypeOfOnnxCode(int64_t code) {
    // Only the listed codes map to a type; code 8, code 0, any negative code and any code above 13
    // give -1.
    switch (code) {
        case 1:
            return F32;
        case 2:
            return U8;
        case 3:
            return S8;
        case 4:
            return U16;
        case 5:
            return S16;
        case 6:
            return S32;
        case 7:
            return S64;
        case 9:
            return BOOL8;
        case 10:
            return F16;
        case 11:
            return F64;
        case 12:
            return U32;
        case 13:
            return U64;
        default:
            return -1;
    }
}

std::string DimsText(const std::vector<int64_t>& dims) {
    std::string text = "[";
    // Dims {1, 3} give "[1, 3]", and empty dims give "[]".
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

GraphOpCheck::GraphOpCheck(const Operation& op, size_t position, std::vector<OperandInfo> inputs,
                           std::vector<OperandInfo> outputs)
    : op_(op), position_(position), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}

void GraphOpCheck::Refuse(const std::string& reason) const {
    // The message has the form "operation 4 ('Conv'): reason" and is thrown as QzmLoadError with
    // kDnnInvalidModel, so no caller returns from Refuse.
    throw QzmLoadError(kDnnInvalidModel, "operation " + std::to_string(position_) + " ('" + op_.name + "'): " + reason);
}

bool GraphOpCheck::HasAttribute(const char* name) const {
    // Matches on the name only, whatever the parameter's kind.
    for (const Param& param : op_.params) {
        if (param.name == name) return true;
    }
    return false;
}

int64_t GraphOpCheck::Int(const char* name, int64_t fallback) const {
    // PrepareGraphOperation refuses repeated names, so the first match is the only one.
    for (const Param& param : op_.params) {
        if (param.name != name) continue;
        if (param.kind != Param::Kind::kInt) Refuse(std::string("attribute '") + name + "' must be an int");
        return param.int_value;
    }
    return fallback;
}

double GraphOpCheck::Float(const char* name, double fallback) const {
    for (const Param& param : op_.params) {
        if (param.name != name) continue;
        // An int parameter is also accepted and widened, so an attribute written as 1 reads as
        // 1.0; any other kind is refused.
        if (param.kind == Param::Kind::kFloat) return param.float_value;
        if (param.kind == Param::Kind::kInt) return static_cast<double>(param.int_value);
        Refuse(std::string("attribute '") + name + "' must be a float");
    }
    return fallback;
}

std::vector<int64_t> GraphOpCheck::Ints(const char* name, const std::vector<int64_t>& fallback) const {
    for (const Param& param : op_.params) {
        if (param.name != name) continue;
        // Only a 1-d array of an integer type passes. An empty array returns an empty list rather
        // than the fallback.
        if (param.kind != Param::Kind::kArray || param.array.shape.size() != 1 ||
            !IsIntegerType(param.array.element_type)) {
            Refuse(std::string("attribute '") + name + "' must be a 1-d integer array");
        }
        std::vector<int64_t> values(param.array.shape[0]);
        if (!values.empty()) {
            ConvertElements(param.array.bytes.data(), param.array.element_type,
                            reinterpret_cast<uint8_t*>(values.data()), S64, values.size());
        }
        return values;
    }
    return fallback;
}

std::vector<float> GraphOpCheck::Floats(const char* name, const std::vector<float>& fallback) const {
    for (const Param& param : op_.params) {
        if (param.name != name) continue;
        if (param.kind != Param::Kind::kArray || param.array.shape.size() != 1 ||
            !IsFloatType(param.array.element_type)) {
            Refuse(std::string("attribute '") + name + "' must be a 1-d float array");
        }
        // Values pass through double and are then narrowed to float.
        const std::vector<double> values = ArrayAsDoubles(param.array, param.array.shape[0]);
        return std::vector<float>(values.begin(), values.end());
    }
    return fallback;
}

void GraphOpCheck::RequireType(const OperandInfo& operand, const std::vector<int32_t>& allowed) const {
    for (int32_t type : allowed) {
        if (operand.element_type == type) return;
    }
    std::string names;
    // The allowed names are joined with ", " for the message, as in "takes F32, F64".
    for (int32_t type : allowed) names += std::string(names.empty() ? "" : ", ") + ElementTypeName(type);
    Refuse("'" + operand.name + "' has element type " + ElementTypeName(operand.element_type) +
           ", the operation takes " + names);
}

void GraphOpCheck::RequireSameType(const OperandInfo& a, const OperandInfo& b) const {
    if (a.element_type != b.element_type) {
        Refuse("'" + a.name + "' (" + ElementTypeName(a.element_type) + ") and '" + b.name + "' (" +
               ElementTypeName(b.element_type) + ") must have the same element type");
    }
}

void GraphOpCheck::RequireRank(const OperandInfo& operand, size_t rank) const {
    if (operand.dims.size() != rank) {
        Refuse("'" + operand.name + "' has " + std::to_string(operand.dims.size()) + " dims, the operation takes " +
               std::to_string(rank));
    }
}

void GraphOpCheck::RequireDims(const OperandInfo& result, const std::vector<int64_t>& dims) const {
    if (result.dims != dims) {
        Refuse("result '" + result.name + "' has dims " + DimsText(result.dims) + ", the operation makes " +
               DimsText(dims));
    }
}

size_t GraphOpCheck::NormaliseAxis(int64_t axis, size_t rank, const char* what) const {
    const int64_t signed_rank = static_cast<int64_t>(rank);
    // With rank 4, axis -1 becomes 3, and axes 4 and -5 are refused.
    if (axis < -signed_rank || axis >= signed_rank) {
        Refuse(std::string(what) + " " + std::to_string(axis) + " is outside the " + std::to_string(rank) + " dims");
    }
    return static_cast<size_t>(axis < 0 ? axis + signed_rank : axis);
}

const GraphOpEntry* FindGraphOp(const std::string& name) {
    // A linear search in table order; the first entry with the name wins.
    for (const GraphOpEntry& entry : GraphOpTable()) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

void PrepareGraphOperation(const Model& model, Operation& op, size_t position, const GraphOpEntry& entry) {
    // Built with no operands, only so that refusals name the operation and its position before its
    // operands are known.
    const GraphOpCheck refusals(op, position, {}, {});
    std::set<std::string> seen;
    std::vector<int64_t> constant_params(op.params.size(), -1);
    size_t constants = 0;
    for (size_t i = 0; i < op.params.size(); ++i) {
        const Param& param = op.params[i];
        // Any repeated name is refused, whether an attribute or a constant.
        if (!seen.insert(param.name).second) refusals.Refuse("parameter '" + param.name + "' given twice");
        const int64_t constant_position = ConstantPosition(param.name);
        if (constant_position >= 0) {
            if (param.kind != Param::Kind::kArray) refusals.Refuse("constant '" + param.name + "' must be an array");
            // Records the operand position by parameter index; positions are checked once the
            // operand count is known.
            constant_params[i] = constant_position;
            ++constants;
            continue;
        }
        bool known = false;
        // Each name that is not a constant must be one of the entry's attributes.
        for (const std::string& attribute : entry.attributes) known = known || attribute == param.name;
        if (!known) refusals.Refuse("unknown attribute '" + param.name + "'");
    }

    // Constants count as operands. For example, one tensor input plus "const1" and "const2" makes
    // three operands.
    const size_t operand_count = op.inputs.size() + constants;
    if (operand_count < entry.min_inputs || operand_count > entry.max_inputs || op.outputs.size() < entry.min_outputs ||
        op.outputs.size() > entry.max_outputs) {
        refusals.Refuse("takes " + std::to_string(entry.min_inputs) + " to " + std::to_string(entry.max_inputs) +
                        " operands and " + std::to_string(entry.min_outputs) + " to " +
                        std::to_string(entry.max_outputs) + " results, not " + std::to_string(operand_count) + " and " +
                        std::to_string(op.outputs.size()));
    }
    std::vector<OperandSource> sources(operand_count);
    std::vector<bool> taken(operand_count, false);
    for (size_t i = 0; i < op.params.size(); ++i) {
        if (constant_params[i] < 0) continue;
        const size_t at = static_cast<size_t>(constant_params[i]);
        // Each constant position must lie below the count and be unused. "const01" and "const1"
        // both name position 1, so the second of them is refused here.
        if (at >= operand_count || taken[at]) {
            refusals.Refuse("constant '" + op.params[i].name + "' is not at a free operand position below " +
                            std::to_string(operand_count));
        }
        taken[at] = true;
        sources[at] = OperandSource{true, i};
    }
    size_t next_tensor = 0;
    // Free positions take the tensor inputs in order. With inputs X and Y plus "const1", position
    // 0 is X, position 1 is the constant and position 2 is Y.
    for (size_t at = 0; at < operand_count; ++at) {
        if (!taken[at]) sources[at] = OperandSource{false, next_tensor++};
    }

    auto describe_tensor = [&](TensorRef ref) {
        const TensorInfo& tensor = model.Tensor(ref);
        OperandInfo info;
        info.name = tensor.name;
        info.element_type = tensor.element_type;
        for (int32_t dim : tensor.dims) {
            // Every dim must be static, since shapes are checked only once, here.
            if (dim < 0) refusals.Refuse("tensor '" + tensor.name + "' has a dynamic dim");
            info.dims.push_back(dim);
        }
        return info;
    };
    std::vector<OperandInfo> inputs;
    for (const OperandSource& source : sources) {
        OperandInfo info;
        if (source.constant) {
            const Param& param = op.params[source.index];
            info.name = param.name;
            info.element_type = param.array.element_type;
            info.dims.assign(param.array.shape.begin(), param.array.shape.end());
            // Points at the array inside op.params, so the builder reads the constant's bytes in
            // place.
            info.constant = &param.array;
        } else {
            info = describe_tensor(op.inputs[source.index]);
        }
        uint64_t count = 0;
        // Refuses a type with no byte size, or dims whose element product ElementCount rejects.
        if (ElementSize(info.element_type) == 0 || !ElementCount(info.dims, &count)) {
            refusals.Refuse("operand '" + info.name + "' (" + ElementTypeName(info.element_type) +
                            ") has no byte size or too many elements");
        }
        inputs.push_back(std::move(info));
    }
    std::vector<OperandInfo> outputs;
    for (const TensorRef& ref : op.outputs) {
        // A result may never overwrite a model input.
        if (ref.kind == TensorKind::kInput) refusals.Refuse("writes the model input '" + model.Tensor(ref).name + "'");
        OperandInfo info = describe_tensor(ref);
        uint64_t count = 0;
        if (ElementSize(info.element_type) == 0 || !ElementCount(info.dims, &count)) {
            refusals.Refuse("result '" + info.name + "' (" + ElementTypeName(info.element_type) +
                            ") has no byte size or too many elements");
        }
        outputs.push_back(std::move(info));
    }

    // The kind and operand sources are set on op before the build, and the check refers to op
    // itself.
    op.kind = OpKind::kGraph;
    op.operand_sources = std::move(sources);
    const GraphOpCheck check(op, position, std::move(inputs), std::move(outputs));
    op.kernel = entry.build(check);
    // A builder returns null when it accepts the types and shapes but has no kernel for that
    // combination.
    if (!op.kernel) check.Refuse("is not supported in this form");
}

}  // namespace qz_emulator_dnn
