#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/deps on a machine without apt: it installs nothing, names what to
# install for Debian, Fedora and Arch, and lets the build go on.
set -uo pipefail
src=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
# Only what the script needs besides apt; apt-get and dpkg-query are hidden.
for tool in bash env grep id; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
done

fail=0
out=$(PATH=$bin "$src/scripts/deps" --lint 2>&1)
status=$?
[ $status -eq 0 ] || { echo "scripts/deps without apt ended with status $status:"; echo "$out"; fail=1; }
for row in "qtbase5-dev +qt5-qtbase-devel +qt5-base" "libusb-1.0-0-dev +libusb1-devel +libusb" \
    "libumockdev-dev +umockdev-devel +umockdev" "clang-tidy +clang-tools-extra +clang"; do
    grep -Eq "^ +$row\$" <<<"$out" || { echo "no row '$row' in:"; echo "$out"; fail=1; }
done
grep -q "clang-tidy" <<<"$(PATH=$bin "$src/scripts/deps" 2>&1)" &&
    { echo "the lint tools are listed without --lint"; fail=1; }
PATH=$bin "$src/scripts/deps" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || { echo "an unknown option is not a usage error"; fail=1; }
[ $fail -eq 0 ] && echo "scripts/deps lists the packages and goes on without apt"
exit $fail
