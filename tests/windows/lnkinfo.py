#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints what a Windows shortcut (.lnk, MS-SHLLINK) starts, one "name=value"
line each: target (the LinkInfo's local path), workdir, args, icon. Status 1
when the file is no shortcut.
    lnkinfo.py FILE.lnk"""
import struct
import sys

HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON, IS_UNICODE = 0x10, 0x20, 0x40, 0x80


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) < 0x4C or struct.unpack_from("<I", data, 0)[0] != 0x4C:
        sys.exit(f"{sys.argv[1]}: not a shortcut")
    flags = struct.unpack_from("<I", data, 0x14)[0]
    at = 0x4C
    if flags & HAS_ID_LIST:
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if flags & HAS_LINK_INFO:
        size, header, info_flags, _, base = struct.unpack_from("<5I", data, at)
        if info_flags & 1:
            end = data.index(b"\0", at + base)
            print("target=" + data[at + base:end].decode("mbcs" if sys.platform == "win32"
                                                          else "latin-1"))
        at += size
    unit = 2 if flags & IS_UNICODE else 1
    for flag, name in ((HAS_NAME, "name"), (HAS_RELATIVE_PATH, "relative"),
                       (HAS_WORKING_DIR, "workdir"), (HAS_ARGUMENTS, "args"),
                       (HAS_ICON, "icon")):
        if flags & flag:
            count = struct.unpack_from("<H", data, at)[0]
            raw = data[at + 2:at + 2 + count * unit]
            print(f"{name}=" + raw.decode("utf-16-le" if unit == 2 else "latin-1").rstrip("\0"))
            at += 2 + count * unit


if __name__ == "__main__":
    main()
