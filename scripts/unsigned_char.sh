#!/usr/bin/env bash
# The whole suite with char unsigned, as on the board (64-bit Arm): module,
# emulator and test hooks are built with -funsigned-char into .venv-unsigned-char.
# Usage: scripts/unsigned_char.sh [pytest arguments]
set -euo pipefail
export QZ_VENV="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv-unsigned-char"
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_venv
install_package -Ccmake.define.QZ_BUILD_TEST_HOOKS=ON "-Ccmake.define.CMAKE_CXX_FLAGS=-funsigned-char"
cd "$QZ_ROOT"
exec "$QZ_VENV/bin/python" -m pytest -q "$@"
