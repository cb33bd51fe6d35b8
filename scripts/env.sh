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
# the list last installed, so later runs skip pip altogether. pip's own output
# goes to build/logs; the console shows what it collects and installs, since a
# first install on a slow line takes a couple of minutes.
ensure_venv() {
    if [ ! -x "$QZ_VENV/bin/python" ]; then
        local python
        python="$(find_python312)"
        say "Creating the virtual environment $QZ_VENV with $("$python" --version)"
        "$python" -m venv "$QZ_VENV"
    fi
    local stamp="$QZ_VENV/.qz-tools"
    if [ "$(cat "$stamp" 2>/dev/null)" != "${QZ_TOOLS[*]}" ]; then
        local log
        log="$(new_log tools)"
        say "Installing the build and test tools into $QZ_VENV (once): ${QZ_TOOLS[*]}"
        say "pip's full output: $log"
        if ! "$QZ_VENV/bin/python" -m pip install --disable-pip-version-check --progress-bar off "${QZ_TOOLS[@]}" \
            2>&1 | tee "$log" | show_lines '^(Collecting|Installing collected|Successfully installed|ERROR)'; then
            echo "Installing the tools failed; the end of pip's output ($log):" >&2
            tail -n 20 "$log" >&2
            return 1
        fi
        echo "${QZ_TOOLS[*]}" >"$stamp"
    fi
}

# new_log KIND: the path of a fresh log in build/logs, named after the
# environment, KIND and the time, so a later build never overwrites an
# earlier one's log.
new_log() {
    local dir="$QZ_ROOT/build/logs"
    mkdir -p "$dir"
    echo "$dir/$(basename "$QZ_VENV")-$1-$(date +%Y%m%d-%H%M%S)-$$.log"
}

# show_lines REGEX: copies the lines of standard input that match REGEX to
# standard error, indented, each as soon as it arrives. A shell loop rather
# than awk: Debian's default awk (mawk) reads a pipe in blocks, which held
# the build's progress lines back for minutes and printed them in bursts.
show_lines() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        if [[ $line =~ $1 ]]; then
            line="${line#"${line%%[! ]*}"}"
            printf '    %s\n' "$line" >&2
        fi
    done
}

# install_package [extra pip arguments...]: builds incrementally in
# build/<venv name> and installs into the environment. The console shows the
# build's steps and the compiler's progress lines ([done/total] per file) and
# warnings; pip's whole output goes to a new log in build/logs per build, and
# build/<venv name>.log links to the latest.
install_package() {
    local build_dir="$QZ_ROOT/build/$(basename "$QZ_VENV")"
    local log
    log="$(new_log build)"
    local started=$SECONDS
    ln -sfn "logs/$(basename "$log")" "$build_dir.log"
    if [ ! -f "$build_dir/build.ninja" ]; then
        say "First build of the module and the emulated accelerator (C++17 at -O3): about 2.5 minutes on two" \
            "idle cores, longer on a busy machine; later runs rebuild only what changed. Full log: $log"
    else
        say "Building what changed and installing into $QZ_VENV (full log: $log)"
    fi
    if ! "$QZ_VENV/bin/python" -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
        -Cbuild-dir="$build_dir" "$@" "$QZ_ROOT" 2>&1 | tee "$log" |
        show_lines '^ *\[[0-9]+/[0-9]+\] |^ *\*\*\* |: warning: '; then
        echo "Build failed; the end of its log ($log):" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
    say "Built and installed in $((SECONDS - started)) s"
}
