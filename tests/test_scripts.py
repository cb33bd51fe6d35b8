"""The build scripts' console filter: which of pip's and the compiler's lines reach the console, and that
each arrives while the build is still writing (Debian's default awk held them back on a pipe)."""

import select
import subprocess
from pathlib import Path

ENV_SH = Path(__file__).resolve().parents[1] / "scripts" / "env.sh"
BUILD_LINES = r"^ *\[[0-9]+/[0-9]+\] |^ *\*\*\* |: warning: "


def show_lines(regex: str, **kwargs) -> subprocess.Popen:
    script = f'source "{ENV_SH}"; show_lines "$1"'
    return subprocess.Popen(
        ["bash", "-c", script, "bash", regex],
        text=True,
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **kwargs,
    )


def test_the_build_filter_keeps_progress_steps_and_warnings_indented():
    process = show_lines(BUILD_LINES, stdout=subprocess.PIPE)
    log = (
        "Processing /work\n"
        "  *** Building project with Ninja...\n"
        "  [3/48] Building CXX object emulator/gemm.cpp.o\n"
        "gemm.cpp:1:2: warning: unused variable\n"
        "  -- Configuring done\n"
        "[48/48] Linking CXX shared module m.so"  # the last line without its newline
    )
    out, err = process.communicate(log, timeout=30)
    assert (process.returncode, out) == (0, "")
    assert err == (
        "    *** Building project with Ninja...\n"
        "    [3/48] Building CXX object emulator/gemm.cpp.o\n"
        "    gemm.cpp:1:2: warning: unused variable\n"
        "    [48/48] Linking CXX shared module m.so\n"
    )


def test_each_line_reaches_the_console_while_the_build_still_writes():
    process = show_lines(BUILD_LINES)
    try:
        for step in range(1, 4):
            process.stdin.write(f"[{step}/3] file {step}\n")
            process.stdin.flush()
            # The input stays open: a filter that reads its pipe in blocks would show nothing yet.
            ready, _, _ = select.select([process.stderr], [], [], 30)
            assert ready, f"line {step} was held back"
            assert process.stderr.readline() == f"    [{step}/3] file {step}\n"
    finally:
        process.stdin.close()
        process.wait(timeout=30)
