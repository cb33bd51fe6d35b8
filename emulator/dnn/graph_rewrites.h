// Load-time rewrites of a model's graph operations, made once when a file is
// read so that no run repeats them:
// - quantised convolutions and matrix products written in QDQ form
//   (DequantizeLinear -> Conv / MatMul / Gemm [-> Relu / Clip] ->
//   QuantizeLinear) become IntegerConv and IntegerMatMul operations, which
//   run on the integers as an integer accelerator does, and so do Add and
//   Mul of two quantised tensors (IntegerAdd, IntegerMul), MaxPool between
//   a dequantisation and a quantisation of the same scale, GlobalAveragePool
//   of a quantised tensor (IntegerGlobalAveragePool), and element-wise
//   steps on one quantised tensor (Sigmoid, Tanh, Exp, Softplus, LeakyRelu,
//   arithmetic with single values, Relu, Clip: a HardSwish as the importer
//   writes it), which become a table of 256 results (IntegerLookup);
// - every operation whose operands are all constants is computed, and the
//   operations that read its results read them as constants;
// - operations whose results nobody reads are dropped.
// What cannot be rewritten exactly is left as it was.
#ifndef QZ_EMULATOR_DNN_GRAPH_REWRITES_H
#define QZ_EMULATOR_DNN_GRAPH_REWRITES_H

#include "qzm_model.h"

namespace qz_emulator_dnn {

// Runs the three rewrites, in the order above. The model's operations must
// have been checked (ValidateOperations).
void RewriteGraph(Model& model);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_GRAPH_REWRITES_H
