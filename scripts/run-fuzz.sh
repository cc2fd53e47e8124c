#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time on its seed corpus,
# up to JOBS of them at once (default 1; each target is one process).
#   scripts/run-fuzz.sh BUILD_DIR SECONDS [JOBS]
set -euo pipefail
build=$1
seconds=$2
jobs=${3:-1}
cd "$(dirname "$0")/.."

# One target: its log is shown only when it fails.
run_one() {
    local target=$1 name corpus work status=0
    name=$(basename "$target" | sed 's/^fuzz_//')
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
        echo "--- fuzz $name FAILED"
        tail -50 "$work.log"
        status=1
    else
        echo "--- fuzz $name"
    fi
    rm -rf "$work" "$work.log"
    return $status
}

status=0
running=0
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_one "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
