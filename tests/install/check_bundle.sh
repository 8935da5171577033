#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Assembles a bundle directory from the install tree, starts a probe from inside
# it against an emulated loopback device, and checks that the program ran as a
# packaged build: LIBUSB_DLL_PATH names the bundle's resource folder and the
# bandwidth tester started is the bundle's own pipegauge.
set -euo pipefail
build=$1
src=$2
probe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/tree" >/dev/null
"$src/scripts/make-bundle" "$work/tree" "$work/Tallyloop.AppDir" >/dev/null
appdir=$(cd "$work/Tallyloop.AppDir" && pwd -P)
cp "$probe" "$appdir/usr/bin/"

# A pipegauge along PATH must not be the one chosen.
mkdir -p "$work/path"
printf '#!/bin/sh\necho "wrong tester"\n' >"$work/path/pipegauge"
chmod +x "$work/path/pipegauge"

out=$(cd "$work" && APPDIR="$appdir" PATH="$work/path:$PATH" TMPDIR=/tmp QT_QPA_PLATFORM=offscreen \
    "$build/bin/usbemu" --loopback -- "$appdir/usr/bin/$(basename "$probe")" 2>/dev/null)
echo "$out"

fail=0
grep -qx "env=$appdir/usr/bin/libusb-1.0.dll" <<<"$out" || { echo "LIBUSB_DLL_PATH not set to the bundle"; fail=1; }
grep -qx "tester=$appdir/usr/bin/pipegauge" <<<"$out" || { echo "tester not found in the bundle"; fail=1; }
grep -q "^log=.*MB/s" <<<"$out" || { echo "no pipegauge report in the log"; fail=1; }
if grep -q "wrong tester" <<<"$out"; then echo "the PATH tester ran"; fail=1; fi
exit $fail
