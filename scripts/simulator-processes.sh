# varnel-sim processes for the test stages that run outside ctest (Wine, arm64): sourced, with
# `simulator` set to the varnel-sim binary and `simulator_logs` to a folder for their output.
#   start_simulator NAME READERS [OPTIONS...]   sets simulator_ports (comma-separated)
#   stop_simulators                             stops every one started, by pid
simulator_pids=()

stop_simulators() {
    local pid
    for pid in "${simulator_pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    simulator_pids=()
}

# Starts it on free loopback ports and reads its readers' ports from the line each prints
# ("reader 0: address 00, tcp 127.0.0.1:PORT, ...").
start_simulator() {
    local name=$1 readers=$2
    shift 2
    local log=$simulator_logs/$name.log
    "$simulator" --tcp 127.0.0.1:0 --readers "$readers" --tags 200 "$@" >"$log" 2>&1 &
    simulator_pids+=($!)
    local tries
    for ((tries = 0; tries < 100; ++tries)); do
        if (($(grep -c '^reader ' "$log") >= readers)); then
            simulator_ports=$(sed -n 's/^reader [0-9]*: .*tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" |
                paste -sd, -)
            return 0
        fi
        sleep 0.1
    done
    cat "$log" >&2
    return 1
}
