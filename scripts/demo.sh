#!/usr/bin/env bash
# The README's first command: installs what a fresh Debian 12 machine lacks,
# builds what the demo runs (the library, the four simulators and the demo
# driver, in the default preset), starts the Zerrin simulator on a
# kernel-picked loopback port, runs the sample IVR driver against it and
# stops the simulator.
#   scripts/demo.sh [--keep] [IVR_PORTS [CALLS_PER_PORT]]     (default: 4 ports, 5 calls each)
# The same driver opened through the configuration server: the Zerrin, Tamber
# and message-server simulators first, then the configuration server
# simulator holding their ports; the run ends with the Tamber agent's exit
# request.
#   scripts/demo.sh [--keep] cs [IVR_PORTS [CALLS_PER_PORT]]
# The run folder (the library's logs, the simulators' logs, the database
# written for the configuration server) is removed at the end unless --keep
# is given or KESTOVA_DEMO_KEEP is set (to anything but 0); its path is
# printed then. The build's output goes to build/default/demo-build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=direct
keep=${KESTOVA_DEMO_KEEP:-0}
[ -z "$keep" ] && keep=0
if [ "${1:-}" = --keep ]; then
    keep=1
    shift
fi
if [ "${1:-}" = cs ]; then
    mode=cs
    shift
fi
ports=${1:-4}
calls=${2:-5}
case "$ports$calls" in
*[!0-9]*)
    echo "usage: scripts/demo.sh [--keep] [cs] [IVR_PORTS [CALLS_PER_PORT]]"
    exit 2
    ;;
esac

scripts/install-deps.sh

bin=$root/build/default
echo "=== building the library, the simulators and the demo driver (preset default)"
cmake --preset default >/dev/null
buildlog=$bin/demo-build.log
# The tests and benchmarks are the test command's (scripts/test.sh).
if ! cmake --build --preset default -j "$(nproc)" --target kestova-demo kestova-zsim kestova-csim kestova-tsim \
    kestova-msim >"$buildlog" 2>&1; then
    tail -n 30 "$buildlog"
    echo "the build failed (the whole output is in $buildlog)"
    exit 1
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/kestova-demo.XXXXXX")
pids=()
cleanup() {
    exec 3>&-
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$keep" != 0 ]; then
        echo "=== the run folder is kept: $run"
    else
        rm -rf "$run"
    fi
}
trap cleanup EXIT

# Waits (bounded) for a simulator's listening line in its output file and
# prints the port the sed expression takes from it.
listening_port() {
    local out=$1 expr=$2 pid=$3 port=""
    for _ in $(seq 100); do
        port=$(sed -n "$expr" "$out")
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "the simulator did not start:" >&2
        cat "$out" >&2
        return 1
    fi
    echo "$port"
}

echo "=== starting the Zerrin simulator"
cat "$root/tools/demo/demo.zsim" >"$run/demo.zsim"
# Configuration-server mode adds the switch's link to it.
[ "$mode" = direct ] || cat "$root/tools/demo/demo-cs.zsim" >>"$run/demo.zsim"
"$bin/tools/zsim/kestova-zsim" -s "$run/demo.zsim" -l "$run/zsim.log" >"$run/zsim.out" 2>&1 &
pids+=($!)
port=$(listening_port "$run/zsim.out" 's/^listening L0 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$!")
echo "simulator listening on 127.0.0.1:$port"

# The library's own log goes to a file of the run directory, not the console.
printf 'log_file_name=kestova_demo\n' >"$run/kestova.ini"
# The log server looks for its message catalogue in the driver's current directory.
cp "$bin/share/kestova/kestova.lms" "$run/"
status=0

if [ "$mode" = direct ]; then
    echo "=== running the demo driver"
    (cd "$run" && "$bin/tools/demo/kestova-demo" 127.0.0.1 "$port" "$ports" "$calls") || status=$?
else
    echo "=== starting the Tamber agent simulator"
    # Its standard input stays open for the exit request at the end.
    mkfifo "$run/tsim.in"
    "$bin/tools/tsim/kestova-tsim" -l "$run/tsim.log" <"$run/tsim.in" >"$run/tsim.out" 2>&1 &
    pids+=($!)
    exec 3>"$run/tsim.in"
    tamber=$(listening_port "$run/tsim.out" 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$!")
    echo "Tamber agent listening on 127.0.0.1:$tamber"

    echo "=== starting the message server simulator"
    "$bin/tools/msim/kestova-msim" -l "$run/msim.log" >"$run/msim.out" 2>&1 &
    pids+=($!)
    msg=$(listening_port "$run/msim.out" 's/^listening L0 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$!")
    echo "message server listening on 127.0.0.1:$msg"

    echo "=== starting the configuration server simulator"
    # The scenario from its template: the others' ports, one DN and port line
    # per IVR port.
    # Both sides share the password cipher's key: the driver reads it from
    # "quodra.conf" in its working directory.
    key=2B7E151628AED2A6ABF7158809CF4F3C
    printf '[cfglib]\npassword-key=%s\n' "$key" >"$run/quodra.conf"
    awk -v zerrins="127.0.0.1:$port" -v tamber="$tamber" -v msg="$msg" -v key="$key" -v ports="$ports" '
        {
            gsub(/@ZERRINS@/, zerrins); gsub(/@TAMBER_PORT@/, tamber); gsub(/@MSG_PORT@/, msg)
            gsub(/@CIPHER_KEY@/, key)
        }
        /@N@/ {
            for (n = 1; n <= ports; n++) {
                line = $0
                gsub(/@N@/, n, line)
                gsub(/@DN@/, 7000 + n, line)
                print line
            }
            next
        }
        { print }' "$root/tools/demo/demo-cs.csim" >"$run/demo-cs.csim"
    "$bin/tools/csim/kestova-csim" -s "$run/demo-cs.csim" -l "$run/csim.log" </dev/null >"$run/csim.out" 2>&1 &
    pids+=($!)
    cs=$(listening_port "$run/csim.out" 's/^listening S0 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$!")
    echo "configuration server listening on 127.0.0.1:$cs"

    echo "=== running the demo driver through the configuration server"
    # Once the driver waits for it, the agent asks it to exit (run mode 2).
    set +e
    (cd "$run" && QUODRA_HOME=$run QORM_CFG_KEY='' exec "$bin/tools/demo/kestova-demo" --cs 127.0.0.1 "$cs" demo_app "$ports" "$calls") |
        while IFS= read -r line; do
            printf '%s\n' "$line"
            if [ "$line" = "waiting for the exit request from Tamber" ]; then
                echo "  (the Tamber agent sends the exit request)"
                printf 'runmode 2 90\n' >&3
            fi
        done
    status=${PIPESTATUS[0]}
    set -e

    echo
    echo "=== what the Tamber agent saw (first lines)"
    { grep -v ' U <- heartbeat' "$run/tsim.log" | head -n 6 | cut -c1-150; } || true
    echo "=== what the message server received (first records)"
    { grep ' <- 1101 ' "$run/msim.log" | head -n 8 | cut -c1-150; } || true
fi

echo
echo "=== what the simulator saw (first lines)"
# head reads the log itself, so nothing upstream of it can die of SIGPIPE
# (under pipefail that once made a good run exit 141); what is shown never
# decides the status, which is the driver's.
{ head -n 12 "$run/zsim.log" | cut -c1-150; } || true
exit $status
