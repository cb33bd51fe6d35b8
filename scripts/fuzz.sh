#!/usr/bin/env bash
# Fuzzes both readers of .qzm files, each for SECONDS (default 60):
#   qzm_reader   the emulator's reader (libFuzzer, clang, ASan + UBSan)
#   load_run     loading and running every model of a file on the emulator (same)
#   qzmfile      the model-file tool's reader and writer (atheris)
#   onnx_import  the ONNX importer on mutated model files (atheris)
# Seeds are files the model-file tool writes (fuzz/make_seeds.py) and, for
# onnx_import, small real-shaped and hostile ONNX models (fuzz/make_onnx_seeds.py). Crashes,
# sanitizer reports, hangs (-timeout) and wrong exception types fail the run;
# the reproducer is left in build/fuzz/artifacts. Corpora grow in
# build/fuzz/corpus-<target> and are reused by the next run.
# Needs clang-14 and libclang-rt-14-dev (apt), atheris (pip, installed here).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(qzm_reader load_run qzmfile onnx_import)
CLANG="${CLANG:-clang++-14}"
out="$QZ_ROOT/build/fuzz"
mkdir -p "$out/artifacts"

ensure_venv
install_package
"$QZ_VENV/bin/python" -m pip install -q --disable-pip-version-check atheris
"$QZ_VENV/bin/python" "$QZ_ROOT/fuzz/make_seeds.py" "$out/seeds"
"$QZ_VENV/bin/python" "$QZ_ROOT/fuzz/make_onnx_seeds.py" "$out/onnx-seeds"

build_target() {  # build_target <name>: one binary from the target and the emulator's sources
    local binary="$out/$1"
    local sources=("$QZ_ROOT/fuzz/$1_fuzzer.cpp" "$QZ_ROOT"/emulator/dnn/*.cpp "$QZ_ROOT"/emulator/krt/*.cpp)
    if [ -d "$QZ_ROOT/emulator/dnn/ops" ]; then sources+=("$QZ_ROOT"/emulator/dnn/ops/*.cpp); fi
    local newest
    newest="$(ls -t "${sources[@]}" "$QZ_ROOT"/emulator/*/*.h | head -1)"
    if [ -x "$binary" ] && [ "$binary" -nt "$newest" ]; then return; fi
    "$CLANG" -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$QZ_ROOT/src/platform" -I"$QZ_ROOT/emulator/include" -I"$QZ_ROOT/emulator/dnn" \
        -I"$QZ_ROOT/emulator/krt" "${sources[@]}" -lpthread -o "$binary"
}

status=0
for target in "${targets[@]}"; do
    corpus="$out/corpus-$target"
    mkdir -p "$corpus"
    echo "== $target: $seconds s"
    seeds="$out/seeds"
    if [ "$target" = qzmfile ]; then
        runner=("$QZ_VENV/bin/python" "$QZ_ROOT/fuzz/qzmfile_fuzzer.py")
    elif [ "$target" = onnx_import ]; then
        runner=("$QZ_VENV/bin/python" "$QZ_ROOT/fuzz/onnx_import_fuzzer.py")
        seeds="$out/onnx-seeds"
    else
        build_target "$target"
        runner=("$out/$target")
    fi
    if ! "${runner[@]}" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" 2>"$out/$target.log"; then
        status=1
        tail -40 "$out/$target.log"
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov: .*ft:" "$out/$target.log" | tail -3
done
exit "$status"
