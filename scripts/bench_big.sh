#!/usr/bin/env bash
# The three large-sheet figures, each as whole processes timed with /usr/bin/time (elapsed,
# processor time user + system, peak resident memory):
#   1. quenfa-cli convertir of the reference workbook (columns AL..BS) against merely
#      inflating its two XML parts (bench_sheet --inflate): the ratio, in elapsed and in
#      processor time, and the peak memory;
#   2. bench_preview --once on the same workbook: "Previsualizar Datos" from load to shown
#      window, with its own step lines and peak memory, and the whole process's processor
#      time (the benchmark's own extra timings included);
#   3. quenfa-cli validar and quenfa-cli resumen on a 1,000,000-row pipe CSV: time and peak
#      memory against the file's size.
#
#   scripts/bench_big.sh [RUNS]        (default 3 runs of each; medians are printed)
#
# Inputs, from the environment:
#   QUENFA_BIG_WORKBOOK  the reference workbook of 100,000 rows (required)
#   QUENFA_BIG_CSV       the 1,000,000-row pipe CSV; when unset or missing it is made by
#                        converting QUENFA_BIG_WORKBOOK_1M (a 1,000,000-row reference
#                        workbook) to that path
#   QUENFA_BUILD         the build folder (default build/, configured with the benchmarks)
#   QUENFA_BUILD_BEFORE  optional: a second build folder (or a folder holding its quenfa-cli,
#                        bench_sheet and bench_preview) measured in the same run, each of its
#                        runs right after the same run of QUENFA_BUILD, so that both see the
#                        same load; its figures are printed as "before" beside "after" with
#                        the ratios after / before.
# On a busy machine compare processor times and peak memory, not elapsed times.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUENFA_BUILD:-$src/build}"
before="${QUENFA_BUILD_BEFORE:-}"
runs="${1:-3}"
workbook="${QUENFA_BIG_WORKBOOK:?set QUENFA_BIG_WORKBOOK to the 100,000-row reference workbook}"
csv="${QUENFA_BIG_CSV:-}"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

# The tool `name` of a build folder (its usual place) or of a flat folder of binaries.
tool() {
    local folder="$1" name="$2"
    case "$name" in
    quenfa-cli) [ -x "$folder/cli/$name" ] && { echo "$folder/cli/$name"; return; } ;;
    *) [ -x "$folder/bench/$name" ] && { echo "$folder/bench/$name"; return; } ;;
    esac
    [ -x "$folder/$name" ] && { echo "$folder/$name"; return; }
    echo "missing $name in $folder: build with -DQUENFA_BUILD_BENCH=ON" >&2
    exit 1
}
labels=(after)
folders=("$build")
if [ -n "$before" ]; then
    labels=(after before)
    folders=("$build" "$before")
fi
for folder in "${folders[@]}"; do
    for name in quenfa-cli bench_sheet bench_preview; do tool "$folder" "$name" >/dev/null; done
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" # the commands write their outputs here; an .env of the caller is not read

# Runs "$@" once; prints "SECONDS PEAK_KIB CPU_SECONDS". The command's output is thrown away;
# an exit status above 1 (validar exits 1 when the sheet has errors) stops the script.
measure() {
    local status=0
    /usr/bin/time -f "%e %M %U %S" -o "$scratch/time" "$@" >/dev/null 2>"$scratch/err" || status=$?
    if [ "$status" -gt 1 ] || { [ "$status" -eq 1 ] && [ "$2" != validar ]; }; then
        echo "failed ($status): $*" >&2
        cat "$scratch/err" >&2
        exit 1
    fi
    tail -n 1 "$scratch/time" | awk '{print $1, $2, $3 + $4}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Median of column `col` of the file `file`.
med() { awk -v c="$2" '{print $c}' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== conversion of $(basename "$workbook") (AL..BS) against inflating its two XML parts"
for i in "${!labels[@]}"; do : >"$scratch/conv.${labels[$i]}"; done
for _ in $(seq "$runs"); do
    for i in "${!labels[@]}"; do
        f="${folders[$i]}"
        measure "$(tool "$f" quenfa-cli)" convertir "$workbook" "$scratch/out.csv" >"$scratch/one"
        QUENFA_BIG_WORKBOOK="$workbook" measure "$(tool "$f" bench_sheet)" --inflate >>"$scratch/one"
        tr '\n' ' ' <"$scratch/one" >>"$scratch/conv.${labels[$i]}"
        echo >>"$scratch/conv.${labels[$i]}"
    done
done
for label in "${labels[@]}"; do
    c="$scratch/conv.$label"
    echo "[$label]"
    printf "convertir:     %s s elapsed, %s s processor (medians of %s)\n" "$(med "$c" 1)" "$(med "$c" 3)" "$runs"
    printf "inflate only:  %s s elapsed, %s s processor\n" "$(med "$c" 4)" "$(med "$c" 6)"
    awk '{printf "%.3f\n", $1 / $4}' "$c" | median | xargs printf "ratio:         %s elapsed"
    awk '{printf "%.3f\n", $3 / $6}' "$c" | median | xargs printf ", %s processor (medians of the pairs)\n"
    printf "peak memory:   %.1f MiB (convertir)\n" "$(med "$c" 2 | awk '{print $1 / 1024}')"
done

echo
echo "== preview of $(basename "$workbook"), bench_preview --once (median run by total)"
for label in "${labels[@]}"; do : >"$scratch/previews.$label"; done
for r in $(seq "$runs"); do
    for i in "${!labels[@]}"; do
        out="$scratch/preview.${labels[$i]}.$r"
        QUENFA_BIG_WORKBOOK="$workbook" /usr/bin/time -f "%U %S %M" -o "$scratch/time" \
            "$(tool "${folders[$i]}" bench_preview)" --once >"$out" 2>/dev/null
        tail -n 1 "$scratch/time" | awk '{printf "whole process:        %8.2f s processor, peak %.1f MiB\n", $1 + $2, $3 / 1024}' >>"$out"
        awk -v r="$r" '/^total, load to shown:/ {print $5, r}' "$out" >>"$scratch/previews.${labels[$i]}"
    done
done
for label in "${labels[@]}"; do
    pick="$(sort -g "$scratch/previews.$label" | awk -v n="$runs" 'NR == int((n + 1) / 2) {print $2}')"
    echo "[$label]"
    cat "$scratch/preview.$label.$pick"
done

if [ -z "$csv" ] || [ ! -f "$csv" ]; then
    if [ -z "${QUENFA_BIG_WORKBOOK_1M:-}" ]; then
        echo
        echo "(no 1,000,000-row CSV: set QUENFA_BIG_CSV, or QUENFA_BIG_WORKBOOK_1M to convert one)"
        exit 0
    fi
    csv="${csv:-$scratch/big_1m.csv}"
    "$(tool "$build" quenfa-cli)" convertir "$QUENFA_BIG_WORKBOOK_1M" "$csv" >/dev/null
fi
size="$(stat -c %s "$csv")"
echo
printf "== validar and resumen on %s (%.1f MB)\n" "$(basename "$csv")" "$(echo "$size" | awk '{print $1 / 1e6}')"
for command in validar resumen; do
    for label in "${labels[@]}"; do : >"$scratch/$command.$label"; done
    for _ in $(seq "$runs"); do
        for i in "${!labels[@]}"; do
            measure "$(tool "${folders[$i]}" quenfa-cli)" "$command" "$csv" >>"$scratch/$command.${labels[$i]}"
        done
    done
    for label in "${labels[@]}"; do
        f="$scratch/$command.$label"
        awk -v c="$command" -v l="$label" -v t="$(med "$f" 1)" -v m="$(med "$f" 2)" -v p="$(med "$f" 3)" -v s="$size" \
            'BEGIN {printf "%-8s %-7s %7.2f s elapsed, %7.2f s processor, peak %7.1f MiB = %.2f x the file (medians of '"$runs"')\n", c ":", "[" l "]", t, p, m / 1024, m * 1024 / s}'
    done
    if [ -n "$before" ]; then
        a="$scratch/$command.after" b="$scratch/$command.before"
        printf "%-8s after / before: processor %s, peak memory %s\n" "$command:" \
            "$(ratio "$(med "$a" 3)" "$(med "$b" 3)")" "$(ratio "$(med "$a" 2)" "$(med "$b" 2)")"
    fi
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
