#!/usr/bin/env bash
# Builds the package (with the test-only hooks) into .venv and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_venv
install_package -Ccmake.define.QZ_BUILD_TEST_HOOKS=ON
cd "$QZ_ROOT"
say "Running the tests"
exec "$QZ_VENV/bin/python" -m pytest "$@"
