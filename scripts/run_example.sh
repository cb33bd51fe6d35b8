#!/usr/bin/env bash
# Builds the package into .venv and runs the example: a quantised classifier
# written, loaded and run on the (emulated) accelerator.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_venv
install_package
cd "$QZ_ROOT"
exec "$QZ_VENV/bin/python" examples/classifier.py "$@"
