#!/usr/bin/env bash
# The dissector under tshark, over captures made here from varnel-sim traffic: the CLI's --pcap
# over TCP and over a pseudo-terminal, and a real capture of loopback TCP taken with dumpcap.
# The sims send answers in chunks (frames split over segments), corrupt one frame's CRC, and
# put several frames in one segment; the CLI's --trace of the same runs is the reference.
#   dissector_test.sh VARNEL_LUA VARNEL_SIM VARNEL_CLI TSHARK [DUMPCAP]
# Exit 77 (skipped) when tshark is not installed. VARNEL_TEST_WORK=DIR keeps the files there.
set -euo pipefail
lua=$1 sim=$2 cli=$3 tshark=${4:-} dumpcap=${5:-}
if [ -z "$tshark" ] || [ ! -x "$tshark" ]; then
    echo "tshark is not installed (scripts/install-deps.sh installs it): skipped"
    exit 77
fi
python=/usr/bin/python3
work=${VARNEL_TEST_WORK:-$(mktemp -d)}
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "${VARNEL_TEST_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# A private configuration folder: the user's own plugins and preferences stay out of the test.
export WIRESHARK_CONFIG_DIR="$work/config"
mkdir -p "$WIRESHARK_CONFIG_DIR"
ts() { "$tshark" -X "lua_script:$lua" "$@" 2>>"$work/tshark.err"; }

# Wireshark may refuse Lua scripts for the superuser (init.lua: run_user_scripts_when_superuser).
if ! "$tshark" -G protocols -X "lua_script:$lua" 2>>"$work/tshark.err" | grep -q 'Varnel reader protocol'; then
    cat "$work/tshark.err" >&2
    echo "tshark did not load $lua (as root, init.lua's run_user_scripts_when_superuser must be" \
         "true; see tools/wireshark/README.md)" >&2
    exit 1
fi

# start_sim NAME ARGS...: a virtual reader; its TCP port in $port, its terminal at $work/NAME.tty
start_sim() {
    local name=$1; shift
    "$sim" "$@" > "$work/$name.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^reader 0' "$work/$name.out" 2>/dev/null && break
        sleep 0.05
    done
    port=$(grep -o 'tcp 127.0.0.1:[0-9]*' "$work/$name.out" | head -1 | cut -d: -f2 || true)
}

# The chunked, once-corrupting reader and a plain one; dumpcap sees both ports.
start_sim chunked --tcp 127.0.0.1:0 --tags 30 --chunks 3,7,64 --corrupt-nth 3
chunked_port=$port
start_sim plain --tcp 127.0.0.1:0 --tags 30 --pty --pty-link "$work/plain.tty" --no-line-rate
plain_port=$port
# Traffic of another protocol on a port of its own, which the heuristic must leave alone: text,
# random bytes, and a good frame followed by bytes that do not frame.
cat > "$work/other.py" <<'PY'
import random, socket, sys, time
def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return bytes([c & 0xFF, c >> 8])
frame = bytes([4, 0, 0x21])
# Seeded: fresh random bytes now and then look like some other protocol to one of Wireshark's
# own heuristics, which shows them as malformed.
segments = [b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", random.Random(7).randbytes(300),
            frame + crc(frame) + b"\x01\x02"]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
sys.stdin.readline()
client = socket.create_connection(server.getsockname())
peer, _ = server.accept()
for segment in segments:
    client.sendall(segment)
    time.sleep(0.05)
    peer.sendall(segment)
    time.sleep(0.05)
PY
coproc other { "$python" "$work/other.py"; }
read -r other_port <&"${other[0]}"
live=0
if [ -n "$dumpcap" ] && [ -x "$dumpcap" ]; then
    "$dumpcap" -q -i lo -f "tcp port $chunked_port or tcp port $plain_port or tcp port $other_port" -w "$work/lo.pcapng" \
        > "$work/dumpcap.out" 2>&1 &
    dumpcap_pid=$!
    pids+=($dumpcap_pid)
    for _ in $(seq 100); do
        grep -q 'Capturing on' "$work/dumpcap.out" 2>/dev/null && break
        sleep 0.05
    done
    grep -q 'Capturing on' "$work/dumpcap.out" && live=1
fi
if [ "$live" != 1 ]; then
    cat "$work/dumpcap.out" >&2 || true
    # Without capture rights (a user outside the wireshark group) there is nothing to test on.
    if [ "$(id -u)" != 0 ]; then echo "dumpcap may not capture here: skipped"; exit 77; fi
    echo "no loopback capture: dumpcap failed" >&2
    exit 1
fi

inventory() {  # NAME READER: the CLI's inventory with its trace and its capture
    "$cli" inventory --once --live off --json --reader "$2" --trace --pcap "$work/$1.pcapng" \
        > "$work/$1.json" 2> "$work/$1.trace"
}
echo go >&"${other[1]}"
wait "$other_PID"
inventory tcp "tcp://127.0.0.1:$chunked_port"
inventory plain "tcp://127.0.0.1:$plain_port"
inventory pty "serial://$work/plain.tty"
epc=$("$python" -c 'import json,sys
for line in open(sys.argv[1]):
    o = json.loads(line)
    if "epc" in o: print(o["epc"]); break' "$work/plain.json")
# The virtual reader's tags have no such password: a TagError answer, and the CLI says so.
echo 12345678 | "$cli" read --bank user --words 2 --epc "$epc" --password-stdin \
    --reader "tcp://127.0.0.1:$plain_port" --trace --pcap "$work/read.pcapng" > /dev/null \
    2> "$work/read.trace" || true
# The reserved bank holds the tag's passwords: its words are secret both ways.
echo 00000000 | "$cli" read --bank reserved --words 4 --epc "$epc" --password-stdin \
    --reader "tcp://127.0.0.1:$plain_port" --trace --pcap "$work/reserved.pcapng" > /dev/null \
    2> "$work/reserved.trace"
sleep 0.5
kill "$dumpcap_pid"
wait "$dumpcap_pid" 2>/dev/null || true

# dissect LABEL FILE OPTIONS...: LABEL.fields, one line per packet, the fields tab-separated and
# their occurrences joined by commas; LABEL.text, the whole dissection.
dissect() {
    local label=$1 file=$2; shift 2
    ts -2 -r "$file" "$@" -T fields -E separator=/t -E occurrence=a -E aggregator=, \
        -e frame.number -e varnel_capture.event -e varnel.request -e varnel.cmd -e varnel.name \
        -e varnel.status -e varnel.crc.status -e varnel.time -e varnel.request_in -e varnel.epc \
        -e varnel.len -e tcp.segment -e varnel.password -e varnel_capture.masked -e tcp.srcport \
        -e tcp.dstport -e varnel.tag_error -e varnel.noise -e varnel.read_data > "$work/$label.fields"
    ts -2 -r "$file" "$@" -V > "$work/$label.text"
}
dissect tcp "$work/tcp.pcapng"
dissect plain "$work/plain.pcapng"
dissect pty "$work/pty.pcapng"
dissect read "$work/read.pcapng"
dissect reserved "$work/reserved.pcapng"
dissect lo-ports "$work/lo.pcapng" -o "varnel.ports:$chunked_port,$plain_port"
dissect lo-heuristic "$work/lo.pcapng" -o "varnel.ports:"
dissect lo-decode-as "$work/lo.pcapng" -o "varnel.ports:" -d "tcp.port==$chunked_port,varnel" \
    -d "tcp.port==$plain_port,varnel"
echo "$chunked_port $plain_port $other_port" > "$work/ports"

status=0
"$python" "$(dirname "$0")/check_dissection.py" "$work" || status=$?
if [ "$status" != 0 ]; then
    echo "--- tshark errors"; cat "$work/tshark.err" || true
fi
exit "$status"
