#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the product code, using the compile commands of build/
# (configured by scripts/build.sh). Arguments narrow it to files or folders:
#   bash scripts/tidy.sh                 # every product .cpp (several minutes on 2 cores)
#   bash scripts/tidy.sh common pdf/render.cpp
# Exits non-zero when clang-tidy reports anything.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$src/build"
if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(actions app certificador cli common facturador pdf sheet sim)
fi
files=()
for t in "${targets[@]}"; do
    if [ -d "$src/$t" ]; then
        while IFS= read -r f; do files+=("$f"); done < <(find "$src/$t" -name '*.cpp' | sort)
    else
        files+=("$src/$t")
    fi
done
# The compile commands without GCC's precompiled headers (QUENFA_PCH), which clang cannot
# read: each source then includes what it names, as it must anyway.
mkdir -p "$build/tidy"
python3 - "$build/compile_commands.json" "$build/tidy/compile_commands.json" <<'PY'
import json, re, sys
commands = json.load(open(sys.argv[1]))
for entry in commands:
    entry["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx", "", entry["command"])
json.dump(commands, open(sys.argv[2], "w"), indent=1)
PY
jobs="${TIDY_JOBS:-2}"
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build/tidy" --quiet 2>/dev/null | tee "$build/tidy.log"
! grep -q ': warning:\|: error:' "$build/tidy.log"
