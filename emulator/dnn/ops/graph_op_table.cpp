// The graph operators the emulated accelerator runs: one row per operator,
// mapping its ONNX name to its operand and result counts, its attributes and
// the builder (in the family file) that checks it and makes its kernel.
// Adding an operator: its builder in the family's file, a declaration and a
// row here.
#include "graph_op.h"

namespace qz_emulator_dnn {

// elementwise.cpp
std::unique_ptr<GraphOpKernel> BuildAdd(const GraphOpCheck& check);
// The builders declared from here on share one signature: each takes a node's GraphOpCheck and
// returns its kernel in a std::unique_ptr, so the caller owns the kernel. The table below pairs
// each builder with its name, counts and attributes.
std::unique_ptr<GraphOpKernel> BuildSub(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildMul(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildDiv(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildRelu(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildLeakyRelu(const GraphOpCheck& check);
// Clip's row allows one to three operands and lists no attributes, so its extra values arrive as
// operands rather than as attributes.
std::unique_ptr<GraphOpKernel> BuildClip(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildSigmoid(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildTanh(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildAbs(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildExp(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildNeg(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildSqrt(const GraphOpCheck& check);
// BatchNormalization's row demands exactly five operands and one result, with epsilon, momentum
// and training_mode as its attributes.
std::unique_ptr<GraphOpKernel> BuildBatchNormalization(const GraphOpCheck& check);
// Cast takes exactly one operand and lists to and saturate as its attributes.
std::unique_ptr<GraphOpKernel> BuildCast(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildMax(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildMin(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildPow(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildErf(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildSoftplus(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildEqual(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildLess(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGreater(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildLessOrEqual(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGreaterOrEqual(const GraphOpCheck& check);
// Where is the only elementwise row that requires three operands, no more and no fewer.
std::unique_ptr<GraphOpKernel> BuildWhere(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildLog(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildAnd(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildOr(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildXor(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildNot(const GraphOpCheck& check);

// reduction.cpp
std::unique_ptr<GraphOpKernel> BuildSoftmax(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildArgMax(const GraphOpCheck& check);
// The four Reduce rows each accept one or two operands, so the second is optional. They list
// keepdims and noop_with_empty_axes but no axes attribute.
std::unique_ptr<GraphOpKernel> BuildReduceSum(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildReduceMax(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildReduceMean(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildReduceMin(const GraphOpCheck& check);

// shape.cpp
std::unique_ptr<GraphOpKernel> BuildIdentity(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildFlatten(const GraphOpCheck& check);
// Reshape needs exactly two operands, the second carrying the target shape, and allowzero is its
// one attribute.
std::unique_ptr<GraphOpKernel> BuildReshape(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildTranspose(const GraphOpCheck& check);
// Concat's row accepts from one to 64 operands, the widest operand range in the table, so a node
// with 65 inputs falls outside it.
std::unique_ptr<GraphOpKernel> BuildConcat(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildSqueeze(const GraphOpCheck& check);
// Squeeze takes one or two operands and Unsqueeze exactly two, and neither row lists any
// attributes.
std::unique_ptr<GraphOpKernel> BuildUnsqueeze(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGather(const GraphOpCheck& check);

// quantised_elementwise.cpp
std::unique_ptr<GraphOpKernel> BuildIntegerAdd(const GraphOpCheck& check);
// IntegerAdd and IntegerMul each require exactly eight operands and list activation_min and
// activation_max. Their rows sit under the table's quantisation heading.
std::unique_ptr<GraphOpKernel> BuildIntegerMul(const GraphOpCheck& check);
// IntegerChannelAffine takes exactly seven operands and has the same two activation attributes.
std::unique_ptr<GraphOpKernel> BuildIntegerChannelAffine(const GraphOpCheck& check);
// IntegerLookup takes exactly two operands and lists no attributes.
std::unique_ptr<GraphOpKernel> BuildIntegerLookup(const GraphOpCheck& check);

// quantisation.cpp
std::unique_ptr<GraphOpKernel> BuildQuantizeLinear(const GraphOpCheck& check);
// DequantizeLinear accepts two or three operands, as QuantizeLinear does. QuantizeLinear's row
// lists five attributes against this row's three.
std::unique_ptr<GraphOpKernel> BuildDequantizeLinear(const GraphOpCheck& check);

// matrix.cpp
std::unique_ptr<GraphOpKernel> BuildMatMul(const GraphOpCheck& check);
// Gemm's row admits two or three operands, so its third operand may be left out. It lists alpha,
// beta, transA and transB.
std::unique_ptr<GraphOpKernel> BuildGemm(const GraphOpCheck& check);
// QLinearMatMul needs exactly eight operands and lists no attributes. MatMulInteger, by contrast,
// takes two to four.
std::unique_ptr<GraphOpKernel> BuildQLinearMatMul(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildMatMulInteger(const GraphOpCheck& check);
// IntegerMatMul takes eight or nine operands, one more at most than QLinearMatMul's fixed eight,
// and carries the activation bounds as attributes.
std::unique_ptr<GraphOpKernel> BuildIntegerMatMul(const GraphOpCheck& check);

// convolution.cpp
std::unique_ptr<GraphOpKernel> BuildConv(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildConvInteger(const GraphOpCheck& check);
// ConvInteger takes two to four operands and QLinearConv eight or nine. Both list the same five
// attributes as Conv.
std::unique_ptr<GraphOpKernel> BuildQLinearConv(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildIntegerConv(const GraphOpCheck& check);
// ConvClip's row matches Conv's operand and result counts, with activation_min and activation_max
// added after the five convolution attributes.
std::unique_ptr<GraphOpKernel> BuildConvClip(const GraphOpCheck& check);

// pooling.cpp
std::unique_ptr<GraphOpKernel> BuildMaxPool(const GraphOpCheck& check);
// MaxPool is the only row whose result count may be two. Every other row demands exactly one
// result.
std::unique_ptr<GraphOpKernel> BuildAveragePool(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGlobalAveragePool(const GraphOpCheck& check);
// IntegerGlobalAveragePool needs exactly five operands, where GlobalAveragePool takes one, and it
// adds the two activation attributes.
std::unique_ptr<GraphOpKernel> BuildIntegerGlobalAveragePool(const GraphOpCheck& check);

// Returns the table of operator rows, built once on the first call. A function-local static is
// initialized the first time control reaches it, and C++ makes that initialization thread-safe, so
// concurrent first callers all see one finished table.
const std::vector<GraphOpEntry>& GraphOpTable() {
    // Each row reads: name, minimum and maximum operand counts, minimum and maximum result counts,
    // attribute names, then builder. For example, Clip's 1, 3, 1, 1 admits one to three operands
    // and exactly one result. Each name appears in only one row.
    static const std::vector<GraphOpEntry> table = {
        // name, operands min..max, results min..max, attributes, builder

        // elementwise
        {"Add", 2, 2, 1, 1, {}, BuildAdd},
        {"Sub", 2, 2, 1, 1, {}, BuildSub},
        {"Mul", 2, 2, 1, 1, {}, BuildMul},
        {"Div", 2, 2, 1, 1, {}, BuildDiv},
        {"Relu", 1, 1, 1, 1, {}, BuildRelu},
        {"LeakyRelu", 1, 1, 1, 1, {"alpha"}, BuildLeakyRelu},
        {"Clip", 1, 3, 1, 1, {}, BuildClip},
        {"Sigmoid", 1, 1, 1, 1, {}, BuildSigmoid},
        {"Tanh", 1, 1, 1, 1, {}, BuildTanh},
        {"Abs", 1, 1, 1, 1, {}, BuildAbs},
        {"Exp", 1, 1, 1, 1, {}, BuildExp},
        {"Neg", 1, 1, 1, 1, {}, BuildNeg},
        {"Sqrt", 1, 1, 1, 1, {}, BuildSqrt},
        {"BatchNormalization", 5, 5, 1, 1, {"epsilon", "momentum", "training_mode"}, BuildBatchNormalization},
        {"Cast", 1, 1, 1, 1, {"to", "saturate"}, BuildCast},
        {"Max", 2, 2, 1, 1, {}, BuildMax},
        {"Min", 2, 2, 1, 1, {}, BuildMin},
        {"Pow", 2, 2, 1, 1, {}, BuildPow},
        {"Erf", 1, 1, 1, 1, {}, BuildErf},
        {"Softplus", 1, 1, 1, 1, {}, BuildSoftplus},
        {"Equal", 2, 2, 1, 1, {}, BuildEqual},
        {"Less", 2, 2, 1, 1, {}, BuildLess},
        {"Greater", 2, 2, 1, 1, {}, BuildGreater},
        {"LessOrEqual", 2, 2, 1, 1, {}, BuildLessOrEqual},
        {"GreaterOrEqual", 2, 2, 1, 1, {}, BuildGreaterOrEqual},
        {"Where", 3, 3, 1, 1, {}, BuildWhere},
        {"Log", 1, 1, 1, 1, {}, BuildLog},
        {"And", 2, 2, 1, 1, {}, BuildAnd},
        {"Or", 2, 2, 1, 1, {}, BuildOr},
        {"Xor", 2, 2, 1, 1, {}, BuildXor},
        {"Not", 1, 1, 1, 1, {}, BuildNot},

        // reduction
        {"Softmax", 1, 1, 1, 1, {"axis"}, BuildSoftmax},
        {"ArgMax", 1, 1, 1, 1, {"axis", "keepdims", "select_last_index"}, BuildArgMax},
        {"ReduceSum", 1, 2, 1, 1, {"keepdims", "noop_with_empty_axes"}, BuildReduceSum},
        {"ReduceMax", 1, 2, 1, 1, {"keepdims", "noop_with_empty_axes"}, BuildReduceMax},
        {"ReduceMean", 1, 2, 1, 1, {"keepdims", "noop_with_empty_axes"}, BuildReduceMean},
        {"ReduceMin", 1, 2, 1, 1, {"keepdims", "noop_with_empty_axes"}, BuildReduceMin},

        // shape
        {"Identity", 1, 1, 1, 1, {}, BuildIdentity},
        {"Flatten", 1, 1, 1, 1, {"axis"}, BuildFlatten},
        {"Reshape", 2, 2, 1, 1, {"allowzero"}, BuildReshape},
        {"Transpose", 1, 1, 1, 1, {"perm"}, BuildTranspose},
        {"Concat", 1, 64, 1, 1, {"axis"}, BuildConcat},
        {"Squeeze", 1, 2, 1, 1, {}, BuildSqueeze},
        {"Unsqueeze", 2, 2, 1, 1, {}, BuildUnsqueeze},
        {"Gather", 2, 2, 1, 1, {"axis"}, BuildGather},

        // quantisation
        {"QuantizeLinear",
         2,
         3,
         1,
         1,
         {"axis", "saturate", "block_size", "output_dtype", "precision"},
         BuildQuantizeLinear},
        {"DequantizeLinear", 2, 3, 1, 1, {"axis", "block_size", "output_dtype"}, BuildDequantizeLinear},
        {"IntegerAdd", 8, 8, 1, 1, {"activation_min", "activation_max"}, BuildIntegerAdd},
        {"IntegerMul", 8, 8, 1, 1, {"activation_min", "activation_max"}, BuildIntegerMul},
        {"IntegerChannelAffine", 7, 7, 1, 1, {"activation_min", "activation_max"}, BuildIntegerChannelAffine},
        {"IntegerLookup", 2, 2, 1, 1, {}, BuildIntegerLookup},

        // matrix
        {"MatMul", 2, 2, 1, 1, {}, BuildMatMul},
        {"Gemm", 2, 3, 1, 1, {"alpha", "beta", "transA", "transB"}, BuildGemm},
        {"QLinearMatMul", 8, 8, 1, 1, {}, BuildQLinearMatMul},
        {"MatMulInteger", 2, 4, 1, 1, {}, BuildMatMulInteger},
        {"IntegerMatMul", 8, 9, 1, 1, {"activation_min", "activation_max"}, BuildIntegerMatMul},

        // convolution
        {"Conv", 2, 3, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildConv},
        {"ConvClip",
         2,
         3,
         1,
         1,
         {"dilations", "group", "kernel_shape", "pads", "strides", "activation_min", "activation_max"},
         BuildConvClip},
        {"ConvInteger", 2, 4, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildConvInteger},
        {"QLinearConv", 8, 9, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildQLinearConv},
        {"IntegerConv",
         8,
         9,
         1,
         1,
         {"dilations", "group", "kernel_shape", "pads", "strides", "activation_min", "activation_max"},
         BuildIntegerConv},

        // pooling
        {"MaxPool",
         1,
         1,
         1,
         2,
         {"ceil_mode", "dilations", "kernel_shape", "pads", "storage_order", "strides"},
         BuildMaxPool},
        {"AveragePool",
         1,
         1,
         1,
         1,
         {"ceil_mode", "count_include_pad", "dilations", "kernel_shape", "pads", "strides"},
         BuildAveragePool},
        {"GlobalAveragePool", 1, 1, 1, 1, {}, BuildGlobalAveragePool},
        {"IntegerGlobalAveragePool", 5, 5, 1, 1, {"activation_min", "activation_max"}, BuildIntegerGlobalAveragePool},
    };
    // The returned reference stays valid for the rest of the program, because the const static
    // vector is never rebuilt or changed, so callers may keep it without copying.
    return table;
}

}  // namespace qz_emulator_dnn
