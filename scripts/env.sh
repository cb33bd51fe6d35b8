# Sourced by the project's scripts: finds Python 3.12 (pyenv or PATH), keeps
# a virtual environment in .venv with the build and test tools, and builds and
# installs the package into it. Set QZ_VENV to use another environment.
set -euo pipefail
QZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QZ_VENV="${QZ_VENV:-$QZ_ROOT/.venv}"

# The ONNX importer's optional dependency, and what the tests and the example use beside it (never
# dependencies of the module): onnxruntime as the reference, scikit-learn and skl2onnx to train and
# export models. scikit-learn 1.10 breaks skl2onnx 1.20.
QZ_ONNX_TOOLS=("onnx>=1.16" onnxruntime "scikit-learn<1.9" skl2onnx)

# Build tools, then what the tests use: the qzm tool's table and plot
# libraries, mypy for the type stub, and the ONNX tools.
QZ_TOOLS=("scikit-build-core>=0.10" "pybind11>=3,<4" "numpy>=1.26" cmake ninja
    "pytest>=8" "rich>=13" "matplotlib>=3.8" "mypy>=1.10" "${QZ_ONNX_TOOLS[@]}")

# Progress notes go to standard error, so a script's own output stays clean.
say() {
    printf '==> %s\n' "$*" >&2
}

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

# The tools are installed once per list: a stamp in the environment records
# the list last installed, so later runs skip pip altogether.
ensure_venv() {
    if [ ! -x "$QZ_VENV/bin/python" ]; then
        local python
        python="$(find_python312)"
        say "Creating the virtual environment $QZ_VENV with $("$python" --version)"
        "$python" -m venv "$QZ_VENV"
    fi
    local stamp="$QZ_VENV/.qz-tools"
    if [ "$(cat "$stamp" 2>/dev/null)" != "${QZ_TOOLS[*]}" ]; then
        say "Installing the build and test tools into $QZ_VENV (once): ${QZ_TOOLS[*]}"
        "$QZ_VENV/bin/python" -m pip install -q --disable-pip-version-check "${QZ_TOOLS[@]}"
        echo "${QZ_TOOLS[*]}" >"$stamp"
    fi
}

# install_package [extra pip arguments...]: builds incrementally in
# build/<venv name> and installs into the environment. The console shows the
# build's steps and the compiler's progress lines ([done/total] per file) and
# warnings; pip's whole output goes to build/<venv name>.log.
install_package() {
    local build_dir="$QZ_ROOT/build/$(basename "$QZ_VENV")"
    local log="$build_dir.log"
    local started=$SECONDS
    mkdir -p "$QZ_ROOT/build"
    if [ ! -f "$build_dir/build.ninja" ]; then
        say "First build of the module and the emulated accelerator (C++17 at -O3): it takes a few minutes" \
            "(about 2 to 4 on two cores); later runs rebuild only what changed. Full log: $log"
    else
        say "Building what changed and installing into $QZ_VENV"
    fi
    if ! "$QZ_VENV/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
        -Cbuild-dir="$build_dir" "$@" "$QZ_ROOT" 2>&1 | tee "$log" |
        awk '/^ *\[[0-9]+\/[0-9]+\] |^ *\*\*\* |: warning: / { sub(/^ +/, ""); print "    " $0; fflush() }' >&2; then
        echo "Build failed; the end of its log ($log):" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
    say "Built and installed in $((SECONDS - started)) s"
}
