#!/usr/bin/env bash
# The Debian packages of a build configured without -DCMAKE_INSTALL_PREFIX=/usr (cmake's default,
# /usr/local): they install under /usr all the same (the varneld configuration under /etc), the
# library in the multiarch folder, and their pkg-config files name /usr.
#   scripts/packages-prefix-check.sh PACKAGE_DIR
set -uo pipefail
shopt -s nullglob
multiarch=$(gcc -print-multiarch)
status=0
debs=("$1"/*.deb)
((${#debs[@]})) || { echo "no packages in $1" >&2; exit 1; }
for deb in "${debs[@]}"; do
    paths=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    outside=$(grep -vE '^\./(usr/|etc/|$)' <<<"$paths")
    if [[ -n $outside ]]; then
        printf '** %s holds files outside /usr and /etc:\n%s\n' "$(basename "$deb")" "$outside" >&2
        status=1
    fi
    if grep -q '^\./usr/local/' <<<"$paths"; then
        printf '** %s installs under /usr/local\n' "$(basename "$deb")" >&2
        status=1
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$1"/libvarnel1_*.deb "$1"/libvarnel-dev_*.deb; do dpkg-deb -x "$deb" "$work"; done
[[ -f $work/usr/lib/$multiarch/libvarnel.so.1 ]] ||
    { echo "** libvarnel.so.1 is not in /usr/lib/$multiarch" >&2; status=1; }
for pc in varnel varnel-static; do
    prefix=$(sed -n 's/^prefix=//p' "$work/usr/lib/$multiarch/pkgconfig/$pc.pc" 2>/dev/null)
    [[ $prefix == /usr ]] || { echo "** $pc.pc: prefix=$prefix, not /usr" >&2; status=1; }
done
((status)) || echo "== the packages install under /usr"
exit $status
