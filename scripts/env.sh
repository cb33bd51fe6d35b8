# Sourced by the project's scripts: finds Python 3.12 (pyenv or PATH), keeps
# a virtual environment in .venv with the build and test tools, and builds and
# installs the package into it. Set QZ_VENV to use another environment.
set -euo pipefail
QZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QZ_VENV="${QZ_VENV:-$QZ_ROOT/.venv}"

find_python312() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in $(pyenv root)/versions/3.12*/bin/python3.12; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    for candidate in python3.12 python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "Python 3.12 not found (install it with pyenv: pyenv install 3.12)" >&2
    return 1
}

ensure_venv() {
    if [ ! -x "$QZ_VENV/bin/python" ]; then
        "$(find_python312)" -m venv "$QZ_VENV"
    fi
    "$QZ_VENV/bin/python" -m pip install -q --disable-pip-version-check \
        "scikit-build-core>=0.10" "pybind11>=3,<4" "numpy>=1.26" "pytest>=8" cmake ninja \
        "${QZ_ONNX_TOOLS[@]}"
}

# The ONNX importer's optional dependency, and what the tests and the example use beside it (never
# dependencies of the module): onnxruntime as the reference, scikit-learn and skl2onnx to train and
# export models. scikit-learn 1.10 breaks skl2onnx 1.20.
QZ_ONNX_TOOLS=("onnx>=1.16" onnxruntime "scikit-learn<1.9" skl2onnx)

# install_package [extra pip arguments...]: builds incrementally in build/<venv name>.
install_package() {
    local build_dir="$QZ_ROOT/build/$(basename "$QZ_VENV")"
    "$QZ_VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -Cbuild-dir="$build_dir" "$@" "$QZ_ROOT"
}
