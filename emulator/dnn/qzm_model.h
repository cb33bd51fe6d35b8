// A model as loaded from a .qzm file: immutable once loaded, shared by the
// model set and by every task built from it (a task keeps its model alive
// even if the set is released first).
#ifndef QZ_EMULATOR_DNN_QZM_MODEL_H
#define QZ_EMULATOR_DNN_QZM_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz_emulator_dnn {

constexpr uint32_t kQzmFormatVersion = 1;

struct Description {
    std::string bytes;  // any bytes, embedded zeros included
    int32_t kind = 1;
    bool is_null = true;  // handed out as a null text pointer
};

struct TensorInfo {
    std::string name;
    Description description;
    int32_t element_type = 0;
    std::vector<int32_t> dims;
    std::vector<int64_t> strides;
    int64_t byte_size = 0;
    int32_t quant_type = 0;
    int32_t quant_axis = 0;
    std::vector<float> scales;
    std::vector<int32_t> zero_points;
};

enum class TensorKind : uint32_t { kInput = 0, kOutput = 1, kScratch = 2 };

struct TensorRef {
    TensorKind kind;
    uint32_t index;
};

struct ParamArray {
    int32_t element_type = 0;
    std::vector<uint64_t> shape;
    std::vector<uint8_t> bytes;  // C order, native (little-endian) layout
};

struct Param {
    enum class Kind : uint8_t { kInt = 1, kFloat = 2, kArray = 3 };
    std::string name;
    Kind kind = Kind::kInt;
    int64_t int_value = 0;
    double float_value = 0;
    ParamArray array;
};

enum class OpKind { kCopy, kRawCopy, kDequantize, kQuantize, kMatmul, kRelu, kSoftmax, kArgmax, kDelay, kSpin, kGraph };

class GraphOpKernel;
class WorkspacePool;

// Where a graph operation's operand comes from: the next tensor reference of
// the operation, or one of its array parameters (a constant).
struct OperandSource {
    bool constant = false;
    size_t index = 0;  // into the operation's inputs, or into its params
};

struct Operation {
    OpKind kind = OpKind::kCopy;
    std::string name;
    std::vector<TensorRef> inputs;
    std::vector<TensorRef> outputs;
    std::vector<Param> params;
    // Parameters checked and decoded at load time.
    int64_t microseconds = 0;     // delay
    int64_t iterations = 0;       // spin
    std::vector<float> weights;   // matmul, rows x columns, row-major
    uint64_t weight_rows = 0;     // K
    uint64_t weight_columns = 0;  // N
    std::vector<float> bias;      // matmul, empty or weight_columns values
    // Graph operations (ONNX operators), checked and built at load time.
    std::vector<OperandSource> operand_sources;
    std::shared_ptr<const GraphOpKernel> kernel;
};

// The tensor a reference names, among the three lists of one model or task.
template <typename Tensors>
auto& SelectTensor(TensorRef ref, Tensors& inputs, Tensors& outputs, Tensors& scratch) {
    switch (ref.kind) {
        case TensorKind::kInput:
            return inputs[ref.index];
        case TensorKind::kOutput:
            return outputs[ref.index];
        default:
            return scratch[ref.index];
    }
}

struct Model {
    std::string name;
    Description description;
    std::vector<TensorInfo> inputs;
    std::vector<TensorInfo> outputs;
    std::vector<TensorInfo> scratch;
    std::vector<Operation> ops;
    // Memory its running tasks reuse (model_workspace.h); shared by every
    // task of the model, whatever the model's constness.
    std::shared_ptr<WorkspacePool> workspaces;

    const TensorInfo& Tensor(TensorRef ref) const { return SelectTensor(ref, inputs, outputs, scratch); }
};

struct ModelFile {
    Description description;
    std::vector<std::shared_ptr<const Model>> models;
};

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_QZM_MODEL_H
