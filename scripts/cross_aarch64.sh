#!/usr/bin/env bash
# Compiles and links module and emulator for 64-bit Arm Linux with Debian's
# cross compiler (apt-get install g++-aarch64-linux-gnu), warnings as errors:
# libqzKRT.so, libqzDNN.so and QZ_QZMRuntime.so in build/aarch64.
#
# Python headers: the module's sources need Python.h (through pybind11), and no
# Python 3.12 for aarch64 can be installed here. Those headers are the same on
# every 64-bit Linux target except pyconfig.h, which records the build
# machine. The script copies this machine's Python 3.12 headers and removes
# from the copy of pyconfig.h the only settings that belong to x86 (its inline
# assembly for the x87/x64 FPU and cpuid.h); every size and alignment it
# records is the same under the LP64 ABI that aarch64 Linux uses. pybind11's
# headers are architecture-free, and its numpy support needs no numpy headers.
# The module links against no libpython, so its Python symbols stay undefined
# as in any extension module.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
ensure_venv
CXX="${CXX:-aarch64-linux-gnu-g++}"
out="$QZ_ROOT/build/aarch64"
rm -rf "$out" && mkdir -p "$out/objects" "$out/python-include"

python_include="$("$QZ_VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
pybind11_include="$("$QZ_VENV/bin/python" -c 'import pybind11; print(pybind11.get_include())')"
cp -r "$python_include/." "$out/python-include/"
grep -vE '#define (HAVE_GCC_ASM_FOR_X87|HAVE_GCC_ASM_FOR_X64|HAVE_CPUID_H)\b' "$python_include/pyconfig.h" \
    >"$out/python-include/pyconfig.h"

flags=(-std=c++17 -O2 -fPIC -Wall -Wextra -Werror -pthread)
compile() {  # compile <object prefix> <include flags...> -- <sources...>
    local prefix="$1"; shift
    local includes=()
    while [ "$1" != -- ]; do includes+=("$1"); shift; done
    shift
    for source in "$@"; do
        local object="$out/objects/$prefix-$(basename "${source%.cpp}").o"
        "$CXX" "${flags[@]}" "${includes[@]}" -c "$source" -o "$object" || return 1
        echo "$object"
    done
}

emulator_includes=(-I"$QZ_ROOT/src/platform" -I"$QZ_ROOT/emulator/include" -I"$QZ_ROOT/emulator/dnn")
krt_objects=($(compile krt "${emulator_includes[@]}" -- "$QZ_ROOT"/emulator/krt/*.cpp))
dnn_sources=("$QZ_ROOT"/emulator/dnn/*.cpp)
if [ -d "$QZ_ROOT/emulator/dnn/ops" ]; then dnn_sources+=("$QZ_ROOT"/emulator/dnn/ops/*.cpp); fi
dnn_objects=($(compile dnn "${emulator_includes[@]}" -- "${dnn_sources[@]}"))
module_includes=(-isystem "$out/python-include" -isystem "$pybind11_include" -I"$QZ_ROOT/src/platform"
    -I"$QZ_ROOT/src/runtime" -I"$QZ_ROOT/src/pipeline" -I"$QZ_ROOT/src/python")
# As in CMakeLists.txt: the bindings are compiled hidden, the runtime and
# pipeline are not, and the version script decides what the module exports.
core_objects=($(compile core "${module_includes[@]}" -- "$QZ_ROOT"/src/runtime/*.cpp "$QZ_ROOT"/src/pipeline/*.cpp))
binding_objects=($(compile binding "${module_includes[@]}" -fvisibility=hidden -- "$QZ_ROOT"/src/python/*.cpp))
module_objects=("${core_objects[@]}" "${binding_objects[@]}")

"$CXX" -shared -pthread -o "$out/libqzKRT.so" "${krt_objects[@]}"
"$CXX" -shared -pthread -o "$out/libqzDNN.so" "${dnn_objects[@]}" -L"$out" -lqzKRT
"$CXX" -shared -pthread -o "$out/QZ_QZMRuntime.so" "${module_objects[@]}" -L"$out" -lqzDNN -lqzKRT \
    -Wl,--version-script="$QZ_ROOT/src/python/module_exports.map"
file "$out"/*.so
exported="$(aarch64-linux-gnu-nm -D --defined-only "$out/QZ_QZMRuntime.so" | awk '$2 ~ /[A-Z]/' | wc -l)"
echo "QZ_QZMRuntime.so exports $exported symbols"
echo "aarch64 build: ${#krt_objects[@]} + ${#dnn_objects[@]} emulator and ${#module_objects[@]} module sources, no warnings"
