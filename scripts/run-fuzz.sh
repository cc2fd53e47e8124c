#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time on its seed corpus.
set -euo pipefail
build=$1
seconds=$2
cd "$(dirname "$0")/.."
status=0
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target" | sed 's/^fuzz_//')
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "--- fuzz $name"
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
        tail -50 "$work.log"
        status=1
    fi
    rm -rf "$work" "$work.log"
done
exit $status
