#!/usr/bin/env bash
# Runs every example against virtual readers: varnel-sim on free loopback ports, stopped by pid.
#   run_examples.sh VARNEL_SIM EXAMPLE_DIR
set -uo pipefail
simulator=$1 dir=$2
log=$(mktemp)
"$simulator" --tcp 127.0.0.1:0 --readers 3 --tags 20 >"$log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do
    (($(grep -c '^reader ' "$log") >= 3)) && break
    sleep 0.1
done
mapfile -t ports < <(sed -n 's/^reader [0-9]*: .*tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
if ((${#ports[@]} < 3)); then
    cat "$log" >&2
    echo "varnel-sim did not start" >&2
    exit 1
fi
failed=0
run() {
    echo "--- $*"
    timeout 60 "$dir/$@" || { echo "*** $1 failed" >&2; failed=1; }
}
run reader_info 127.0.0.1 "${ports[0]}"
run inventory_callback 127.0.0.1 "${ports[0]}" 2
run tag_memory 127.0.0.1 "${ports[1]}"
run reader_config 127.0.0.1 "${ports[2]}"
run many_readers 127.0.0.1 "${ports[@]}"
exit $failed
