// Catalogue properties of the runtime class: each read converts a fresh copy of
// one catalogue map into new Python objects.
#include <pybind11/stl.h>

#include "bindings.h"

namespace py = pybind11;

void RegisterCatalogueProperties(RuntimeClass& cls) {
    cls.def_property_readonly("input_counts", &QZ_QZMRuntime::GetInputCounts)
        .def_property_readonly("input_names", &QZ_QZMRuntime::GetInputNames)
        .def_property_readonly("input_descs", &QZ_QZMRuntime::GetInputDescs)
        .def_property_readonly("input_shapes", &QZ_QZMRuntime::GetInputShapes)
        .def_property_readonly("input_dtypes", &QZ_QZMRuntime::GetInputDtpyes)
        .def_property_readonly("input_quants", &QZ_QZMRuntime::GetInputQuants)
        .def_property_readonly("input_strides", &QZ_QZMRuntime::GetInputStrides)
        .def_property_readonly("output_counts", &QZ_QZMRuntime::GetOutputCounts)
        .def_property_readonly("output_names", &QZ_QZMRuntime::GetOutputNames)
        .def_property_readonly("output_descs", &QZ_QZMRuntime::GetOutputDescs)
        .def_property_readonly("output_shapes", &QZ_QZMRuntime::GetOutputShapes)
        .def_property_readonly("output_dtypes", &QZ_QZMRuntime::GetOutputDtpyes)
        .def_property_readonly("output_quants", &QZ_QZMRuntime::GetOutputQuants)
        .def_property_readonly("output_strides", &QZ_QZMRuntime::GetOutputStrides)
        .def_property_readonly("model_descs", &QZ_QZMRuntime::GetModelDescs)
        .def_property_readonly("qzm_descs", &QZ_QZMRuntime::GetQZMDescs);
}
