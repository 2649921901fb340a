#!/usr/bin/env bash
# The sanitizer pass of the test command: the whole suite built with AddressSanitizer +
# UndefinedBehaviorSanitizer in build-asan/ and run with leak checking. scripts/lsan.supp
# names fontconfig's own leaks (window tests) and nothing else. The checks of the tree's text
# (label `tree`: includes, layers, format) and of the Debian package (label `package`) do
# not depend on how the programs were compiled and run in build/ already: they are left out.
# The components are compiled at -O1 (the test code stays at -O0) and everything with -g1
# (line tables, no variables): instrumented, -O2 -g cost twice what it costs in build/; -O1
# -g1 halves that, and the reports still name each frame's function, file and line.
#   usage: scripts/asan.sh [build|test]   (no argument: both; scripts/test.sh runs the build
#          while the ordinary tests run, then the tests)
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
step="${1:-all}"
case "$step" in
    all | build | test) ;;
    *) echo "usage: scripts/asan.sh [build|test]" >&2 && exit 2 ;;
esac
if [ "$step" != test ]; then
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    . "$src/scripts/compiler_cache.sh"
    cmake -S "$src" -B "$src/build-asan" -G Ninja "${launcher[@]}" -DQUENFA_BUILD_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
        >/dev/null
    cmake --build "$src/build-asan"
fi
if [ "$step" != build ]; then
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
        LSAN_OPTIONS="suppressions=$src/scripts/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        ctest --test-dir "$src/build-asan" --output-on-failure -j2 -LE '^(tree|package)$'
fi
