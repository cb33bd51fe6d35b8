// The fast entry of run(): the two commonest calls, run(array) and
// run(array, model_name=str), go straight to the single-array form. Every
// other call, and every one of these that the single-array form would not
// take as it stands, goes on to the binding library's own dispatcher, which
// chooses among the three overloads and reports what matches none.
//
// The dispatcher builds a call record, a keyword dict and an options map, and
// interns the name of every parameter it matches keywords against, on every
// call: several microseconds on a run of a tiny model. The entry is installed
// in run()'s own function object, so its name, signatures and docstring stay
// the binding library's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string_view>

#include "bindings.h"

namespace py = pybind11;

namespace {

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The binding library's dispatcher of run()'s overloads, set once at import.
FastCallWithKeywords run_overload_dispatcher = nullptr;

// The native runtime behind `self`, or null where the dispatcher must decide:
// an object of another type, or a runtime object whose constructor never ran.
QZ_QZMRuntime* InitialisedRuntime(PyObject* self) {
    static const py::detail::type_info* const registered = py::detail::get_type_info(typeid(QZ_QZMRuntime));
    if (!PyObject_TypeCheck(self, registered->type)) {
        return nullptr;
    }
    py::detail::value_and_holder native =
        reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(registered, false);
    if (!native || !native.holder_constructed()) {
        return nullptr;
    }
    return native.value_ptr<QZ_QZMRuntime>();
}

// A keyword named exactly "model_name" by a str; a str subclass's name goes
// through str(), which may say something else, so the dispatcher takes it.
bool IsModelNameKeyword(PyObject* keyword) {
    static constexpr std::string_view kModelName = "model_name";
    if (!PyUnicode_CheckExact(keyword)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(text, static_cast<size_t>(size)) == kModelName;
}

// `self` holds run()'s function record, as the dispatcher expects; args[0] is
// the runtime object, the positional arguments follow, then the keyword values.
PyObject* RunFastEntry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs != 2 || keyword_count > 1) {
        return run_overload_dispatcher(self, args, nargs, kwnames);
    }
    std::string_view model_name;
    if (keyword_count == 1) {
        PyObject* value = args[2];
        if (!IsModelNameKeyword(PyTuple_GET_ITEM(kwnames, 0)) || !PyUnicode_Check(value)) {
            return run_overload_dispatcher(self, args, nargs, kwnames);
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (text == nullptr) {
            // No UTF-8 form (a lone surrogate): the dispatcher's conversion fails as it always has.
            PyErr_Clear();
            return run_overload_dispatcher(self, args, nargs, kwnames);
        }
        model_name = std::string_view(text, static_cast<size_t>(size));
    }
    // The single-array overload takes an ndarray (or a subclass) and nothing else.
    if (!py::detail::npy_api::get().PyArray_Check_(args[1])) {
        return run_overload_dispatcher(self, args, nargs, kwnames);
    }
    QZ_QZMRuntime* runtime = InitialisedRuntime(args[0]);
    if (runtime == nullptr) {
        return run_overload_dispatcher(self, args, nargs, kwnames);
    }
    // Failures reach Python exactly as they do from a bound function.
    try {
        const py::detail::loader_life_support temporaries;
        const auto input_tensor = py::reinterpret_borrow<py::array>(args[1]);
        return runtime->RunSingleInput(input_tensor, keyword_count == 1 ? &model_name : nullptr).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

void InstallRunFastEntry(RuntimeClass& cls) {
    // run() is an instance method around the binding library's C function,
    // whose method definition names the dispatcher; any other shape keeps
    // the dispatcher alone, which is only slower.
    PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "run");
    if (method == nullptr || !PyInstanceMethod_Check(method)) {
        return;
    }
    PyObject* function = PyInstanceMethod_GET_FUNCTION(method);
    if (!PyCFunction_Check(function) || PyCFunction_GET_FLAGS(function) != (METH_FASTCALL | METH_KEYWORDS)) {
        return;
    }
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    run_overload_dispatcher = reinterpret_cast<FastCallWithKeywords>(reinterpret_cast<void (*)()>(definition->ml_meth));
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&RunFastEntry));
}
