#!/usr/bin/env bash
# Builds the package into .venv and runs the example: a digit classifier trained
# with scikit-learn, quantised with onnxruntime, imported from ONNX and run on the
# (emulated) accelerator beside onnxruntime.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_venv
install_package
cd "$QZ_ROOT"
exec "$QZ_VENV/bin/python" examples/digits.py "$@"
