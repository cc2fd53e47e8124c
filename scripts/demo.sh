#!/usr/bin/env bash
# The README's first command: installs what a fresh Debian 12 machine lacks,
# builds the default preset, starts the Zerrin simulator on a kernel-picked
# loopback port, runs the sample IVR driver against it and stops the simulator.
#   scripts/demo.sh [IVR_PORTS [CALLS_PER_PORT]]     (default: 4 ports, 5 calls each)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ports=${1:-4}
calls=${2:-5}

scripts/install-deps.sh

echo "=== building (preset default)"
cmake --preset default >/dev/null
if ! cmake --build --preset default -j "$(nproc)" >/tmp/kestova-demo-build.log 2>&1; then
    echo "the full build failed (see /tmp/kestova-demo-build.log); building the demo's programs only"
    cmake --build --preset default -j "$(nproc)" --target kestova-demo kestova-zsim
fi
bin=$root/build/default

run=$(mktemp -d "${TMPDIR:-/tmp}/kestova-demo.XXXXXX")
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$run"
}
trap cleanup EXIT

echo "=== starting the Zerrin simulator"
"$bin/tools/zsim/kestova-zsim" -s "$root/tools/demo/demo.zsim" -l "$run/zsim.log" >"$run/zsim.out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^listening L0 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$run/zsim.out")
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "the simulator did not start:"
    cat "$run/zsim.out"
    exit 1
fi
echo "simulator listening on 127.0.0.1:$port"

echo "=== running the demo driver"
# The library's own log goes to a file of the run directory, not the console.
printf 'log_file_name=kestova_demo\n' >"$run/kestova.ini"
status=0
(cd "$run" && "$bin/tools/demo/kestova-demo" 127.0.0.1 "$port" "$ports" "$calls") || status=$?

echo
echo "=== what the simulator saw (first lines)"
# head reads the log itself, so nothing upstream of it can die of SIGPIPE
# (under pipefail that once made a good run exit 141); what is shown never
# decides the status, which is the driver's.
{ head -n 12 "$run/zsim.log" | cut -c1-150; } || true
exit $status
