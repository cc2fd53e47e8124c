#!/usr/bin/env bash
# The one test command: installs what a fresh Debian 12 machine lacks, then
# configures, builds and runs the tests of each preset, then the fuzz targets.
#   KESTOVA_PRESETS   presets to test (default: "default m32 asan")
#   KESTOVA_FUZZ_SECONDS  seconds per fuzz target (default 10; 0 skips fuzzing)
#   KESTOVA_TSAN      1 (default): the threaded tests (ctest label "threaded":
#                     the end-to-end program and the soak) under ThreadSanitizer, the
#                     soak pinned to two cores with two of its threads keeping them busy; 0 skips
#   KESTOVA_SOAK_SECONDS  length of the soak's fault phase (default 60)
#   KESTOVA_SOAK_CS_SECONDS  length of the configuration-server-mode soak (default 30)
#   KESTOVA_DEMO      1 (default): after the default preset, the README's first
#                     command, scripts/demo.sh, over that build, then its
#                     configuration-server form (scripts/demo.sh cs 2 2); 0 skips
# The builds are lean (KESTOVA_LEAN): line tables at most for debug
# information, test programs at -O0 and sharing one precompiled GoogleTest
# header, which halves the compile time.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=${KESTOVA_PRESETS:-"default m32 asan"}
fuzz_seconds=${KESTOVA_FUZZ_SECONDS:-10}
tsan=${KESTOVA_TSAN:-1}
demo=${KESTOVA_DEMO:-1}
jobs=$(nproc)

scripts/install-deps.sh

# Each stage runs on even when an earlier one failed; the summary at the end
# names every stage with its outcome, and the first failure in one line.
ran=()
failed=()
# What a failed ctest run named, repeated in the summary: a long log may be
# read only from its end.
failed_tests=()
# Each step of a stage prints its time and the processor time of what it ran
# (which a busy machine inflates less), so that a slow build or test run shows.
timed() {
    local TIMEFORMAT="--- $1: %0R s, processor %0U s user + %0S s system"
    shift
    time "$@"
}

stage() {
    local name=$1 start=$SECONDS
    shift
    echo "=== $name"
    if "$@"; then
        ran+=("$name: passed ($((SECONDS - start)) s)")
    else
        ran+=("$name: FAILED ($((SECONDS - start)) s)")
        failed+=("$name")
    fi
}

configure() {
    cmake --preset "$1" -DKESTOVA_LEAN=ON "${@:2}" >/dev/null
}

# Runs a ctest command as a timed step (its build folder, the step's name, the
# command); on a failure, keeps the failed tests' names and their failed checks
# (GoogleTest's "Failure" lines with what follows) for the summary.
run_ctest() {
    local dir=$1 step=$2
    shift 2
    if timed "$step" "$@"; then
        return 0
    fi
    local list=$dir/Testing/Temporary/LastTestsFailed.log log=$dir/Testing/Temporary/LastTest.log
    if [ -f "$list" ]; then
        while IFS= read -r line; do
            failed_tests+=("$dir: $line")
        done <"$list"
    fi
    if [ -f "$log" ]; then
        while IFS= read -r line; do
            failed_tests+=("    $line")
        done < <(grep -A4 -E ': Failure$|\[  FAILED  \]|\*\*\*Timeout|Subprocess aborted|Sanitizer' "$log" | head -60)
    fi
    return 1
}

preset_stage() {
    local preset=$1
    configure "$preset" -DKESTOVA_WERROR=ON &&
        timed build cmake --build --preset "$preset" -j "$jobs" &&
        run_ctest "build/$preset" ctest ctest --preset "$preset" -j "$jobs"
}

# The README's first command as the README gives it, over the default build,
# then its configuration-server form with two ports of two calls: each status
# must be 0 and each summary must show a reply for every request; the second
# must also end on the Tamber agent's exit request (processing state 3).
demo_stage() {
    local out status requests replies exited args
    for args in "" "cs 2 2"; do
        out=$(mktemp)
        status=0
        # shellcheck disable=SC2086
        scripts/demo.sh $args 2>&1 | tee "$out" || status=$?
        requests=$(sed -n 's/^  requests  *\([0-9][0-9]*\)$/\1/p' "$out")
        replies=$(sed -n 's/^  replies  *\([0-9][0-9]*\)$/\1/p' "$out")
        exited=$(grep -c '^  processing state 3$' "$out" || true)
        rm -f "$out"
        if [ "$status" -ne 0 ]; then
            echo "scripts/demo.sh $args exited with $status"
            return 1
        fi
        if [ -z "$requests" ] || [ "$requests" -eq 0 ] || [ "$requests" != "$replies" ]; then
            echo "scripts/demo.sh $args: ${requests:-no} requests, ${replies:-no} replies in its summary"
            return 1
        fi
        if [ -n "$args" ] && [ "$exited" -ne 1 ]; then
            echo "scripts/demo.sh $args: no processing state 3 after the exit request"
            return 1
        fi
    done
}

tsan_stage() {
    configure tsan -DKESTOVA_WERROR=ON &&
        timed build cmake --build --preset tsan -j "$jobs" --target test_e2e test_soak test_reply_wait test_road_faults test_zerrin test_conn_api test_conn_dns test_mgmt_log test_mc test_msim test_mgmt_tamber test_mgmt_netlog test_cfg_session test_cfg_confopen test_cfg_conf test_cfg_rcache test_api test_integration test_integration_objects test_integration_log test_integration_live test_soak_cs test_e2e_cs &&
        run_ctest build/tsan ctest ctest --preset tsan -j "$jobs" -L threaded -LE soak &&
        run_ctest build/tsan soak env KESTOVA_SOAK_BUSY=2 taskset -c 0,1 ctest --preset tsan -L soak
}

# Only the fuzz targets and what they link are built; the targets then run
# side by side, one per core.
fuzz_stage() {
    configure fuzz &&
        timed build cmake --build --preset fuzz -j "$jobs" --target fuzz_all &&
        timed run scripts/run-fuzz.sh build/fuzz "$fuzz_seconds" "$jobs"
}

for preset in $presets; do
    stage "preset $preset (configure, build, ctest)" preset_stage "$preset"
    if [ "$preset" = default ] && [ "$demo" != 0 ]; then
        stage "demo (scripts/demo.sh and scripts/demo.sh cs over the default build)" demo_stage
    fi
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
if [ ${#failed_tests[@]} -ne 0 ]; then
    echo "=== failed tests"
    for line in "${failed_tests[@]}"; do
        echo "    $line"
    done
fi
if [ ${#failed[@]} -ne 0 ]; then
    echo "=== FAILED in stage: ${failed[0]}"
    exit 1
fi
echo "=== all tests passed"
