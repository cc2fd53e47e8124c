#!/usr/bin/env bash
# The one test command: installs what a fresh Debian 12 machine lacks, then
# configures, builds and runs the tests of each preset, then the fuzz targets.
#   KESTOVA_PRESETS   presets to test (default: "default m32 asan")
#   KESTOVA_FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   KESTOVA_TSAN      1 (default): the threaded tests (ctest label "threaded":
#                     the end-to-end program and the soak) under ThreadSanitizer; 0 skips
#   KESTOVA_SOAK_SECONDS  length of the soak's fault phase (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=${KESTOVA_PRESETS:-"default m32 asan"}
fuzz_seconds=${KESTOVA_FUZZ_SECONDS:-20}
tsan=${KESTOVA_TSAN:-1}
jobs=$(nproc)

scripts/install-deps.sh

for preset in $presets; do
    echo "=== preset $preset: configure"
    cmake --preset "$preset" -DKESTOVA_WERROR=ON >/dev/null
    echo "=== preset $preset: build"
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== preset $preset: test"
    ctest --preset "$preset" -j "$jobs"
done

if [ "$tsan" != 0 ]; then
    echo "=== preset tsan: threaded tests"
    cmake --preset tsan -DKESTOVA_WERROR=ON >/dev/null
    cmake --build --preset tsan -j "$jobs" --target test_e2e test_soak test_reply_wait
    ctest --preset tsan -j "$jobs" -L threaded
fi

if [ "$fuzz_seconds" != 0 ] && [ -f fuzz/CMakeLists.txt ]; then
    echo "=== fuzz targets, ${fuzz_seconds}s each"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
    scripts/run-fuzz.sh build/fuzz "$fuzz_seconds"
fi
echo "=== all tests passed"
