#!/usr/bin/env bash
# Installs, with apt-get, the build and test packages that this machine is missing.
#   scripts/install-deps.sh          everything the tests need
#   scripts/install-deps.sh demo     only what scripts/demo.sh needs
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
          libasio-dev nlohmann-json3-dev libcli11-dev libfmt-dev
          g++-mingw-w64-x86-64-posix wine64 wine tmux
          python3-build python3-setuptools python3-wheel python3-venv python3-pytest mypy)
# Packages and their consumer test, the arm64 cross build, the ABI and documentation checks.
packages+=(pkg-config dpkg-dev file unzip abigail-tools g++-aarch64-linux-gnu qemu-user-static
           groff-base man-db lintian)
# The gateway (varneld) and its tests: a real broker and its clients.
packages+=(libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients libsqlite3-dev
           libcpp-httplib-dev python3-jsonschema)
# The gateway's HTTP port: Boost.Beast over Boost.Asio; TLS (HTTP, LLRP) and the EPCIS event
# hashes by OpenSSL (cpp-httplib above is the tests' client).
packages+=(libboost-dev libssl-dev)
# The gateway's JetStream link and its tests: the C client and a cluster of real servers;
# nftables cuts one gateway off from the cluster inside the fleet test's network namespace.
packages+=(libnats-dev nats-server nftables)
# The gateway's console in a real browser: headless Chromium through chromium-driver, driven
# by pytest and selenium; openssl makes the HTTPS test's certificate.
packages+=(chromium chromium-driver python3-selenium openssl)
# The Wireshark dissector's tests: tshark and dumpcap (no setuid dumpcap: the tests run as
# the user they are, and root captures loopback without it).
packages+=(tshark)
# The LLRP face's test with a real client from npm (llrpjs, from its lock file): node and npm
# (Debian's npm package only where nodejs does not bring npm along; the two would conflict).
packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# varneld for arm64 (the arm64 stage): the libraries it links, beside the amd64 ones (Debian
# multiarch; their versions must match the amd64 packages', which apt upgrades with them).
packages+=(libmosquitto-dev:arm64 libsqlite3-dev:arm64 libcpp-httplib-dev:arm64
           libtomlplusplus-dev:arm64 libnats-dev:arm64 libboost-dev:arm64 libssl-dev:arm64)
# The .NET binding (bindings/dotnet): mono's C# compiler and runtime, NUnit 2.6 and its console.
packages+=(mono-mcs mono-complete nunit-console)
# The demo: the CLI with its in-process virtual reader, nothing of the test toolchains.
[ "${1:-}" = demo ] && packages=(cmake ninja-build g++ libasio-dev nlohmann-json3-dev libcli11-dev
                                  libfmt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # wireshark-common asks whether non-root users may capture; answer no, without asking.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $sudo_cmd debconf-set-selections
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo_cmd dpkg --add-architecture arm64
  fi
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
