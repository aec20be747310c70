#!/usr/bin/env bash
# Brings a fresh machine to the point where the project builds: the Debian packages of the C++
# build, a CPython 3.13 virtual environment in .venv and the Python packages of the tests.
# Sourced by the run scripts; every step is skipped when already done.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
export ROOT VENV

# Installs the named Debian packages that are missing; other scripts reuse it for their own tools.
ensure_apt_packages() {
    local need=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
    done
    ((${#need[@]})) || return 0
    echo "bootstrap: installing ${need[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
}

ensure_apt_packages g++ make nlohmann-json3-dev libgtest-dev libmimalloc-dev

find_python313() {
    local cand
    for cand in python3.13 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.13*/bin/python3.13 \
        "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
        [ -n "$cand" ] || continue
        if "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            echo "$cand"
            return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
    PY313="$(find_python313)" || { echo "bootstrap: CPython 3.13 not found (python3.13 or pyenv 3.13)" >&2; exit 1; }
    echo "bootstrap: creating .venv with $PY313"
    rm -rf "$VENV"
    "$PY313" -m venv "$VENV"
fi

req="$ROOT/requirements-dev.txt"
stamp="$VENV/.requirements-dev.sha"
want="$(sha256sum "$req" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "bootstrap: installing Python packages"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$req"
    echo "$want" >"$stamp"
fi

export PATH="$VENV/bin:$PATH"
