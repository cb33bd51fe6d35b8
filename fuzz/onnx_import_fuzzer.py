"""Atheris target: the ONNX importer on mutated model files.

Each input is written as model.onnx into a folder of its own, beside a canary file outside that folder,
and imported by path, so that external-data entries are resolved as a user's file would be. Findings:
any exception but OnnxImportError, a hang (-timeout), memory past -rss_limit_mb (folding is limited to
64 MiB per value here), and an imported model that holds the canary's bytes (external data read from
outside the model's folder).

    python fuzz/onnx_import_fuzzer.py CORPUS_DIRECTORY [libFuzzer options]
"""

import os
import pathlib
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import qzmfile
    from qzmfile import OnnxImportError

CANARY = b"CANARY-outside-the-model-folder!" * 4
WORK = pathlib.Path(tempfile.mkdtemp(prefix="onnx-fuzz-"))
FOLDER = WORK / "model"
FOLDER.mkdir()
(WORK / "secret").write_bytes(CANARY)
(FOLDER / "weights.bin").write_bytes(bytes(range(256)) * 16)
os.symlink(WORK / "secret", FOLDER / "link")


def test_one_input(data: bytes) -> None:
    path = FOLDER / "model.onnx"
    path.write_bytes(data)
    try:
        qzm = qzmfile.from_onnx(path, max_folded_bytes=64 << 20, max_file_bytes=1 << 20)
    except OnnxImportError:
        return
    if CANARY[:16] in qzm.to_bytes():
        raise AssertionError("the imported model holds bytes of a file outside the model's folder")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
