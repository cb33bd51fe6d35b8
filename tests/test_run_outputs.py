"""Output arrays: views on the output blocks with the model's shapes and strides, owned through a capsule."""

import gc

import _qz_test_hooks as hooks
import numpy as np
import pytest
from run_models import copy_model, custom_model, live, load, sample

STATUS = 9  # any non-zero status the emulator reports


def live_blocks(emulator):
    return live(emulator)["live_blocks"]


@pytest.fixture
def two_outputs(tmp_path):
    """Model "m": x (S16 2x3) copied into y (dense) and into z (rows padded to 16 bytes)."""
    return load(
        tmp_path,
        custom_model(
            "m",
            inputs=[("x", "S16", [2, 3], {})],
            outputs=[("y", "S16", [2, 3], {}), ("z", "S16", [2, 3], {"strides": [16, 2], "byte_size": 32})],
            ops=[("copy", ["x"], ["y"], {}), ("copy", ["x"], ["z"], {})],
        ),
    )


def test_each_output_is_a_writable_view_with_the_models_shape_and_strides(two_outputs):
    array = sample((2, 3), "int16")
    outputs = two_outputs.run(array)["m"]
    assert sorted(outputs) == ["y", "z"]
    for name in ("y", "z"):
        output = outputs[name]
        assert output.dtype == np.int16
        assert output.shape == tuple(two_outputs.output_shapes["m"][name])
        assert output.strides == tuple(two_outputs.output_strides["m"][name])
        assert output.flags.writeable
        assert not output.flags.owndata
        assert type(output.base).__name__ == "PyCapsule"  # the owner of the block
        np.testing.assert_array_equal(output, array)
    assert outputs["y"].flags.c_contiguous
    assert outputs["z"].strides == (16, 2)
    assert not outputs["z"].flags.c_contiguous
    assert not np.shares_memory(outputs["y"], outputs["z"])


def test_writing_into_an_output_changes_its_block_and_nothing_else(two_outputs):
    outputs = two_outputs.run(sample((2, 3), "int16"))["m"]
    view = outputs["z"][1:]
    outputs["z"][1, 2] = -7
    assert view[0, 2] == -7
    assert outputs["y"][1, 2] == 6


def test_the_last_reference_frees_the_block_exactly_once(two_outputs, emulator):
    start = live_blocks(emulator)
    outputs = two_outputs.run(sample((2, 3), "int16"))["m"]
    assert live_blocks(emulator) == start + 2
    y, z = outputs.pop("y"), outputs.pop("z")
    row = z[1]
    del z
    gc.collect()
    assert live_blocks(emulator) == start + 2  # the sliced view keeps z's block
    np.testing.assert_array_equal(row, [4, 5, 6])
    del row
    assert live_blocks(emulator) == start + 1
    frees = emulator.counters()["frees"]
    del y
    assert live_blocks(emulator) == start
    assert emulator.counters()["frees"] == frees + 1
    assert emulator.counters()["guard_violations"] == 0


def test_outputs_outlive_the_runtime_and_later_runs(tmp_path, emulator):
    runtime = load(tmp_path, copy_model("m", dtype="S16", dims=(2, 3)))
    start = live(emulator)
    first = runtime.run(sample((2, 3), "int16"))["m"]["y"]
    second = runtime.run(sample((2, 3), "int16", start=100))["m"]["y"]
    del runtime
    after = live(emulator)
    assert after["model_sets_alive"] == start["model_sets_alive"] - 1
    assert after["live_blocks"] == start["live_blocks"] + 2
    np.testing.assert_array_equal(first, sample((2, 3), "int16"))
    np.testing.assert_array_equal(second, sample((2, 3), "int16", start=100))


def test_a_failed_release_is_reported_on_standard_error_and_raises_nothing(two_outputs, emulator, capfd):
    output = two_outputs.run(sample((2, 3), "int16"))["m"]["y"]
    emulator.arm_failure("qzKRTFree", STATUS)
    del output
    gc.collect()
    assert capfd.readouterr().err == f"Free memory failed. ret: {STATUS}\n"


def test_outputs_keep_bits_of_every_element_type(tmp_path):
    runtime = load(
        tmp_path,
        custom_model(
            "m",
            inputs=[("x", "U8", [4], {})],
            outputs=[
                (f"o{index}", dtype, [4], {}) for index, dtype in enumerate(("F16", "U64", "BOOL8", "S8"))
            ],
            ops=[("copy", ["x"], [f"o{index}"], {}) for index in range(4)],
        ),
    )
    outputs = runtime.run(np.array([0, 1, 2, 255], np.uint8))["m"]
    assert [outputs[f"o{index}"].dtype.char for index in range(4)] == ["e", "L", "?", "b"]
    np.testing.assert_array_equal(outputs["o0"], [0, 1, 2, 255])
    np.testing.assert_array_equal(outputs["o1"], [0, 1, 2, 255])


def test_an_output_without_numpy_format_fails_after_the_run_and_frees_every_block(
    tmp_path, emulator, no_leaks
):
    # y becomes an array before z fails: that array dies with the failure, and the run frees z's block.
    runtime = load(
        tmp_path,
        custom_model(
            "m",
            inputs=[("x", "F32", [2, 3], {})],
            outputs=[("y", "F32", [2, 3], {}), ("z", "S4", [4], {})],
            ops=[("copy", ["x"], ["y"], {})],
        ),
    )
    start = live(emulator)
    with pytest.raises(ValueError) as error:
        runtime.run(sample((2, 3)))
    assert str(error.value) == "Unsupported qzDNNDataType"
    del error
    assert live(emulator) == start


F32 = 7


@pytest.mark.parametrize(
    ("dims", "strides", "byte_size"),
    [
        pytest.param([2, 3], [16, 4], 24, id="strides-past-the-end"),
        pytest.param([2, 3], [-12, 4], 24, id="negative-stride"),
        pytest.param([], [], 2, id="scalar-larger-than-its-block"),
    ],
)
def test_an_output_whose_layout_leaves_its_block_never_becomes_an_array(
    tmp_path, emulator, no_leaks, dims, strides, byte_size
):
    # The emulated model runtime refuses to run such a model: the check is reached by hand here.
    runtime = load(tmp_path, custom_model("m", outputs=[("y", "F32", [1], {})]))
    with pytest.raises(RuntimeError) as error:
        hooks.collect_outputs(runtime, "m", [(F32, dims, strides, byte_size)])
    assert str(error.value) == (
        "Output 'y' of model 'm' does not fit its accelerator memory: its shape and strides reach outside "
        f"the {byte_size}-byte block."
    )


@pytest.mark.parametrize(
    ("dims", "strides", "byte_size"),
    [
        pytest.param([2, 3], [16, 4], 28, id="rows-with-gaps"),
        pytest.param([2, 3], [4, 8], 24, id="column-major"),
        pytest.param([0, 3], [16, 4], 0, id="empty"),
        pytest.param([], [], 4, id="scalar"),
    ],
)
def test_an_output_whose_layout_fits_its_block_becomes_a_view_on_it(
    tmp_path, emulator, no_leaks, dims, strides, byte_size
):
    runtime = load(tmp_path, custom_model("m", outputs=[("y", "F32", [1], {})]))
    start = live(emulator)
    output = hooks.collect_outputs(runtime, "m", [(F32, dims, strides, byte_size)])["y"]
    assert (output.shape, output.strides) == (tuple(dims), tuple(strides))
    assert live(emulator)["live_blocks"] == start["live_blocks"] + 1
    del output
    assert live(emulator) == start


@pytest.mark.parametrize(
    ("output", "message"),
    [
        pytest.param(
            ("y", "S16", [2, 3], {"strides": [16, 2], "byte_size": 20}),
            "Output 'y' of model 'm' does not fit its accelerator memory: "
            "its shape and strides reach outside the 20-byte block.",
            id="strides-past-the-end",
        ),
        pytest.param(
            ("y", "F32", [-1], {"byte_size": -1}),
            "Output 'y' of model 'm' has a dynamic size: outputs must have a static size.",
            id="dynamic-byte-size",
        ),
        pytest.param(
            ("y", "F32", [2, -1], {"strides": [64, 4], "byte_size": 128}),
            "Output 'y' of model 'm' has a dynamic size: outputs must have a static size.",
            id="dynamic-dim",
        ),
    ],
)
def test_an_output_the_task_could_not_write_safely_is_refused_before_any_output_block_or_task(
    tmp_path, emulator, no_leaks, output, message
):
    # The first output is fine: no output block is allocated until every output has passed.
    runtime = load(tmp_path, custom_model("m", outputs=[("a", "U8", [4], {}), output]))
    with pytest.raises(RuntimeError) as error:
        runtime.run({})
    assert str(error.value) == message
    counters = emulator.counters()
    assert (counters["allocations"], counters["tasks_created"]) == (0, 0)
