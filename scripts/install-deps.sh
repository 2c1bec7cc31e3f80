#!/usr/bin/env bash
# Installs, with apt-get, the build and test packages that this machine is missing.
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
          libasio-dev nlohmann-json3-dev libcli11-dev libfmt-dev
          g++-mingw-w64-x86-64-posix wine64 wine tmux
          libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients libsqlite3-dev
          libcpp-httplib-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
