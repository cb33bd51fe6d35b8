"""The enumerations and the record classes QuantParams and SchedParam; element-type conversions."""

import enum
import operator

import pytest
import QZ_QZMRuntime as module
from catalogue_models import ELEMENT_TYPES, write_catalogue_file, write_simple
from QZ_QZMRuntime import QuantParams, QZ_QZMRuntime, SchedParam, qzDNNDataType, qzDNNQuantiType

ELEMENT_SIZES = {
    "b": 1,
    "B": 1,
    "e": 2,
    "h": 2,
    "H": 2,
    "f": 4,
    "i": 4,
    "I": 4,
    "d": 8,
    "l": 8,
    "L": 8,
    "?": 1,
}


@pytest.mark.parametrize(
    "enum, members",
    [
        (qzDNNDataType, [name for name, _ in ELEMENT_TYPES]),
        (qzDNNQuantiType, ["NONE", "SCALE"]),
    ],
    ids=["qzDNNDataType", "qzDNNQuantiType"],
)
def test_members_have_their_values_and_behave_as_those_ints(enum, members):
    assert list(enum.__members__) == members
    for value, name in enumerate(members):
        member = getattr(enum, name)
        assert (member.name, member.value, int(member)) == (name, value, value)
        assert member == value and member != value + 1
        assert hash(member) == hash(value)
        assert enum(value) == member
        assert enum.__members__[name] is member
        assert not hasattr(module, name)
    assert {getattr(enum, name): name for name in members}[0] == members[0]  # usable as dict keys like ints


@pytest.mark.parametrize("enumeration", [qzDNNDataType, qzDNNQuantiType])
def test_enumerations_are_classic_over_an_unsigned_32_bit_value(enumeration):
    assert not issubclass(enumeration, enum.Enum)  # the binding library's classic enumeration
    assert int(enumeration(2**32 - 1)) == 2**32 - 1
    for value in (-1, 2**32):
        with pytest.raises(TypeError):
            enumeration(value)


@pytest.mark.parametrize(
    "operation", [operator.lt, operator.gt, operator.le, operator.ge, operator.and_, operator.or_]
)
def test_members_are_not_ordered_or_combined(operation):
    with pytest.raises(TypeError):
        operation(qzDNNDataType.F32, qzDNNDataType.U8)
    with pytest.raises(TypeError):
        operation(qzDNNQuantiType.SCALE, 0)


def test_members_of_different_enumerations_are_not_equal_even_with_equal_values():
    assert qzDNNDataType.U4 != qzDNNQuantiType.SCALE
    assert qzDNNDataType.S4 != None  # noqa: E711


def test_quant_params_cannot_be_built_or_changed_from_python(tmp_path):
    with pytest.raises(TypeError):
        QuantParams()
    runtime = QZ_QZMRuntime(str(write_catalogue_file(tmp_path / "c.qzm")))
    quant = runtime.input_quants["quant"]["q"]
    for field, value in (
        ("scale", [1.0]),
        ("zero_point", [1]),
        ("quant_type", qzDNNQuantiType.NONE),
        ("axis", 0),
    ):
        with pytest.raises(AttributeError):
            setattr(quant, field, value)


def test_sched_param_starts_empty_and_reads_back_what_was_assigned():
    param = SchedParam()
    assert (param.priority, param.customId, param.jpu_cores, param.deviceId) == (0, 0, [], 0)
    param.priority, param.customId, param.deviceId = 255, -(2**63), 2**32 - 1
    param.jpu_cores = (3, 1)
    assert (param.priority, param.customId, param.jpu_cores, param.deviceId) == (
        255,
        -(2**63),
        [3, 1],
        2**32 - 1,
    )
    cores = param.jpu_cores
    cores.append(0)
    assert param.jpu_cores == [3, 1]


@pytest.mark.parametrize(
    "field, value",
    [
        ("priority", 2**32),
        ("priority", 2**31),
        ("priority", "1"),
        ("priority", 1.5),
        ("customId", 2**63),
        ("deviceId", -1),
        ("deviceId", 2**32),
        ("jpu_cores", [1, 2**31]),
        ("jpu_cores", "12"),
        ("jpu_cores", 3),
    ],
)
def test_sched_param_refuses_values_that_do_not_fit_and_keeps_the_old_one(field, value):
    param = SchedParam()
    param.priority, param.customId, param.jpu_cores, param.deviceId = 7, 8, [2], 9
    before = (param.priority, param.customId, param.jpu_cores, param.deviceId)
    with pytest.raises(TypeError):
        setattr(param, field, value)
    assert (param.priority, param.customId, param.jpu_cores, param.deviceId) == before


def test_sched_params_values_are_independent_copies(tmp_path):
    runtime = QZ_QZMRuntime(str(write_simple(tmp_path / "m.qzm")))
    param = runtime.sched_params["m"]
    param.priority = 9
    param.jpu_cores = [1]
    again = runtime.sched_params["m"]
    assert (again.priority, again.jpu_cores) == (0, [-1])
    assert again is not runtime.sched_params["m"]


# ---- element types: numpy formats and sizes (native operations, reached through the test hooks) ------


@pytest.mark.parametrize("name, numpy_format", ELEMENT_TYPES)
def test_element_type_conversions(tmp_path, name, numpy_format):
    hooks = pytest.importorskip("_qz_test_hooks")
    path = str(write_simple(tmp_path / "m.qzm"))
    value = int(getattr(qzDNNDataType, name))
    if numpy_format is None:
        with pytest.raises(ValueError, match="^Unsupported qzDNNDataType$"):
            hooks.numpy_format(path, value)
        with pytest.raises(RuntimeError, match="^GetElementSize failed! input tensor type not supported$"):
            hooks.element_size(value)
    else:
        assert hooks.numpy_format(path, value) == numpy_format
        assert hooks.element_size(value) == ELEMENT_SIZES[numpy_format]


@pytest.mark.parametrize("value", [-1, -(2**31), 15, 2**31 - 1])
def test_values_outside_the_enumeration_are_refused(tmp_path, value):
    hooks = pytest.importorskip("_qz_test_hooks")
    path = str(write_simple(tmp_path / "m.qzm"))
    with pytest.raises(ValueError, match="^Unsupported qzDNNDataType$"):
        hooks.numpy_format(path, value)
    with pytest.raises(RuntimeError, match="^GetElementSize failed! input tensor type not supported$"):
        hooks.element_size(value)
