#!/usr/bin/env bash
# The consumer test: unpacks the Debian packages of PACKAGE_DIR into a staging root (dpkg -x, the
# machine itself is left alone), then builds the installed examples against the installed files
# only, with pkg-config and with find_package, shared and static, and runs them against the
# installed varnel-sim on free loopback ports.
#   scripts/consumer-test.sh PACKAGE_DIR [WORK_DIR]
set -euo pipefail
packages=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
rm -rf "$work" && mkdir -p "$work" && work=$(cd "$work" && pwd)
root=$work/root
multiarch=$(gcc -print-multiarch)
failures=()
fail() { printf '** %s\n' "$*" >&2; failures+=("$*"); }
say() { printf '== %s\n' "$*"; }

for deb in "$packages"/libvarnel1_*.deb "$packages"/libvarnel-dev_*.deb "$packages"/varnel-tools_*.deb; do
    [[ -f $deb ]] || { echo "missing package in $packages" >&2; exit 1; }
    say "unpacking $(basename "$deb")"
    dpkg-deb -x "$deb" "$root"
done
libdir=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$libdir PATH=$root/usr/bin:$PATH
examples=$root/usr/share/doc/libvarnel-dev/examples

say "what the packages hold"
[[ $(readelf -d "$libdir/libvarnel.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p') == libvarnel.so.1 ]] ||
    fail "SONAME of libvarnel.so.1"
for page in varnel.3 Inventory_G2.3 OpenNetPort.3 VarnelSetTrace.3; do
    MANPATH=$root/usr/share/man man -w 3 "${page%.3}" >/dev/null 2>&1 ||
        [[ -f $root/usr/share/man/man3/$page || -f $root/usr/share/man/man3/$page.gz ]] || fail "man page $page"
done
[[ -f $root/usr/share/man/man1/varnel.1 || -f $root/usr/share/man/man1/varnel.1.gz ]] || fail "man page varnel.1"
[[ -f $root/usr/share/doc/libvarnel-dev/html/index.html ]] || fail "HTML reference"
# The dissector, where Wireshark looks for Lua plugins (the global folder tshark names).
plugin=$root/usr/lib/$multiarch/wireshark/plugins/varnel.lua
if [[ ! -f $plugin ]]; then
    fail "the Wireshark dissector in /usr/lib/$multiarch/wireshark/plugins"
elif command -v tshark >/dev/null; then
    global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [[ $global == /usr/lib/$multiarch/wireshark/plugins ]] ||
        fail "tshark's global Lua plugins folder is $global, not where varnel-tools puts varnel.lua"
    protocols=$(tshark -G protocols -X lua_script:"$plugin" 2>&1 || true)
    grep -q 'Varnel reader protocol' <<<"$protocols" ||
        fail "tshark does not load the installed dissector: $(head -n 5 <<<"$protocols")"
fi

# Builds the examples in a copy of the installed examples (NAME, then the build command).
build() {
    local name=$1
    shift
    say "building the examples: $name"
    rm -rf "$work/$name" && cp -r "$examples" "$work/$name"
    (cd "$work/$name" && "$@") >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "build: $name"; return 1; }
}
run() {
    local name=$1
    say "running the examples: $name"
    bash "$examples/run_examples.sh" "$root/usr/bin/varnel-sim" "$2" >"$work/$name.run.log" 2>&1 ||
        { cat "$work/$name.run.log" >&2; fail "run: $name"; }
}
not_linked_to_shared() {
    if readelf -d "$1" | grep -q 'NEEDED.*libvarnel'; then fail "$1 needs libvarnel.so"; fi
}

export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
say "pkg-config --cflags --libs varnel: $(pkg-config --cflags --libs varnel)"
say "pkg-config --static --libs varnel-static: $(pkg-config --static --libs varnel-static)"
[[ $(pkg-config --modversion varnel) == 1.* ]] || fail "pkg-config version"
build pkg-config make && run pkg-config "$work/pkg-config"
build pkg-config-static make STATIC=1 && run pkg-config-static "$work/pkg-config-static" &&
    not_linked_to_shared "$work/pkg-config-static/reader_info"
# The README's two link commands, word for word, on one example.
readme_commands=$(sed -n 's/^\(cc app\.c \$(pkg-config [^)]*)\).*/\1/p' "$(dirname "$0")/../README.md")
[[ $(wc -l <<<"$readme_commands") == 2 ]] || fail "the README's link commands: $readme_commands"
while read -r command; do
    say "README: $command"
    [[ $command != *'|'* ]] || fail "README: the link command needs more than pkg-config: $command"
    kind=shared
    [[ $command == *varnel-static* ]] && kind=static
    (cd "$examples" && eval "${command/app.c/reader_info.c -o $work/readme-$kind}") || fail "README: $command"
done <<<"$readme_commands"
[[ -x $work/readme-static ]] && not_linked_to_shared "$work/readme-static"
# Each .pc does what its name says: varnel-static links libvarnel.a with --static and without;
# varnel with --static refuses, naming varnel-static, rather than link libvarnel.so silently.
for flags in "--libs" "--static --libs"; do
    # shellcheck disable=SC2086
    (cd "$examples" && cc reader_info.c $(pkg-config --cflags $flags varnel-static) -o "$work/static-pc") ||
        fail "pkg-config $flags varnel-static does not link"
    [[ -x $work/static-pc ]] && not_linked_to_shared "$work/static-pc"
    rm -f "$work/static-pc"
done
if refused=$(cd "$examples" && cc reader_info.c $(pkg-config --cflags --static --libs varnel) \
        -o "$work/static-varnel" 2>&1); then
    fail "pkg-config --static varnel linked (libvarnel.so, not libvarnel.a)"
elif ! grep -q 'use-pkg-config-varnel-static' <<<"$refused"; then
    fail "pkg-config --static varnel failed without naming varnel-static: $refused"
fi
[[ -x $work/readme-shared ]] && { readelf -d "$work/readme-shared" | grep -q 'NEEDED.*libvarnel\.so\.1' ||
    fail "$work/readme-shared does not need libvarnel.so.1"; }
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

cmake_build() {  # dir, options...
    local dir=$1
    shift
    cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" "$@" && cmake --build build
}
build find_package cmake_build find_package && run find_package "$work/find_package/build"
build find_package-static cmake_build find_package-static -DVARNEL_EXAMPLES_STATIC=ON &&
    run find_package-static "$work/find_package-static/build" &&
    not_linked_to_shared "$work/find_package-static/build/reader_info"

# Version compatibility: a 1.x request is met, a 2.x one is not.
mkdir -p "$work/version"
cat >"$work/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(VersionCheck LANGUAGES C)
find_package(Varnel ${WANTED} CONFIG REQUIRED)
CMAKE
(cd "$work/version" && cmake -S . -B ok -DWANTED=1.0 -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null) ||
    fail "find_package(Varnel 1.0)"
if (cd "$work/version" && cmake -S . -B too-new -DWANTED=2 -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null 2>&1); then
    fail "find_package(Varnel 2) was accepted"
fi

if ((${#failures[@]})); then
    printf '** failed: %s\n' "${failures[@]}" >&2
    exit 1
fi
say "consumer test passed"
