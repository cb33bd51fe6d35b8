"""Construction of a runtime object: path checks, loading sequence, failures at every step, defaults."""

import errno
import os
import re

import numpy as np
import pytest
import qzmfile
from catalogue_models import simple_model, write_simple
from QZ_QZMRuntime import QZ_QZMRuntime

STATUS = 7  # any non-zero status the emulator reports


def dnn_message(emulator, status, context, reason=None):
    """The module's message for a failed call; reason: what the emulator reported for it, which follows the
    status's text in the description."""
    desc = emulator.dnn_error_desc(status) + ("" if reason is None else f": {reason}")
    return f"DNN Error (code: {status}, desc: {desc}) {context}"


def model_sets_alive(emulator):
    return emulator.counters()["model_sets_alive"]


@pytest.fixture
def model_file(tmp_path):
    return str(write_simple(tmp_path / "model.qzm"))


def test_one_file_with_several_models_lists_them_in_the_library_order(tmp_path):
    path = write_simple(tmp_path / "three.qzm", "zeta", "alpha", "mid")
    runtime = QZ_QZMRuntime(str(path))
    assert runtime.model_names == ["zeta", "alpha", "mid"]
    assert runtime.model_count == 3


def test_several_files_load_as_one_set(tmp_path):
    first = write_simple(tmp_path / "first.qzm", "a", "b", description="first")
    second = write_simple(tmp_path / "second.qzm", "c", description="second")
    runtime = QZ_QZMRuntime([str(first), str(second)])
    assert runtime.model_names == ["a", "b", "c"]
    assert runtime.model_count == 3
    assert runtime.qzm_descs == {str(first): "first", str(second): "second"}
    assert runtime.input_names == {"a": ["x"], "b": ["x"], "c": ["x"]}


def test_a_set_without_models_gives_an_empty_object(tmp_path):
    path = qzmfile.QzmFile(description="nothing inside").write(tmp_path / "empty.qzm")
    runtime = QZ_QZMRuntime(str(path))
    assert runtime.model_names == []
    assert runtime.model_count == 0
    for name in (
        "input_counts",
        "input_names",
        "input_shapes",
        "output_counts",
        "output_quants",
        "model_descs",
    ):
        assert getattr(runtime, name) == {}, name
    assert runtime.sched_params == {}
    assert runtime.qzm_descs == {str(path): "nothing inside"}


def test_the_same_path_twice_passes_and_keeps_one_description(model_file):
    runtime = QZ_QZMRuntime([model_file, model_file])
    assert list(runtime.qzm_descs) == [model_file]


def test_every_loaded_model_starts_with_the_default_settings(tmp_path):
    runtime = QZ_QZMRuntime(str(write_simple(tmp_path / "two.qzm", "a", "b")))
    settings = runtime.sched_params
    assert sorted(settings) == ["a", "b"]
    for setting in settings.values():
        assert (setting.priority, setting.customId, setting.jpu_cores, setting.deviceId) == (0, 0, [-1], 0)


def test_defaults_reset_listed_entries_and_keep_the_others(model_file):
    hooks = pytest.importorskip("_qz_test_hooks")
    entries = {"m": (9, 8, [1], 7), "other": (5, -5, [2, 3], 6)}
    result = hooks.init_sched_params(model_file, entries, ["m", "new"])
    assert result == {"m": (0, 0, [-1], 0), "new": (0, 0, [-1], 0), "other": (5, -5, [2, 3], 6)}


# ---- path checks -------------------------------------------------------------------------------


def make_path(tmp_path, kind):
    """A path of the given kind, with whatever it names created on disk."""
    model = qzmfile.QzmFile()
    simple_model(model)
    if kind == "missing .txt":
        return tmp_path / "absent.txt"
    if kind == "missing .qzm":
        return tmp_path / "absent.qzm"
    if kind == "dangling link":
        link = tmp_path / "dangling.qzm"
        link.symlink_to(tmp_path / "nowhere.qzm")
        return link
    if kind == "zero byte before .qzm":
        # The text before the zero byte names a real model file.
        return f"{model.write(tmp_path / 'model.txt')}\0.qzm"
    if kind.startswith("name too long"):
        return tmp_path / ("n" * 300 + kind[-4:])
    names = {
        "upper case": "model.QZM",
        "qzm then another extension": "model.qzm.bak",
        "several dots": "model.v1.b.qzm",
        "dot only in a directory": "dir.v2/model",
        "no dot at all": "dir/model",
    }
    path = tmp_path / names[kind]
    path.parent.mkdir(exist_ok=True)
    model.write(path)
    return path


ACCEPTED, MISSING, BAD_EXTENSION = "accepted", "missing", "bad extension"
QUERY_FAILS = "status query fails"
PATH_CASES = [
    ("missing .txt", MISSING),
    ("missing .qzm", MISSING),
    ("dangling link", MISSING),
    ("zero byte before .qzm", MISSING),
    ("name too long .qzm", QUERY_FAILS),
    ("name too long .txt", QUERY_FAILS),
    ("upper case", BAD_EXTENSION),
    ("qzm then another extension", BAD_EXTENSION),
    ("dot only in a directory", BAD_EXTENSION),
    ("no dot at all", BAD_EXTENSION),
    ("several dots", ACCEPTED),
]


@pytest.mark.parametrize("kind, outcome", PATH_CASES)
@pytest.mark.parametrize("form", ["single", "list"])
def test_path_rules(tmp_path, emulator, kind, outcome, form):
    path = str(make_path(tmp_path, kind))
    argument = path if form == "single" else [path]
    if outcome == ACCEPTED:
        assert QZ_QZMRuntime(argument).model_names == ["m"]
        return
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime(argument)
    if outcome == MISSING:
        shown = path.replace("\0", "\\0")  # a message cannot carry a zero byte
        expected = f"The input qzm model {shown} does not exist."
    elif outcome == QUERY_FAILS:  # the standard filesystem error, let through as it is
        expected = f"filesystem error: status: {os.strerror(errno.ENAMETOOLONG)} [{path}]"
    elif form == "single":
        expected = "Invalid model file extension. Only .qzm supported."
    else:
        expected = f"Invalid model file extension: {path}. Only .qzm supported."
    assert str(error.value) == expected
    assert model_sets_alive(emulator) == 0


def test_a_relative_path_without_any_dot_is_compared_whole(tmp_path, monkeypatch):
    # With no '.' the whole string is the extension: a file named just "qzm" passes.
    monkeypatch.chdir(tmp_path)
    write_simple(tmp_path / "qzm")
    assert QZ_QZMRuntime("qzm").model_names == ["m"]


def test_a_symbolic_link_to_a_model_file_is_followed(tmp_path, model_file):
    link = tmp_path / "link.qzm"
    link.symlink_to(model_file)
    assert QZ_QZMRuntime(str(link)).model_names == ["m"]


@pytest.mark.parametrize(
    "names, expected",
    [
        (["good.qzm", "absent.txt", "bad.QZM"], "The input qzm model {absent} does not exist."),
        (
            ["good.qzm", "bad.QZM", "absent.txt"],
            "Invalid model file extension: {bad}. Only .qzm supported.",
        ),
    ],
)
def test_a_bad_path_in_a_list_stops_construction_before_the_library_sees_any(
    tmp_path, emulator, names, expected
):
    paths = {name: str(tmp_path / name) for name in names}
    write_simple(tmp_path / "good.qzm")
    write_simple(tmp_path / "bad.QZM")
    # Armed, the initialisation fails the next time it is called: it must not be called here.
    emulator.arm_failure("qzDNNInitializeFromFiles", status=STATUS)
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime([paths[name] for name in names])
    assert str(error.value) == expected.format(absent=paths["absent.txt"], bad=paths["bad.QZM"])
    with pytest.raises(RuntimeError) as armed:
        QZ_QZMRuntime(paths["good.qzm"])
    assert str(armed.value) == dnn_message(
        emulator, STATUS, f"qzDNN initialize from {paths['good.qzm']} file failed."
    )


def test_initialisation_failures_name_the_path_or_the_files(emulator, model_file):
    emulator.arm_failure("qzDNNInitializeFromFiles", status=STATUS)
    with pytest.raises(RuntimeError) as single:
        QZ_QZMRuntime(model_file)
    assert str(single.value) == dnn_message(
        emulator, STATUS, f"qzDNN initialize from {model_file} file failed."
    )

    emulator.arm_failure("qzDNNInitializeFromFiles", status=STATUS + 1)
    with pytest.raises(RuntimeError) as listed:
        QZ_QZMRuntime([model_file, model_file])
    assert str(listed.value) == dnn_message(
        emulator, STATUS + 1, "qzDNN initialize from multiple .qzm files failed."
    )
    assert model_sets_alive(emulator) == 0


@pytest.mark.parametrize("form", ["single", "list"])
def test_a_directory_named_like_a_model_file_reaches_the_library(tmp_path, emulator, form):
    directory = tmp_path / "folder.qzm"
    directory.mkdir()
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime(str(directory) if form == "single" else [str(directory)])
    context = (
        f"qzDNN initialize from {directory} file failed."
        if form == "single"
        else ("qzDNN initialize from multiple .qzm files failed.")
    )
    match = re.fullmatch(r"DNN Error \(code: (-?\d+), desc: (.*)\) (.*)", str(error.value))
    assert match, str(error.value)
    status = int(match.group(1))
    assert status != 0
    assert str(error.value) == dnn_message(
        emulator, status, context, reason=f"cannot load {directory}: not a regular file"
    )
    assert model_sets_alive(emulator) == 0


# ---- a failure at each loading step releases the model set -------------------------------------

# (operation, matching calls of model "n" to let through first, context of the message). The first
# file holds models "m" and "n", each with inputs x0, x1 and outputs y0, y1; the second file one model.
# Failing on a later call shows that the message names the right model, index, tensor or file.
LOADING_STEPS = [
    ("qzDNNGetModelNameList", None, 0, "Failed to get model names."),
    ("qzDNNGetModelHandle", "n", 0, "Failed to get handle for model: n"),
    ("qzDNNGetInputCount", "n", 0, "Failed to get input count for model: n"),
    ("qzDNNGetInputName", "n", 1, "Failed to get input name for model: n, index: 1"),
    ("qzDNNGetInputTensorProperties", "n", 1, "Failed to get tensor properties for model: n, input: n_x1"),
    ("qzDNNGetInputDesc", "n", 1, "Failed to get input desc for index 1"),
    ("qzDNNGetOutputCount", "n", 0, "Failed to get output count for model: n"),
    ("qzDNNGetOutputName", "n", 1, "Failed to get output name for model: n, index: 1"),
    ("qzDNNGetOutputTensorProperties", "n", 1, "Failed to get tensor properties for model: n, output: n_y1"),
    ("qzDNNGetOutputDesc", "n", 1, "Failed to get output desc for index 1"),
    ("qzDNNGetModelDesc", "n", 0, "Failed to get model desc for model: n"),
    ("qzDNNGetQZMDesc", None, 1, "Failed to get QZM desc for file: {second_file}"),
]


def write_two_model_files(tmp_path):
    qzm = qzmfile.QzmFile()
    for name in ("m", "n"):
        model = qzm.add_model(name)
        for index in range(2):
            model.add_input(f"{name}_x{index}", dtype="U8", dims=[4])
            model.add_output(f"{name}_y{index}", dtype="U8", dims=[4])
    first = qzm.write(tmp_path / "first.qzm")
    second = write_simple(tmp_path / "second.qzm", "other")
    return str(first), str(second)


@pytest.mark.parametrize(
    "operation, model, skip_calls, context", LOADING_STEPS, ids=[s[0] for s in LOADING_STEPS]
)
def test_a_failing_loading_step_reports_it_and_releases_the_model_set(
    tmp_path, emulator, no_leaks, operation, model, skip_calls, context
):
    first_file, second_file = write_two_model_files(tmp_path)
    emulator.arm_failure(operation, status=STATUS, skip_calls=skip_calls, model=model)
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime([first_file, second_file])
    assert str(error.value) == dnn_message(emulator, STATUS, context.format(second_file=second_file))
    assert model_sets_alive(emulator) == 0


def test_a_failing_step_after_initialisation_releases_the_set_in_the_single_path_form(emulator, model_file):
    emulator.arm_failure("qzDNNGetModelDesc", status=STATUS)
    with pytest.raises(RuntimeError) as error:
        QZ_QZMRuntime(model_file)
    assert str(error.value) == dnn_message(emulator, STATUS, "Failed to get model desc for model: m")
    assert model_sets_alive(emulator) == 0


# ---- names that are not UTF-8 ------------------------------------------------------------------


def test_a_model_name_that_is_not_utf8_fails_only_where_it_is_shown(tmp_path, emulator, no_leaks):
    qzm = qzmfile.QzmFile()
    simple_model(qzm, "good")
    simple_model(qzm, b"bad\xff")
    path = str(qzm.write(tmp_path / "names.qzm"))
    runtime = QZ_QZMRuntime(path)
    per_model = [
        f"{side}_{kind}"
        for side in ("input", "output")
        for kind in ("counts", "names", "descs", "shapes", "dtypes", "quants", "strides")
    ]
    for holder in ("model_names", *per_model, "model_descs", "sched_params"):
        with pytest.raises(UnicodeDecodeError):
            getattr(runtime, holder)
    assert runtime.model_count == 2
    assert runtime.qzm_descs == {path: ""}
    runtime.set_scheduling_params(priority={"good": 3})
    with pytest.raises(RuntimeError):
        runtime.set_scheduling_params(priority={"bad": 3})
    assert model_sets_alive(emulator) == 1
    del runtime
    assert model_sets_alive(emulator) == 0


def _undecodable_model(tmp_path):
    model_file = qzmfile.QzmFile()
    model = model_file.add_model(b"bad\xff")
    model.add_input("x", dtype="F32", dims=[2])
    model.add_output("y", dtype="F32", dims=[2])
    model.add_op("copy", inputs=["x"], outputs=["y"])
    return str(model_file.write(tmp_path / "bad.qzm"))


# Bytes that are not UTF-8 (a lone byte, an overlong form, a surrogate, a code point past U+10FFFF, a cut
# sequence) around a valid one, which stays as it is.
UNDECODABLE = b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82\xac\xe2\x82"


def _missing_bytes_path(tmp_path, emulator):
    QZ_QZMRuntime(os.fsencode(tmp_path) + b"/" + UNDECODABLE + b".qzm")


def _symlink_loop_bytes_path(tmp_path, emulator):
    # The status query itself fails (ELOOP), and its text holds the undecodable bytes.
    loop = os.fsencode(tmp_path) + b"/" + UNDECODABLE + b".qzm"
    os.symlink(loop, loop)
    QZ_QZMRuntime(loop)


def _too_long_bytes_path(tmp_path, emulator):
    QZ_QZMRuntime(os.fsencode(tmp_path) + b"/" + UNDECODABLE * 20 + b".qzm")


def _model_handle_failure(tmp_path, emulator):
    emulator.arm_failure("qzDNNGetModelHandle", STATUS)
    QZ_QZMRuntime(_undecodable_model(tmp_path))


def _dtype_mismatch(tmp_path, emulator):
    QZ_QZMRuntime(_undecodable_model(tmp_path)).run(np.zeros(2))


@pytest.mark.parametrize(
    ("fail", "message"),
    [
        pytest.param(
            _missing_bytes_path,
            "The input qzm model {tmp}/{undecodable}.qzm does not exist.",
            id="bytes-path",
        ),
        pytest.param(
            _symlink_loop_bytes_path,
            "filesystem error: status: " + os.strerror(errno.ELOOP) + " [{tmp}/{undecodable}.qzm]",
            id="bytes-path-symlink-loop",
        ),
        pytest.param(
            _too_long_bytes_path,
            "filesystem error: status: "
            + os.strerror(errno.ENAMETOOLONG)
            + " [{tmp}/{long_undecodable}.qzm]",
            id="bytes-path-name-too-long",
        ),
        pytest.param(
            _model_handle_failure,
            "DNN Error (code: 7, desc: {desc}) Failed to get handle for model: bad\\xff",
            id="model-handle",
        ),
        pytest.param(
            _dtype_mismatch,
            "Data type mismatch for input tensor 'x' in model 'bad\\xff': "
            "expected numpy dtype format 'f', but received 'd'",
            id="dtype-mismatch",
        ),
    ],
)
def test_a_message_holding_bytes_that_are_not_utf8_keeps_its_type_with_those_bytes_escaped(
    tmp_path, emulator, fail, message
):
    with pytest.raises(RuntimeError) as error:
        fail(tmp_path, emulator)
    assert type(error.value) is RuntimeError
    undecodable = UNDECODABLE.decode(errors="backslashreplace")
    assert str(error.value) == message.format(
        tmp=tmp_path,
        undecodable=undecodable,
        long_undecodable=undecodable * 20,
        desc=emulator.dnn_error_desc(STATUS),
    )
