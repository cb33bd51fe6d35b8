// The graph operators the emulated accelerator runs: one row per operator,
// mapping its ONNX name to its operand and result counts, its attributes and
// the builder (in the family file) that checks it and makes its kernel.
// Adding an operator: its builder in the family's file, a declaration and a
// row here.
#include "graph_op.h"

namespace qz_emulator_dnn {

// elementwise.cpp

// shape.cpp
std::unique_ptr<GraphOpKernel> BuildIdentity(const GraphOpCheck& check);

// quantisation.cpp

// matrix.cpp
std::unique_ptr<GraphOpKernel> BuildMatMul(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGemm(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildQLinearMatMul(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildMatMulInteger(const GraphOpCheck& check);

// convolution.cpp
std::unique_ptr<GraphOpKernel> BuildConv(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildConvInteger(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildQLinearConv(const GraphOpCheck& check);

// pooling.cpp
std::unique_ptr<GraphOpKernel> BuildMaxPool(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildAveragePool(const GraphOpCheck& check);
std::unique_ptr<GraphOpKernel> BuildGlobalAveragePool(const GraphOpCheck& check);

const std::vector<GraphOpEntry>& GraphOpTable() {
    static const std::vector<GraphOpEntry> table = {
        // name, operands min..max, results min..max, attributes, builder

        // elementwise

        // shape
        {"Identity", 1, 1, 1, 1, {}, BuildIdentity},

        // quantisation

        // matrix
        {"MatMul", 2, 2, 1, 1, {}, BuildMatMul},
        {"Gemm", 2, 3, 1, 1, {"alpha", "beta", "transA", "transB"}, BuildGemm},
        {"QLinearMatMul", 8, 8, 1, 1, {}, BuildQLinearMatMul},
        {"MatMulInteger", 2, 4, 1, 1, {}, BuildMatMulInteger},

        // convolution
        {"Conv", 2, 3, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildConv},
        {"ConvInteger", 2, 4, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildConvInteger},
        {"QLinearConv", 8, 9, 1, 1, {"dilations", "group", "kernel_shape", "pads", "strides"}, BuildQLinearConv},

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
    };
    return table;
}

}  // namespace qz_emulator_dnn
