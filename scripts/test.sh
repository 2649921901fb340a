#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test; then runs them
# again under AddressSanitizer + UndefinedBehaviorSanitizer (scripts/asan.sh, a second full
# build in build-asan/). QUENFA_SANITIZERS=0 leaves that pass out (a quicker local run).
# The benchmarks are not built here: no test runs them (build them with
# -DQUENFA_BUILD_BENCH=ON, see README.md).
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$src/scripts/setup.sh"
"$src/scripts/build.sh" -DQUENFA_WERROR=ON -DQUENFA_BUILD_BENCH=OFF
cd "$src/build"
ctest --output-on-failure -j2

if [ "${QUENFA_SANITIZERS:-1}" != "0" ]; then
    "$src/scripts/asan.sh"
fi
