#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test; then runs them
# again under AddressSanitizer + UndefinedBehaviorSanitizer (scripts/asan.sh, a second full
# build in build-asan/). QUENFA_SANITIZERS=0 leaves that pass out (a quicker local run).
# The benchmarks are not built here: no test runs them (build them with
# -DQUENFA_BUILD_BENCH=ON, see README.md).
#
# The sanitizer build runs beside the ordinary pass, niced: it takes the processor time the
# ordinary build's last links and the ordinary tests (which mostly wait on servers, child
# programs and time limits) leave idle, and gives it back whenever they want it. It runs at
# most two compilers, in a session of its own so that a failure of the ordinary pass stops it
# whole, with its output in build/asan-build.log (shown if it fails). The sanitizer tests run
# after it, once the ordinary tests have passed.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$src/scripts/setup.sh"

sanitizers="${QUENFA_SANITIZERS:-1}"
if [ "$sanitizers" != "0" ]; then
    mkdir -p "$src/build"
    log="$src/build/asan-build.log"
    CMAKE_BUILD_PARALLEL_LEVEL=2 setsid nice "$src/scripts/asan.sh" build >"$log" 2>&1 &
    asan_build=$!
    trap 'kill -- "-$asan_build" 2>/dev/null || true' EXIT
    trap 'exit 130' INT TERM
fi

"$src/scripts/build.sh" -DQUENFA_WERROR=ON -DQUENFA_BUILD_BENCH=OFF
(cd "$src/build" && ctest --output-on-failure -j2)

if [ "$sanitizers" != "0" ]; then
    if ! wait "$asan_build"; then
        cat "$log" >&2
        echo "test.sh: the sanitizer build (scripts/asan.sh build) failed" >&2
        exit 1
    fi
    trap - EXIT INT TERM
    "$src/scripts/asan.sh" test
fi
