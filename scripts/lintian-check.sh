#!/usr/bin/env bash
# lintian on every Debian package of PACKAGE_DIR: fails on any error or warning. Overrides live
# in the packages (cmake/debian/lintian-overrides), each with its reason.
#   scripts/lintian-check.sh PACKAGE_DIR
set -uo pipefail
status=0
shopt -s nullglob
debs=("$1"/*.deb)
((${#debs[@]})) || { echo "no packages in $1" >&2; exit 1; }
for deb in "${debs[@]}"; do
    # lintian asks not to run as root; what it reports is the same.
    report=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1)
    result=$?
    report=$(grep -v 'running with root privileges' <<<"$report")
    if ((result)); then
        printf '** lintian %s:\n%s\n' "$(basename "$deb")" "$report" >&2
        status=1
    else
        printf '== lintian %s: clean\n' "$(basename "$deb")"
    fi
done
exit $status
