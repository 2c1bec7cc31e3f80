#!/usr/bin/env bash
# Runs every example against virtual readers: varnel-sim processes on free loopback ports (three
# readers on 127.0.0.1, one each on 127.0.0.2 and 127.0.0.3), stopped by pid. many_readers runs
# twice: on three addresses, and on three ports of one address (a connection is one per address
# text and port, not per address).
#   run_examples.sh VARNEL_SIM EXAMPLE_DIR [RUNNER...]    (RUNNER: for example qemu-aarch64-static)
set -uo pipefail
simulator=$1 dir=$2
shift 2
runner=("$@")
work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT

# start HOST READERS: a varnel-sim on HOST; its readers' ports go to the array ports.
start() {
    local log=$work/sim-$1.log
    "$simulator" --tcp "$1:0" --readers "$2" --tags 20 >"$log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        (($(grep -c '^reader ' "$log") >= $2)) && break
        sleep 0.1
    done
    mapfile -t ports < <(sed -n 's/^reader [0-9]*: .*tcp [0-9.]*:\([0-9]*\).*/\1/p' "$log")
    ((${#ports[@]} == $2)) || { cat "$log" >&2; echo "varnel-sim on $1 did not start" >&2; exit 1; }
}
start 127.0.0.2 1 && second=${ports[0]}
start 127.0.0.3 1 && third=${ports[0]}
start 127.0.0.1 3

failed=0
run() {
    echo "--- $*"
    timeout 120 "${runner[@]}" "$dir/$@" || { echo "*** $1 failed" >&2; failed=1; }
}
run reader_info 127.0.0.1 "${ports[0]}"
run inventory_callback 127.0.0.1 "${ports[0]}" 2
run tag_memory 127.0.0.1 "${ports[1]}"
run reader_config 127.0.0.1 "${ports[2]}"
run many_readers "127.0.0.1:${ports[0]}" "127.0.0.2:$second" "127.0.0.3:$third"
run many_readers "127.0.0.1:${ports[0]}" "127.0.0.1:${ports[1]}" "127.0.0.1:${ports[2]}"
exit $failed
