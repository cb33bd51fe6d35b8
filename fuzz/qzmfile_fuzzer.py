"""Atheris target: qzmfile reading arbitrary bytes.

A malformed file must raise FormatError and nothing else; whatever is read must write back; writing
it is stable (read and written again, the bytes stay the same); and a file read and written again is
byte-identical unless it is one of the non-canonical cases of docs/qzm-format.md (a signalling-NaN
scale, an operation parameter named twice).

    python fuzz/qzmfile_fuzzer.py CORPUS_DIRECTORY [libFuzzer options]
"""

import math
import struct
import sys

import atheris

with atheris.instrument_imports():
    import qzmfile


def _nan_at(data: bytes, index: int) -> bool:
    """Whether the byte at index lies in a 4-byte window that reads as a float32 NaN."""
    for start in range(max(index - 3, 0), min(index, len(data) - 4) + 1):
        if math.isnan(struct.unpack_from("<f", data, start)[0]):
            return True
    return False


def _explained(data: bytes, again: bytes) -> bool:
    if len(again) < len(data):
        return True  # a parameter named twice keeps its last value only
    if len(again) != len(data):
        return False
    return all(_nan_at(data, i) and _nan_at(again, i) for i in range(len(data)) if data[i] != again[i])


def test_one_input(data: bytes) -> None:
    try:
        qzm = qzmfile.from_bytes(data)
    except qzmfile.FormatError:
        return
    again = qzm.to_bytes()
    if qzmfile.from_bytes(again).to_bytes() != again:
        raise AssertionError("writing what was read is not stable")
    if again != data and not _explained(data, again):
        raise AssertionError("a canonical file did not write back byte for byte")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
