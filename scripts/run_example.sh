#!/usr/bin/env bash
# Builds the package into .venv and runs the example: a digit classifier trained
# with scikit-learn, quantised with onnxruntime, imported from ONNX and run on the
# (emulated) accelerator beside onnxruntime. Its files stay in example-output/.
usage() {
    cat <<'USAGE'
Usage: ./scripts/run_example.sh [--output-dir DIR]

Builds the package into .venv (the first time: installs the tools and compiles the module), then trains a
digit classifier with scikit-learn, exports it to ONNX, quantises it with onnxruntime, imports it as a .qzm
and classifies the held-out digits on the emulated accelerator beside onnxruntime.

It leaves its files in DIR (default: example-output/ in the checkout, ignored by git): the float and
quantised ONNX models, the .qzm and a sample input (.npy), and ends with qzm commands to try on them.

  --output-dir DIR   where to write the files
  -h, --help         show this help and exit
USAGE
}
caller_dir="$PWD"
output_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --output-dir) [ $# -ge 2 ] || { echo "run_example.sh: --output-dir needs a folder (see --help)" >&2; exit 2; }
            output_dir="$2"; shift 2 ;;
        --output-dir=*) output_dir="${1#*=}"; shift ;;
        *) echo "run_example.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
# A relative folder is the caller's, as with any command.
case "$output_dir" in
    "") output_dir="$QZ_ROOT/example-output" ;;
    /*) ;;
    *) output_dir="$caller_dir/$output_dir" ;;
esac
ensure_venv
install_package
cd "$QZ_ROOT"
exec "$QZ_VENV/bin/python" examples/digits.py --output-dir "$output_dir" --commands-from "$caller_dir" \
    --venv "$QZ_VENV"
