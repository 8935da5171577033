#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a temporary prefix and checks what lands there.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
expect() {
    if [ ! -e "$prefix/$1" ]; then echo "missing: $1"; fail=1; fi
}
expect bin/tallyloop
expect bin/pipegauge
expect share/applications/tallyloop.desktop
expect share/icons/hicolor/scalable/apps/tallyloop.svg
expect lib/udev/rules.d/70-tallyloop.rules
expect share/man/man1/tallyloop.1.gz
expect share/man/man1/pipegauge.1.gz
expect share/doc/tallyloop/copyright
expect share/doc/tallyloop/changelog.gz
expect share/metainfo/org.tallyloop.tallyloop.metainfo.xml
expect share/bash-completion/completions/pipegauge
[ -x "$prefix/bin/tallyloop" ] || { echo "tallyloop is not executable"; fail=1; }

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/tallyloop.desktop" || fail=1
else
    echo "desktop-file-validate not installed"; fail=1
fi

# The pages in the source tree read as they are (man -l dist/man/PAGE.1);
# the build writes the version into the installed ones.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
for page in tallyloop pipegauge; do
    if grep -n '@' "$src/dist/man/$page.1"; then
        echo "dist/man/$page.1 holds a placeholder of the build"; fail=1
    fi
    th=$(gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep '^\.TH ')
    case "$th" in
    *"\"Tallyloop $version\""*) ;;
    *) echo "installed $page(1) does not name version $version: $th"; fail=1 ;;
    esac
done

rule="$prefix/lib/udev/rules.d/70-tallyloop.rules"
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rule" || fail=1
else
    python3 "$src/tests/install/check_udev_rule.py" "$rule" || fail=1
fi
grep -q 'ATTR{idVendor}=="04b4"' "$rule" || { echo "rule does not name vendor 04b4"; fail=1; }
grep -q 'TAG+="uaccess"' "$rule" || { echo "rule does not tag uaccess"; fail=1; }

# The rule checker itself must reject a broken rule.
bad=$(mktemp)
printf 'SUBSYSTEM=="usb", ATTR{idVendor}="04b4" TAG+="uaccess"\n' >"$bad"
if python3 "$src/tests/install/check_udev_rule.py" "$bad" >/dev/null; then
    echo "rule checker accepted a rule with a missing comma"; fail=1
fi
rm -f "$bad"

[ $fail -eq 0 ] && echo "install tree complete"
exit $fail
