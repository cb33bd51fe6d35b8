"""Shape graph operators against onnx's reference evaluator: Flatten, Reshape, Transpose, Concat,
Squeeze, Unsqueeze and Gather, with constant and tensor shape operands, and their refusals."""

import numpy as np
import pytest
from graph_op_runs import Const, load_refusal, run_graph_op, run_like_reference

pytest.importorskip("onnx")

X = np.arange(2 * 3 * 4 * 5, dtype=np.float32).reshape(2, 3, 4, 5)
# One type of each element size, and bool.
ELEMENT_SIZES = ["int8", "float16", "float32", "float64", "bool"]


def typed(array, dtype):
    return (array % 2).astype(dtype) if dtype == "bool" else array.astype(dtype)


@pytest.mark.parametrize("axis", [0, 1, 2, 3, 4, -1, -4])
def test_flatten_at_each_axis(tmp_path, axis):
    (got,), (want,) = run_like_reference(tmp_path, "Flatten", [X], axis=axis)
    np.testing.assert_array_equal(got, want)


RESHAPES = {
    "plain": ([6, 20], {}),
    "inferred": ([-1, 5], {}),
    "copied dims": ([0, 0, -1], {}),
    "to a scalar shape of one element": ([120], {}),
    "allowzero without zeros": ([2, -1], {"allowzero": 1}),
}


@pytest.mark.parametrize("shape, attrs", RESHAPES.values(), ids=RESHAPES.keys())
@pytest.mark.parametrize("constant", [True, False], ids=["constant shape", "tensor shape"])
def test_reshape(tmp_path, shape, attrs, constant):
    shape = np.array(shape, np.int64)
    (got,), (want,) = run_like_reference(
        tmp_path, "Reshape", [X, Const(shape) if constant else shape], **attrs
    )
    np.testing.assert_array_equal(got, want)


def test_reshape_to_zero_dims_with_allowzero(tmp_path):
    empty = np.zeros((0, 3), np.float32)
    (got,), (want,) = run_like_reference(
        tmp_path, "Reshape", [empty, Const(np.array([3, 0], np.int64))], allowzero=1
    )
    assert got.shape == want.shape == (3, 0)


def test_a_tensor_shape_that_makes_other_dims_fails_the_run(tmp_path, capfd):
    with pytest.raises(RuntimeError):
        run_graph_op(tmp_path, "Reshape", [X, np.array([-1, 4], np.int64)], [("float32", (6, 20))])
    assert "operand values [-1, 4] make dims [30, 4], the result has [6, 20]" in capfd.readouterr().err


@pytest.mark.parametrize("perm", [None, [0, 2, 3, 1], [0, 3, 1, 2], [1, 0, 2, 3], [0, 1, 2, 3], [3, 2, 1, 0]])
@pytest.mark.parametrize("dtype", ELEMENT_SIZES)
def test_transpose(tmp_path, perm, dtype):
    attrs = {} if perm is None else {"perm": perm}
    (got,), (want,) = run_like_reference(tmp_path, "Transpose", [typed(X, dtype)], **attrs)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("perm", [[0, 2, 3, 1], [0, 3, 1, 2], [2, 1, 0, 3], [1, 0, 3, 2]])
def test_transpose_across_many_tiles(tmp_path, perm):
    x = np.arange(2 * 35 * 3 * 37, dtype=np.int32).reshape(2, 35, 3, 37)
    (got,), (want,) = run_like_reference(tmp_path, "Transpose", [x], perm=perm)
    np.testing.assert_array_equal(got, want)


def test_transpose_with_axes_of_size_one(tmp_path):
    x = np.arange(12, dtype=np.float32).reshape(1, 3, 1, 4)
    (got,), (want,) = run_like_reference(tmp_path, "Transpose", [x], perm=[2, 3, 0, 1])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("axis", [0, 1, 3, -2])
@pytest.mark.parametrize("dtype", ELEMENT_SIZES)
def test_concat_along_each_axis(tmp_path, axis, dtype):
    second_dims = list(X.shape)
    second_dims[axis] = 2
    second = typed(np.arange(np.prod(second_dims)).reshape(second_dims) + 500, dtype)
    empty_dims = list(X.shape)
    empty_dims[axis] = 0
    operands = [typed(X, dtype), Const(second), np.zeros(empty_dims, dtype)]
    (got,), (want,) = run_like_reference(tmp_path, "Concat", operands, axis=axis)
    np.testing.assert_array_equal(got, want)


def test_concat_of_many_operands(tmp_path):
    operands = [np.full((2, 1), i, np.int32) for i in range(40)]
    (got,), (want,) = run_like_reference(tmp_path, "Concat", operands, axis=1)
    np.testing.assert_array_equal(got, want)


SQUEEZES = {"every size-1 axis": None, "one axis": [2], "negative axes": [-1, 0], "no axis": []}


@pytest.mark.parametrize("axes", SQUEEZES.values(), ids=SQUEEZES.keys())
@pytest.mark.parametrize("constant", [True, False], ids=["constant axes", "tensor axes"])
def test_squeeze(tmp_path, axes, constant):
    x = np.arange(6, dtype=np.int16).reshape(1, 2, 1, 3, 1)
    operands = [x]
    if axes is not None:
        axes = np.array(axes, np.int64)
        operands.append(Const(axes) if constant else axes)
    (got,), (want,) = run_like_reference(tmp_path, "Squeeze", operands)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("axes", [[0], [-1], [1, 3], [3, 0], [-4, 2]])
@pytest.mark.parametrize("constant", [True, False], ids=["constant axes", "tensor axes"])
def test_unsqueeze(tmp_path, axes, constant):
    x = np.arange(6, dtype=np.float64).reshape(2, 3)
    axes = np.array(axes, np.int64)
    if len(axes) == 1:
        x = x[0]  # a rank-1 input takes one new axis
    (got,), (want,) = run_like_reference(tmp_path, "Unsqueeze", [x, Const(axes) if constant else axes])
    np.testing.assert_array_equal(got, want)


GATHERS = {
    "first axis": (0, [1, 0, 1]),
    "negative indices": (1, [-1, 0, -3]),
    "2-d indices": (2, [[0, 3], [2, 2]]),
    "scalar index": (-1, 4),
    "no indices": (1, np.zeros(0, np.int64)),
}


@pytest.mark.parametrize("axis, indices", GATHERS.values(), ids=GATHERS.keys())
@pytest.mark.parametrize("index_type", ["int64", "int32"])
@pytest.mark.parametrize("constant", [True, False], ids=["constant indices", "tensor indices"])
def test_gather(tmp_path, axis, indices, index_type, constant):
    indices = np.array(indices, index_type)
    (got,), (want,) = run_like_reference(
        tmp_path, "Gather", [X, Const(indices) if constant else indices], axis=axis
    )
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("index", [3, -4, 2**40])
def test_gather_index_outside_the_axis_fails_the_run(tmp_path, capfd, index):
    data = np.arange(3, dtype=np.uint8)
    with pytest.raises(RuntimeError):
        run_graph_op(tmp_path, "Gather", [data, np.array([0, index], np.int64)], [("uint8", (2,))])
    assert f"index {index} is outside an axis of size 3" in capfd.readouterr().err


F = np.zeros((2, 3), np.float32)
REFUSALS = {
    "flatten axis outside": ("Flatten", [F], [("float32", (6, 1))], {"axis": 3}, "axis 3 is outside [-2, 2]"),
    "reshape of two -1": (
        "Reshape",
        [F, Const(np.array([-1, -1], np.int64))],
        [("float32", (6, 1))],
        {},
        "shape [-1, -1] has more than one -1",
    ),
    "reshape to another count": (
        "Reshape",
        [F, Const(np.array([4, 2], np.int64))],
        [("float32", (4, 2))],
        {},
        "shape [4, 2] does not hold the 6 elements of [2, 3]",
    ),
    "reshape shape of another length": (
        "Reshape",
        [F, np.array([6], np.int64)],
        [("float32", (6, 1))],
        {},
        "shape 'in1' has 1 values for the 2 dims of the result",
    ),
    "reshape copying a missing dim": (
        "Reshape",
        [F, Const(np.array([6, 1, 0], np.int64))],
        [("float32", (6, 1, 1))],
        {},
        "shape [6, 1, 0] copies dim 2 the data does not have",
    ),
    "transpose perm repeating an axis": (
        "Transpose",
        [F],
        [("float32", (2, 2))],
        {"perm": [0, 0]},
        "attribute 'perm' [0, 0] is not a permutation of the 2 axes",
    ),
    "concat without axis": ("Concat", [F, F], [("float32", (4, 3))], {}, "attribute 'axis' is required"),
    "concat of mismatched dims": (
        "Concat",
        [F, np.zeros((2, 4), np.float32)],
        [("float32", (4, 3))],
        {"axis": 0},
        "'in1' [2, 4] does not match 'in0' [2, 3] outside axis 0",
    ),
    "squeeze of a longer axis": (
        "Squeeze",
        [F, Const(np.array([1], np.int64))],
        [("float32", (2,))],
        {},
        "axis 1 has size 3, not 1",
    ),
    "unsqueeze axis twice": (
        "Unsqueeze",
        [F, Const(np.array([0, -4], np.int64))],
        [("float32", (1, 1, 2, 3))],
        {},
        "axis -4 is given twice",
    ),
    "gather of float indices": (
        "Gather",
        [F, np.zeros(2, np.float32)],
        [("float32", (2, 3))],
        {},
        "'in1' has element type F32, the operation takes S32, S64",
    ),
    "gather constant index outside": (
        "Gather",
        [F, Const(np.array([2], np.int64))],
        [("float32", (1, 3))],
        {},
        "index 2 of 'const1' is outside axis 0 of size 2",
    ),
}


@pytest.mark.parametrize("op, operands, results, attrs, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_unsupported_forms_are_refused_at_load(tmp_path, capfd, op, operands, results, attrs, reason):
    assert load_refusal(tmp_path, capfd, op, operands, results, **attrs) == reason
