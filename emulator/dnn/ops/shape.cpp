// Shape operators: they move elements without computing on them.
#include <cstring>

#include "element_types.h"
#include "graph_op.h"
#include "kernel_support.h"

namespace qz_emulator_dnn {

std::unique_ptr<GraphOpKernel> BuildIdentity(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(in, out);
    check.RequireDims(out, in.dims);
    return std::make_unique<ByteCopyKernel>(in.Count() * static_cast<uint64_t>(ElementSize(in.element_type)));
}

}  // namespace qz_emulator_dnn
