"""qz_emulator knows which build installed it: an emulator build ships it, a board build says it has none."""

import shutil
import subprocess
import sys
from pathlib import Path

import pybind11
import pytest
import qz_emulator

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.executable).parent
INSTALLED = Path(qz_emulator.__file__).parent


def test_an_emulator_build_ships_the_emulator():
    from qz_emulator import _build

    assert _build.PLATFORM == "emulator"
    assert {path.name for path in (INSTALLED / "lib").iterdir()} >= {"libqzKRT.so", "libqzDNN.so"}


def test_importing_qz_emulator_of_a_board_build_says_there_is_no_emulator(tmp_path):
    # The package as a board build installs it: no libraries, and the board recorded as the platform.
    board_copy = tmp_path / "qz_emulator"
    shutil.copytree(INSTALLED, board_copy, ignore=shutil.ignore_patterns("lib", "__pycache__"))
    (board_copy / "_build.py").write_text('PLATFORM = "board"\n')
    result = subprocess.run(
        [sys.executable, "-c", "import qz_emulator.control"],
        capture_output=True,
        text=True,
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "ImportError: qz_emulator is not part of this build: QZ_QZMRuntime was built for the board's "
        "accelerator libraries (QZ_PLATFORM=board) and ships no emulator; install an emulator build to use it"
    )


@pytest.mark.skipif(
    not (BIN / "cmake").exists() or not (BIN / "ninja").exists(), reason="needs cmake and ninja"
)
def test_a_board_configuration_records_the_board_and_installs_no_emulator_library(tmp_path):
    # Configuring is enough (nothing is compiled): the emulator's libraries stand in for the maker's.
    configure = subprocess.run(
        [
            BIN / "cmake",
            "-S",
            ROOT,
            "-B",
            tmp_path,
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            "-DQZ_PLATFORM=board",
            f"-DQZ_BOARD_LIB_DIR={INSTALLED / 'lib'}",
        ],
        capture_output=True,
        text=True,
    )
    assert configure.returncode == 0, configure.stderr
    assert (tmp_path / "qz_emulator_build.py").read_text().endswith('PLATFORM = "board"\n')
    install_rules = (tmp_path / "cmake_install.cmake").read_text()
    assert 'DESTINATION "${CMAKE_INSTALL_PREFIX}/qz_emulator" TYPE FILE RENAME "_build.py"' in install_rules
    # The emulator's libraries are installed by its own directory, which a board build never enters.
    assert "emulator/cmake_install.cmake" not in install_rules
    assert not (tmp_path / "emulator").exists()
