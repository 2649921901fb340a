#!/usr/bin/env bash
# Configures and builds the project into build/ (extra arguments go to cmake). ccache, when
# installed (setup.sh installs it), serves unchanged translation units from its cache.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$src/scripts/compiler_cache.sh"
cmake -S "$src" -B "$src/build" -G Ninja "${launcher[@]}" "$@" >/dev/null
cmake --build "$src/build"
