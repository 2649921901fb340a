#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format and the tree's .clang-format.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; exit 1 and name the files that differ
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$src"
mapfile -d '' files < <(find . \( -path './build*' -o -path './.git' -o -path './fuzz/corpus' \) \
    -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ "${1:-}" = --check ]; then
    # One clang-format for all the files (starting one per file was most of the check's time).
    report=$(clang-format --style=file --dry-run "${files[@]}" 2>&1 >/dev/null || true)
    differing=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error):' <<<"$report" | cut -d: -f1 | sort -u || true)
    if [ -n "$differing" ]; then
        sed -E 's|^\./||; s|$| (run scripts/format.sh)|; s|^|not formatted: |' <<<"$differing" >&2
        exit 1
    fi
    exit 0
fi
clang-format --style=file -i "${files[@]}"
