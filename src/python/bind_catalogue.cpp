// Catalogue properties of the runtime class: each read converts a fresh copy of
// one catalogue map into new Python objects, models in load order and each
// model's tensors in its own input or output order.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.h"
#include "model_order.h"

namespace py = pybind11;

namespace {

template <typename Value>
using PerTensorDict = NameDict<NameDict<Value>>;

using TensorNames = PerModel<std::vector<std::string>>;

// Orders a per-model map by runtime.GetModelNames(), the load order, converting each value with
// py::cast; a model name listed twice appears once, and a model the list lacks comes last instead
// of being dropped.
template <typename Value>
NameDict<Value> ByModel(QZ_QZMRuntime& runtime, const PerModel<Value>& map) {
    return DictInOrder<NameDict<Value>>(map, runtime.GetModelNames(),
                                        [](const std::string&, const Value& value) { return py::cast(value); });
}

// Gives a two-level dict: the outer level in model load order, and each model's inner level in the
// tensor order that tensor_names holds for that model.
template <typename Value>
PerTensorDict<Value> ByTensor(QZ_QZMRuntime& runtime, const PerTensor<Value>& map, const TensorNames& tensor_names) {
    // A model with no entry in tensor_names orders its tensors by this empty list, so all of them
    // come in hash-map order and none is lost; it lives outside the lambda so the reference chosen
    // below stays valid.
    const std::vector<std::string> no_names;
    return DictInOrder<PerTensorDict<Value>>(
        map, runtime.GetModelNames(),
        [&](const std::string& model, const std::unordered_map<std::string, Value>& tensors) {
            const auto names = tensor_names.find(model);
            // Both branches are const lvalues of one type, so the conditional binds a reference
            // and copies no list.
            return DictInOrder<NameDict<Value>>(tensors, names == tensor_names.end() ? no_names : names->second,
                                                [](const std::string&, const Value& value) { return py::cast(value); });
        });
}

// Reads one per-tensor map of a side in that side's tensor order.
template <typename Value>
auto InputsInOrder(PerTensor<Value> (QZ_QZMRuntime::*accessor)()) {
    // The accessor runs on each read of the property, so every read converts the runtime's current
    // map, never one cached at registration.
    return [accessor](QZ_QZMRuntime& runtime) {
        return ByTensor(runtime, (runtime.*accessor)(), runtime.GetInputNames());
    };
}

template <typename Value>
auto OutputsInOrder(PerTensor<Value> (QZ_QZMRuntime::*accessor)()) {
    return [accessor](QZ_QZMRuntime& runtime) {
        // Output tensors are ordered by GetOutputNames, the same lists that output_names hands to
        // Python.
        return ByTensor(runtime, (runtime.*accessor)(), runtime.GetOutputNames());
    };
}

template <typename Value>
auto ModelsInOrder(PerModel<Value> (QZ_QZMRuntime::*accessor)()) {
    // Per-model values need no tensor order, so only the model order applies.
    return [accessor](QZ_QZMRuntime& runtime) { return ByModel(runtime, (runtime.*accessor)()); };
}

}  // namespace

void RegisterCatalogueProperties(RuntimeClass& cls) {
    // Counts and names come through ModelsInOrder because they are per-model maps; every
    // per-tensor property uses the order list of its own side.
    cls.def_property_readonly("input_counts", ModelsInOrder(&QZ_QZMRuntime::GetInputCounts))
        .def_property_readonly("input_names", ModelsInOrder(&QZ_QZMRuntime::GetInputNames))
        .def_property_readonly("input_descs", InputsInOrder(&QZ_QZMRuntime::GetInputDescs))
        .def_property_readonly("input_shapes", InputsInOrder(&QZ_QZMRuntime::GetInputShapes))
        .def_property_readonly("input_dtypes", InputsInOrder(&QZ_QZMRuntime::GetInputDtpyes))
        .def_property_readonly("input_quants", InputsInOrder(&QZ_QZMRuntime::GetInputQuants))
        .def_property_readonly("input_strides", InputsInOrder(&QZ_QZMRuntime::GetInputStrides))
        .def_property_readonly("output_counts", ModelsInOrder(&QZ_QZMRuntime::GetOutputCounts))
        .def_property_readonly("output_names", ModelsInOrder(&QZ_QZMRuntime::GetOutputNames))
        .def_property_readonly("output_descs", OutputsInOrder(&QZ_QZMRuntime::GetOutputDescs))
        .def_property_readonly("output_shapes", OutputsInOrder(&QZ_QZMRuntime::GetOutputShapes))
        .def_property_readonly("output_dtypes", OutputsInOrder(&QZ_QZMRuntime::GetOutputDtpyes))
        .def_property_readonly("output_quants", OutputsInOrder(&QZ_QZMRuntime::GetOutputQuants))
        .def_property_readonly("output_strides", OutputsInOrder(&QZ_QZMRuntime::GetOutputStrides))
        .def_property_readonly("model_descs", ModelsInOrder(&QZ_QZMRuntime::GetModelDescs))
        // Keyed by file path, not by model: the hash map's order.
        .def_property_readonly("qzm_descs", &QZ_QZMRuntime::GetQZMDescs);
}
