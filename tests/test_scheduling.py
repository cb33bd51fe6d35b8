"""Scheduling settings: set_scheduling_params, what each failure leaves applied, and the core mask."""

import types

import pytest
from catalogue_models import write_simple
from QZ_QZMRuntime import QZ_QZMRuntime


@pytest.fixture
def model_file(tmp_path):
    return str(write_simple(tmp_path / "models.qzm", "a", "b"))


@pytest.fixture
def runtime(model_file):
    return QZ_QZMRuntime(model_file)


def settings(runtime):
    """Model name -> (priority, customId, jpu_cores, deviceId)."""
    return {
        name: (param.priority, param.customId, param.jpu_cores, param.deviceId)
        for name, param in runtime.sched_params.items()
    }


DEFAULT = (0, 0, [-1], 0)


def test_no_arguments_change_nothing(runtime):
    assert runtime.set_scheduling_params() is None
    assert runtime.set_scheduling_params(None, None, None, None) is None
    assert settings(runtime) == {"a": DEFAULT, "b": DEFAULT}


def test_one_priority_changes_only_that_model(runtime):
    runtime.set_scheduling_params(priority={"a": 5})
    assert settings(runtime) == {"a": (5, 0, [-1], 0), "b": DEFAULT}


def test_accepted_values_are_stored_unchanged(runtime):
    runtime.set_scheduling_params(
        {"a": 255, "b": 0},
        {"a": [0, 1, 2, 3], "b": []},
        {"a": -5, "b": 2**63 - 1},
        {"a": 4294967295, "b": 0},
    )
    assert settings(runtime) == {"a": (255, -5, [0, 1, 2, 3], 4294967295), "b": (0, 2**63 - 1, [], 0)}
    runtime.set_scheduling_params(jpu_cores={"a": (3, 3)}, custom_id={"b": -(2**63)})
    assert settings(runtime) == {"a": (255, -5, [3, 3], 4294967295), "b": (0, -(2**63), [], 0)}


def test_any_mapping_is_accepted_by_keyword_or_position(runtime):
    runtime.set_scheduling_params(device_id=types.MappingProxyType({"b": 7}), priority={"a": 1})
    runtime.set_scheduling_params(None, types.MappingProxyType({"b": [2]}))
    assert settings(runtime) == {"a": (1, 0, [-1], 0), "b": (0, 0, [2], 7)}


@pytest.mark.parametrize(
    "arguments, message",
    [
        (
            {"priority": {"zz": 1}},
            'Invalid model name in priority setting: "zz". This model is not in the loaded model list.',
        ),
        ({"priority": {"a": 256}}, 'Priority value for model "a" is out of valid range [0, 255]: 256'),
        ({"priority": {"a": -1}}, 'Priority value for model "a" is out of valid range [0, 255]: -1'),
        (
            {"priority": {"a": -(2**31)}},
            f'Priority value for model "a" is out of valid range [0, 255]: {-(2**31)}',
        ),
        (
            {"jpu_cores": {"zz": [0]}},
            'Invalid model name in jpu_cores: "zz". This model is not in the loaded model list.',
        ),
        ({"jpu_cores": {"a": [-1]}}, 'Invalid JPU core ID for model "a": -1 (valid range: [0, 3])'),
        ({"jpu_cores": {"a": [0, 4, -2]}}, 'Invalid JPU core ID for model "a": 4 (valid range: [0, 3])'),
        (
            {"custom_id": {"A": 1}},
            'Invalid model name in custom_id setting: "A". This model is not in the loaded model list.',
        ),
        (
            {"device_id": {"a ": 1}},
            'Invalid model name in device_id setting: "a ". This model is not in the loaded model list.',
        ),
    ],
)
def test_refused_settings_raise_their_message_and_change_nothing(runtime, arguments, message):
    with pytest.raises(RuntimeError) as error:
        runtime.set_scheduling_params(**arguments)
    assert str(error.value) == message
    assert settings(runtime) == {"a": DEFAULT, "b": DEFAULT}


@pytest.mark.parametrize(
    "arguments",
    [
        {"device_id": {"a": -1}},
        {"priority": {"a": 2**31}},
        {"custom_id": {"a": 2**63}},
        {"priority": {"a": "1"}},
        {"jpu_cores": {"a": "0"}},
        {"jpu_cores": {"a": 1}},
        {"priority": [("a", 1)]},
        {"priority": {1: 1}},
        # A valid first mapping is not applied when a later one does not convert.
        {"priority": {"a": 3}, "device_id": {"b": -1}},
    ],
)
def test_arguments_that_do_not_convert_raise_type_error_before_anything_is_applied(runtime, arguments):
    with pytest.raises(TypeError):
        runtime.set_scheduling_params(**arguments)
    assert settings(runtime) == {"a": DEFAULT, "b": DEFAULT}


MANY = [f"m{index}" for index in range(6)]


def entries_failing_midway(hooks, good_value, bad_value, unknown_name):
    """Entries for MANY with one failing entry that the setter visits neither first nor last.

    The failing entry is a loaded model with bad_value, or, when unknown_name is set, a name
    that is not loaded. Returns the entries and the names visited before the failing one.
    """
    if unknown_name:
        candidates = [f"unknown{index}" for index in range(20)]
    else:
        candidates = MANY
    for bad_key in candidates:
        entries = {name: good_value for name in MANY if name != bad_key}
        entries[bad_key] = bad_value
        order = hooks.visit_order({name: 0 for name in entries})
        if 0 < order.index(bad_key) < len(order) - 1:
            return entries, order[: order.index(bad_key)]
    pytest.fail("no failing entry lands in the middle of the visiting order")


@pytest.mark.parametrize(
    "setter, good_value, bad_value, unknown_name",
    [
        ("priority", 9, 300, False),
        ("jpu_cores", [2, 1], [1, 5], False),
        ("priority", 9, 1, True),
        ("jpu_cores", [2, 1], [1], True),
        ("custom_id", -9, 1, True),
        ("device_id", 9, 1, True),
    ],
)
def test_entries_before_a_failing_one_keep_their_new_values(
    tmp_path, setter, good_value, bad_value, unknown_name
):
    hooks = pytest.importorskip("_qz_test_hooks")
    runtime = QZ_QZMRuntime(str(write_simple(tmp_path / "many.qzm", *MANY)))
    entries, applied = entries_failing_midway(hooks, good_value, bad_value, unknown_name)

    with pytest.raises(RuntimeError):
        runtime.set_scheduling_params(**{setter: entries})
    field = {"priority": 0, "custom_id": 1, "jpu_cores": 2, "device_id": 3}[setter]
    after = settings(runtime)
    assert set(after) == set(MANY)
    for name in MANY:
        assert after[name][field] == (good_value if name in applied else DEFAULT[field]), name


def test_a_failing_setter_keeps_the_setters_before_it_and_skips_the_later_ones(runtime):
    with pytest.raises(RuntimeError) as error:
        runtime.set_scheduling_params(
            priority={"a": 4, "b": 6}, jpu_cores={"b": [-1]}, custom_id={"a": 1}, device_id={"a": 2}
        )
    assert str(error.value) == 'Invalid JPU core ID for model "b": -1 (valid range: [0, 3])'
    assert settings(runtime) == {"a": (4, 0, [-1], 0), "b": (6, 0, [-1], 0)}


def test_the_returned_settings_are_a_copy(runtime):
    returned = runtime.sched_params
    returned["a"].priority = 3
    returned["new"] = returned.pop("b")
    assert settings(runtime) == {"a": DEFAULT, "b": DEFAULT}


# ---- the core mask handed to every task (native operation, reached through the test hooks) ----------


@pytest.mark.parametrize(
    "cores, mask",
    [
        ([-1], 0x80),
        ([], 0x80),
        ([0], 0x1),
        ([0, 2], 0x5),
        ([3, 3], 0x8),
        ([0, 1, 2, 3], 0xF),
        ([3, 0, 3], 0x9),
    ],
)
def test_core_lists_become_masks(model_file, cores, mask):
    hooks = pytest.importorskip("_qz_test_hooks")
    assert hooks.core_mask(model_file, "a", cores) == mask


@pytest.mark.parametrize(
    "cores, bad", [([4], 4), ([0, -1], -1), ([-1, 0], -1), ([-1, -1], -1), ([1, 2**31 - 1], 2**31 - 1)]
)
def test_core_ids_outside_0_to_3_are_refused_by_the_mask(model_file, cores, bad):
    hooks = pytest.importorskip("_qz_test_hooks")
    with pytest.raises(RuntimeError) as error:
        hooks.core_mask(model_file, "some model", cores)
    assert str(error.value) == f"Invalid JPU core id {bad} for model some model. Expected 0~3."
