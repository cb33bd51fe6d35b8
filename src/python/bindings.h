// Registration functions of the module's areas, called in order by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "qz_qzm_runtime.h"

using RuntimeClass = pybind11::class_<QZ_QZMRuntime, std::unique_ptr<QZ_QZMRuntime>>;

void RegisterEnums(pybind11::module_& module);    // bind_enums.cpp
void RegisterRecords(pybind11::module_& module);  // bind_records.cpp
RuntimeClass RegisterRuntimeClass(
    pybind11::module_& module);                       // bind_runtime_class.cpp: constructors, version, names, count
void RegisterCatalogueProperties(RuntimeClass& cls);  // bind_catalogue.cpp
void RegisterScheduling(RuntimeClass& cls);           // bind_scheduling.cpp: sched_params, set_scheduling_params
void RegisterRun(RuntimeClass& cls);                  // bind_run.cpp
