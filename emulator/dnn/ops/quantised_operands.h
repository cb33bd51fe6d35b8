// What the integer products (QLinearMatMul, MatMulInteger, ConvInteger,
// QLinearConv) share: int8/uint8 operands widened to int32 less their zero
// points, the scales they requantise with, and requantisation itself.
#ifndef QZ_EMULATOR_DNN_OPS_QUANTISED_OPERANDS_H
#define QZ_EMULATOR_DNN_OPS_QUANTISED_OPERANDS_H

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "graph_op.h"

namespace qz_emulator_dnn {

// A zero point broadcast onto an operand as numpy broadcasts it: one value
// for the whole operand, or one per element through an index plan made at
// load. The values themselves are read at run time (a zero point may be a
// tensor).
class ZeroPointPlan {
public:
    // No zero point: the operand is taken as it is.
    ZeroPointPlan() = default;
    // zero_point_dims must broadcast onto operand_dims (the caller checks).
    ZeroPointPlan(const std::vector<int64_t>& operand_dims, const std::vector<int64_t>& zero_point_dims);

    // out[i] = operand[i] - zero point, as int32 kept in uint32_t (the
    // integer product engine's type). zero_point is null when absent.
    void Widen(const uint8_t* operand, int32_t operand_type, const uint8_t* zero_point, uint64_t count,
               uint32_t* out) const;

private:
    std::vector<uint32_t> index_;  // empty: one value (or none)
};

// Whether dims broadcast onto target (numpy rules, target unchanged).
bool BroadcastsOnto(const std::vector<int64_t>& dims, const std::vector<int64_t>& target);

// Checks that a zero point has the operand's element type and a shape
// that broadcasts onto it.
void RequireZeroPoint(const GraphOpCheck& check, const OperandInfo& zero_point, const OperandInfo& operand,
                      const std::vector<int64_t>& broadcast_dims);

// Checks a scale: F32 (or F16 where allowed) and count elements (a scalar
// may be 0-d or 1-d).
void RequireScale(const GraphOpCheck& check, const OperandInfo& scale, bool allow_half);
bool IsSingleValue(const OperandInfo& operand);
// Refuses unless every operand at `positions` is a constant single value.
void RequireConstantSingleValues(const GraphOpCheck& check, std::initializer_list<size_t> positions);

// Element i of a scale operand's bytes (F32 or F16) as float.
float ScaleAt(const uint8_t* bytes, int32_t type, uint64_t index);

// The multiplier that takes an int32 accumulator to the result's scale:
// input_scale * weight_scale / result_scale, the product exact and the
// quotient rounded once in double. (ONNX's float steps would round twice
// more; an integer accelerator's requantisation does not.)
double RequantisationMultiplier(float input_scale, float weight_scale, float result_scale, int32_t scale_type);

// How accumulators become quantised results: value = accumulator *
// multiplier + offset, in steps of the result's scale (the offset carries a
// real-valued bias; null for none); an activation clamps it to [low, high] (steps, -inf and
// +inf for none); then one rounding, half to even, the zero point added and
// the result type's range enforced. Multiplier and offset j are used for
// element j when per_element, else [0].
struct Requantisation {
    const double* multipliers = nullptr;
    const double* offsets = nullptr;
    bool per_element = false;
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    int32_t zero_point = 0;
    int32_t result_type = 0;  // S8 or U8
};

// Requantises count accumulators (int32 in uint32_t, or int64 in uint64_t)
// into result.
void RequantiseRow(const uint32_t* accumulators, int64_t count, const Requantisation& how, uint8_t* result);
void RequantiseRow(const uint64_t* accumulators, int64_t count, const Requantisation& how, uint8_t* result);

// The same without offsets or activation, as QLinearConv and QLinearMatMul
// requantise.
void RequantiseRow(const uint32_t* accumulators, int64_t count, const double* multipliers, bool per_element,
                   int32_t zero_point, int32_t result_type, uint8_t* result);

// Element i of an int8/uint8 zero point's bytes.
int32_t ZeroPointAt(const uint8_t* bytes, int32_t type, uint64_t index);

}  // namespace qz_emulator_dnn

#endif  // QZ_EMULATOR_DNN_OPS_QUANTISED_OPERANDS_H
