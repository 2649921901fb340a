#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test; then runs them
# again under AddressSanitizer + UndefinedBehaviorSanitizer (scripts/asan.sh, a second full
# build in build-asan/). QUENFA_SANITIZERS=0 leaves that pass out (a quicker local run).
# The benchmarks are not built here: no test runs them (build them with
# -DQUENFA_BUILD_BENCH=ON, see README.md).
#
# The ordinary tests leave much of the two cores idle (they wait on servers, child programs
# and time limits), so the sanitizer build compiles while they run: niced, so that the tests
# keep the processor when they want it, in a session of its own, so that a failing test
# stops it whole, and with its output in build/asan-build.log (shown if it fails). Its tests
# run after it, once the ordinary tests have passed.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$src/scripts/setup.sh"
"$src/scripts/build.sh" -DQUENFA_WERROR=ON -DQUENFA_BUILD_BENCH=OFF

sanitizers="${QUENFA_SANITIZERS:-1}"
if [ "$sanitizers" != "0" ]; then
    log="$src/build/asan-build.log"
    setsid nice "$src/scripts/asan.sh" build >"$log" 2>&1 &
    asan_build=$!
    trap 'kill -- "-$asan_build" 2>/dev/null || true' EXIT
    trap 'exit 130' INT TERM
fi

(cd "$src/build" && ctest --output-on-failure -j2)

if [ "$sanitizers" != "0" ]; then
    if ! wait "$asan_build"; then
        cat "$log" >&2
        echo "test.sh: the sanitizer build (scripts/asan.sh build) failed" >&2
        exit 1
    fi
    trap - EXIT
    "$src/scripts/asan.sh" test
fi
