#!/usr/bin/env bash
# The three large-sheet figures, each as whole processes timed with /usr/bin/time:
#   1. quenfa-cli convertir of the reference workbook (columns AL..BS) against merely
#      inflating its two XML parts (bench_sheet --inflate): elapsed ratio and peak memory;
#   2. bench_preview --once on the same workbook: "Previsualizar Datos" from load to shown
#      window, with its own step lines and peak memory;
#   3. quenfa-cli validar and quenfa-cli resumen on a 1,000,000-row pipe CSV: elapsed time
#      and peak memory against the file's size.
#
#   scripts/bench_big.sh [RUNS]        (default 3 runs of each; medians are printed)
#
# Inputs, from the environment:
#   QUENFA_BIG_WORKBOOK  the reference workbook of 100,000 rows (required)
#   QUENFA_BIG_CSV       the 1,000,000-row pipe CSV; when unset or missing it is made by
#                        converting QUENFA_BIG_WORKBOOK_1M (a 1,000,000-row reference
#                        workbook) to that path
#   QUENFA_BUILD         the build folder (default build/, configured with the benchmarks)
# Run on an otherwise idle machine: elapsed times and their ratios swing with the load.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENFA_BUILD:-$src/build}"
runs="${1:-3}"
cli="$build/cli/quenfa-cli"
workbook="${QUENFA_BIG_WORKBOOK:?set QUENFA_BIG_WORKBOOK to the 100,000-row reference workbook}"
csv="${QUENFA_BIG_CSV:-}"
for tool in "$cli" "$build/bench/bench_sheet" "$build/bench/bench_preview"; do
    [ -x "$tool" ] || { echo "missing $tool: build with -DQUENFA_BUILD_BENCH=ON" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" # the commands write their outputs here; an .env of the caller is not read

# Runs "$@" once; prints "SECONDS PEAK_KIB". The command's output is thrown away; an exit
# status above 1 (validar exits 1 when the sheet has errors) stops the script.
measure() {
    local status=0
    /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >/dev/null 2>"$scratch/err" || status=$?
    if [ "$status" -gt 1 ] || { [ "$status" -eq 1 ] && [ "$2" != validar ]; }; then
        echo "failed ($status): $*" >&2
        cat "$scratch/err" >&2
        exit 1
    fi
    tail -n 1 "$scratch/time"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "== conversion of $(basename "$workbook") (AL..BS) against inflating its two XML parts"
: >"$scratch/conv"
for _ in $(seq "$runs"); do
    measure "$cli" convertir "$workbook" "$scratch/out.csv" >"$scratch/one"
    QUENFA_BIG_WORKBOOK="$workbook" measure "$build/bench/bench_sheet" --inflate >>"$scratch/one"
    tr '\n' ' ' <"$scratch/one" >>"$scratch/conv"
    echo >>"$scratch/conv"
done
awk '{print $1}' "$scratch/conv" | median | xargs printf "convertir:     %s s elapsed (median of $runs)\n"
awk '{print $3}' "$scratch/conv" | median | xargs printf "inflate only:  %s s elapsed\n"
awk '{printf "%.3f\n", $1 / $3}' "$scratch/conv" | median | xargs printf "ratio:         %s (median of the pairs)\n"
awk '{print $2}' "$scratch/conv" | median | awk '{printf "peak memory:   %.1f MiB (convertir)\n", $1 / 1024}'

echo
echo "== preview of $(basename "$workbook"), bench_preview --once (median run by total)"
: >"$scratch/previews"
for i in $(seq "$runs"); do
    QUENFA_BIG_WORKBOOK="$workbook" "$build/bench/bench_preview" --once >"$scratch/preview.$i" 2>/dev/null
    awk -v i="$i" '/^total, load to shown:/ {print $5, i}' "$scratch/preview.$i" >>"$scratch/previews"
done
pick="$(sort -g "$scratch/previews" | awk -v n="$runs" 'NR == int((n + 1) / 2) {print $2}')"
cat "$scratch/preview.$pick"

if [ -z "$csv" ] || [ ! -f "$csv" ]; then
    if [ -z "${QUENFA_BIG_WORKBOOK_1M:-}" ]; then
        echo
        echo "(no 1,000,000-row CSV: set QUENFA_BIG_CSV, or QUENFA_BIG_WORKBOOK_1M to convert one)"
        exit 0
    fi
    csv="${csv:-$scratch/big_1m.csv}"
    "$cli" convertir "$QUENFA_BIG_WORKBOOK_1M" "$csv" >/dev/null
fi
size="$(stat -c %s "$csv")"
echo
printf "== validar and resumen on %s (%.1f MB)\n" "$(basename "$csv")" "$(echo "$size" | awk '{print $1 / 1e6}')"
for command in validar resumen; do
    : >"$scratch/$command"
    for _ in $(seq "$runs"); do
        measure "$cli" "$command" "$csv" >>"$scratch/$command"
    done
    t="$(awk '{print $1}' "$scratch/$command" | median)"
    m="$(awk '{print $2}' "$scratch/$command" | median)"
    awk -v c="$command" -v t="$t" -v m="$m" -v s="$size" \
        'BEGIN {printf "%-8s %7.2f s elapsed, peak %7.1f MiB = %.2f x the file (median of '"$runs"')\n", c ":", t, m / 1024, m * 1024 / s}'
done
