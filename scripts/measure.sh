#!/usr/bin/env bash
# Measures a command on a fresh clone, as a new user's first run meets it: clones this checkout's
# commit into a temporary directory, runs the command there under /usr/bin/time and prints its wall
# time and its CPU time (user + system of the whole process tree; servers the command leaves
# running are not counted). The Debian packages and pip's cache are whatever the machine has:
# measure a second time for the figures without the installs.
#
#   scripts/measure.sh [--two-cores] [--rev REV] [--keep] [--] COMMAND [ARG ...]
#
#     --two-cores   run held to two cores (taskset -c 0,1); the builds then use two jobs
#     --rev REV     measure that commit instead of HEAD
#     --keep        leave the clone (and its build/) in place and print where it is
#
#   scripts/measure.sh ./run-demo
#   scripts/measure.sh --two-cores ./run-tests
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pin=()
rev=HEAD
keep=0
while (($#)); do
    case "$1" in
        --two-cores) pin=(taskset -c 0,1) ;;
        --rev) rev="$2"; shift ;;
        --keep) keep=1 ;;
        --) shift; break ;;
        -*) echo "measure: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
    shift
done
(($#)) || { echo "usage: scripts/measure.sh [--two-cores] [--rev REV] [--keep] COMMAND [ARG ...]" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "measure: needs /usr/bin/time (Debian: apt-get install time)" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quillet-measure.XXXXXX")"
clone="$scratch/quillet"
git clone -q --no-hardlinks "$root" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$root" rev-parse "$rev")"
# The servers a run leaves up (it stops only those it started) and the clone go when done.
cleanup() {
    [ -x "$clone/scripts/db_servers.sh" ] && (cd "$clone" && scripts/db_servers.sh stop >/dev/null 2>&1) || true
    if ((keep)); then
        echo "measure: clone kept in $clone"
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT

stats="$scratch/time.txt"
log="$scratch/run.log"
commit="$(git -C "$clone" rev-parse --short HEAD)"
held=""
((${#pin[@]})) && held=" held to cores 0,1"
load="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "measure: $* at $commit$held, in $clone"
status=0
(cd "$clone" && "${pin[@]}" /usr/bin/time -o "$stats" -f '%e %U %S' "$@") >"$log" 2>&1 || status=$?
echo "measure: the run's last lines"
tail -n 25 "$log"
# A failing command makes time(1) write a line of its own first: the figures are the last line.
read -r wall user sys < <(tail -n 1 "$stats")
printf 'measure: %s at %s%s: exit %d, wall %.0f s, CPU %.0f s (user %.0f s + system %.0f s); load average before %s, after %s\n' \
    "$*" "$commit" "$held" "$status" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
    "$user" "$sys" "$load" "$(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
