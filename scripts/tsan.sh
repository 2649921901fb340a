#!/usr/bin/env bash
# ThreadSanitizer run of the tests that start threads (token refresh worker, workbook reader,
# PDF pool, settings store, fake servers): builds the Qt-free test programs with -fsanitize=thread in
# build-tsan/ and runs them. The window tests are left out: every report there passes through
# Qt's blocking queued calls, whose semaphore ThreadSanitizer cannot see in Debian's
# uninstrumented Qt. Run it before finishing any change that touches threads.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$src/build-tsan"
"$src/scripts/setup.sh"
. "$src/scripts/compiler_cache.sh"
cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" -DQUENFA_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
targets=(test_common test_certificador test_facturador test_sheet test_pdf test_actions test_cli fuzz_replay)
cmake --build "$build" --target "${targets[@]}" quenfa-cli
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cd "$build"
for target in "${targets[@]}"; do
    binary=$(find "$build" -type f -name "$target" -perm -u+x | head -1)
    echo "== $target"
    if [ "$target" = fuzz_replay ]; then
        "$binary" "$src/fuzz/corpus" >/dev/null
    else
        "$binary" --gtest_brief=1
    fi
done
echo "ThreadSanitizer: no reports"
