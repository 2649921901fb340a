#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every test.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$src/scripts/setup.sh"
"$src/scripts/build.sh" -DQUENFA_WERROR=ON
cd "$src/build"
ctest --output-on-failure -j2

# Sanitizer pass: the same suite built with AddressSanitizer + UndefinedBehaviorSanitizer in
# build-asan/ (leaks included; scripts/lsan.supp names fontconfig's own and nothing else).
asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$src" -B "$src/build-asan" -G Ninja -DQUENFA_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$asan_flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    >/dev/null
cmake --build "$src/build-asan"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    LSAN_OPTIONS="suppressions=$src/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$src/build-asan" --output-on-failure -j2
