"""Runs the installed qzm command as a user does, for the tests of its ONNX subcommands."""

import os
import subprocess
import sys
from pathlib import Path

QZM = Path(sys.executable).parent / "qzm"
HIDE_ONNXRUNTIME = "sys.modules['onnxruntime'] = None"


def qzm(*args, cwd=None, python_prelude=None):
    """Runs qzm; python_prelude runs first in the same process (to hide onnxruntime, say)."""
    if python_prelude is None:
        command = [str(QZM), *map(str, args)]
    else:
        code = f"import sys; {python_prelude}; from qzm_cli.main import main; sys.exit(main(sys.argv[1:]))"
        command = [sys.executable, "-c", code, *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=dict(os.environ), timeout=120)
