#!/usr/bin/env bash
# Starts the Zerrin, Tamber agent and message server simulators and then two
# configuration servers (primary and backup) on kernel-picked loopback ports,
# their database written from TEMPLATE with the others' ports; runs the
# configuration-server driver against them from WORKDIR and stops them all;
# exits with the driver's status. Once the configuration's agent has logged
# in on the Zerrin server, the Tamber agent asks the driver to exit.
#   run_driver_cs.sh CSIM ZSIM TSIM MSIM TEMPLATE ZSIM_SCENARIO WORKDIR DRIVER [EMULATOR...]
set -u
csim=$1 zsim=$2 tsim=$3 msim=$4 template=$5 scenario=$6 work=$7 driver=$8
shift 8
cd "$work" || exit 1
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null' EXIT
# The key the library and the configuration servers cipher passwords with.
export QORM_CFG_KEY=2B7E151628AED2A6ABF7158809CF4F3C

# Starts a simulator with its standard output on a fifo and reads the ports
# of its listeners from the lines matching the pattern, one per wanted line,
# into the array "ports".
# Its standard input is the file named by the variable "input" (/dev/null
# when unset).
#   start NAME WANTED PATTERN COMMAND...
start() {
    local name=$1 wanted=$2 pattern=$3
    shift 3
    rm -f "$name.out"
    mkfifo "$name.out" || exit 1
    # Each stops by itself after a minute should this script die.
    "$@" >"$name.out" <"${input:-/dev/null}" &
    pids+=($!)
    local fd line p
    exec {fd}<"$name.out"
    ports=()
    while [ ${#ports[@]} -lt "$wanted" ] && read -r -t 30 line <&"$fd"; do
        p=$(printf '%s\n' "$line" | sed -n "s/$pattern/\\1/p")
        [ -n "$p" ] && ports+=("$p")
    done
    if [ ${#ports[@]} -lt "$wanted" ]; then
        echo "$name did not start: '$line'"
        exit 1
    fi
    # The rest of its output is not needed; the fifo is kept drained.
    cat <&"$fd" >/dev/null &
    pids+=($!)
    exec {fd}<&-
}

start zsim 1 '^listening L0 127\.0\.0\.1:\([0-9][0-9]*\)$' "$@" "$zsim" -s "$scenario" -l zsim.log -d 60000
zport=${ports[0]}
# The Tamber agent reads its commands from a fifo this script keeps open.
rm -f tsim.in
mkfifo tsim.in || exit 1
exec 3<>tsim.in
input=tsim.in start tsim 1 '^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*$' "$@" "$tsim" -l tsim.log -d 60000
tport=${ports[0]}
start msim 1 '^listening L0 127\.0\.0\.1:\([0-9][0-9]*\)$' "$@" "$msim" -l msim.log -d 60000
mport=${ports[0]}
sed -e "s/@ZERRIN@/127.0.0.1:$zport/" -e "s/@TAMBER@/$tport/" -e "s/@MSGSERVER@/$mport/" "$template" >cs.csim
start csim 2 '^listening S[01] 127\.0\.0\.1:\([0-9][0-9]*\)$' "$@" "$csim" -s cs.csim -l csim.log -d 60000
cport=${ports[0]} bport=${ports[1]}

"$@" "$driver" 127.0.0.1 "$cport" app 127.0.0.1 "$bport" &
driver_pid=$!
# The exit request once an agent has logged in (at most 30 s on).
for _ in $(seq 300); do
    grep -q -- '<- AgentLogin ' zsim.log 2>/dev/null && break
    kill -0 $driver_pid 2>/dev/null || break
    sleep 0.1
done
printf 'runmode 2 90\n' >&3
status=0
wait $driver_pid || status=$?
if [ $status -ne 0 ]; then
    for log in csim zsim tsim msim; do
        echo "--- what $log saw"
        head -n 40 "$log.log" | cut -c1-200
    done
fi
exit $status
