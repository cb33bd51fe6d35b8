"""libqzDNN through ctypes: qzDNNInferV2 checks every record strictly and builds a task without running it;
qzDNNGetTaskOutputTensorProperties reports what the finished task knows."""

import ctypes
import threading

import dnn_ctypes as d
import numpy as np
import pytest
from qz_emulator import control
from qz_emulator._library import MemBlock, TensorProperties, dnn, krt
from qzmfile import QzmFile

NULL_ARGUMENT, UNKNOWN_MODEL, INDEX_OUT_OF_RANGE = 1, 4, 6
MISMATCH, BAD_MEMORY, UNKNOWN_TASK, NOT_DONE, TASK_FAILED, BAD_SUBTASK = 14, 15, 16, 17, 18, 21


@pytest.fixture
def model(tmp_path):
    """Model "m": input "x" U8 (2, -1, 5) with dynamic outer strides, output "y" U8 (2, 4, 5) padded to
    rows of 8, "x" raw-copied to "y"; and model "empty" without tensors."""
    qzm = QzmFile()
    m = qzm.add_model("m")
    m.add_input("x", "U8", [2, -1, 5], strides=[-1, -1, 1])
    m.add_output("y", "U8", [2, 4, 5], strides=[32, 8, 1], scales=[0.5, 2.0], zero_points=[7], quant_type=1)
    m.add_op("raw_copy", inputs=["x"], outputs=["y"])
    qzm.add_model("empty")
    qzm.add_model("loose").add_input("x", "U16", [2, 3], strides=[8, -1])
    with d.loaded(qzm.write(tmp_path / "m.qzm")) as model_set:
        yield model_set


class Records:
    """Valid records for model "m" (x completed to (2, 4, 5) with strides (256, 64, 1)), and their blocks."""

    def __init__(self, model_set):
        self.handle = d.model_handle(model_set, "m")
        self.input = d.properties("qzDNNGetInputTensorProperties", self.handle, 0)
        self.input.dims[1] = 4
        self.input.strides[0], self.input.strides[1] = 256, 64
        self.output = d.properties("qzDNNGetOutputTensorProperties", self.handle, 0)
        self.input_block, self.output_block = d.alloc(2 * 256), d.alloc(64)
        self.blocks = [self.input_block, self.output_block]

    def infer(self, inputs="default", outputs="default"):
        if inputs == "default":
            inputs = [d.make_tensor(self.input, self.input_block)]
        if outputs == "default":
            outputs = [d.make_tensor(self.output, self.output_block)]
        return d.infer(self.handle, inputs, outputs)

    def close(self):
        for block in self.blocks:
            d.free(block)


@pytest.fixture
def records(model):
    made = Records(model)
    yield made
    made.close()


def release(task):
    assert krt().qzKRTReleaseTask(task) == 0


def test_a_valid_task_is_built_but_not_run(records):
    before = control.counters()
    status, task = records.infer()
    assert status == 0 and task
    assert control.counters()["tasks_created"] == before["tasks_created"] + 1
    assert d.task_output_properties(task, 0)[0] == NOT_DONE
    d.submit_and_wait(task)
    status, props = d.task_output_properties(task, 0)
    assert status == 0
    release(task)
    assert control.counters()["tasks_alive"] == before["tasks_alive"]


def test_finished_task_reports_its_output_record_with_the_models_quantisation(records):
    records.output.scaleCount, records.output.scaleValues = 0, None  # the task keeps the model's own
    status, task = records.infer()
    assert status == 0
    d.submit_and_wait(task)
    status, props = d.task_output_properties(task, 0)
    release(task)
    assert status == 0
    assert d.props_dict(props) == {
        "dims": (2, 4, 5),
        "strides": (32, 8, 1),
        "dtype": 3,
        "byte_size": 64,
        "scales": (0.5, 2.0),
        "zero_points": (7,),
        "quant_type": 1,
        "quant_axis": 0,
    }


def set_input(field, axis, value):
    def change(records):
        getattr(records.input, field)[axis] = value

    return change


def set_output(field, value):
    def change(records):
        setattr(records.output, field, value)

    return change


def free_input(records):
    d.free(records.input_block)
    records.blocks.remove(records.input_block)


def shrink_output(records):
    d.free(records.output_block)
    records.blocks.remove(records.output_block)
    records.output_block = d.alloc(60)
    records.blocks.append(records.output_block)


REFUSALS = {
    "rank differs": (set_output("numDimensions", 2), MISMATCH, "output 0 ('y') has 2 dims, the model 3"),
    "rank out of range": (set_output("numDimensions", -1), MISMATCH, "has -1 dims"),
    "element type differs": (set_output("elementType", 2), MISMATCH, "has element type 2, the model 3"),
    "static dim differs": (
        set_input("dims", 0, 3),
        MISMATCH,
        "input 0 ('x') has dim 3 at index 0, the model 2",
    ),
    "dynamic dim not completed": (set_input("dims", 1, -1), MISMATCH, "has dim -1 at index 1, the model -1"),
    "dynamic stride not completed": (set_input("strides", 0, -1), MISMATCH, "has stride -1 at index 0"),
    "static stride differs": (set_input("strides", 2, 2), MISMATCH, "has stride 2 at index 2, the model 1"),
    "freed input block": (free_input, BAD_MEMORY, "input 0 ('x') is not in a live memory block"),
    "output block too small": (shrink_output, BAD_MEMORY, "output 0 ('y') needs 61 bytes, its block has 60"),
}


@pytest.mark.parametrize("change, status, reason", REFUSALS.values(), ids=REFUSALS.keys())
def test_records_that_do_not_fit_the_model_are_refused(records, capfd, change, status, reason):
    change(records)
    before = control.counters()["tasks_created"]
    assert records.infer() == (status, None)
    assert control.counters()["tasks_created"] == before
    err = capfd.readouterr().err
    assert err.startswith("qzDNN: qzDNNInferV2: model 'm' ") and err.endswith("\n") and reason in err


def test_the_innermost_axis_must_be_packed(model, capfd):
    handle = d.model_handle(model, "loose")
    props = d.properties("qzDNNGetInputTensorProperties", handle, 0)
    block = d.alloc(64)
    try:
        for stride, expected in ((4, MISMATCH), (2, 0)):
            props.strides[1] = stride
            status, task = d.infer(handle, [d.make_tensor(props, block)], None)
            assert status == expected
            if task:
                release(task)
    finally:
        d.free(block)
    assert "input 0 ('x') has innermost stride 4, not packed (2)" in capfd.readouterr().err


def test_input_memory_must_reach_the_last_row(records):
    # Rows of x end at 256 + 3 * 64 + 5 = 453 bytes: a block of 452 bytes is too small, 453 enough.
    for size, expected in ((452, BAD_MEMORY), (453, 0)):
        block = d.alloc(size)
        records.blocks.append(block)
        status, task = records.infer(inputs=[d.make_tensor(records.input, block)])
        assert status == expected
        if task:
            release(task)


def test_memory_inside_a_block_counts_up_to_the_blocks_end(records):
    block = d.alloc(1000)
    records.blocks.append(block)
    inner = type(block)(deviceAddr=block.deviceAddr + 547, hostPtr=block.hostPtr + 547, size=453)
    status, task = records.infer(inputs=[d.make_tensor(records.input, inner)])
    assert status == 0
    release(task)
    inner.deviceAddr += 1
    assert records.infer(inputs=[d.make_tensor(records.input, inner)])[0] == BAD_MEMORY


def test_null_record_arrays_and_handles_are_refused(model, records):
    assert records.infer(inputs=None) == (NULL_ARGUMENT, None)
    assert records.infer(outputs=None) == (NULL_ARGUMENT, None)
    tensors = (d.make_tensor(records.output, records.output_block),)
    assert dnn().qzDNNInferV2(None, None, None, records.handle) == NULL_ARGUMENT
    assert d.infer(model, [], list(tensors))[0] == UNKNOWN_MODEL
    assert d.infer(None, None, None)[0] == UNKNOWN_MODEL
    # A model without tensors needs no records at all.
    status, task = d.infer(d.model_handle(model, "empty"), None, None)
    assert status == 0
    d.submit_and_wait(task)
    assert d.task_output_properties(task, 0)[0] == INDEX_OUT_OF_RANGE
    release(task)


def test_zero_sized_tensors_need_no_memory(tmp_path):
    qzm = QzmFile()
    m = qzm.add_model("z")
    m.add_input("x", "F32", [0, 3])
    m.add_output("y", "F32", [3, 0])
    m.add_op("copy", inputs=["x"], outputs=["y"])
    with d.loaded(qzm.write(tmp_path / "z.qzm")) as model_set:
        handle = d.model_handle(model_set, "z")
        x = d.properties("qzDNNGetInputTensorProperties", handle, 0)
        y = d.properties("qzDNNGetOutputTensorProperties", handle, 0)
        status, task = d.infer(handle, [d.make_tensor(x, MemBlock())], [d.make_tensor(y, MemBlock())])
        assert status == 0
        d.submit_and_wait(task)
        assert d.task_output_properties(task, 0)[0] == 0
        release(task)


def test_task_output_queries_refuse_bad_arguments(records):
    status, task = records.infer()
    d.submit_and_wait(task)
    assert d.task_output_properties(task, 1)[0] == INDEX_OUT_OF_RANGE
    assert d.task_output_properties(task, -1)[0] == INDEX_OUT_OF_RANGE
    assert d.task_output_properties(task, 0, subtask=1)[0] == BAD_SUBTASK
    assert dnn().qzDNNGetTaskOutputTensorProperties(None, task, 0, 0) == NULL_ARGUMENT
    release(task)
    assert d.task_output_properties(task, 0)[0] == UNKNOWN_TASK
    assert d.task_output_properties(None, 0)[0] == UNKNOWN_TASK
    assert d.task_output_properties(0x1234, 0)[0] == UNKNOWN_TASK


def test_armed_failures_name_the_model_and_output(records):
    control.arm_failure("qzDNNInferV2", 61, model="other")
    control.arm_failure("qzDNNInferV2", 62, model="m", skip_calls=1)
    status, task = records.infer()
    assert status == 0
    assert records.infer() == (62, None)
    d.submit_and_wait(task)
    control.arm_failure("qzDNNGetTaskOutputTensorProperties", 63, model="m", tensor="y")
    assert d.task_output_properties(task, 0)[0] == 63
    assert d.task_output_properties(task, 0)[0] == 0
    release(task)


def test_a_task_outlives_the_release_of_its_model_set(tmp_path):
    qzm = QzmFile()
    m = qzm.add_model("m")
    m.add_input("x", "S32", [4])
    m.add_output("y", "F64", [4])
    m.add_op("copy", inputs=["x"], outputs=["y"])
    status, model_set = d.initialize([qzm.write(tmp_path / "m.qzm")])
    handle = d.model_handle(model_set, "m")
    x = d.properties("qzDNNGetInputTensorProperties", handle, 0)
    y = d.properties("qzDNNGetOutputTensorProperties", handle, 0)
    blocks = [d.alloc(16), d.alloc(32)]
    d.write_block(blocks[0], np.array([1, -2, 3, -4], np.int32).tobytes())
    status, task = d.infer(handle, [d.make_tensor(x, blocks[0])], [d.make_tensor(y, blocks[1])])
    assert status == 0
    assert dnn().qzDNNRelease(model_set) == 0
    d.submit_and_wait(task)
    assert d.task_output_properties(task, 0)[0] == 0
    np.testing.assert_array_equal(np.frombuffer(d.read_block(blocks[1]), np.float64), [1, -2, 3, -4])
    release(task)
    for block in blocks:
        d.free(block)


def test_a_computation_that_fails_while_running_fails_the_task(tmp_path, capfd):
    qzm = QzmFile()
    m = qzm.add_model("m")
    m.add_input("x", "F32", [-1, 4])
    m.add_output("y", "F32", [2, 4])
    m.add_op("copy", inputs=["x"], outputs=["y"])
    with d.loaded(qzm.write(tmp_path / "m.qzm")) as model_set:
        handle = d.model_handle(model_set, "m")
        with pytest.raises(d.DnnError) as failure:
            d.run(handle, [np.zeros((3, 4), np.float32)])
        assert failure.value.status == TASK_FAILED
        assert capfd.readouterr().err == (
            "qzDNN: task of model 'm' failed: operation 0 ('copy'): "
            "element counts of 'x' (12) and 'y' (8) do not match\n"
        )
        outputs, _ = d.run(handle, [np.ones((2, 4), np.float32)])
        np.testing.assert_array_equal(outputs[0], np.ones((2, 4)))


def test_tasks_of_one_model_run_concurrently_and_correctly(tmp_path):
    qzm = QzmFile()
    m = qzm.add_model("m")
    m.add_input("x", "S16", [8, 16])
    m.add_output("y", "F32", [8, 16])
    m.add_op("copy", inputs=["x"], outputs=["y"])
    with d.loaded(qzm.write(tmp_path / "m.qzm")) as model_set:
        handle = d.model_handle(model_set, "m")
        failures = []

        def worker(seed):
            try:
                for _ in range(10):
                    x = np.random.default_rng(seed).integers(-(2**15), 2**15, (8, 16), dtype=np.int16)
                    outputs, _ = d.run(handle, [x])
                    np.testing.assert_array_equal(outputs[0], x.astype(np.float32))
            except Exception as error:  # noqa: BLE001 - reported by the main thread
                failures.append(error)

        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []


def test_output_properties_pointer_stays_valid_after_release_of_task(records):
    status, task = records.infer()
    d.submit_and_wait(task)
    props = TensorProperties()
    assert dnn().qzDNNGetTaskOutputTensorProperties(ctypes.byref(props), task, 0, 0) == 0
    release(task)
    assert [props.scaleValues[0], props.scaleValues[1], props.zeroPointValues[0]] == [0.5, 2.0, 7]
