// Load-time rewrites of graph operations (graph_rewrites.h).
#include "graph_rewrites.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dnn_status.h"
#include "element_types.h"
#include "ops/graph_op.h"
#include "ops/kernel_scratch.h"
#include "qzdnn.h"
#include "qzm_reader.h"

namespace qz_emulator_dnn {
namespace {

constexpr size_t kNone = ~size_t{0};

bool IsScratch(TensorRef ref) { return ref.kind == TensorKind::kScratch; }
bool Same(TensorRef a, TensorRef b) { return a.kind == b.kind && a.index == b.index; }

// Operand `position` of a checked graph operation: a constant's array, or a
// tensor.
struct Operand {
    const ParamArray* constant = nullptr;
    TensorRef tensor{TensorKind::kScratch, 0};
};

std::optional<Operand> OperandAt(const Operation& op, size_t position) {
    if (op.kind != OpKind::kGraph || position >= op.operand_sources.size()) return std::nullopt;
    const OperandSource& source = op.operand_sources[position];
    Operand operand;
    if (source.constant) {
        operand.constant = &op.params[source.index].array;
    } else {
        operand.tensor = op.inputs[source.index];
    }
    return operand;
}

const Param* Attribute(const Operation& op, const char* name) {
    for (const Param& param : op.params) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

int64_t IntAttribute(const Operation& op, const char* name, int64_t fallback) {
    const Param* param = Attribute(op, name);
    return param && param->kind == Param::Kind::kInt ? param->int_value : fallback;
}

double FloatAttribute(const Operation& op, const char* name, double fallback) {
    const Param* param = Attribute(op, name);
    if (!param) return fallback;
    if (param->kind == Param::Kind::kFloat) return param->float_value;
    if (param->kind == Param::Kind::kInt) return static_cast<double>(param->int_value);
    return std::numeric_limits<double>::quiet_NaN();
}

bool IsConstantPosition(const std::string& name) { return name.rfind("const", 0) == 0; }

uint64_t CountOf(const ParamArray& array) {
    uint64_t count = 1;
    for (uint64_t dim : array.shape) count *= dim;
    return count;
}

std::vector<double> Doubles(const ParamArray& array) {
    std::vector<double> values(CountOf(array));
    if (!values.empty()) {
        ConvertElements(array.bytes.data(), array.element_type, reinterpret_cast<uint8_t*>(values.data()), F64,
                        values.size());
    }
    return values;
}

ParamArray ArrayOf(int32_t type, std::vector<uint64_t> shape, const void* data) {
    ParamArray array;
    array.element_type = type;
    array.shape = std::move(shape);
    uint64_t count = 1;
    for (uint64_t dim : array.shape) count *= dim;
    const size_t bytes = static_cast<size_t>(count * static_cast<uint64_t>(ElementSize(type)));
    array.bytes.resize(bytes);
    if (bytes > 0) std::memcpy(array.bytes.data(), data, bytes);
    return array;
}

ParamArray ZeroScalar(int32_t type) {
    const uint64_t zero = 0;
    return ArrayOf(type, {}, &zero);
}

Param ArrayParam(std::string name, ParamArray array) {
    Param param;
    param.name = std::move(name);
    param.kind = Param::Kind::kArray;
    param.array = std::move(array);
    return param;
}

Param FloatParam(std::string name, double value) {
    Param param;
    param.name = std::move(name);
    param.kind = Param::Kind::kFloat;
    param.float_value = value;
    return param;
}

// Who writes and who reads each scratch tensor, and which tensors are read
// by something that is not a graph operation.
class GraphIndex {
public:
    explicit GraphIndex(const Model& model)
        : producer_(model.scratch.size(), kNone), readers_(model.scratch.size(), 0) {
        for (size_t i = 0; i < model.ops.size(); ++i) {
            for (const TensorRef& ref : model.ops[i].inputs) {
                if (IsScratch(ref)) ++readers_[ref.index];
            }
            for (const TensorRef& ref : model.ops[i].outputs) {
                if (IsScratch(ref)) producer_[ref.index] = producer_[ref.index] == kNone ? i : kNone - 1;
            }
        }
    }

    // The one operation that writes a scratch tensor, or kNone.
    size_t Producer(TensorRef ref) const {
        if (!IsScratch(ref) || producer_[ref.index] >= kNone - 1) return kNone;
        return producer_[ref.index];
    }
    size_t Readers(TensorRef ref) const { return IsScratch(ref) ? readers_[ref.index] : kNone; }

private:
    std::vector<size_t> producer_;  // kNone - 1: written by several
    std::vector<size_t> readers_;
};

// A DequantizeLinear operation's parts: its quantised operand and the
// constant scale and zero point it takes.
struct Dequantisation {
    Operand data;
    const ParamArray* scale = nullptr;
    const ParamArray* zero_point = nullptr;  // null: zero
    int64_t axis = 1;
};

std::optional<Dequantisation> DequantisationAt(const Operation& op) {
    if (op.kind != OpKind::kGraph || op.name != "DequantizeLinear") return std::nullopt;
    if (IntAttribute(op, "block_size", 0) != 0) return std::nullopt;
    const std::optional<Operand> data = OperandAt(op, 0), scale = OperandAt(op, 1);
    if (!data || !scale || !scale->constant || scale->constant->element_type != F32) return std::nullopt;
    Dequantisation parts{*data, scale->constant, nullptr, IntAttribute(op, "axis", 1)};
    if (op.operand_sources.size() > 2) {
        const std::optional<Operand> zero_point = OperandAt(op, 2);
        if (!zero_point || !zero_point->constant) return std::nullopt;
        parts.zero_point = zero_point->constant;
    }
    return parts;
}

// The operand of a fused operation that a dequantised value provides: the
// quantised data, its scale, its zero point (a zero of the data's type when
// absent).
struct QuantisedOperand {
    Operand data;
    int32_t type = 0;
    std::vector<uint64_t> dims;
    ParamArray scale;
    ParamArray zero_point;
    int64_t axis = 1;  // made non-negative
};

class QuantisedRewriter {
public:
    explicit QuantisedRewriter(Model& model) : model_(model) {}

    // Fuses every pattern it finds.
    void FuseAll() {
        for (size_t i = 0; i < model_.ops.size(); ++i) i -= TryFuse(i);
    }

private:
    const TensorInfo& Info(TensorRef ref) const { return model_.Tensor(ref); }

    // A tensor operand made by a DequantizeLinear of S8/U8 data whose scale
    // and zero point are constants (per tensor, or per channel where
    // per_channel_axis names the only axis allowed).
    std::optional<QuantisedOperand> Dequantised(const GraphIndex& index, const Operand& operand,
                                                bool constant_data) const {
        if (operand.constant) return std::nullopt;
        const size_t producer = index.Producer(operand.tensor);
        if (producer == kNone) return std::nullopt;
        const std::optional<Dequantisation> parts = DequantisationAt(model_.ops[producer]);
        if (!parts) return std::nullopt;
        QuantisedOperand result;
        result.data = parts->data;
        if (parts->data.constant) {
            if (!constant_data) return std::nullopt;
            result.type = parts->data.constant->element_type;
            result.dims = parts->data.constant->shape;
        } else {
            if (constant_data) return std::nullopt;
            const TensorInfo& info = Info(parts->data.tensor);
            result.type = info.element_type;
            for (int32_t dim : info.dims) result.dims.push_back(static_cast<uint64_t>(dim));
        }
        if (result.type != S8 && result.type != U8) return std::nullopt;
        result.scale = *parts->scale;
        if (parts->zero_point) {
            if (parts->zero_point->element_type != result.type) return std::nullopt;
            result.zero_point = *parts->zero_point;
        } else {
            result.zero_point = ZeroScalar(result.type);
        }
        const int64_t rank = static_cast<int64_t>(result.dims.size());
        result.axis = parts->axis < 0 ? parts->axis + rank : parts->axis;
        return result;
    }

    // The values of an operand fixed at load: a constant, or a
    // DequantizeLinear of a 1-d constant (per tensor, or one scale per
    // element), computed exactly in double.
    std::optional<std::vector<double>> ConstantValues(const GraphIndex& index, const Operand& operand) const {
        if (operand.constant) return Doubles(*operand.constant);
        const size_t producer = index.Producer(operand.tensor);
        if (producer == kNone) return std::nullopt;
        const std::optional<Dequantisation> parts = DequantisationAt(model_.ops[producer]);
        if (!parts || !parts->data.constant || parts->data.constant->shape.size() > 1) return std::nullopt;
        std::vector<double> values = Doubles(*parts->data.constant);
        const std::vector<double> scales = Doubles(*parts->scale);
        const std::vector<double> zero_points =
            parts->zero_point ? Doubles(*parts->zero_point) : std::vector<double>(scales.size(), 0.0);
        if ((scales.size() != 1 && scales.size() != values.size()) || zero_points.size() != scales.size()) {
            return std::nullopt;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            const size_t at = scales.size() == 1 ? 0 : i;
            values[i] = (values[i] - zero_points[at]) * scales[at];
        }
        return values;
    }

    // The real-valued bias a Conv or Gemm operand provides, one value per
    // output channel: a float constant, or a DequantizeLinear of constant
    // integers. Empty when there is none; nullopt when it cannot be read.
    std::optional<std::vector<double>> RealBias(const GraphIndex& index, const Operation& op, size_t position,
                                                uint64_t channels) const {
        if (position >= op.operand_sources.size()) return std::vector<double>{};
        const std::optional<Operand> operand = OperandAt(op, position);
        if (!operand) return std::nullopt;
        if (operand->constant && !IsFloatType(operand->constant->element_type)) return std::nullopt;
        std::optional<std::vector<double>> found = ConstantValues(index, *operand);
        if (!found) return std::nullopt;
        std::vector<double> values = std::move(*found);
        if (values.size() == 1 && channels != 1) values.assign(channels, values[0]);
        if (values.size() != channels) return std::nullopt;
        return values;
    }

    // Whether a per-channel quantisation lies along `axis` with `channels`
    // values (per-tensor passes).
    static bool ChannelsAlong(const QuantisedOperand& operand, int64_t axis, uint64_t channels) {
        const uint64_t count = CountOf(operand.scale);
        if (count == 1) return CountOf(operand.zero_point) == 1;
        return operand.axis == axis && count == channels && CountOf(operand.zero_point) == channels &&
               operand.scale.shape.size() == 1;
    }

    // Fuses the pattern that ends in the quantisation at q_position, if it is
    // one; returns how many operations before that position it removed.
    size_t TryFuse(size_t q_position) {
        const Operation& quantise = model_.ops[q_position];
        if (quantise.kind != OpKind::kGraph || quantise.name != "QuantizeLinear") return 0;
        if (IntAttribute(quantise, "block_size", 0) != 0 || quantise.outputs.size() != 1) return 0;
        const std::optional<Operand> q_input = OperandAt(quantise, 0), y_scale = OperandAt(quantise, 1);
        if (!q_input || q_input->constant || !y_scale || !y_scale->constant) return 0;
        if (y_scale->constant->element_type != F32 || CountOf(*y_scale->constant) != 1) return 0;
        const int32_t result_type = Info(quantise.outputs[0]).element_type;
        if (result_type != S8 && result_type != U8) return 0;
        ParamArray y_zero_point = ZeroScalar(result_type);
        if (quantise.operand_sources.size() > 2) {
            const std::optional<Operand> zero_point = OperandAt(quantise, 2);
            if (!zero_point || !zero_point->constant || CountOf(*zero_point->constant) != 1 ||
                zero_point->constant->element_type != result_type) {
                return 0;
            }
            y_zero_point = *zero_point->constant;
        }

        const GraphIndex index(model_);
        TensorRef value = q_input->tensor;
        if (index.Readers(value) != 1) return 0;
        const size_t chain_removed = TryFuseChain(index, q_position, value, *y_scale->constant, y_zero_point);
        if (chain_removed != kNone) return chain_removed;
        size_t producer = index.Producer(value);
        if (producer == kNone) return 0;
        // An activation between the product and the quantisation.
        double low = -std::numeric_limits<double>::infinity(), high = std::numeric_limits<double>::infinity();
        size_t activation = kNone;
        const Operation* candidate = &model_.ops[producer];
        if (candidate->kind == OpKind::kGraph && (candidate->name == "Relu" || candidate->name == "Clip")) {
            activation = producer;
            if (candidate->name == "Relu") {
                low = 0.0;
            } else {
                for (size_t bound = 1; bound < candidate->operand_sources.size(); ++bound) {
                    const std::optional<Operand> limit = OperandAt(*candidate, bound);
                    if (!limit || !limit->constant || CountOf(*limit->constant) != 1) return 0;
                    (bound == 1 ? low : high) = Doubles(*limit->constant)[0];
                }
            }
            const std::optional<Operand> activated = OperandAt(*candidate, 0);
            if (!activated || activated->constant || index.Readers(activated->tensor) != 1) return 0;
            value = activated->tensor;
            producer = index.Producer(value);
            if (producer == kNone) return 0;
        }
        const Operation& product = model_.ops[producer];
        if (product.kind != OpKind::kGraph || Info(value).element_type != F32) return 0;
        Operation fused;
        fused.kind = OpKind::kGraph;
        fused.outputs = quantise.outputs;
        if (product.name == "MaxPool") {
            if (activation != kNone || !PoolQuantised(index, product, *y_scale->constant, y_zero_point, &fused)) {
                return 0;
            }
        } else if (product.name == "BatchNormalization") {
            if (!FuseBatchNormalization(index, product, *y_scale->constant, y_zero_point, &fused)) return 0;
        } else if (product.name == "Add" || product.name == "Mul") {
            if (!FuseElementwise(index, product, *y_scale->constant, y_zero_point, &fused)) return 0;
        } else if (product.name == "GlobalAveragePool") {
            if (!FuseGlobalAverage(index, product, *y_scale->constant, y_zero_point, &fused)) return 0;
        } else if (!FuseProduct(index, product, *y_scale->constant, y_zero_point, &fused)) {
            return 0;
        }
        if (!std::isinf(low)) fused.params.push_back(FloatParam("activation_min", low));
        if (!std::isinf(high)) fused.params.push_back(FloatParam("activation_max", high));
        try {
            PrepareGraphOperation(model_, fused, q_position, *FindGraphOp(fused.name));
        } catch (const QzmLoadError&) {
            return 0;  // a form the integer operations do not take: left as it is
        }
        // The fused operation takes the quantisation's place; the product and
        // the activation go, and whatever fed only them goes with them later.
        model_.ops[q_position] = std::move(fused);
        std::vector<size_t> removed{producer};
        if (activation != kNone) removed.push_back(activation);
        RemoveOps(removed);
        return removed.size();
    }

    // A MaxPool between a dequantisation and a quantisation with the same
    // scale and zero point takes the largest quantised value itself: the
    // two conversions give back the integers they started from, and both
    // keep the order of values.
    bool PoolQuantised(const GraphIndex& index, const Operation& pool, const ParamArray& y_scale,
                       const ParamArray& y_zero_point, Operation* fused) const {
        if (pool.outputs.size() != 1) return false;
        const std::optional<Operand> operand = OperandAt(pool, 0);
        if (!operand) return false;
        const std::optional<QuantisedOperand> x = Dequantised(index, *operand, false);
        if (!x || CountOf(x->scale) != 1 || CountOf(x->zero_point) != 1) return false;
        if (IsScratch(x->data.tensor) && index.Producer(x->data.tensor) == kNone) return false;
        if (x->scale.bytes != y_scale.bytes || x->zero_point.bytes != y_zero_point.bytes ||
            x->zero_point.element_type != y_zero_point.element_type) {
            return false;
        }
        fused->name = "MaxPool";
        fused->inputs = {x->data.tensor};
        for (const Param& param : pool.params) {
            if (!IsConstantPosition(param.name)) fused->params.push_back(param);
        }
        return true;
    }

    // A BatchNormalization of a quantised tensor, with constant statistics:
    // one gain and one shift per channel, applied to the exact value.
    bool FuseBatchNormalization(const GraphIndex& index, const Operation& norm, const ParamArray& y_scale,
                                const ParamArray& y_zero_point, Operation* fused) const {
        if (norm.outputs.size() != 1 || IntAttribute(norm, "training_mode", 0) != 0) return false;
        const std::optional<Operand> operand = OperandAt(norm, 0);
        if (!operand) return false;
        const std::optional<QuantisedOperand> x = Dequantised(index, *operand, false);
        if (!x || CountOf(x->scale) != 1 || CountOf(x->zero_point) != 1 || x->dims.size() < 2) return false;
        if (IsScratch(x->data.tensor) && index.Producer(x->data.tensor) == kNone) return false;
        std::vector<std::vector<double>> statistics;  // scale, bias, mean, variance
        for (size_t position = 1; position <= 4; ++position) {
            const std::optional<Operand> statistic = OperandAt(norm, position);
            if (!statistic) return false;
            std::optional<std::vector<double>> values = ConstantValues(index, *statistic);
            if (!values || values->size() != x->dims[1]) return false;
            statistics.push_back(std::move(*values));
        }
        const double epsilon = FloatAttribute(norm, "epsilon", 1e-5);
        if (std::isnan(epsilon)) return false;
        std::vector<double> gain, shift;
        for (size_t c = 0; c < statistics[0].size(); ++c) {
            gain.push_back(statistics[0][c] / std::sqrt(statistics[3][c] + epsilon));
            shift.push_back(statistics[1][c] - statistics[2][c] * gain.back());
        }
        const uint64_t channels = x->dims[1];
        fused->name = "IntegerChannelAffine";
        fused->inputs = {x->data.tensor};
        fused->params.push_back(ArrayParam("const1", x->scale));
        fused->params.push_back(ArrayParam("const2", x->zero_point));
        fused->params.push_back(ArrayParam("const3", ArrayOf(F64, {channels}, gain.data())));
        fused->params.push_back(ArrayParam("const4", ArrayOf(F64, {channels}, shift.data())));
        fused->params.push_back(ArrayParam("const5", y_scale));
        fused->params.push_back(ArrayParam("const6", y_zero_point));
        return true;
    }

    // Two quantised tensors of the result's shape, added or multiplied.
    bool FuseElementwise(const GraphIndex& index, const Operation& op, const ParamArray& y_scale,
                         const ParamArray& y_zero_point, Operation* fused) const {
        const std::optional<Operand> a_operand = OperandAt(op, 0), b_operand = OperandAt(op, 1);
        if (!a_operand || !b_operand) return false;
        std::optional<QuantisedOperand> a = Dequantised(index, *a_operand, false);
        std::optional<QuantisedOperand> b = Dequantised(index, *b_operand, false);
        if (!a || !b) return false;
        // The fused operation takes the operand that may be broadcast second;
        // both operations are commutative.
        std::vector<uint64_t> result_dims;
        for (int32_t dim : Info(op.outputs[0]).dims) result_dims.push_back(static_cast<uint64_t>(dim));
        if (a->dims != result_dims && b->dims == result_dims) std::swap(a, b);
        for (const QuantisedOperand* operand : {&*a, &*b}) {
            if (CountOf(operand->scale) != 1 || CountOf(operand->zero_point) != 1) return false;
            if (IsScratch(operand->data.tensor) && index.Producer(operand->data.tensor) == kNone) return false;
        }
        fused->name = op.name == "Add" ? "IntegerAdd" : "IntegerMul";
        fused->inputs = {a->data.tensor, b->data.tensor};
        fused->params.push_back(ArrayParam("const1", a->scale));
        fused->params.push_back(ArrayParam("const2", a->zero_point));
        fused->params.push_back(ArrayParam("const4", b->scale));
        fused->params.push_back(ArrayParam("const5", b->zero_point));
        fused->params.push_back(ArrayParam("const6", y_scale));
        fused->params.push_back(ArrayParam("const7", y_zero_point));
        return true;
    }

    // The mean of each plane of a quantised tensor (per-tensor scale and
    // zero point), quantised: an integer sum and one rounding.
    bool FuseGlobalAverage(const GraphIndex& index, const Operation& pool, const ParamArray& y_scale,
                           const ParamArray& y_zero_point, Operation* fused) const {
        const std::optional<Operand> operand = OperandAt(pool, 0);
        if (pool.outputs.size() != 1 || !operand) return false;
        const std::optional<QuantisedOperand> x = Dequantised(index, *operand, false);
        if (!x || CountOf(x->scale) != 1 || CountOf(x->zero_point) != 1) return false;
        if (IsScratch(x->data.tensor) && index.Producer(x->data.tensor) == kNone) return false;
        fused->name = "IntegerGlobalAveragePool";
        fused->inputs = {x->data.tensor};
        fused->params.push_back(ArrayParam("const1", x->scale));
        fused->params.push_back(ArrayParam("const2", x->zero_point));
        fused->params.push_back(ArrayParam("const3", y_scale));
        fused->params.push_back(ArrayParam("const4", y_zero_point));
        return true;
    }

    // The element-wise steps a table of 256 results can stand for: each
    // result element is a function of the same element of its operands.
    static bool ElementwiseStep(const Operation& op) {
        static const char* const kSteps[] = {"Add",  "Sub", "Mul",      "Div",       "Clip", "Relu", "Sigmoid",
                                             "Tanh", "Exp", "Softplus", "LeakyRelu", "Neg",  "Abs"};
        if (op.kind != OpKind::kGraph || op.outputs.size() != 1) return false;
        return std::find(std::begin(kSteps), std::end(kSteps), op.name) != std::end(kSteps);
    }

    // Element-wise steps that compute one tensor from one dequantised
    // tensor (read any number of times) and single-value constants, in an
    // order in which each step follows those it reads.
    struct Chain {
        size_t dequantisation = kNone;
        TensorRef source{};
        std::vector<size_t> steps;
    };
    static constexpr size_t kMostChainSteps = 16;

    // Adds the steps that make `value` to chain; false where it is not made
    // so. Every tensor a step makes must be read by that one reader (the
    // quantisation's operand is checked by the caller), so that the steps
    // can all go.
    bool CollectChain(const GraphIndex& index, TensorRef value, Chain& chain, bool read_once_checked) const {
        const size_t producer = index.Producer(value);
        if (producer == kNone) return false;
        const Operation& op = model_.ops[producer];
        if (op.kind == OpKind::kGraph && op.name == "DequantizeLinear") {
            if (chain.dequantisation == kNone) {
                chain.dequantisation = producer;
                chain.source = value;
            }
            return chain.dequantisation == producer;
        }
        if (!ElementwiseStep(op) || chain.steps.size() >= kMostChainSteps) return false;
        if (Info(value).element_type != F32 || (!read_once_checked && index.Readers(value) != 1)) return false;
        for (size_t position = 0; position < op.operand_sources.size(); ++position) {
            const std::optional<Operand> operand = OperandAt(op, position);
            if (!operand) return false;
            if (operand->constant) {
                if (CountOf(*operand->constant) != 1 || !IsFloatType(operand->constant->element_type)) return false;
                continue;
            }
            const bool source = chain.dequantisation != kNone && Same(operand->tensor, chain.source);
            if (!source && !CollectChain(index, operand->tensor, chain, false)) return false;
        }
        chain.steps.push_back(producer);
        return true;
    }

    // One step of a chain on real values: the operands' values (the
    // constants' own), in double, as ONNX defines the operation.
    static double StepValue(const Operation& op, const std::vector<double>& operands) {
        const double a = operands[0];
        if (op.name == "Add") return a + operands[1];
        if (op.name == "Sub") return a - operands[1];
        if (op.name == "Mul") return a * operands[1];
        if (op.name == "Div") return a / operands[1];
        if (op.name == "Clip") {
            double result = a;
            if (operands.size() > 1) result = std::max(result, operands[1]);
            if (operands.size() > 2) result = std::min(result, operands[2]);
            return result;
        }
        if (op.name == "Relu") return std::max(a, 0.0);
        if (op.name == "Sigmoid") return 1.0 / (1.0 + std::exp(-a));
        if (op.name == "Tanh") return std::tanh(a);
        if (op.name == "Exp") return std::exp(a);
        if (op.name == "Softplus") return std::log1p(std::exp(a));
        if (op.name == "LeakyRelu") return a < 0.0 ? FloatAttribute(op, "alpha", 0.01) * a : a;
        if (op.name == "Neg") return -a;
        return std::fabs(a);  // Abs
    }

    // A chain of element-wise steps between a dequantisation (per-tensor
    // scale and zero point) and the quantisation at q_position: its result
    // depends on the input's byte alone, so it becomes a table of 256
    // results (IntegerLookup), each the steps' value of the exact input in
    // double, rounded once half to even and saturated, as an integer
    // accelerator looks its activations up. Returns how many operations
    // before q_position it removed, or kNone where the pattern is not one.
    size_t TryFuseChain(const GraphIndex& index, size_t q_position, TensorRef value, const ParamArray& y_scale,
                        const ParamArray& y_zero_point) {
        Chain chain;
        if (!CollectChain(index, value, chain, true)) return kNone;
        // A Relu or Clip alone is left as it is, its dequantised tensor
        // there for `qzm compare` to show: a table would save little.
        const bool computes = std::any_of(chain.steps.begin(), chain.steps.end(), [&](size_t step) {
            return model_.ops[step].name != "Relu" && model_.ops[step].name != "Clip";
        });
        if (!computes) return kNone;
        const std::optional<QuantisedOperand> x = Dequantised(index, Operand{nullptr, chain.source}, false);
        if (!x || CountOf(x->scale) != 1 || CountOf(x->zero_point) != 1) return kNone;
        if (IsScratch(x->data.tensor) && index.Producer(x->data.tensor) == kNone) return kNone;
        const std::vector<int32_t>& dims = Info(chain.source).dims;
        for (size_t step : chain.steps) {
            if (Info(model_.ops[step].outputs[0]).dims != dims) return kNone;
        }
        const double x_scale = Doubles(x->scale)[0], x_zero = Doubles(x->zero_point)[0];
        const double result_scale = Doubles(y_scale)[0], result_zero = Doubles(y_zero_point)[0];
        const int32_t result_type = y_zero_point.element_type;
        const double lowest = result_type == S8 ? -128.0 : 0.0, highest = result_type == S8 ? 127.0 : 255.0;
        uint8_t table[256];
        std::vector<double> step_values(chain.steps.size());
        for (int byte = 0; byte < 256; ++byte) {
            const double q = x->type == S8 ? static_cast<int8_t>(byte) : byte;
            const double input = (q - x_zero) * x_scale;
            for (size_t s = 0; s < chain.steps.size(); ++s) {
                const Operation& op = model_.ops[chain.steps[s]];
                std::vector<double> operands;
                for (size_t position = 0; position < op.operand_sources.size(); ++position) {
                    const Operand operand = *OperandAt(op, position);
                    if (operand.constant) {
                        operands.push_back(Doubles(*operand.constant)[0]);
                    } else if (Same(operand.tensor, chain.source)) {
                        operands.push_back(input);
                    } else {
                        const size_t made_by = index.Producer(operand.tensor);
                        const size_t at = static_cast<size_t>(
                            std::find(chain.steps.begin(), chain.steps.end(), made_by) - chain.steps.begin());
                        operands.push_back(step_values[at]);
                    }
                }
                step_values[s] = StepValue(op, operands);
            }
            const double steps = step_values.back() / result_scale + result_zero;
            if (std::isnan(steps)) return kNone;
            const double rounded = std::min(std::max(std::nearbyint(steps), lowest), highest);
            table[byte] = static_cast<uint8_t>(static_cast<int32_t>(rounded));  // two's complement for S8
        }
        Operation fused;
        fused.kind = OpKind::kGraph;
        fused.name = "IntegerLookup";
        fused.inputs = {x->data.tensor};
        fused.outputs = model_.ops[q_position].outputs;
        fused.params.push_back(ArrayParam("const1", ArrayOf(result_type, {256}, table)));
        try {
            PrepareGraphOperation(model_, fused, q_position, *FindGraphOp(fused.name));
        } catch (const QzmLoadError&) {
            return kNone;
        }
        model_.ops[q_position] = std::move(fused);
        RemoveOps(chain.steps);
        return chain.steps.size();
    }

    // A convolution or matrix product of a quantised tensor by constant
    // quantised weights, with an optional bias.
    bool FuseProduct(const GraphIndex& index, const Operation& product, const ParamArray& y_scale,
                     const ParamArray& y_zero_point, Operation* fused) const {
        const bool conv = product.name == "Conv";
        if (!conv && product.name != "MatMul" && product.name != "Gemm") return false;

        const std::optional<Operand> x_operand = OperandAt(product, 0), w_operand = OperandAt(product, 1);
        if (!x_operand || !w_operand) return false;
        std::optional<QuantisedOperand> x = Dequantised(index, *x_operand, false);
        std::optional<QuantisedOperand> w = Dequantised(index, *w_operand, true);
        if (!x || !w || CountOf(x->scale) != 1 || CountOf(x->zero_point) != 1) return false;
        // The fused operation reads the quantised input where the quantisation
        // was: nothing may write it in between.
        if (IsScratch(x->data.tensor) && index.Producer(x->data.tensor) == kNone) return false;

        fused->inputs = {x->data.tensor};
        ParamArray weights = *w->data.constant;
        uint64_t channels = 0;
        size_t bias_position = 2;
        if (conv) {
            if (w->dims.size() < 3) return false;
            channels = w->dims[0];
            if (!ChannelsAlong(*w, 0, channels)) return false;
            fused->name = "IntegerConv";
            for (const Param& param : product.params) {
                if (!IsConstantPosition(param.name)) fused->params.push_back(param);
            }
        } else {
            if (w->dims.size() != 2 || x->dims.size() < 2) return false;
            int64_t column_axis = 1;
            if (product.name == "Gemm") {
                if (IntAttribute(product, "transA", 0) != 0 || FloatAttribute(product, "alpha", 1.0) != 1.0 ||
                    FloatAttribute(product, "beta", 1.0) != 1.0 || x->dims.size() != 2) {
                    return false;
                }
                if (IntAttribute(product, "transB", 0) != 0) {
                    // B [N, K] becomes [K, N]: still the same quantised bytes.
                    const uint64_t n = w->dims[0], k = w->dims[1];
                    const size_t size = static_cast<size_t>(ElementSize(weights.element_type));
                    std::vector<uint8_t> transposed(weights.bytes.size());
                    for (uint64_t row = 0; row < n; ++row) {
                        for (uint64_t column = 0; column < k; ++column) {
                            std::memcpy(&transposed[(column * n + row) * size],
                                        &weights.bytes[(row * k + column) * size], size);
                        }
                    }
                    weights.bytes = std::move(transposed);
                    weights.shape = {k, n};
                    column_axis = 0;
                }
            }
            channels = weights.shape[1];
            if (!ChannelsAlong(*w, column_axis, channels)) return false;
            fused->name = "IntegerMatMul";
        }
        const std::optional<std::vector<double>> bias = RealBias(index, product, bias_position, channels);
        if (!bias) return false;
        fused->params.push_back(ArrayParam("const1", x->scale));
        fused->params.push_back(ArrayParam("const2", x->zero_point));
        fused->params.push_back(ArrayParam("const3", std::move(weights)));
        fused->params.push_back(ArrayParam("const4", w->scale));
        fused->params.push_back(ArrayParam("const5", w->zero_point));
        fused->params.push_back(ArrayParam("const6", y_scale));
        fused->params.push_back(ArrayParam("const7", y_zero_point));
        if (!bias->empty()) fused->params.push_back(ArrayParam("const8", ArrayOf(F64, {channels}, bias->data())));
        return true;
    }

    void RemoveOps(std::vector<size_t> positions) {
        std::sort(positions.rbegin(), positions.rend());
        for (size_t position : positions) model_.ops.erase(model_.ops.begin() + static_cast<std::ptrdiff_t>(position));
    }

    Model& model_;
};

// Computes at load every graph operation whose operands are all constants,
// and hands its results to the operations that read them as constants.
class ConstantEvaluator {
public:
    explicit ConstantEvaluator(Model& model) : model_(model) {}

    void EvaluateAll() {
        // Kernels' scratch for these runs only, freed once the model is loaded.
        KernelScratch scratch;
        const KernelScratchScope scope(&scratch);
        for (size_t position = 0; position < model_.ops.size(); ++position) {
            Operation& op = model_.ops[position];
            if (op.kind != OpKind::kGraph || !op.inputs.empty() || op.outputs.empty()) continue;
            bool all_scratch = true;
            for (const TensorRef& ref : op.outputs) all_scratch = all_scratch && IsScratch(ref);
            if (!all_scratch || !ReadersAreGraphOps(op.outputs)) continue;
            std::vector<ParamArray> results;
            if (!Evaluate(op, &results)) continue;
            for (size_t r = 0; r < op.outputs.size(); ++r) HandToReaders(op.outputs[r], results[r], position);
        }
    }

private:
    bool ReadersAreGraphOps(const std::vector<TensorRef>& refs) const {
        for (const Operation& op : model_.ops) {
            for (const TensorRef& input : op.inputs) {
                for (const TensorRef& ref : refs) {
                    if (Same(input, ref) && op.kind != OpKind::kGraph) return false;
                }
            }
        }
        return true;
    }

    bool Evaluate(const Operation& op, std::vector<ParamArray>* results) const {
        std::vector<const uint8_t*> operands;
        for (const OperandSource& source : op.operand_sources)
            operands.push_back(op.params[source.index].array.bytes.data());
        std::vector<uint8_t*> result_bytes;
        for (const TensorRef& ref : op.outputs) {
            const TensorInfo& info = model_.Tensor(ref);
            ParamArray array;
            array.element_type = info.element_type;
            array.shape.assign(info.dims.begin(), info.dims.end());
            array.bytes.assign(
                static_cast<size_t>(CountOf(array) * static_cast<uint64_t>(ElementSize(info.element_type))), 0);
            results->push_back(std::move(array));
        }
        for (ParamArray& array : *results) result_bytes.push_back(array.bytes.data());
        try {
            op.kernel->Run(operands, result_bytes);
        } catch (const std::exception&) {
            return false;  // left to fail (or not) when a task runs it, as before
        }
        return true;
    }

    // Every graph operation that reads `ref` takes `value` as a constant at
    // that operand position instead, and is checked and built again.
    void HandToReaders(TensorRef ref, const ParamArray& value, size_t producer_position) {
        for (size_t position = producer_position + 1; position < model_.ops.size(); ++position) {
            Operation& op = model_.ops[position];
            bool reads = false;
            for (const TensorRef& input : op.inputs) reads = reads || Same(input, ref);
            if (!reads) continue;
            Operation rebuilt = op;
            std::vector<size_t> erased;
            for (size_t at = 0; at < op.operand_sources.size(); ++at) {
                const OperandSource& source = op.operand_sources[at];
                if (source.constant || !Same(op.inputs[source.index], ref)) continue;
                rebuilt.params.push_back(ArrayParam("const" + std::to_string(at), value));
                erased.push_back(source.index);
            }
            std::sort(erased.rbegin(), erased.rend());
            for (size_t index : erased)
                rebuilt.inputs.erase(rebuilt.inputs.begin() + static_cast<std::ptrdiff_t>(index));
            const GraphOpEntry* entry = FindGraphOp(rebuilt.name);
            if (entry == nullptr) continue;
            try {
                PrepareGraphOperation(model_, rebuilt, position, *entry);
            } catch (const QzmLoadError&) {
                continue;  // this reader keeps reading the tensor
            }
            op = std::move(rebuilt);
        }
    }

    Model& model_;
};

// Drops graph operations none of whose results is read or is a model
// output, until there are none.
void DropUnreadOperations(Model& model) {
    for (bool dropped = true; dropped;) {
        dropped = false;
        const GraphIndex index(model);
        for (size_t position = model.ops.size(); position-- > 0;) {
            const Operation& op = model.ops[position];
            if (op.kind != OpKind::kGraph || op.outputs.empty()) continue;
            bool unread = true;
            for (const TensorRef& ref : op.outputs) unread = unread && IsScratch(ref) && index.Readers(ref) == 0;
            if (!unread) continue;
            model.ops.erase(model.ops.begin() + static_cast<std::ptrdiff_t>(position));
            dropped = true;
            break;
        }
    }
}

// A float Conv whose only reader is a Relu or a Clip with constant bounds
// becomes one ConvClip that clips each result as it stores it: the
// activation's pass over the whole tensor goes.
void FuseFloatActivations(Model& model) {
    for (size_t position = 0; position < model.ops.size(); ++position) {
        const Operation& activation = model.ops[position];
        if (activation.kind != OpKind::kGraph || (activation.name != "Relu" && activation.name != "Clip")) continue;
        const GraphIndex index(model);
        const std::optional<Operand> input = OperandAt(activation, 0);
        if (!input || input->constant || index.Readers(input->tensor) != 1 || activation.outputs.size() != 1) continue;
        if (IsScratch(activation.outputs[0]) && index.Producer(activation.outputs[0]) != position) continue;
        const size_t producer = index.Producer(input->tensor);
        if (producer == kNone || producer > position) continue;
        const Operation& conv = model.ops[producer];
        if (conv.kind != OpKind::kGraph || conv.name != "Conv" || conv.outputs.size() != 1) continue;
        if (model.Tensor(input->tensor).element_type != F32) continue;
        double low = 0.0, high = std::numeric_limits<double>::infinity();
        if (activation.name == "Clip") {
            low = -std::numeric_limits<double>::infinity();
            bool constant_bounds = true;
            for (size_t bound = 1; bound < activation.operand_sources.size(); ++bound) {
                const std::optional<Operand> limit = OperandAt(activation, bound);
                if (!limit || !limit->constant || CountOf(*limit->constant) != 1 ||
                    limit->constant->element_type != F32) {
                    constant_bounds = false;
                    break;
                }
                (bound == 1 ? low : high) = Doubles(*limit->constant)[0];
            }
            if (!constant_bounds) continue;
        }
        Operation fused = conv;
        fused.name = "ConvClip";
        fused.outputs = activation.outputs;
        if (!std::isinf(low) || std::isnan(low)) fused.params.push_back(FloatParam("activation_min", low));
        if (!std::isinf(high) || std::isnan(high)) fused.params.push_back(FloatParam("activation_max", high));
        try {
            PrepareGraphOperation(model, fused, producer, *FindGraphOp(fused.name));
        } catch (const QzmLoadError&) {
            continue;
        }
        model.ops[producer] = std::move(fused);
        model.ops.erase(model.ops.begin() + static_cast<std::ptrdiff_t>(position));
        --position;
    }
}

}  // namespace

void RewriteGraph(Model& model) {
    QuantisedRewriter(model).FuseAll();
    DropUnreadOperations(model);
    ConstantEvaluator(model).EvaluateAll();
    DropUnreadOperations(model);
    FuseFloatActivations(model);
}

}  // namespace qz_emulator_dnn
