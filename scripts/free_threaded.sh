#!/usr/bin/env bash
# Where a free-threaded CPython 3.13 (python3.13t) is installed, builds the extension module for it
# in build/ft, checks that importing it leaves the interpreter without its global lock, and runs
# the concurrency tests there, where calls from several threads really run at the same time.
# Elsewhere it says so and succeeds.
set -euo pipefail
source "$(dirname "$0")/bootstrap.sh"
cd "$ROOT"

find_python313t() {
    local cand
    for cand in python3.13t "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.13t*/bin/python3.13t \
        "$HOME"/.pyenv/versions/3.13t*/bin/python3.13t /usr/local/bin/python3.13t /usr/bin/python3.13t; do
        [ -n "$cand" ] || continue
        command -v "$cand" >/dev/null 2>&1 || continue
        if "$cand" -c 'import sys, sysconfig; sys.exit(not (sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED")))' >/dev/null 2>&1; then
            command -v "$cand"
            return 0
        fi
    done
    return 1
}

if ! PY313T="$(find_python313t)"; then
    echo "free-threaded: skipped (no free-threaded CPython 3.13 on this machine)"
    exit 0
fi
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
