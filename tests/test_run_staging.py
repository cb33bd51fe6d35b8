"""Input staging: type and shape checks, dynamic sizes and strides, the one-block and the padded copy."""

import tracemalloc

import _qz_test_hooks as hooks
import numpy as np
import pytest
from run_models import copy_model, custom_model, load, raw_model, sample


def staged_layout(dims, strides, array):
    """What a padded copy makes: each innermost row of `array` at its strided offset, other bytes 0xEE."""
    block = bytearray(b"\xee" * 1024)
    raw = array.tobytes()
    row = array.shape[-1] * array.itemsize
    for position, index in enumerate(np.ndindex(*array.shape[:-1])):
        offset = sum(i * s for i, s in zip(index, strides, strict=False))
        block[offset : offset + row] = raw[position * row : (position + 1) * row]
    return block


@pytest.mark.parametrize(
    ("dtype", "array", "expected", "received"),
    [
        pytest.param("F32", np.zeros(3, np.float64), "f", "d", id="float64-for-F32"),
        pytest.param("S64", np.zeros(3, np.longlong), "l", "q", id="longlong-for-S64"),
        pytest.param("U8", np.zeros(3, np.int8), "B", "b", id="signedness"),
        pytest.param("BOOL8", np.zeros(3, np.uint8), "?", "B", id="bool"),
    ],
)
def test_an_array_of_another_type_code_is_refused(tmp_path, emulator, dtype, array, expected, received):
    runtime = load(tmp_path, copy_model("m", dtype=dtype, dims=(3,)))
    with pytest.raises(RuntimeError) as error:
        runtime.run(array)
    assert str(error.value) == (
        f"Data type mismatch for input tensor 'x' in model 'm': expected numpy dtype format '{expected}', "
        f"but received '{received}'"
    )
    assert emulator.counters()["allocations"] == 0


@pytest.mark.parametrize(
    ("dtype", "array"),
    [
        ("F16", sample((3,), "float16")),
        ("S16", sample((3,), "int16")),
        ("U16", sample((3,), "uint16")),
        ("S32", sample((3,), "int32")),
        ("U32", sample((3,), "uint32")),
        ("F64", sample((3,), "float64")),
        ("S64", sample((3,), "int64")),
        ("U64", np.array([0, 2**63, 2**64 - 1], np.uint64)),
        ("S8", np.array([-128, 0, 127], np.int8)),
        ("BOOL8", np.array([True, False, True])),
    ],
)
def test_every_type_with_a_numpy_format_runs_bit_exact(tmp_path, dtype, array):
    runtime = load(tmp_path, copy_model("m", dtype=dtype, dims=(3,)))
    output = runtime.run(array)["m"]["y"]
    assert output.dtype == array.dtype
    assert output.tobytes() == array.tobytes()


def test_a_type_without_numpy_format_is_refused_with_value_error(tmp_path):
    runtime = load(tmp_path, custom_model("m", inputs=[("x", "U4", [4], {})]))
    with pytest.raises(ValueError) as error:
        runtime.run(np.zeros(4, np.uint8))
    assert str(error.value) == "Unsupported qzDNNDataType"


@pytest.mark.parametrize(
    ("model_dims", "array", "message"),
    [
        pytest.param(
            (2, 3),
            np.zeros((6,), np.float32),
            "Mismatch in tensor dimensions for model: m, input: x, "
            "input data ndim = 1, model numDimensions = 2",
            id="rank",
        ),
        pytest.param(
            (1, 3),
            np.zeros((1, 4), np.float32),
            "Mismatch in tensor dimension at index 1 for model: m, input: x. input data dim = 4, "
            "model expected dim = 3",
            id="size",
        ),
    ],
)
def test_a_shape_that_differs_is_refused(tmp_path, emulator, model_dims, array, message):
    runtime = load(tmp_path, copy_model("m", dims=model_dims))
    with pytest.raises(RuntimeError) as error:
        runtime.run(array)
    assert str(error.value) == message
    assert emulator.counters()["allocations"] == 0


def test_dynamic_sizes_are_taken_from_the_array(tmp_path):
    # The copy checks that input and output hold as many elements: it only
    # runs if staging completed the dynamic size to 5.
    runtime = load(
        tmp_path,
        custom_model(
            "m",
            inputs=[("x", "F32", [1, -1, 8], {})],
            outputs=[("y", "F32", [1, 5, 8], {})],
            ops=[("copy", ["x"], ["y"], {})],
        ),
    )
    array = sample((1, 5, 8))
    np.testing.assert_array_equal(runtime.run(array)["m"]["y"], array)


def test_dynamic_strides_are_rounded_up_to_64_bytes_and_the_rows_land_at_them(tmp_path, emulator):
    # (2, 3, 5) uint8 with strides (-1, -1, 1): (192, 64, 1), a block of 384 bytes.
    runtime = load(
        tmp_path, raw_model("m", dims=(2, 3, 5), output_bytes=384, strides=[-1, -1, 1], byte_size=-1)
    )
    array = sample((2, 3, 5), "uint8")
    staged = runtime.run(array)["m"]["y"]
    for i in range(2):
        for j in range(3):
            offset = i * 192 + j * 64
            assert staged[offset : offset + 5].tobytes() == array[i, j].tobytes()
    assert emulator.counters()["flushes_to_device"] == 1


def test_a_copy_through_padded_strides_gives_back_the_array(tmp_path):
    layout = {"strides": [-1, -1, 4], "byte_size": -1}
    runtime = load(tmp_path, copy_model("m", dims=(2, 3, 5), input_layout=layout))
    array = sample((2, 3, 5))
    np.testing.assert_array_equal(runtime.run(array)["m"]["y"], array)


def test_an_array_as_large_as_the_static_byte_size_is_copied_as_one_block(tmp_path):
    # Rows 2 bytes apart: a padded copy would overlap them, the one-block copy keeps every byte.
    runtime = load(tmp_path, raw_model("m", dims=(2, 3), output_bytes=6, strides=[2, 1], byte_size=6))
    array = sample((2, 3), "uint8")
    assert runtime.run(array)["m"]["y"].tobytes() == array.tobytes()


def test_a_dynamic_innermost_stride_is_refused_before_any_allocation(tmp_path, emulator):
    runtime = load(tmp_path, raw_model("m", dims=(2, 3), strides=[-1, -1], byte_size=-1))
    with pytest.raises(RuntimeError) as error:
        runtime.run(sample((2, 3), "uint8"))
    assert str(error.value) == "Unsupported model: The last dimension of stride cannot be dynamic."
    assert emulator.counters()["allocations"] == 0


@pytest.mark.parametrize(
    ("layout", "message"),
    [
        pytest.param(
            {"strides": [-1, 2**31, 1], "byte_size": -1},
            "Unsupported model: the stride computed for dimension 0 does not fit in 32 bits.",
            id="computed-stride-wraps",
        ),
        pytest.param(
            {"strides": [-1, 2**32 + 64, 1], "byte_size": -1},
            "Unsupported model: the stride computed for dimension 0 does not fit in 32 bits.",
            id="inner-stride-past-32-bits",
        ),
        pytest.param(
            {"strides": [-1, -1, 1], "byte_size": 100},
            "Input tensor 'x' of model 'm' does not fit its accelerator memory: "
            "the padded copy needs 325 bytes, but the block has 100.",
            id="static-size-too-small",
        ),
        pytest.param(
            {"strides": [1000, 64, 1], "byte_size": 384},
            "Input tensor 'x' of model 'm' does not fit its accelerator memory: "
            "the padded copy needs 1133 bytes, but the block has 384.",
            id="static-strides-past-the-end",
        ),
        pytest.param(
            {"strides": [64, 8, 1], "byte_size": 30},
            "Input tensor 'x' of model 'm' does not fit its accelerator memory: "
            "its shape and strides reach 85 bytes, but the block has 30.",
            id="one-block-strides-past-the-end",
        ),
    ],
)
def test_a_copy_that_would_leave_its_block_is_refused_before_anything_is_allocated(
    tmp_path, emulator, layout, message
):
    runtime = load(tmp_path, raw_model("m", dims=(2, 3, 5), **layout))
    with pytest.raises(RuntimeError) as error:
        runtime.run(sample((2, 3, 5), "uint8"))
    assert str(error.value) == message
    counters = emulator.counters()
    assert counters["allocations"] == 0
    assert counters["guard_violations"] == 0


@pytest.mark.parametrize(
    ("dims", "layout", "shape", "message"),
    [
        # Empty arrays: the sizes are real, the memory is not.
        pytest.param(
            (-1, -1),
            {"strides": [-1, 4], "byte_size": -1},
            (0, 2**31),
            "Input data dim 2147483648 at index 1 for model: m, input: x does not fit in 32 bits.",
            id="array-dim-past-32-bits",
        ),
        pytest.param(
            (-1, -1),
            {"strides": [64, 4], "byte_size": 64},
            (0, 2**30),
            "Input tensor 'x' of model 'm' has rows of 4294967296 bytes; "
            "the padded copy supports at most 4294967295.",
            id="row-past-32-bits",
        ),
        pytest.param(
            (4, 1),
            {"strides": [2**62, 4], "byte_size": -1},
            (4, 1),
            "Input tensor 'x' of model 'm' does not fit its accelerator memory: "
            "its block would need 4 x 4611686018427387904 bytes.",
            id="block-size-past-64-bits",
        ),
    ],
)
def test_sizes_past_the_copys_arithmetic_are_refused_before_anything_is_allocated(
    tmp_path, emulator, dims, layout, shape, message
):
    runtime = load(tmp_path, raw_model("m", dtype="F32", dims=dims, output_bytes=4, **layout))
    with pytest.raises(RuntimeError) as error:
        runtime.run(np.zeros(shape, np.float32))
    assert str(error.value) == message
    assert emulator.counters()["allocations"] == 0


def test_rows_that_a_stride_would_lay_over_each_other_are_refused_before_anything_is_copied(
    tmp_path, emulator
):
    # A dynamic outer size with a static stride of 0: every row of the array would land on the first.
    runtime = load(
        tmp_path, raw_model("m", dtype="F32", dims=(-1, 1), strides=[0, 4], byte_size=4, output_bytes=4)
    )
    broadcast = np.broadcast_to(np.float32(1), (10**7, 1))
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError) as error:
            runtime.run(broadcast)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(error.value) == (
        "Input tensor 'x' of model 'm' cannot be laid out: the stride of axis 0 (0) is less than the 4 bytes "
        "one step of it spans."
    )
    assert peak < 1 << 20
    assert emulator.counters()["allocations"] == 0


def test_an_input_whose_block_cannot_be_allocated_is_never_copied(tmp_path, emulator, no_leaks):
    runtime = load(tmp_path, copy_model("m", dims=(2000, 2000)))
    broadcast = np.broadcast_to(np.float32(1), (2000, 2000))
    emulator.arm_failure("qzKRTMallocCached", status=5)
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="failed to allocate cached memory via qzKRTMallocCached"):
            runtime.run(broadcast)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < broadcast.size * broadcast.itemsize // 10


class LyingCopy(np.ndarray):
    """A non-contiguous input whose copy() hands back another array than the one it copies."""

    make_copy = staticmethod(lambda array: array)

    def copy(self, *args, **kwargs):
        return type(self).make_copy(np.asarray(self))


@pytest.mark.parametrize(
    ("make_copy", "message"),
    [
        pytest.param(
            lambda array: np.zeros(4, np.float32),
            "Mismatch in tensor dimensions for model: m, input: x, input data ndim = 1, "
            "model numDimensions = 2",
            id="fewer-dims",
        ),
        pytest.param(
            lambda array: np.zeros((1, 1000), np.float32),
            "Mismatch in tensor dimension at index 0 for model: m, input: x. input data dim = 1, "
            "model expected dim = 1000",
            id="fewer-rows",
        ),
        pytest.param(
            lambda array: np.zeros((1000, 1000), np.uint8),
            "Data type mismatch for input tensor 'x' in model 'm': expected numpy dtype format 'f', "
            "but received 'B'",
            id="narrower-type",
        ),
    ],
)
def test_a_copy_that_an_ndarray_subclass_makes_is_held_to_the_arrays_type_and_shape(
    tmp_path, emulator, no_leaks, make_copy, message
):
    runtime = load(tmp_path, copy_model("m", dims=(1000, 1000)))
    strided = sample((1000, 2000))[:, ::2].view(LyingCopy)
    LyingCopy.make_copy = staticmethod(make_copy)
    with pytest.raises(RuntimeError) as error:
        runtime.run(strided)
    assert str(error.value) == message
    assert emulator.counters()["guard_violations"] == 0


def test_a_subclass_copy_in_another_layout_or_byte_order_is_made_dense_and_native(tmp_path):
    runtime = load(tmp_path, copy_model("m", dims=(3, 2)))
    for make_copy in (lambda array: np.asfortranarray(array), lambda array: array.astype(">f4")):
        LyingCopy.make_copy = staticmethod(make_copy)
        strided = sample((3, 4))[:, ::2].view(LyingCopy)
        np.testing.assert_array_equal(runtime.run(strided)["m"]["y"], np.asarray(strided))


def test_a_missing_input_is_staged_as_an_empty_float64_array(tmp_path):
    runtime = load(
        tmp_path,
        custom_model(
            "m",
            inputs=[("f", "F64", [-1], {}), ("g", "F64", [2], {}), ("h", "F32", [2], {})],
            outputs=[("y", "F64", [1], {})],
        ),
    )
    full = {"f": sample((3,), "float64"), "g": sample((2,), "float64"), "h": sample((2,))}
    # A dynamic float64 input accepts the empty array: the run goes through.
    assert list(runtime.run({key: value for key, value in full.items() if key != "f"})["m"]) == ["y"]
    with pytest.raises(RuntimeError) as error:
        runtime.run({key: value for key, value in full.items() if key != "g"})
    assert str(error.value) == (
        "Mismatch in tensor dimension at index 0 for model: m, input: g. "
        "input data dim = 0, model expected dim = 2"
    )
    with pytest.raises(RuntimeError) as error:
        runtime.run({key: value for key, value in full.items() if key != "h"})
    assert str(error.value) == (
        "Data type mismatch for input tensor 'h' in model 'm': "
        "expected numpy dtype format 'f', but received 'd'"
    )


def test_a_scalar_input_with_another_byte_size_fails_in_add_padding(tmp_path, capfd, emulator, no_leaks):
    runtime = load(tmp_path, raw_model("m", dtype="F32", dims=(), output_bytes=8, byte_size=8))
    with pytest.raises(RuntimeError) as error:
        runtime.run(np.array(1.5, np.float32))
    assert str(error.value) == "add_padding interface failed for model: m, input tensor: x"
    assert capfd.readouterr().err == "dim is null pointer\n"
    del runtime


def test_a_scalar_input_of_its_own_size_runs(tmp_path):
    runtime = load(tmp_path, copy_model("m", dims=()))
    output = runtime.run(np.array(2.5, np.float32))["m"]["y"]
    assert output.shape == ()
    assert output == 2.5


@pytest.mark.parametrize("label", ["output", "input", "dim", "stride"])
def test_add_padding_refuses_a_null_pointer_with_a_line_on_standard_error(capfd, label):
    status, untouched = hooks.pad_with_null_pointer(label)
    assert status == -1
    assert untouched
    assert capfd.readouterr().err == f"{label} is null pointer\n"


@pytest.mark.parametrize(
    ("dims", "strides", "dst_size"),
    [
        pytest.param([7], [1], 10, id="one-axis-packed"),
        pytest.param([2, 3, 5], [192, 64, 1], 384, id="rows-at-strides"),
        pytest.param([2, 2, 3], [40, 12, 99], 80, id="innermost-stride-unused"),
        pytest.param([3, 2], [4, 1], 12, id="gaps-left-untouched"),
    ],
)
def test_add_padding_copies_each_innermost_row_to_its_strided_offset(capfd, dims, strides, dst_size):
    array = sample(dims, "uint8")
    status, block = hooks.pad_bytes(array.tobytes(), dims, strides, 1, dst_size)
    assert status == 0
    assert block == bytes(staged_layout(dims, strides, array)[:dst_size])
    assert capfd.readouterr().err == ""


def test_add_padding_writes_nothing_when_the_outer_size_is_zero():
    status, block = hooks.pad_bytes(b"", [0, 4], [64, 1], 4, 16)
    assert (status, block) == (0, b"\xee" * 16)
