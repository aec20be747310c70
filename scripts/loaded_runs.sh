#!/usr/bin/env bash
# Runs the concurrent-write tests again and again on a loaded machine: 16 busy loops and a loop of
# synchronous writes (dd with oflag=dsync, on the disk of build/) run for as long as the tests do,
# so that a test which waits on another connection shows whether it holds when the server, the
# driver's threads and the disk are slow. Prints each run's result and wall time, then the fewest
# and most seconds a run took; exits 1 when a run failed (its output is kept under build/load/).
# The load stops with the script, however it ends. The private SQL servers are started when none
# run, and then stopped at the end.
#
#   scripts/loaded_runs.sh [-n RUNS] [-- PYTEST_ARG ...]
#
#     -n RUNS        how many runs (default 30)
#     PYTEST_ARG     what pytest runs (default tests/test_sql_concurrent_writes.py), e.g.
#                    -- tests/test_sql_concurrent_writes.py -k mysql
#
#   QUILLET_LOAD_BUSY=N    busy loops instead of 16
set -euo pipefail
source "$(dirname "$0")/bootstrap.sh"
cd "$ROOT"

runs=30
while (($#)); do
    case "$1" in
        -n) runs="$2"; shift ;;
        --) shift; break ;;
        *) echo "usage: scripts/loaded_runs.sh [-n RUNS] [-- PYTEST_ARG ...]" >&2; exit 2 ;;
    esac
    shift
done
(($#)) || set -- tests/test_sql_concurrent_writes.py
busy="${QUILLET_LOAD_BUSY:-16}"

mkdir -p build/load
scratch="$(mktemp -d build/load/run.XXXXXX)"
loaders=()
servers_started=0
cleanup() {
    local pid
    for pid in "${loaders[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    # An interrupted run's output is no finding.
    rm -f "$scratch/dsync" "${log:-}"
    rmdir "$scratch" 2>/dev/null || true
    if ((servers_started)); then scripts/db_servers.sh stop; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! scripts/db_servers.sh status; then
    servers_started=1
fi
scripts/db_servers.sh start

for _ in $(seq "$busy"); do
    (while :; do :; done) &
    loaders+=("$!")
done
# The writer stops the dd it is waiting for when it is stopped itself.
(
    trap 'kill "$dd" 2>/dev/null; wait "$dd"; exit' TERM
    while :; do
        dd if=/dev/zero of="$scratch/dsync" bs=64k count=64 oflag=dsync status=none &
        dd=$!
        wait "$dd" || true
    done
) &
loaders+=("$!")
echo "loaded_runs: $busy busy loops and a loop of synchronous writes; $runs runs of pytest $*"

failed=0
times=()
for run in $(seq "$runs"); do
    log="$scratch/run-$run.log"
    start="$EPOCHREALTIME"
    status=0
    CI=true python -m pytest -q -p no:cacheprovider "$@" >"$log" 2>&1 || status=$?
    took="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
    times+=("$took")
    summary="$(tail -n 1 "$log")"
    if ((status)); then
        failed=$((failed + 1))
        echo "run $run/$runs: FAILED in $took s: $summary (output: $log)"
    else
        rm -f "$log"
        echo "run $run/$runs: passed in $took s: $summary"
    fi
    log=""
done
read -r fewest most < <(printf '%s\n' "${times[@]}" | sort -n | sed -n '1p;$p' | paste -sd' ')
echo "loaded_runs: $((runs - failed)) of $runs runs passed; a run took $fewest s to $most s"
((failed == 0)) || exit 1
