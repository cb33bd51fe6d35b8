// Scheduling from Python: the current settings of every model (in load
// order), and one call that changes any of the four kinds of setting.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings.h"
#include "model_order.h"

namespace py = pybind11;

namespace {

template <typename Value>
using OptionalSettings = std::optional<std::unordered_map<std::string, Value>>;

}  // namespace

void RegisterScheduling(RuntimeClass& cls) {
    cls.def_property_readonly("sched_params",
                              [](QZ_QZMRuntime& runtime) {
                                  return DictInOrder<NameDict<SchedParam>>(
                                      runtime.GetModelSchedParams(), runtime.GetModelNames(),
                                      [](const std::string&, const SchedParam& param) { return py::cast(param); });
                              })
        // Every argument is converted before any setting changes, so a mapping
        // that does not convert leaves all settings as they were.
        .def(
            "set_scheduling_params",
            [](QZ_QZMRuntime& runtime, const OptionalSettings<int32_t>& priority,
               const OptionalSettings<std::vector<int32_t>>& jpu_cores, const OptionalSettings<int64_t>& custom_id,
               const OptionalSettings<uint32_t>& device_id) {
                runtime.SetSchedulingParams(priority, jpu_cores, custom_id, device_id);
            },
            py::arg("priority") = py::none(), py::arg("jpu_cores") = py::none(), py::arg("custom_id") = py::none(),
            py::arg("device_id") = py::none());
}
