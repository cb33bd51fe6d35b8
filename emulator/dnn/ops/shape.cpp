// Shape operators: they move elements without computing on them.
#include <cstring>

#include "element_types.h"
#include "graph_op.h"

namespace qz_emulator_dnn {
namespace {

// Copies the operand's bytes unchanged: every operator whose result is its
// operand in another shape (Identity, Reshape, Flatten, ...).
class ByteCopyKernel : public GraphOpKernel {
public:
    explicit ByteCopyKernel(uint64_t bytes) : bytes_(bytes) {}
    void Run(const std::vector<const uint8_t*>& inputs, const std::vector<uint8_t*>& outputs) const override {
        if (bytes_ > 0) std::memcpy(outputs[0], inputs[0], bytes_);
    }

private:
    uint64_t bytes_;
};

}  // namespace

std::unique_ptr<GraphOpKernel> BuildIdentity(const GraphOpCheck& check) {
    const OperandInfo& in = check.Input(0);
    const OperandInfo& out = check.Output(0);
    check.RequireSameType(in, out);
    check.RequireDims(out, in.dims);
    return std::make_unique<ByteCopyKernel>(in.Count() * static_cast<uint64_t>(ElementSize(in.element_type)));
}

}  // namespace qz_emulator_dnn
