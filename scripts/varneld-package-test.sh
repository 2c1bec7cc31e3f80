#!/usr/bin/env bash
# The varneld package as an operator gets it: unpacks libvarnel1, varnel-tools and varneld from
# PACKAGE_DIR into a staging root (dpkg -x), checks what the package holds (program, systemd
# units, conffile, manual page, service user), checks the example configuration as the unit
# does before a start, then runs the installed varneld against a mosquitto and an installed
# varnel-sim on free loopback ports and reads its tags with mosquitto_sub. Last, as root on a
# machine with no varneld of its own, it installs, removes and purges the packages with dpkg and
# leaves the machine as it was. Packages of another architecture (arm64) run their varneld
# under the emulator that VARNELD_EMULATOR names (qemu-user), against the native virtual reader
# VARNEL_SIM.
#   scripts/varneld-package-test.sh PACKAGE_DIR [WORK_DIR]
#   VARNELD_EMULATOR=qemu-aarch64-static VARNEL_SIM=build/tools/sim/varnel-sim \
#     scripts/varneld-package-test.sh build-arm64/packages
set -uo pipefail
packages=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
rm -rf "$work" && mkdir -p "$work" && work=$(cd "$work" && pwd)
root=$work/root
failures=()
fail() { printf '** %s\n' "$*" >&2; failures+=("$*"); }
say() { printf '== %s\n' "$*"; }
# The broker and the gateway join the virtual reader in the list of processes stopped by pid.
simulator=${VARNEL_SIM:-$root/usr/bin/varnel-sim}
read -ra emulator <<<"${VARNELD_EMULATOR:-}"
simulator_logs=$work
source "$(dirname "${BASH_SOURCE[0]}")/simulator-processes.sh"
trap stop_simulators EXIT

deb=$(ls "$packages"/varneld_*.deb 2>/dev/null)
[[ -f $deb ]] || { echo "no varneld package in $packages" >&2; exit 1; }
for package in "$packages"/libvarnel1_*.deb "$packages"/varnel-tools_*.deb "$deb"; do
    dpkg-deb -x "$package" "$root" || { echo "cannot unpack $package" >&2; exit 1; }
done
architecture=$(dpkg-deb -f "$deb" Architecture)
export LD_LIBRARY_PATH=$root/usr/lib/$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
varneld=$root/usr/sbin/varneld
run_varneld() { "${emulator[@]}" "$varneld" "$@"; }

say "what $(basename "$deb") holds"
[[ -x $varneld ]] || fail "/usr/sbin/varneld"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/varneld/varneld.toml ||
    fail "/etc/varneld/varneld.toml is not a conffile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst 2>/dev/null | grep -q 'adduser --system' ||
    fail "postinst makes no service user"
dpkg-deb -f "$deb" Depends | grep -qw adduser || fail "Depends names no adduser"
MANPATH=$root/usr/share/man man -w 8 varneld >/dev/null 2>&1 || fail "man page varneld(8)"
[[ -z $(MANWIDTH=80 man -l "$root/usr/share/man/man8/varneld.8.gz" 2>&1 >/dev/null) ]] ||
    fail "varneld(8) does not render cleanly"
for unit in varneld.service varneld@.service; do
    file=$root/usr/lib/systemd/system/$unit
    [[ -f $file ]] || { fail "$unit"; continue; }
    config=/etc/varneld/varneld.toml
    [[ $unit == *@* ]] && config=/etc/varneld/%i.toml
    for line in "User=varneld" "StateDirectory=varneld" "ExecStart=/usr/sbin/varneld --config $config" \
        "ExecStartPre=/usr/sbin/varneld --check --config $config" 'ExecReload=/bin/kill -HUP $MAINPID'; do
        grep -qxF "$line" "$file" || fail "$unit: no line $line"
    done
done

# systemd's own reading of the units (where systemd is installed): only the program's absence
# from this machine's /usr/sbin may be reported.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    cp "$root/usr/lib/systemd/system/varneld.service" "$work/units/"
    cp "$root/usr/lib/systemd/system/varneld@.service" "$work/units/varneld@site.service"
    for unit in "$work"/units/*.service; do
        complaints=$(systemd-analyze verify --man=no "$unit" 2>&1 |
            grep -v 'Command /usr/sbin/varneld is not executable')
        [[ -z $complaints ]] || fail "systemd-analyze verify $(basename "$unit"): $complaints"
    done
fi

say "$architecture: $(run_varneld --version)"
say "the example configuration passes the unit's check"
mkdir -p "$work/state"
(cd "$work/state" && STATE_DIRECTORY=$work/state run_varneld --check --config "$root/etc/varneld/varneld.toml") ||
    fail "varneld --check of the example configuration"

say "varneld against a mosquitto and a varnel-sim"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
simulator_pids+=($!)
start_simulator varnel-sim 1 || fail "varnel-sim did not start"
sim_port=$simulator_ports
cat >"$work/gateway.toml" <<TOML
[gateway]
name = "packaged"
[mqtt]
url = "mqtt://127.0.0.1:$broker_port"
[http]
listen = ""
[[reader]]
name = "door1"
uri = "tcp://127.0.0.1:$sim_port"
TOML
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'varnel/packaged/door1/tags' -C 1 -W 30 >"$work/tags.json" 2>"$work/sub.log" &
subscriber=$!
simulator_pids+=($subscriber)
# Rounds go on: a message published before the subscription is in place is followed by more.
(cd "$work/state" && exec env STATE_DIRECTORY="$work/state" "${emulator[@]}" "$varneld" --config "$work/gateway.toml") \
    >"$work/varneld.log" 2>&1 &
gateway=$!
simulator_pids+=($gateway)
wait "$subscriber"
grep -q '"epc":"[0-9A-F]*"' "$work/tags.json" ||
    { cat "$work/varneld.log" "$work/sub.log" >&2; fail "no tags from the packaged varneld"; }
say "tags: $(grep -o '"epc":"[0-9A-F]*"' "$work/tags.json" | sort -u | wc -l) distinct EPC in the first message"
kill -TERM "$gateway"
wait "$gateway"
status=$?
[[ $status == 0 ]] || { cat "$work/varneld.log" >&2; fail "varneld exited $status after SIGTERM"; }
stop_simulators

# The maintainer scripts through dpkg itself: install, remove (the program goes; queue,
# configuration and user stay), purge (they go too). Only as root, for a native package, on a
# machine that has no varneld, service user or state of its own (a developer's or CI's).
say "install, remove and purge with dpkg"
grep -q 'deb-systemd-invoke stop varneld.service' <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./prerm 2>/dev/null) ||
    fail "prerm stops no unit on removal"
grep -q 'rm -rf /var/lib/varneld' <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postrm 2>/dev/null) ||
    fail "postrm leaves the state on purge"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
if [[ $(id -u) != 0 || ${#emulator[@]} -gt 0 ]] || installed varneld || getent passwd varneld >/dev/null ||
    [[ -e /var/lib/varneld || -e /etc/varneld ]]; then
    say "(not here: it takes root, a native package, and no varneld, user or state on the machine)"
else
    had_library=$(installed libvarnel1 && echo yes)
    dpkg -i "$packages"/libvarnel1_*.deb "$deb" >"$work/dpkg.log" 2>&1 ||
        fail "dpkg -i: $(tail -3 "$work/dpkg.log")"
    getent passwd varneld >/dev/null || fail "the install made no user varneld"
    # What a running gateway leaves in its state directory.
    mkdir -p /var/lib/varneld && echo queue >/var/lib/varneld/dock1.queue.db
    dpkg -r varneld >>"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(tail -3 "$work/dpkg.log")"
    [[ ! -e /usr/sbin/varneld ]] || fail "the removal left /usr/sbin/varneld"
    [[ -f /var/lib/varneld/dock1.queue.db ]] || fail "the removal took the queue"
    [[ -f /etc/varneld/varneld.toml ]] || fail "the removal took the configuration"
    getent passwd varneld >/dev/null || fail "the removal took the user"
    dpkg -P varneld >>"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(tail -3 "$work/dpkg.log")"
    [[ ! -e /var/lib/varneld ]] || fail "the purge left /var/lib/varneld"
    [[ ! -e /etc/varneld/varneld.toml ]] || fail "the purge left the configuration"
    ! getent passwd varneld >/dev/null || fail "the purge left the user varneld"
    ! getent group varneld >/dev/null || fail "the purge left the group varneld"
    [[ -n $had_library ]] || dpkg -P libvarnel1 >>"$work/dpkg.log" 2>&1
fi

if ((${#failures[@]})); then
    printf '** failed: %s\n' "${failures[@]}" >&2
    exit 1
fi
say "varneld package test passed"
