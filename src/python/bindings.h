// Registration functions of the module's areas, called in order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "qz_qzm_runtime.h"

using RuntimeClass = pybind11::class_<QZ_QZMRuntime, std::unique_ptr<QZ_QZMRuntime>>;

namespace pybind11::detail {

// Every member of the runtime class reaches its native object through this
// caster. An instance made by QZ_QZMRuntime.__new__ alone has no native object
// (the binding library would hand out uninitialised storage in its place), so
// using it raises TypeError instead.
template <>
class type_caster<QZ_QZMRuntime> : public type_caster_base<QZ_QZMRuntime> {
public:
    bool load(handle source, bool convert) {
        // The class is registered once, in the module's only interpreter, and
        // stays registered for the life of the process.
        static const detail::type_info* const registered = get_type_info(typeid(QZ_QZMRuntime));
        if (PyObject_TypeCheck(source.ptr(), registered->type)) {
            auto* instance = reinterpret_cast<detail::instance*>(source.ptr());
            if (!instance->get_value_and_holder(registered, false).holder_constructed()) {
                throw type_error(
                    "QZ_QZMRuntime object is not initialised: QZ_QZMRuntime(model_file) or "
                    "QZ_QZMRuntime(model_files) never ran for it.");
            }
        }
        return type_caster_base<QZ_QZMRuntime>::load(source, convert);
    }
};

}  // namespace pybind11::detail

void RegisterEnums(pybind11::module_& module);    // bind_enums.cpp
void RegisterRecords(pybind11::module_& module);  // bind_records.cpp
RuntimeClass RegisterRuntimeClass(
    pybind11::module_& module);                       // bind_runtime_class.cpp: constructors, version, names, count
void RegisterCatalogueProperties(RuntimeClass& cls);  // bind_catalogue.cpp
void RegisterScheduling(RuntimeClass& cls);           // bind_scheduling.cpp: sched_params, set_scheduling_params
void RegisterRun(RuntimeClass& cls);                  // bind_run.cpp
void InstallRunFastEntry(RuntimeClass& cls);          // run_fast_entry.cpp: run(array) without the dispatcher
