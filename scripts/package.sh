#!/usr/bin/env bash
# Installs what is needed, builds Quenfa in Release into build-release/ and makes the Debian
# package there (build-release/package/quenfa_<version>_<arch>.deb), checked like the test
# run checks it. Extra arguments go to cmake.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$src/build-release"
"$src/scripts/setup.sh"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENFA_BUILD_TESTS=OFF \
    -DQUENFA_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build"
"$src/scripts/check_package.sh" "$build"
