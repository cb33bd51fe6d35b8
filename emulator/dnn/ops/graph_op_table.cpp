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

// convolution.cpp

// pooling.cpp

const std::vector<GraphOpEntry>& GraphOpTable() {
    static const std::vector<GraphOpEntry> table = {
        // name, operands min..max, results min..max, attributes, builder

        // elementwise

        // shape
        {"Identity", 1, 1, 1, 1, {}, BuildIdentity},

        // quantisation

        // matrix

        // convolution

        // pooling
    };
    return table;
}

}  // namespace qz_emulator_dnn
