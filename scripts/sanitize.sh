#!/usr/bin/env bash
# Builds the core, its GoogleTest suite and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, then runs ctest and the whole pytest suite against that
# build. Any sanitizer report fails the run.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are preloaded into it and
# leak checking is off for the Python run (the interpreter keeps its own allocations at exit).
set -euo pipefail
source "$(dirname "$0")/bootstrap.sh"
cd "$ROOT"

jobs="${QUILLET_JOBS:-$(nproc 2>/dev/null || echo 2)}"
build="$ROOT/build/asan"
reports="$build/reports"

# -O1 with line tables: what the sanitizers need for exact reports, at half the compile time of a
# release build. JSON values on the standard allocator, so ASan sees every block. Wide unity
# batches: this build is mostly made from nothing, where they cost a fifth less CPU.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
    -DCMAKE_CXX_COMPILER=g++ \
    -DQUILLET_SANITIZE=ON -DQUILLET_JSON_ALLOCATOR=std -DQUILLET_BUILD_TESTS=ON -DQUILLET_BUILD_PY=ON \
    -DQUILLET_UNITY_WIDE=ON \
    -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$build" -j "$jobs"

# The runtimes the module was linked against: g++'s own, so their versions match.
asan_rt="$(g++ -print-file-name=libasan.so)"
ubsan_rt="$(g++ -print-file-name=libubsan.so)"
asan_rt="$(readlink -f "$asan_rt")"
ubsan_rt="$(readlink -f "$ubsan_rt")"

# Reports go to files as well as aborting the process, so a report from a child process or one
# whose exit status got lost still fails the run.
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:abort_on_error=0:exitcode=86:detect_stack_use_after_return=1"
common="$common:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan"

status=0
echo "sanitize: ctest (leak checks on)"
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$reports/asan-ctest" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1

# The tests must import the instrumented module, not the one installed in the virtual environment.
LD_PRELOAD="$asan_rt:$ubsan_rt" ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$build/core-py" python -c "
import sys, quillet_py
if not quillet_py.__file__.startswith('$build/'):
    sys.exit('sanitize: imported ' + quillet_py.__file__ + ', not the sanitizer build')
if quillet_py._json_allocator != 'std':
    sys.exit('sanitize: JSON values on ' + quillet_py._json_allocator + ', hidden from ASan')
"
# Read whole, not piped into `grep -q`: grep stops at its first match, ldd may then die of SIGPIPE,
# and under pipefail that failure fails the check at random.
linked="$(ldd "$build"/core-py/quillet_py*.so)"
[[ "$linked" == *libasan* ]] || { echo "sanitize: module not instrumented" >&2; exit 1; }

echo "sanitize: pytest against $build/core-py (runtimes preloaded, interpreter leaks not checked)"
LD_PRELOAD="$asan_rt:$ubsan_rt" \
    ASAN_OPTIONS="$common:detect_leaks=0:verify_asan_link_order=0:log_path=$reports/asan-py" \
    PYTHONPATH="$build/core-py" PYTHONMALLOC=malloc \
    python -m pytest -q -p no:cacheprovider tests || status=1

if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do
        echo "sanitize: report $f"
        cat "$f"
    done
    status=1
fi
if ((status)); then
    echo "sanitize: FAILED" >&2
    exit 1
fi
echo "sanitize: no sanitizer report"
