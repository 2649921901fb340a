#!/usr/bin/env bash
# Builds the fuzz entries (fuzz/) with clang-16, AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer into build-fuzz/, runs each entry for SECONDS (default 60) and prints the
# executions and coverage of each run.
#
#   scripts/fuzz.sh [SECONDS] [ENTRY...]      e.g. scripts/fuzz.sh 600 json pipe_csv
#
# Each run starts from the entry's corpus in fuzz/corpus/<entry>/ plus what earlier runs
# found (build-fuzz/corpus/<entry>/, not part of the tree). An input that fails (crash,
# sanitizer report, broken property, time-out, memory limit) is written into
# fuzz/corpus/<entry>/ so that it stays in the tree and the replay test keeps checking it.
# Exit 1 when any entry failed.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$src/build-fuzz"

"$src/scripts/setup.sh" fuzz

entries=("$@")
if [ ${#entries[@]} -eq 0 ]; then
    mapfile -t entries < <(sed -n '/^set(QUENFA_FUZZ_ENTRIES/,/)/p' "$src/fuzz/CMakeLists.txt" |
        tr ' ()' '\n\n\n' | grep -E '^[a-z_]+$' | grep -v '^set$')
fi

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENFA_FUZZ=ON -DQUENFA_BUILD_TESTS=OFF -DQUENFA_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined >/dev/null
cmake --build "$build" --target "${entries[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=()
failed=0
for entry in "${entries[@]}"; do
    work="$build/corpus/$entry"
    log="$build/logs/$entry.log"
    mkdir -p "$work" "$(dirname "$log")"
    echo "== $entry: $seconds s"
    status=0
    (cd "$build" && "$build/fuzz/fuzz_$entry" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$src/fuzz/corpus/$entry/" "$work" "$src/fuzz/corpus/$entry") \
        >"$log" 2>&1 || status=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
    result=ok
    if [ "$status" -ne 0 ]; then
        result="FAILED (see $log)"
        failed=1
        grep -E 'ERROR|property broken|runtime error|Test unit written' "$log" | head -5 || true
    fi
    summary+=("$(printf '%-22s %12s %8s %8s %12s  %s' "$entry" "${execs:-?}" "${cov:-?}" \
        "${ft:-?}" "${corp:-?}" "$result")")
done

printf '\n%-22s %12s %8s %8s %12s  %s\n' entry executions cov features corpus result
printf '%s\n' "${summary[@]}"
exit $failed
