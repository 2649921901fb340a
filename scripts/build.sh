#!/usr/bin/env bash
# Configures and builds the project into build/ (extra arguments go to cmake). ccache, when
# installed (setup.sh installs it), serves unchanged translation units from its cache.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$src/build" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$src/build"
