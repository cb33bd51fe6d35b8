"""Cached memory of the emulated accelerator: allocation, the two views and their flushes, free, guards."""

import ctypes
import gc
import os
import threading
import time

import pytest
import qzmfile
from dnn_ctypes import loaded
from krt_ctypes import alloc, device_bytes, device_view, flush, free, host_bytes, malloc
from qz_emulator import control
from qz_emulator._library import MemBlock, krt

TO_CPU, TO_DEVICE = 1, 2


def test_blocks_are_distinct_and_counted_until_freed():
    sizes = [0, 1, 4097, 3 << 20]
    blocks = [alloc(size) for size in sizes]
    counters = control.counters()
    assert (counters["live_blocks"], counters["live_bytes"], counters["allocations"]) == (4, sum(sizes), 4)
    assert [block.size for block in blocks] == sizes
    assert all(block.hostPtr for block in blocks)
    addresses = [block.hostPtr for block in blocks] + [block.deviceAddr for block in blocks]
    assert len(set(addresses)) == 2 * len(blocks), "device addresses must not be host pointers either"

    assert all(free(block) == 0 for block in blocks)
    counters = control.counters()
    assert (counters["live_blocks"], counters["live_bytes"], counters["frees"]) == (0, 0, 4)


def test_device_addresses_are_never_reused():
    first = alloc(64)
    first_addr = first.deviceAddr
    assert free(first) == 0
    later = [alloc(64) for _ in range(8)]
    assert first_addr not in {block.deviceAddr for block in later}
    assert all(free(block) == 0 for block in later)


@pytest.mark.parametrize("size", [100, 1 << 20])
def test_fresh_memory_holds_garbage_not_zeros(size):
    # A large block reuses a freed one's memory: what the last owner wrote must not show through at the edges.
    previous = alloc(size)
    ctypes.memset(previous.hostPtr, 0, size)
    assert flush(previous, TO_DEVICE) == 0
    assert free(previous) == 0

    block = alloc(size)
    edge = min(size, 4096)
    for view in (host_bytes(block), device_bytes(block)):
        assert view[:edge] != bytes(edge)
        assert view[-edge:] != bytes(edge)
    assert free(block) == 0


def test_forgotten_flush_to_device_leaves_the_accelerator_stale():
    block = alloc(256)
    payload = bytes(range(256))
    ctypes.memmove(block.hostPtr, payload, 256)
    assert device_bytes(block) != payload
    assert flush(block, TO_DEVICE) == 0
    assert device_bytes(block) == payload
    assert control.counters()["flushes_to_device"] == 1
    assert free(block) == 0


def test_forgotten_flush_to_cpu_leaves_the_cpu_stale():
    block = alloc(256)
    payload = bytes(reversed(range(256)))
    _, device_pointer, _ = device_view(block.deviceAddr)
    ctypes.memmove(device_pointer, payload, 256)
    assert host_bytes(block) != payload
    assert flush(block, TO_CPU) == 0
    assert host_bytes(block) == payload
    assert control.counters()["flushes_to_cpu"] == 1
    assert free(block) == 0


def test_without_strict_coherence_views_share_memory_and_flushes_only_count():
    strict_block = alloc(16)
    control.set_strict_coherence(False)
    shared_block = alloc(16)
    ctypes.memmove(shared_block.hostPtr, b"x" * 16, 16)
    ctypes.memmove(strict_block.hostPtr, b"y" * 16, 16)

    assert device_bytes(shared_block) == b"x" * 16
    assert device_bytes(strict_block) != b"y" * 16, "a block keeps the coherence it was allocated with"
    assert flush(shared_block, TO_DEVICE) == 0 and flush(shared_block, TO_CPU) == 0
    counters = control.counters()
    assert (counters["flushes_to_device"], counters["flushes_to_cpu"]) == (1, 1)
    assert free(shared_block) == 0 and free(strict_block) == 0


def test_device_view_reaches_inside_a_block_but_not_past_it():
    block = alloc(100)
    _, start, size = device_view(block.deviceAddr)
    assert size == 100
    assert device_view(block.deviceAddr + 10)[1:] == (start + 10, 90)
    assert device_view(block.deviceAddr + 100)[0] == control.KRT_STATUS_UNKNOWN_BLOCK
    assert free(block) == 0
    assert device_view(block.deviceAddr)[0] == control.KRT_STATUS_ALREADY_FREED


def test_a_copy_frees_the_block_and_the_original_then_reads_as_freed():
    block = alloc(32)
    fields = (block.deviceAddr, block.hostPtr, block.size)
    copy = MemBlock(*fields)
    assert free(copy) == 0
    assert (copy.deviceAddr, copy.hostPtr, copy.size) == fields, "free leaves the caller's record alone"
    assert free(block) == control.KRT_STATUS_ALREADY_FREED
    assert flush(block, TO_DEVICE) == control.KRT_STATUS_ALREADY_FREED
    assert control.counters()["frees"] == 1


def test_double_frees_are_recognised_for_the_last_16384_freed_addresses():
    remembered = 1 << 14
    oldest = alloc(0)
    assert free(oldest) == 0
    addresses = []
    for _ in range(remembered):
        block = alloc(0)
        addresses.append(block.deviceAddr)
        assert free(block) == 0
    assert free(oldest) == control.KRT_STATUS_UNKNOWN_BLOCK, "pushed out of the record by the later frees"
    # Every later address must still be found, whatever order the record's index moved them into.
    statuses = {address: device_view(address)[0] for address in addresses}
    assert [
        address for address, status in statuses.items() if status != control.KRT_STATUS_ALREADY_FREED
    ] == []


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def pooled_block(size: int) -> int:
    """Frees a block of `size` bytes, all 0x5A, whose view the pool keeps; returns its host pointer."""
    block = alloc(size)
    ctypes.memset(block.hostPtr, 0x5A, size)
    host = block.hostPtr
    assert free(block) == 0
    return host


def test_a_freed_large_view_serves_a_later_block_of_a_close_size_only():
    # Sizes no other test uses, so the pool holds no other view that would fit.
    control.set_strict_coherence(False)
    host = pooled_block(37 << 20)
    close = alloc(30 << 20)
    assert close.hostPtr == host
    assert ctypes.string_at(close.hostPtr + (15 << 20), 16) == b"\x5a" * 16, "a pooled view is not cleared"
    assert free(close) == 0
    far = alloc(20 << 20)
    assert far.hostPtr != host, "most of the view would go unused"
    assert free(far) == 0


def test_the_pool_gives_its_memory_back_after_a_second_unused():
    control.set_strict_coherence(False)
    size = 48 << 20
    pooled_block(size)
    pooled = rss_bytes()
    deadline = time.monotonic() + 10
    while rss_bytes() > pooled - size // 2:
        assert time.monotonic() < deadline, "the pooled view was never given back"
        time.sleep(0.05)


def test_releasing_the_last_model_set_gives_the_pool_memory_back_at_once(tmp_path):
    gc.collect()
    assert control.counters()["model_sets_alive"] == 0
    qzm = qzmfile.QzmFile()
    qzm.add_model("m").add_input("x", dtype="U8", dims=[1])
    path = qzm.write(tmp_path / "m.qzm")
    control.set_strict_coherence(False)
    size = 48 << 20
    with loaded(path):
        pooled_block(size)
        pooled = rss_bytes()
    assert rss_bytes() < pooled - size // 2


@pytest.mark.parametrize(
    ("size", "flags", "status"),
    [
        (2**64 - 8, 0, control.KRT_STATUS_SIZE_TOO_LARGE),  # a byte size of -8 passed as unsigned
        ((8 << 30) + 1, 0, control.KRT_STATUS_SIZE_TOO_LARGE),
        (16, 1, control.KRT_STATUS_UNSUPPORTED_FLAGS),
        (16, -1, control.KRT_STATUS_UNSUPPORTED_FLAGS),
    ],
)
def test_refused_allocations_leave_the_block_zeroed(size, flags, status):
    result, block = malloc(size, flags)
    assert result == status
    assert (block.deviceAddr, block.hostPtr, block.size) == (0, None, 0)
    assert control.counters()["live_blocks"] == 0


def test_null_block_is_refused_by_every_memory_operation():
    assert krt().qzKRTMallocCached(None, 16, 0) == control.KRT_STATUS_INVALID_ARGUMENT
    assert free(None) == control.KRT_STATUS_INVALID_ARGUMENT
    assert krt().qzKRTMemFlush(None, TO_DEVICE) == control.KRT_STATUS_INVALID_ARGUMENT


@pytest.mark.parametrize(
    ("make_block", "status"),
    [
        (lambda live: MemBlock(0x1234, live.hostPtr, live.size), control.KRT_STATUS_UNKNOWN_BLOCK),
        (lambda live: MemBlock(0, None, 0), control.KRT_STATUS_UNKNOWN_BLOCK),
        (
            lambda live: MemBlock(live.deviceAddr, live.hostPtr + 1, live.size),
            control.KRT_STATUS_BLOCK_MISMATCH,
        ),
        (lambda live: MemBlock(live.deviceAddr, None, live.size), control.KRT_STATUS_BLOCK_MISMATCH),
    ],
    ids=["unknown-address", "cleared", "other-host-pointer", "null-host-pointer"],
)
def test_blocks_that_are_not_live_are_refused_without_harm(make_block, status):
    live = alloc(64)
    wrong = make_block(live)
    assert free(wrong) == status
    assert flush(wrong, TO_DEVICE) == status
    assert control.counters()["live_blocks"] == 1, "the live block must survive"
    assert free(live) == 0


@pytest.mark.parametrize("mode", [0, 3, -1, 0x102])
def test_unknown_flush_modes_are_refused(mode):
    block = alloc(16)
    assert flush(block, mode) == control.KRT_STATUS_INVALID_FLUSH_MODE
    counters = control.counters()
    assert counters["flushes_to_cpu"] == counters["flushes_to_device"] == 0
    assert free(block) == 0


@pytest.mark.parametrize("view", ["CPU", "accelerator"])
@pytest.mark.parametrize("size", [0, 13, 4096, 1 << 20])
def test_write_past_the_end_is_caught_on_flush_and_on_free(view, size, capfd):
    block = alloc(size)
    end = block.hostPtr + size if view == "CPU" else device_view(block.deviceAddr)[1] + size

    ctypes.memset(end, 0, 1)
    assert flush(block, TO_DEVICE) == control.KRT_STATUS_GUARD_VIOLATION
    assert control.counters()["flushes_to_device"] == 0, "a flush over a broken guard does not happen"
    assert f"({view} view, {size} bytes)" in capfd.readouterr().err
    assert flush(block, TO_DEVICE) == 0, "one overrun is reported once"

    ctypes.memset(end + 40, 0x41, 1)
    assert free(block) == control.KRT_STATUS_GUARD_VIOLATION
    assert "qzKRTFree found bytes written past the end of block" in capfd.readouterr().err
    counters = control.counters()
    assert counters["guard_violations"] == 2
    assert (counters["live_blocks"], counters["frees"]) == (0, 1), "the block is released all the same"


def test_memory_operations_from_many_threads_keep_count():
    failures = []

    def churn():
        for index in range(200):
            status, block = malloc(64 + index)
            statuses = [status, flush(block, TO_DEVICE), flush(block, TO_CPU), free(block)]
            if any(statuses):
                failures.append(statuses)

    threads = [threading.Thread(target=churn) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    counters = control.counters()
    assert (counters["allocations"], counters["frees"], counters["live_blocks"], counters["live_bytes"]) == (
        800,
        800,
        0,
        0,
    )
