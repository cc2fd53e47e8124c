#!/usr/bin/env bash
# The one test command: installs what a fresh Debian 12 machine lacks, then
# configures, builds and runs the tests of each preset, then the fuzz targets.
#   KESTOVA_PRESETS   presets to test (default: "default m32 asan")
#   KESTOVA_FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   KESTOVA_TSAN      1 (default): the threaded tests (ctest label "threaded":
#                     the end-to-end program and the soak) under ThreadSanitizer, the
#                     soak pinned to two cores with two of its threads keeping them busy; 0 skips
#   KESTOVA_SOAK_SECONDS  length of the soak's fault phase (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

presets=${KESTOVA_PRESETS:-"default m32 asan"}
fuzz_seconds=${KESTOVA_FUZZ_SECONDS:-20}
tsan=${KESTOVA_TSAN:-1}
jobs=$(nproc)

scripts/install-deps.sh

# Each stage runs on even when an earlier one failed; the summary at the end
# names every stage with its outcome, and the first failure in one line.
ran=()
failed=()
stage() {
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then
        ran+=("$name: passed")
    else
        ran+=("$name: FAILED")
        failed+=("$name")
    fi
}

preset_stage() {
    local preset=$1
    cmake --preset "$preset" -DKESTOVA_WERROR=ON >/dev/null &&
        cmake --build --preset "$preset" -j "$jobs" &&
        ctest --preset "$preset" -j "$jobs"
}

tsan_stage() {
    cmake --preset tsan -DKESTOVA_WERROR=ON >/dev/null &&
        cmake --build --preset tsan -j "$jobs" --target test_e2e test_soak test_reply_wait test_zerrin test_conn_api test_mgmt_log test_mc test_msim test_mgmt_tamber &&
        ctest --preset tsan -j "$jobs" -L threaded -LE soak &&
        KESTOVA_SOAK_BUSY=2 taskset -c 0,1 ctest --preset tsan -L soak
}

fuzz_stage() {
    cmake --preset fuzz >/dev/null &&
        cmake --build --preset fuzz -j "$jobs" &&
        scripts/run-fuzz.sh build/fuzz "$fuzz_seconds"
}

for preset in $presets; do
    stage "preset $preset (configure, build, ctest)" preset_stage "$preset"
done
if [ "$tsan" != 0 ]; then
    stage "tsan (threaded tests)" tsan_stage
fi
if [ "$fuzz_seconds" != 0 ] && [ -f fuzz/CMakeLists.txt ]; then
    stage "fuzz targets (${fuzz_seconds}s each)" fuzz_stage
fi

echo "=== stages"
for line in "${ran[@]}"; do
    echo "    $line"
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED in stage: ${failed[0]}"
    exit 1
fi
echo "=== all tests passed"
