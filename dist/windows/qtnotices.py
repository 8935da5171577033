#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prints the notices of the third-party code in the Qt modules that the
Windows package ships (Qt Core, Qt Gui, Qt Widgets and their Windows
plugins), as Qt's own qt_attribution.json files list it: the name, what Qt
uses it for, the licence, the copyright and the licence text. Parts that the
package's Qt does not build are left out, each named below with why.
    qtnotices.py QT_SOURCE_TREE > THIRD-PARTY.txt"""
import glob
import json
import os
import sys

MODULES = {"qtcore", "qtgui", "qtwidgets"}
# Where the shipped modules' attributions lie in the source tree.
FOLDERS = ("src/3rdparty/", "src/corelib/", "src/gui/", "src/widgets/",
           "src/plugins/platforms/windows/", "src/plugins/styles/")
# Not in the package's Qt: other platforms' code (Android, WebAssembly, X11,
# macOS, Unix process handling), ANGLE and the Vulkan allocator (OpenGL and
# Vulkan are configured off), the JPEG plugin (not shipped) and the ARM-only
# drawing code.
NOT_BUILT = ("android", "wasm", "xcb", "cocoa", "qeventdispatcher_cf", "forkfd", "gradle",
             "angle", "VulkanMemoryAllocator", "libjpeg", "pixman")


def entries(tree):
    for path in sorted(glob.glob(os.path.join(tree, "src", "**", "qt_attribution.json"),
                                 recursive=True)):
        relative = os.path.relpath(path, tree).replace(os.sep, "/")
        if not relative.startswith(FOLDERS):
            continue
        with open(path, encoding="utf-8") as f:
            # Qt's files break long strings over lines and repeat keys.
            data = json.loads(f.read(), strict=False)
        for entry in data if isinstance(data, list) else [data]:
            yield os.path.dirname(path), entry


def main():
    tree = sys.argv[1]
    out = ["Third-party code in Qt Core, Qt Gui and Qt Widgets",
           "",
           "Qt carries the code below, each part under its own licence, as Qt's",
           "attribution files list it for the modules in this package.",
           ""]
    seen = set()
    for folder, entry in entries(tree):
        ident = entry.get("Id", "")
        if entry.get("QDocModule") not in MODULES or ident in seen:
            continue
        if any(ident == name or ident.startswith(name + "-") for name in NOT_BUILT):
            continue
        seen.add(ident)
        out.append("=" * 76)
        out.append(f"{entry.get('Name', ident)}")
        for label, key in (("Used", "QtUsage"), ("Licence", "License"),
                           ("Copyright", "Copyright")):
            if entry.get(key):
                out.append(f"{label}: {' '.join(str(entry[key]).split())}")
        licence_file = entry.get("LicenseFile")
        if licence_file and licence_file != "None":
            with open(os.path.join(folder, licence_file), encoding="utf-8",
                      errors="replace") as f:
                out += ["", f.read().rstrip()]
        out.append("")
    if not seen:
        sys.exit("qtnotices.py: no attribution found under " + tree)
    print("\n".join(out))


if __name__ == "__main__":
    main()
