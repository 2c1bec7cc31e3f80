#!/usr/bin/env bash
# Runs the C program against varnel-sim with noise before every frame, stops the reader when the
# program waits for it, and passes on the program's exit status.
set -euo pipefail
sim=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$sim" --tcp 127.0.0.1:0 --tags 5 --garbage 3 > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
    grep -q 'tcp 127.0.0.1:' "$work/sim.out" 2>/dev/null && break
    sleep 0.05
done
port=$(grep -o 'tcp 127.0.0.1:[0-9]*' "$work/sim.out" | cut -d: -f2)

mkfifo "$work/in"
"$program" 127.0.0.1 "$port" < "$work/in" > "$work/out" &
program_pid=$!
exec 3> "$work/in"
for _ in $(seq 200); do
    grep -q '^waiting' "$work/out" 2>/dev/null && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.05
done
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
echo go >&3
exec 3>&-
status=0
wait "$program_pid" || status=$?
cat "$work/out"
exit "$status"
