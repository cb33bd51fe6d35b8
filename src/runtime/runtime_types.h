// Records and map shapes shared by the runtime class, its pipeline and its bindings.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qzdnn.h"

// One tensor's quantisation, copied out of the platform's tensor properties.
struct QuantParams {
    std::vector<float> scale;
    std::vector<int32_t> zero_point;
    qzDNNQuantiType quant_type = NONE;
    int32_t axis = 0;
};

// One model's scheduling settings.
struct SchedParam {
    int32_t priority = 0;
    int64_t customId = 0;
    std::vector<int32_t> jpu_cores;
    uint32_t deviceId = 0;
};

template <typename Value>
using PerModel = std::unordered_map<std::string, Value>;

// Model name -> tensor name -> value.
template <typename Value>
using PerTensor = PerModel<std::unordered_map<std::string, Value>>;

using TensorList = std::vector<qzDNNTensor>;
