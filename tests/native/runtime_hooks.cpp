// Test hooks of the runtime: native operations of loading, element types and
// scheduling that the shipped module never exposes directly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "qz_qzm_runtime.h"

namespace py = pybind11;

void RegisterRuntimeHooks(py::module_& module) {
    // The mask a task of model_name would be submitted with for this core list,
    // including lists that the setter's own check would have refused.
    module.def(
        "core_mask",
        [](const std::string& model_file, const std::string& model_name, const std::vector<int32_t>& cores) {
            QZ_QZMRuntime runtime(model_file);
            return runtime.GetJPUCoreMaskForModel(model_name, cores);
        },
        py::arg("model_file"), py::arg("model_name"), py::arg("cores"));

    // The order in which a setter visits the entries of a mapping passed from
    // Python: the argument map is built the same way for every setter, and its
    // layout depends on the keys and their insertion order only.
    module.def(
        "visit_order",
        [](const std::unordered_map<std::string, int64_t>& entries) {
            std::vector<std::string> order;
            for (const auto& entry : entries) {
                order.push_back(entry.first);
            }
            return order;
        },
        py::arg("entries"));

    module.def(
        "numpy_format",
        [](const std::string& model_file, int type) {
            QZ_QZMRuntime runtime(model_file);
            return runtime.QzDNNTypeToNumpyFormat(type);
        },
        py::arg("model_file"), py::arg("type"));

    module.def("element_size", &get_element_size, py::arg("type"));

    // Defaults given to a map that already holds other entries: listed names
    // are reset, the rest are kept. Records travel as (priority, customId,
    // jpu_cores, deviceId) so the hook does not depend on the module's classes.
    using SchedTuple = std::tuple<int32_t, int64_t, std::vector<int32_t>, uint32_t>;
    module.def(
        "init_sched_params",
        [](const std::string& model_file, const std::unordered_map<std::string, SchedTuple>& entries,
           const std::vector<std::string>& names) {
            std::unordered_map<std::string, SchedParam> sched_map;
            for (const auto& [name, entry] : entries) {
                const auto& [priority, custom_id, cores, device_id] = entry;
                sched_map[name] = SchedParam{priority, custom_id, cores, device_id};
            }
            QZ_QZMRuntime runtime(model_file);
            runtime.InitSchedParamMapWithModels(sched_map, names);
            std::unordered_map<std::string, SchedTuple> result;
            for (const auto& [name, param] : sched_map) {
                result[name] = SchedTuple{param.priority, param.customId, param.jpu_cores, param.deviceId};
            }
            return result;
        },
        py::arg("model_file"), py::arg("entries"), py::arg("names"));
}
