#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs each on a scratch copy
# of its committed seeds, so new inputs never touch the tree.
#
# By default each target makes a fixed number of runs from a fixed seed (about 20 s each on one
# core): the same commit fuzzes the same inputs wherever it runs, so a run that passed here passes
# in CI, and a finding replays. QUILLET_FUZZ_SECONDS switches to exploring: that long per target,
# from a fresh seed each time; that is how new findings are looked for, and each found one joins
# the target's seeds under fuzz/corpus/ once fixed.
#
# A fixed run depends on nothing but the commit. libFuzzer orders the seeds of a directory by size
# alone, so seeds of one size run in the order the file system happens to list them; the seeds are
# handed over as a list in byte-wise name order instead, and new inputs go to a directory of their
# own that it never reads back (it would reload it on a wall-clock interval, running extra inputs
# by timing).
# Nothing may follow from an address either: the targets are built without stack-depth coverage
# and without the sanitizer's dynamic-type check (fuzz/CMakeLists.txt), and a fixed run takes no
# hints from traced comparisons (below). The table shows only what follows from the commit, so two
# runs print the same table; the times follow it. A timeout (5 s for one input) is the one limit
# that reads the clock: only a hang meets it.
#
# A crash, a sanitizer report, a leak, a slow input or an out-of-memory fails the run; the
# reproducer is copied to fuzz/artifacts/ and printed in base64 so a CI log alone is enough.
#
#   scripts/fuzz.sh [target ...]        QUILLET_FUZZ_SECONDS (explore that long per target),
#                                       QUILLET_FUZZ_SEED (default 1, fixed-run mode),
#                                       QUILLET_JOBS (default: every core) build jobs
set -euo pipefail
source "$(dirname "$0")/bootstrap.sh"
cd "$ROOT"

clang_version=19
clangxx="clang++-$clang_version"
ensure_apt_packages "clang-$clang_version" "libclang-rt-$clang_version-dev" \
    "libc++-$clang_version-dev" "libc++abi-$clang_version-dev"

jobs="${QUILLET_JOBS:-$(nproc 2>/dev/null || echo 2)}"
build="$ROOT/build/fuzz"
seconds="${QUILLET_FUZZ_SECONDS:-}"
seed="${QUILLET_FUZZ_SEED:-1}"

# Runs per target in fixed-run mode: about 20 s of each on one core.
runs_of() {
    case "$1" in
        ast | rbac) echo 700000 ;;
        condition) echo 450000 ;;
        rows) echo 360000 ;;
        raw | route | schema) echo 320000 ;;
        build) echo 250000 ;;
        federation) echo 170000 ;;
        catalogue | filter) echo 140000 ;;
        translate) echo 60000 ;;
        gql) echo 50000 ;;
        plan) echo 35000 ;;
        *) echo 200000 ;;
    esac
}

# JSON values on the standard allocator, so ASan sees every block.
cmake -S fuzz -B "$build" -G Ninja -DQUILLET_FUZZ=ON -DQUILLET_JSON_ALLOCATOR=std -DQUILLET_UNITY_WIDE=ON \
    -DCMAKE_CXX_COMPILER="$clangxx" \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" >/dev/null
cmake --build "$build" -j "$jobs"

if (($#)); then
    targets=("$@")
else
    targets=()
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=()
timing=()
row='%-10s %12s %7s %7s %7s %6s  %-12s  %s\n'
printf "$row" target execs cov ft corpus new digest result
for name in "${targets[@]}"; do
    exe="$build/fuzz_$name"
    [ -x "$exe" ] || { echo "fuzz: no target $name" >&2; failed+=("$name"); continue; }
    corpus="$scratch/corpus/$name"
    seeds="$scratch/seeds/$name"
    art="$scratch/artifacts/$name"
    mkdir -p "$corpus" "$seeds" "$art"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$seeds/"
    dict="fuzz/dict/json.dict"
    [ "$name" = gql ] && dict="fuzz/dict/gql.dict"
    # libFuzzer starts with inputs of a few bytes and lets them grow slowly; in a short run these
    # targets would never see a definition set, a query and a plan of realistic size together.
    len_control=()
    case "$name" in
        plan | translate | federation | gql) len_control=(-len_control=0) ;;
    esac
    log="$scratch/$name.log"
    start="$(date +%s%N)"
    rc=0
    if [ -n "$seconds" ]; then
        # Exploring: new inputs join the seeds' directory, and the timer reloads it.
        cp -r "$seeds/." "$corpus/"
        bound=(-max_total_time="$seconds")
    else
        # Comma-separated, without a final line feed (which would become part of the last name).
        printf '%s' "$(LC_ALL=C find "$seeds" -type f | LC_ALL=C sort | paste -sd,)" \
            >"$scratch/$name.seeds"
        # No allocator purge on its timer either: where blocks land would follow the clock. And
        # no mutations from traced comparisons: the optimiser turns pointer comparisons (loop
        # ends, the library's range checks) into integer ones, so the values it would splice into
        # inputs are stack, code and mapping addresses, which move from run to run.
        bound=(-runs="$(runs_of "$name")" -seed="$seed" -reload=0 -purge_allocator_interval=-1
            -use_cmp=0)
        [ -s "$scratch/$name.seeds" ] && bound+=(-seed_inputs="@$scratch/$name.seeds")
    fi
    "$exe" "${bound[@]}" -timeout=5 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
        -max_len=8192 "${len_control[@]}" -dict="$dict" -print_final_stats=1 -artifact_prefix="$art/" \
        "$corpus" >"$log" 2>&1 || rc=$?
    tenths=$((($(date +%s%N) - start) / 100000000))
    elapsed="$((tenths / 10)).$((tenths % 10))"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    # "#N DONE cov: C ft: F corp: K/S ...": coverage reached and inputs kept
    cov="$(sed -n 's/.*DONE *cov: \([0-9]*\).*/\1/p' "$log" | tail -1)"
    ft="$(sed -n 's/.*DONE.* ft: \([0-9]*\).*/\1/p' "$log" | tail -1)"
    corp="$(sed -n 's/.*DONE.* corp: \([0-9]*\).*/\1/p' "$log" | tail -1)"
    # The inputs written are named by their content's hash: the digest of their names stands for
    # every input kept, so two tables that agree fuzzed alike.
    new="$(find "$corpus" -type f | wc -l)"
    [ -n "$seconds" ] && new=$((new - $(find "$seeds" -type f | wc -l)))
    digest="$(find "$corpus" -type f -printf '%f\n' | LC_ALL=C sort | sha256sum | cut -c1-12)"
    result=ok
    if ((rc)) || compgen -G "$art/*" >/dev/null; then
        result="FAILED (exit $rc)"
        failed+=("$name")
    elif [ -z "$seconds" ] &&
        ! grep -q "seed corpus: files: $(find "$seeds" -type f | wc -l) " "$log"; then
        result="FAILED (not every seed was read)"
        failed+=("$name")
    fi
    printf "$row" "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$new" "$digest" \
        "$result"
    timing+=("$(printf '%-10s %8s s %10s exec/s' "$name" "$elapsed" "${rate:-?}")")
    if [ "$result" != ok ]; then
        echo "---- fuzz_$name log (tail) ----"
        tail -n 60 "$log"
        mkdir -p fuzz/artifacts
        for f in "$art"/*; do
            [ -e "$f" ] || continue
            kept="fuzz/artifacts/${name}-$(basename "$f")"
            cp "$f" "$kept"
            echo "---- reproducer $kept ($(stat -c %s "$f") bytes), base64 ----"
            base64 -w 76 "$f"
            echo "---- replay: $exe $kept ----"
        done
    fi
done

echo "timing (varies from run to run):"
printf '%s\n' "${timing[@]}"

if ((${#failed[@]})); then
    echo "fuzz: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
