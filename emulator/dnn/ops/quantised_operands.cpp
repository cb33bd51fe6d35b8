#include "quantised_operands.h"

#include <cstring>
#include <string>

#include "element_types.h"
#include "qzdnn.h"

namespace qz_emulator_dnn {

bool BroadcastsOnto(const std::vector<int64_t>& dims, const std::vector<int64_t>& target) {
    if (dims.size() > target.size()) return false;
    const size_t skip = target.size() - dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] != 1 && dims[i] != target[skip + i]) return false;
    }
    return true;
}

ZeroPointPlan::ZeroPointPlan(const std::vector<int64_t>& operand_dims, const std::vector<int64_t>& zero_point_dims) {
    int64_t zero_point_count = 1;
    for (int64_t dim : zero_point_dims) zero_point_count *= dim;
    if (zero_point_count == 1) return;
    // Strides of the zero point seen with the operand's dims: 0 where it
    // is broadcast.
    const size_t rank = operand_dims.size();
    const size_t skip = rank - zero_point_dims.size();
    std::vector<int64_t> strides(rank, 0);
    int64_t stride = 1;
    for (size_t i = zero_point_dims.size(); i > 0; --i) {
        if (zero_point_dims[i - 1] != 1) strides[skip + i - 1] = stride;
        stride *= zero_point_dims[i - 1];
    }
    int64_t count = 1;
    for (int64_t dim : operand_dims) count *= dim;
    index_.resize(static_cast<size_t>(count));
    std::vector<int64_t> position(rank, 0);
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        index_[static_cast<size_t>(i)] = static_cast<uint32_t>(offset);
        for (size_t axis = rank; axis > 0; --axis) {
            offset += strides[axis - 1];
            if (++position[axis - 1] < operand_dims[axis - 1]) break;
            offset -= strides[axis - 1] * operand_dims[axis - 1];
            position[axis - 1] = 0;
        }
    }
}

namespace {

template <typename Source>
void WidenFrom(const Source* operand, const Source* zero_point, const std::vector<uint32_t>& index, uint64_t count,
               uint32_t* out) {
    if (zero_point == nullptr) {
        for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]));
    } else if (index.empty()) {
        const int32_t subtrahend = zero_point[0];
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]) - subtrahend);
        }
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint32_t>(static_cast<int32_t>(operand[i]) - zero_point[index[i]]);
        }
    }
}

}  // namespace

void ZeroPointPlan::Widen(const uint8_t* operand, int32_t operand_type, const uint8_t* zero_point, uint64_t count,
                          uint32_t* out) const {
    if (operand_type == S8) {
        WidenFrom(reinterpret_cast<const int8_t*>(operand), reinterpret_cast<const int8_t*>(zero_point), index_, count,
                  out);
    } else {
        WidenFrom(operand, zero_point, index_, count, out);
    }
}

void RequireZeroPoint(const GraphOpCheck& check, const OperandInfo& zero_point, const OperandInfo& operand,
                      const std::vector<int64_t>& broadcast_dims) {
    check.RequireSameType(zero_point, operand);
    if (!BroadcastsOnto(broadcast_dims, operand.dims)) {
        check.Refuse("zero point '" + zero_point.name + "' of dims " + DimsText(zero_point.dims) + " does not fit '" +
                     operand.name + "' of dims " + DimsText(operand.dims));
    }
}

bool IsSingleValue(const OperandInfo& operand) { return operand.dims.size() <= 1 && operand.Count() == 1; }

void RequireScale(const GraphOpCheck& check, const OperandInfo& scale, bool allow_half) {
    if (allow_half) {
        check.RequireType(scale, {F32, F16});
    } else {
        check.RequireType(scale, {F32});
    }
}

float ScaleAt(const uint8_t* bytes, int32_t type, uint64_t index) {
    if (type == F16) {
        uint16_t bits = 0;
        std::memcpy(&bits, bytes + index * sizeof(bits), sizeof(bits));
        return HalfToFloat(bits);
    }
    float value = 0;
    std::memcpy(&value, bytes + index * sizeof(value), sizeof(value));
    return value;
}

double RequantisationMultiplier(float input_scale, float weight_scale, float result_scale, int32_t scale_type) {
    if (scale_type == F16) {
        // The product of two halves is exact in double, and so is one
        // rounding of their quotient: each step rounds once, to half.
        const float product = HalfToFloat(DoubleToHalf(static_cast<double>(input_scale) * weight_scale));
        return HalfToFloat(DoubleToHalf(static_cast<double>(product) / result_scale));
    }
    const float product = input_scale * weight_scale;
    return static_cast<double>(product / result_scale);
}

int32_t ZeroPointAt(const uint8_t* bytes, int32_t type, uint64_t index) {
    return type == S8 ? static_cast<int32_t>(reinterpret_cast<const int8_t*>(bytes)[index])
                      : static_cast<int32_t>(bytes[index]);
}

}  // namespace qz_emulator_dnn
