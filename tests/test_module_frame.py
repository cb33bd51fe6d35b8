"""The module frame and the runtime class: registration, constructors, version, names, count, lifetime."""

import ctypes
import operator
import re
import subprocess
import sys

import numpy as np
import pytest
import QZ_QZMRuntime as module
from catalogue_models import write_simple
from QZ_QZMRuntime import QZ_QZMRuntime

CLASSES = ["qzDNNDataType", "qzDNNQuantiType", "QuantParams", "SchedParam", "QZ_QZMRuntime"]
CATALOGUE_ACCESSORS = ("Counts", "Names", "Descs", "Shapes", "Dtpyes", "Quants", "Strides")
RUNTIME_MEMBERS = [
    "__init__",
    "version",
    "model_names",
    "model_count",
    "input_counts",
    "input_names",
    "input_descs",
    "input_shapes",
    "input_dtypes",
    "input_quants",
    "input_strides",
    "output_counts",
    "output_names",
    "output_descs",
    "output_shapes",
    "output_dtypes",
    "output_quants",
    "output_strides",
    "model_descs",
    "qzm_descs",
    "sched_params",
    "set_scheduling_params",
    "run",
]


@pytest.fixture
def model_file(tmp_path):
    return write_simple(tmp_path / "m.qzm", "m", "n")


def test_module_holds_its_docstring_and_classes_in_registration_order_and_nothing_else():
    assert module.__doc__ == "Pybind11 binding for QZ_QZMRuntime class"
    public = [name for name in vars(module) if not name.startswith("__")]
    assert public == CLASSES
    assert not hasattr(module, "F32") and not hasattr(module, "SCALE")


def test_runtime_members_are_registered_in_order():
    registered = [name for name in vars(QZ_QZMRuntime) if name in RUNTIME_MEMBERS]
    expected = [name for name in RUNTIME_MEMBERS if name in registered]
    assert registered == expected
    assert expected[:-1] == RUNTIME_MEMBERS[:-1]  # everything but run, which another area binds


def test_module_uses_multi_phase_initialisation_without_sub_interpreters():
    # PyModuleDef, in pointer-sized words: PyModuleDef_Base (reference count, type, m_init,
    # m_index, m_copy), then m_name, m_doc, m_size, m_methods, m_slots.
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype = ctypes.POINTER(ctypes.c_void_p)
    get_def.argtypes = [ctypes.py_object]
    definition = get_def(module)
    assert ctypes.string_at(definition[5]) == b"QZ_QZMRuntime"
    slots_address = definition[9]
    assert slots_address, "single-phase initialisation (no slots)"

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

    slots = {}
    for index in range(16):
        entry = Slot.from_address(slots_address + index * ctypes.sizeof(Slot))
        if entry.slot == 0:
            break
        slots[entry.slot] = entry.value
    py_mod_exec, py_mod_multiple_interpreters = 2, 3
    assert slots.get(py_mod_exec)
    assert (
        py_mod_multiple_interpreters in slots and slots[py_mod_multiple_interpreters] is None
    )  # not supported


def test_import_in_an_isolated_sub_interpreter_is_refused():
    script = (
        "import _xxsubinterpreters as interpreters\n"
        "interp = interpreters.create(isolated=True)\n"
        "try:\n"
        "    interpreters.run_string(interp, 'import QZ_QZMRuntime')\n"
        "except interpreters.RunFailedError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert "ImportError'>: module QZ_QZMRuntime does not support loading in subinterpreters" in result.stdout


def test_version_is_read_on_the_class_without_any_object_and_matches_the_instance(model_file):
    version = QZ_QZMRuntime.version
    assert isinstance(version, str) and version
    runtime = QZ_QZMRuntime(str(model_file))
    assert runtime.version == version


@pytest.mark.parametrize("name", ["version", "model_names", "model_count", "input_counts", "sched_params"])
def test_properties_are_read_only(model_file, name):
    runtime = QZ_QZMRuntime(str(model_file))
    with pytest.raises(AttributeError):
        setattr(runtime, name, 1)


def test_instances_take_no_dynamic_attributes(model_file):
    runtime = QZ_QZMRuntime(str(model_file))
    with pytest.raises(AttributeError):
        runtime.extra = 1


@pytest.mark.parametrize(
    "call",
    [
        lambda path: QZ_QZMRuntime(str(path)),
        lambda path: QZ_QZMRuntime(model_file=str(path)),
        lambda path: QZ_QZMRuntime(str(path).encode()),
        lambda path: QZ_QZMRuntime([str(path)]),
        lambda path: QZ_QZMRuntime((str(path),)),
        lambda path: QZ_QZMRuntime(model_files=[str(path)]),
    ],
    ids=["path", "keyword", "bytes", "list", "tuple", "list-keyword"],
)
def test_both_constructors_load_the_file(model_file, call):
    runtime = call(model_file)
    assert runtime.model_names == ["m", "n"]
    assert runtime.model_count == 2


def test_single_path_form_reports_its_own_messages(tmp_path):
    bad = tmp_path / "model.txt"
    bad.write_bytes(b"")
    with pytest.raises(RuntimeError) as single:
        QZ_QZMRuntime(str(bad))
    with pytest.raises(RuntimeError) as listed:
        QZ_QZMRuntime([str(bad)])
    assert str(single.value) == "Invalid model file extension. Only .qzm supported."
    assert str(listed.value) == f"Invalid model file extension: {bad}. Only .qzm supported."


@pytest.mark.parametrize("argument", [3, ["ok.qzm", 3], None, 1.5], ids=repr)
def test_arguments_that_convert_to_neither_form_raise_type_error(emulator, argument):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        QZ_QZMRuntime(argument)
    assert emulator.counters()["model_sets_alive"] == 0


def test_empty_list_reaches_the_list_constructor():
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime([])
    assert str(error.value) == "No input qzm model files provided."


def test_model_names_is_a_new_list_on_every_read(model_file):
    runtime = QZ_QZMRuntime(str(model_file))
    names = runtime.model_names
    names.append("x")
    assert runtime.model_names == ["m", "n"]
    assert runtime.model_names is not runtime.model_names


def test_dropping_the_last_reference_releases_the_model_set_once(emulator, model_file, no_leaks):
    first = QZ_QZMRuntime(str(model_file))
    second = QZ_QZMRuntime([str(model_file)])
    assert emulator.counters()["model_sets_alive"] == 2
    del first  # no collection: the destructor runs as soon as the reference goes
    assert emulator.counters()["model_sets_alive"] == 1
    del second
    assert emulator.counters()["model_sets_alive"] == 0


USES_OF_AN_INSTANCE = {
    **{name: operator.attrgetter(name) for name in RUNTIME_MEMBERS[2:-2]},
    "set_scheduling_params": lambda runtime: runtime.set_scheduling_params(),
    "run-array": lambda runtime: runtime.run(np.zeros(2, np.float32)),
    "run-dict": lambda runtime: runtime.run({}),
    "run-multi": lambda runtime: runtime.run({"m": {}}),
}


@pytest.mark.parametrize("use", USES_OF_AN_INSTANCE.values(), ids=USES_OF_AN_INSTANCE.keys())
def test_an_instance_whose_constructor_never_ran_refuses_every_member(use):
    runtime = QZ_QZMRuntime.__new__(QZ_QZMRuntime)
    with pytest.raises(TypeError) as error:
        use(runtime)
    assert str(error.value) == (
        "QZ_QZMRuntime object is not initialised: QZ_QZMRuntime(model_file) or "
        "QZ_QZMRuntime(model_files) never ran for it."
    )
    assert runtime.version == QZ_QZMRuntime.version


EXPORTED_SYMBOLS = {
    "PyInit_QZ_QZMRuntime",
    *(
        f"QZ_QZMRuntime::{name}"
        for name in (
            "QZ_QZMRuntime",
            "~QZ_QZMRuntime",
            "LoadParameters",
            "LoadModelNameListAndCount",
            "LoadModelHandles",
            "LoadInputInfo",
            "LoadOutputInfo",
            "LoadModelDesc",
            "LoadQZMDesc",
            "InitSchedParam",
            "InitSchedParamMapWithModels",
            "GetVersion",
            "GetModelNames",
            "GetModelCount",
            *(f"Get{side}{what}" for side in ("Input", "Output") for what in CATALOGUE_ACCESSORS),
            "GetModelDescs",
            "GetQZMDescs",
            "QzDNNTypeToNumpyFormat",
            "ParseAndValidateModelName",
            "PrepareOutputTensor",
            "LaunchInferenceTasks",
            "InferSingleModel",
            "FreeTensorMem",
            "SetModelPriorities",
            "SetModelJpuCores",
            "SetCustomIds",
            "SetDeviceIds",
            "SetSchedulingParams",
            "GetModelSchedParams",
            "GetJPUCoreMaskForModel",
        )
    ),
    "add_padding",
    "add_padding_core",
    "get_element_size",
}


def test_the_shared_object_exports_its_entry_point_and_documented_native_operations_only():
    listing = subprocess.run(
        ["nm", "--dynamic", "--defined-only", "--demangle", module.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    # Lines hold address, kind and name; a lower-case kind is a local symbol the table still lists.
    entries = [line.split(maxsplit=2) for line in listing.splitlines() if line.strip()]
    symbols = [name for _, kind, name in entries if kind.isupper() or kind in "ui"]
    assert {re.sub(r"\[abi:\w+\]", "", symbol.split("(")[0]) for symbol in symbols} == EXPORTED_SYMBOLS
    constructors = [symbol for symbol in symbols if symbol.startswith("QZ_QZMRuntime::QZ_QZMRuntime(")]
    assert len(set(constructors)) == 2  # the single-path and the list constructor
