// Shapes of a run request, its options and its result.
//
// Only declared here: the runtime's own files (loading, catalogue,
// scheduling) never touch an array, and the full pybind11 and numpy headers
// would multiply their compile time. Files that build or read arrays include
// <pybind11/numpy.h> themselves.
#pragma once

#include <pybind11/detail/common.h>

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// Keyword options of run(); only "model_name" (as a string) is ever read.
using RunOptionValue = std::variant<int, float, double, bool, std::string, std::unordered_map<std::string, int>,
                                    std::unordered_map<std::string, std::vector<int>>>;
using RunOptions = std::unordered_map<std::string, RunOptionValue>;

namespace PYBIND11_NAMESPACE {
class array;
class dict;
}  // namespace PYBIND11_NAMESPACE

// Input name -> array (references to the caller's arrays, never copies of data).
using InputArrayMap = std::unordered_map<std::string, pybind11::array>;
// Model name -> its inputs.
using RunRequest = std::unordered_map<std::string, InputArrayMap>;
// Output name (str) -> array viewing the output's memory block. The result
// maps are the Python dicts run() returns, filled as the arrays are made:
// nothing is built twice, and their order is the order they are filled in.
using OutputArrayMap = pybind11::dict;
// Model name (str) -> its outputs.
using RunResult = pybind11::dict;
