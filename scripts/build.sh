#!/usr/bin/env bash
# Configures and builds the project into build/ (extra arguments go to cmake).
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$src" -B "$src/build" -G Ninja "$@" >/dev/null
cmake --build "$src/build"
