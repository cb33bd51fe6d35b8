// Graph operations: operators named and defined as in ONNX (Add, Conv,
// QLinearMatMul, ...), the form imported models take. Each operator has one
// entry in the table (graph_op_table.cpp): its operand and result counts,
// the attributes it knows, and a builder that checks one operation of a
// model at load time and returns the kernel that runs it.
//
// How an operation is written in a .qzm file:
// - operands by ONNX position 0..n-1; a position is either the next tensor
//   reference of the operation's inputs, or a constant given as the array
//   parameter "const<position>"; optional operands may be left out at the end;
// - results are the operation's output references, in ONNX order;
// - every other parameter is an attribute of the same name (ints as int
//   parameters, floats as float parameters, lists as 1-d arrays); attributes
//   left out take their ONNX defaults.
// Every tensor a graph operation touches has static dims, so shapes are
// checked once, at load, and kernels work on dense row-major bytes.
#ifndef QZ_EMULATOR_DNN_OPS_GRAPH_OP_H
#define QZ_EMULATOR_DNN_OPS_GRAPH_OP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qzm_model.h"

namespace qz_emulator_dnn {

// One operand or result as the load-time check sees it.
struct OperandInfo {
    std::string name;  // the tensor's name, or "const<position>"
    int32_t element_type = 0;
    std::vector<int64_t> dims;
    const ParamArray* constant = nullptr;  // the bytes of a constant operand; null for a tensor

    uint64_t Count() const;
    bool IsConstant() const { return constant != nullptr; }
    // A constant's values converted to double or int64 (integers wrap,
    // floats truncate toward zero, as in copy).
    std::vector<double> ConstantDoubles() const;
    std::vector<int64_t> ConstantInts() const;
};

// Runs one checked operation. Operands and results are dense row-major
// bytes of exactly the dims and types the check accepted; an absent
// optional operand is not in the list (inputs.size() is the operand count).
// Results must be written completely. Throws TaskFailure on a run-time
// problem (there should be none: everything is checked at load).
class GraphOpKernel {
public:
    virtual ~GraphOpKernel() = default;
    virtual void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const = 0;
};

// What a builder sees of the operation it checks, and how it refuses it.
class GraphOpCheck {
public:
    GraphOpCheck(const Operation& op, size_t position, std::vector<OperandInfo> inputs,
                 std::vector<OperandInfo> outputs);

    const std::string& OpName() const { return op_.name; }
    size_t InputCount() const { return inputs_.size(); }
    size_t OutputCount() const { return outputs_.size(); }
    bool HasInput(size_t index) const { return index < inputs_.size(); }
    const OperandInfo& Input(size_t index) const { return inputs_.at(index); }
    const OperandInfo& Output(size_t index) const { return outputs_.at(index); }

    // Refuses the operation: the model is invalid (status 13), with one line
    // naming the operation, its position and the reason.
    [[noreturn]] void Refuse(const std::string& reason) const;

    // Attributes, with the ONNX default where the operation gives none. A
    // parameter of the wrong kind is refused.
    bool HasAttribute(const char* name) const;
    int64_t Int(const char* name, int64_t fallback) const;
    double Float(const char* name, double fallback) const;
    std::vector<int64_t> Ints(const char* name, const std::vector<int64_t>& fallback) const;
    std::vector<float> Floats(const char* name, const std::vector<float>& fallback) const;

    // Common checks, each refusing with a message naming the operand.
    void RequireType(const OperandInfo& operand, const std::vector<int32_t>& allowed) const;
    void RequireSameType(const OperandInfo& a, const OperandInfo& b) const;
    void RequireRank(const OperandInfo& operand, size_t rank) const;
    // The result's dims must be exactly the dims the operation makes.
    void RequireDims(const OperandInfo& result, const std::vector<int64_t>& dims) const;
    // An axis attribute in [-rank, rank) made non-negative.
    size_t NormaliseAxis(int64_t axis, size_t rank, const char* what) const;

private:
    const Operation& op_;
    size_t position_;
    std::vector<OperandInfo> inputs_;
    std::vector<OperandInfo> outputs_;
};

using GraphOpBuilder = std::unique_ptr<GraphOpKernel> (*)(const GraphOpCheck& check);

struct GraphOpEntry {
    const char* name;
    size_t min_inputs;
    size_t max_inputs;
    size_t min_outputs;
    size_t max_outputs;
    std::vector<std::string> attributes;  // every attribute the operator knows
    GraphOpBuilder build;
};

// The entry of an operator name, or null.
const GraphOpEntry* FindGraphOp(const std::string& name);
// Every operator, in table order.
const std::vector<GraphOpEntry>& GraphOpTable();

// Checks op against its table entry and the model's tensors; fills its
// operand sources and kernel. Throws QzmLoadError (invalid model).
void PrepareGraphOperation(const Model& model, Operation& op, size_t position, const GraphOpEntry& entry);

// The element type of an ONNX TensorProto data type code, or -1 for the
// codes without one here (string, bfloat16, complex, float 8 and 4-bit).
int32_t ElementTypeOfOnnxCode(int64_t code);

// Element type names for messages ("F32", ...) and the shape text "[1, 3]".
std::string DimsText(const std::vector<int64_t>& dims);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_GRAPH_OP_H
