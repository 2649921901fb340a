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
    status=0
    for file in "${files[@]}"; do
        if ! clang-format --style=file "$file" | cmp -s - "$file"; then
            echo "not formatted: ${file#./} (run scripts/format.sh)" >&2
            status=1
        fi
    done
    exit $status
fi
clang-format --style=file -i "${files[@]}"
