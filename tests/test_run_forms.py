"""run() in its three forms: overload choice, keywords, model selection, request validation, the run guard."""

import tracemalloc

import _qz_test_hooks as hooks
import numpy as np
import pytest
from QZ_QZMRuntime import QZ_QZMRuntime
from run_models import copy_model, load, pair_model, sample


@pytest.fixture
def single(tmp_path):
    """One model "m": x (F32 2x3) copied into y."""
    return load(tmp_path, copy_model("m"))


@pytest.fixture
def trio(tmp_path):
    """Models "a" and "b" (one input x each) and "pair" (inputs a and b)."""
    return load(tmp_path, copy_model("a"), copy_model("b", dtype="S32", dims=(4,)), pair_model("pair"))


X = sample((2, 3))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda rt: rt.run(X), id="array"),
        pytest.param(lambda rt: rt.run(input_tensor=X), id="array-keyword"),
        pytest.param(lambda rt: rt.run({"x": X}), id="input-dict"),
        pytest.param(lambda rt: rt.run(input_tensors={"x": X}), id="input-dict-keyword"),
        pytest.param(lambda rt: rt.run({"m": {"x": X}}), id="multi"),
        pytest.param(lambda rt: rt.run(multi_input_tensors={"m": {"x": X}}), id="multi-keyword"),
        pytest.param(lambda rt: rt.run(X, model_name="m"), id="array-model-name"),
    ],
)
def test_every_form_runs_the_model_and_returns_a_dict_of_output_dicts(single, call):
    result = call(single)
    assert list(result) == ["m"]
    assert list(result["m"]) == ["y"]
    output = result["m"]["y"]
    assert isinstance(output, np.ndarray)
    assert output.dtype == np.float32
    np.testing.assert_array_equal(output, X)


@pytest.mark.parametrize(
    "argument",
    [
        pytest.param([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], id="list"),
        pytest.param(1.5, id="scalar"),
        pytest.param(None, id="none"),
        pytest.param({"x": [1.0, 2.0]}, id="dict-of-list"),
        pytest.param({"x": X, "z": {"x": X}}, id="dict-mixing-array-and-dict"),
        pytest.param({"m": {"x": [1.0]}}, id="dict-of-dict-of-list"),
    ],
)
def test_arguments_that_no_form_accepts_raise_type_error(single, emulator, argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        single.run(argument)
    assert emulator.counters()["allocations"] == 0


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda rt: rt.run(multi_input_tensors={"x": X}), id="input-dict-as-multi_input_tensors"),
        pytest.param(lambda rt: rt.run(input_tensors=X), id="array-as-input_tensors"),
        pytest.param(lambda rt: rt.run(input_tensor={"x": X}), id="input-dict-as-input_tensor"),
        pytest.param(lambda rt: rt.run(input_tensor={"m": {"x": X}}), id="multi-as-input_tensor"),
        pytest.param(lambda rt: rt.run(multi_input_tensors=X), id="array-as-multi_input_tensors"),
    ],
)
def test_a_keyword_name_admits_only_its_own_form(single, emulator, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(single)
    assert emulator.counters()["allocations"] == 0


def test_an_empty_dict_takes_the_input_dict_form(single, trio):
    # One model loaded: the request names it, and its missing input is staged as an empty float64 array.
    with pytest.raises(RuntimeError) as error:
        single.run({})
    assert str(error.value) == (
        "Data type mismatch for input tensor 'x' in model 'm': "
        "expected numpy dtype format 'f', but received 'd'"
    )
    with pytest.raises(RuntimeError) as error:
        trio.run({})
    assert str(error.value) == "extra_args does not provide model_name, but multiple models are loaded (3)."


@pytest.mark.parametrize(
    "make_input",
    [
        pytest.param(lambda source: source.T, id="transposed"),
        pytest.param(lambda source: source.T.astype(">f4", order="C"), id="big-endian"),
        pytest.param(lambda source: source.astype(">f4").T, id="big-endian-transposed"),
    ],
)
def test_an_array_staging_cannot_read_as_is_runs_on_a_native_c_ordered_copy(tmp_path, make_input):
    runtime = load(tmp_path, copy_model("m", dims=(3, 2)))
    array = make_input(sample((2, 3)))
    before = (array.tobytes(), array.dtype, array.strides, array.flags.c_contiguous)
    for result in (runtime.run(array), runtime.run({"x": array}), runtime.run({"m": {"x": array}})):
        output = result["m"]["y"]
        assert output.dtype == np.float32
        np.testing.assert_array_equal(output, sample((2, 3)).T)
    assert (array.tobytes(), array.dtype, array.strides, array.flags.c_contiguous) == before


@pytest.mark.parametrize(
    "make_input",
    [
        pytest.param(lambda: np.broadcast_to(np.float32(1), (2000, 2000)), id="broadcast"),
        pytest.param(lambda: np.zeros((2000, 2000), ">f4"), id="big-endian"),
    ],
)
@pytest.mark.parametrize(
    "request_for",
    [
        pytest.param(lambda array: {"x": array}, id="wrong-shape"),
        pytest.param(lambda array: {"m": {"x": array}, "other": {"x": array}}, id="unknown-model"),
    ],
)
def test_an_input_the_run_refuses_is_never_copied(tmp_path, make_input, request_for):
    runtime = load(tmp_path, copy_model("m", dims=(3, 2)))
    array = make_input()
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError):
            runtime.run(request_for(array))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < array.size * array.itemsize // 10


def test_a_big_endian_scalar_stays_a_scalar(tmp_path):
    runtime = load(tmp_path, copy_model("m", dims=()))
    output = runtime.run(np.array(2.5, ">f4"))["m"]["y"]
    assert (output.shape, output.dtype, output[()]) == ((), np.float32, 2.5)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(lambda rt: rt.run(X, model_name=1), '"model_name" must be a str', id="model-name-int"),
        pytest.param(lambda rt: rt.run({"x": X}, model_name=b"m"), '"model_name" must be a str', id="bytes"),
        pytest.param(lambda rt: rt.run(X, batch=1), "Unsupported type in kwargs: batch", id="other-keyword"),
        pytest.param(
            lambda rt: rt.run(X, model_name="m", batch=1),
            "Unsupported type in kwargs: batch",
            id="after-model-name",
        ),
        pytest.param(
            lambda rt: rt.run(X, batch=1, model_name=1),
            "Unsupported type in kwargs: batch",
            id="first-one-reported",
        ),
        pytest.param(
            lambda rt: rt.run(X, input_tensors={"x": X}),
            "Unsupported type in kwargs: input_tensors",
            id="array-with-input-tensors-keyword",
        ),
        # The keyword fails before the request's own faults are looked at.
        pytest.param(
            lambda rt: rt.run({"nope": {"x": X}}, batch=1),
            "Unsupported type in kwargs: batch",
            id="before-names",
        ),
    ],
)
def test_keyword_failures_come_before_anything_runs(single, emulator, call, message):
    with pytest.raises(RuntimeError) as error:
        call(single)
    assert str(error.value) == message
    assert emulator.counters()["allocations"] == 0


def test_model_name_accepts_a_str_subclass(trio):
    class Name(str):
        pass

    result = trio.run(sample((4,), "int32"), model_name=Name("b"))
    np.testing.assert_array_equal(result["b"]["y"], sample((4,), "int32"))


class _Renamed(str):
    """A keyword name whose str() says something else."""

    def __str__(self):
        return "renamed"


class _Subarray(np.ndarray):
    pass


# run(array) and run(array, model_name=str) take a shorter road than the other calls; these calls sit at its
# edge and must come out exactly as the overloads say.
@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(
            lambda rt: rt.run(X, **{_Renamed("model_name"): "m"}),
            RuntimeError,
            "Unsupported type in kwargs: renamed",
            id="keyword-name-str-subclass",
        ),
        pytest.param(lambda rt: rt.run(X, input_tensor=X), TypeError, None, id="array-twice"),
        pytest.param(lambda rt: QZ_QZMRuntime.run(object(), X), TypeError, None, id="self-not-a-runtime"),
        pytest.param(lambda rt: rt.run(X, X), TypeError, None, id="two-positional"),
        pytest.param(
            lambda rt: rt.run(X.tolist(), model_name="m"), TypeError, None, id="list-with-model-name"
        ),
    ],
)
def test_calls_beside_the_single_array_form_keep_the_overloads_rules(single, emulator, call, error, message):
    with pytest.raises(error) as raised:
        call(single)
    if message is None:
        assert "incompatible function arguments" in str(raised.value)
    else:
        assert str(raised.value) == message
    assert emulator.counters()["allocations"] == 0


def test_a_model_name_without_utf8_text_fails_alike_in_every_form(single, emulator):
    failures = []
    for request in (X, {"x": X}):
        with pytest.raises(Exception) as raised:
            single.run(request, model_name="m\udc80")
        failures.append((type(raised.value), str(raised.value)))
    assert failures[0] == failures[1]
    assert emulator.counters()["allocations"] == 0


def test_an_ndarray_subclass_runs_as_the_array_form(single):
    result = single.run(X.view(_Subarray), model_name="m")
    np.testing.assert_array_equal(result["m"]["y"], X)


A = sample((2, 3))
B = sample((4,), "int32")
PAIR = {"a": sample((2,)), "b": sample((3,), "int32")}


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(
            lambda rt: rt.run(A),
            "extra_args does not provide model_name, but multiple models are loaded (3).",
            id="no-model-name",
        ),
        pytest.param(
            lambda rt: rt.run({"x": A}),
            "extra_args does not provide model_name, but multiple models are loaded (3).",
            id="dict-no-model-name",
        ),
        pytest.param(
            lambda rt: rt.run(A, model_name="zz"),
            "Provided model_name 'zz' is not in the loaded model list.",
            id="unknown-model-name",
        ),
        pytest.param(
            lambda rt: rt.run(A, model_name="pair"),
            "Single-input run() requires the model to have exactly 1 input, but model 'pair' has 2 inputs.",
            id="single-on-two-inputs",
        ),
        pytest.param(
            lambda rt: rt.run({"zz": {"x": A}}),
            'Model name "zz" is not in the registered model_names.',
            id="multi-unknown-model",
        ),
        pytest.param(
            lambda rt: rt.run({"a": {"x": A, "q": A}}),
            'Input name "q" is invalid for model "a".',
            id="unknown-input",
        ),
        pytest.param(
            lambda rt: rt.run({"x": A, "q": A}, model_name="a"),
            'Input name "q" is invalid for model "a".',
            id="dict-unknown-input",
        ),
        pytest.param(
            lambda rt: rt.run({"a": {"x": A}, "b": {"q": B}}, model_name="a"),
            'Input name "q" is invalid for model "b".',
            id="bad-entry-not-selected",
        ),
        pytest.param(
            lambda rt: rt.run(multi_input_tensors={}, model_name="a"),
            "multi_input_tensors is empty, cannot match model_name: a",
            id="empty-multi",
        ),
        pytest.param(
            lambda rt: rt.run({"a": {"x": A}}, model_name="b"),
            'Only one model provided, but model_name argument "b" '
            'does not match multi_input_tensors model "a".',
            id="one-entry-other-name",
        ),
        pytest.param(
            lambda rt: rt.run({"a": {"x": A}, "b": {"x": B}}, model_name="pair"),
            'Model name "pair" not found in multi_input_tensors.',
            id="name-not-among-entries",
        ),
    ],
)
def test_request_failures_name_the_fault_and_allocate_nothing(trio, emulator, call, message):
    with pytest.raises(RuntimeError) as error:
        call(trio)
    assert str(error.value) == message
    assert emulator.counters()["allocations"] == 0
    assert not hooks.run_in_use(trio)
    assert list(trio.run(A, model_name="a")) == ["a"]


@pytest.mark.parametrize("value", [1, 2.5, {"a": 1}, {"a": [1]}], ids=["int", "float", "map", "map-of-lists"])
def test_a_model_name_option_of_another_kind_is_refused(trio, emulator, value):
    # The binding stores model_name only as a string: other options come from native callers.
    options = {"model_name": value}
    calls = [
        lambda: hooks.parse_model_name(trio, options),
        lambda: hooks.match_model_name(trio, {"a": {}}, options),
        lambda: hooks.run_multi_model(trio, {"a": {"x": A}}, options),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == "extra_args['model_name'] must be a string."
    assert emulator.counters()["allocations"] == 0
    assert not hooks.run_in_use(trio)


def test_options_other_than_model_name_change_nothing(trio):
    others = {"batch": 3, "scale": 0.5, "b": "a", "flags": {"a": [1]}}
    assert hooks.parse_model_name(trio, {**others, "model_name": "b"}) == "b"
    assert hooks.match_model_name(trio, {"a": {}, "b": {}}, others) == ["a", "b"]
    result = hooks.run_multi_model(trio, {"a": {"x": A}, "b": {"x": B}}, others)
    np.testing.assert_array_equal(result["a"]["y"], A)
    np.testing.assert_array_equal(result["b"]["y"], B)


def test_model_name_narrows_a_multi_model_request_to_that_model(trio, emulator):
    result = trio.run({"a": {"x": A}, "b": {"x": B}, "pair": PAIR}, model_name="b")
    assert list(result) == ["b"]
    np.testing.assert_array_equal(result["b"]["y"], B)
    assert [record["model"] for record in emulator.task_records()] == ["b"]


def test_without_model_name_every_entry_runs(trio, emulator):
    result = trio.run({"a": {"x": A}, "b": {"x": B}, "pair": PAIR})
    assert sorted(result) == ["a", "b", "pair"]
    np.testing.assert_array_equal(result["a"]["y"], A)
    np.testing.assert_array_equal(result["b"]["y"], B)
    np.testing.assert_array_equal(result["pair"]["a_out"], PAIR["a"])
    np.testing.assert_array_equal(result["pair"]["b_out"], PAIR["b"])
    assert sorted(record["model"] for record in emulator.task_records()) == ["a", "b", "pair"]


def test_an_empty_multi_model_request_runs_nothing(trio, emulator):
    assert trio.run(multi_input_tensors={}) == {}
    assert emulator.counters()["allocations"] == 0
    assert emulator.task_records() == []


def test_returned_arrays_are_the_same_objects_on_every_access_and_new_on_every_call(single):
    result = single.run(X)
    assert result["m"]["y"] is result["m"]["y"]
    again = single.run(X)
    assert again["m"]["y"] is not result["m"]["y"]


def test_a_second_run_while_one_is_active_fails_at_once(trio, emulator):
    """A run can only be re-entered from Python code that it triggers itself.

    Here: staging copies an input that is not C-contiguous with the array's own
    copy method, which an ndarray subclass overrides to call run() on the same
    object.
    """
    seen = []

    class Reentrant(np.ndarray):
        def copy(self, *args, **kwargs):
            try:
                trio.run(A, model_name="a")
            except RuntimeError as error:
                seen.append((str(error), hooks.run_in_use(trio)))
            return super().copy(*args, **kwargs)

    strided = sample((4, 2), "int32").view(Reentrant)[:, 0]
    assert not strided.flags.c_contiguous
    result = trio.run({"a": {"x": A}, "b": {"x": strided}})
    assert seen == [("run() already in use", True)]
    np.testing.assert_array_equal(result["b"]["y"], strided)
    assert not hooks.run_in_use(trio)
    assert sorted(record["model"] for record in emulator.task_records()) == ["a", "b"]


def test_every_form_shows_its_result_as_a_dict_of_dicts_of_arrays():
    lines = [line for line in QZ_QZMRuntime.run.__doc__.splitlines() if line.startswith(("1.", "2.", "3."))]
    assert len(lines) == 3
    assert all(line.endswith("-> dict[str, dict[str, numpy.ndarray]]") for line in lines), lines
