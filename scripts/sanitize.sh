#!/usr/bin/env bash
# Builds module and emulator with sanitizers, each into an environment of its
# own (.venv-asan, .venv-tsan), and runs tests under them:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite;
#   tsan  ThreadSanitizer: the run and worker tests, the emulator's task tests
#         and scripts/emulator_stress.py.
# Usage: scripts/sanitize.sh [asan|tsan|all] [extra pytest arguments]
# Any report fails the run (halt_on_error). CPython is not instrumented, so
# the sanitizer runtime is preloaded and leak checking is left to the
# emulator's own live counters.
set -euo pipefail
which_run="${1:-all}"
shift || true
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build() {  # build <venv> <compile and link flags>
    QZ_VENV="$ROOT/$1" bash -c 'source "$0/scripts/env.sh"; ensure_venv; install_package \
        -Ccmake.define.QZ_BUILD_TEST_HOOKS=ON -Ccmake.build-type=RelWithDebInfo \
        "-Ccmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 $1" \
        "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=$1" "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$1"' \
        "$ROOT" "$2"
}

run_asan() {
    local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    build .venv-asan "$flags"
    cd "$ROOT"
    # Reports go to files as well: a test that captures standard error would
    # otherwise swallow the report of the abort it ends in.
    local reports="$ROOT/build/sanitizer-reports"
    rm -rf "$reports" && mkdir -p "$reports"
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
        ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$reports/asan" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
        .venv-asan/bin/python -m pytest -q "$@" || { cat "$reports"/* 2>/dev/null; return 1; }
}

run_tsan() {
    build .venv-tsan "-fsanitize=thread -fno-omit-frame-pointer"
    cd "$ROOT"
    # A child forked from a threaded process cannot start threads under
    # ThreadSanitizer, so the fork tests are left to the other runs. The
    # emulator's task tests count live tasks from zero: they run first, before
    # the run tests that give up a task on purpose.
    local tsan_env=(env LD_PRELOAD="$(gcc -print-file-name=libtsan.so)"
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1")
    "${tsan_env[@]}" .venv-tsan/bin/python -m pytest -q -k "not fork" \
        tests/emulator/test_krt_tasks.py tests/emulator/test_krt_task_handover.py tests/emulator/test_dnn_tasks.py \
        tests/test_run_execution.py tests/test_run_failures.py tests/test_run_forms.py tests/test_run_reuse.py "$@"
    "${tsan_env[@]}" .venv-tsan/bin/python scripts/emulator_stress.py
}

case "$which_run" in
    asan) run_asan "$@" ;;
    tsan) run_tsan "$@" ;;
    all) run_asan "$@" && run_tsan "$@" ;;
    *) echo "usage: $0 [asan|tsan|all] [pytest arguments]" >&2; exit 2 ;;
esac
