#!/usr/bin/env bash
# Where a free-threaded CPython 3.13 (python3.13t) is installed, builds the extension module for it
# in build/ft, checks that importing it leaves the interpreter without its global lock, and runs
# the concurrency tests there, where calls from several threads really run at the same time.
# Elsewhere it says so and succeeds.
#
#   scripts/free_threaded.sh           build and test, or say why not
#   scripts/free_threaded.sh --find    print the interpreter it would use (exit 1: none)
set -euo pipefail

# Where such an interpreter is usually found: on PATH, pyenv's builds (named like 3.13.1t), uv's
# managed ones and the system's.
candidates() {
    local root
    echo python3.13t
    for root in "${PYENV_ROOT:-}" "$HOME/.pyenv"; do
        [ -n "$root" ] || continue
        printf '%s\n' "$root"/versions/3.13*t*/bin/python3.13t
    done
    printf '%s\n' "$HOME"/.local/share/uv/python/cpython-3.13*freethreaded*/bin/python3.13t
    echo /usr/local/bin/python3.13t
    echo /usr/bin/python3.13t
}

find_python313t() {
    local cand
    while IFS= read -r cand; do
        command -v "$cand" >/dev/null 2>&1 || continue
        if "$cand" -c 'import sys, sysconfig; sys.exit(not (sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED")))' >/dev/null 2>&1; then
            command -v "$cand"
            return 0
        fi
    done < <(candidates)
    return 1
}

if [ "${1:-}" = --find ]; then
    find_python313t
    exit
fi

if ! PY313T="$(find_python313t)"; then
    echo "free-threaded: NOT RUN: no free-threaded CPython 3.13 (python3.13t) on this machine;"
    echo "free-threaded: looked on PATH, in pyenv's and uv's versions and in /usr/local/bin and /usr/bin."
    echo "free-threaded: the concurrency tests ran with the global interpreter lock only."
    exit 0
fi
source "$(dirname "$0")/bootstrap.sh"
cd "$ROOT"
echo "free-threaded: using $PY313T"

build="$ROOT/build/ft"
venv="$build/venv"
if [ ! -x "$venv/bin/python" ]; then
    "$PY313T" -m venv "$venv"
    "$venv/bin/python" -m pip install -q pytest
fi

jobs="${QUILLET_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S . -B "$build" -G Ninja -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_PY=ON \
    -DPython_EXECUTABLE="$venv/bin/python" -DPython_FIND_ABI="ANY;ANY;ANY;ON" >/dev/null
cmake --build "$build" -j "$jobs"

PYTHONPATH="$build/core-py" "$venv/bin/python" -c '
import sys, warnings
warnings.simplefilter("error")  # importing a module that needs the lock warns and re-enables it
import quillet_py
assert quillet_py.__file__.startswith(sys.argv[1]), quillet_py.__file__
assert not sys._is_gil_enabled(), "importing quillet_py enabled the global interpreter lock"
print("free-threaded: import ok, no global lock")
' "$build/"
PYTHONPATH="$build/core-py" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_concurrency.py
