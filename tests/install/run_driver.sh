#!/usr/bin/env bash
# Starts the Zerrin simulator on a kernel-picked loopback port, runs a driver
# against it from WORKDIR and stops the simulator; exits with the driver's status.
#   run_driver.sh ZSIM SCENARIO WORKDIR DRIVER [EMULATOR...]
set -u
zsim=$1 scenario=$2 work=$3 driver=$4
shift 4
cd "$work" || exit 1
rm -f zsim.out
mkfifo zsim.out || exit 1
# The simulator prints its listener on standard output (the fifo) and logs
# to a file; it stops by itself after a minute should this script die.
"$@" "$zsim" -s "$scenario" -l zsim.log -d 60000 >zsim.out &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null' EXIT
exec 3<zsim.out
line=""
read -r -t 30 line <&3
port=$(printf '%s\n' "$line" | sed -n 's/^listening L0 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p')
if [ -z "$port" ]; then
    echo "the simulator did not start: '$line'"
    exit 1
fi
status=0
"$@" "$driver" 127.0.0.1 "$port" || status=$?
if [ $status -ne 0 ]; then
    echo "--- what the simulator saw"
    head -n 40 zsim.log | cut -c1-200
fi
exit $status
