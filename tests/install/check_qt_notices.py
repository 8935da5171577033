#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""dist/windows/qtnotices.py against a small Qt source tree of its own: the
notices of the shipped modules' third-party code come out with their licence
texts, read from attribution files written as Qt writes them (strings broken
over lines, keys repeated, a list of entries in one file); the parts the
Windows Qt does not build, the modules it does not ship and the folders of
other modules stay out; a tree without attributions is an error.
    check_qt_notices.py QTNOTICES_PY"""
import os
import subprocess
import sys
import tempfile

ATTRIBUTIONS = {
    # Shipped, with a string broken over lines as Qt's files have them.
    "src/3rdparty/zlib": ('''{
    "Id": "zlib",
    "Name": "Data Compression Library (zlib)",
    "QDocModule": "qtcore",
    "QtUsage": "Used in Qt Core
 and development tools.",
    "License": "zlib License",
    "LicenseFile": "LICENSE",
    "Copyright": "(C) 1995-2017 Jean-loup Gailly and Mark Adler"
}''', {"LICENSE": "zlib licence text\n"}),
    # Two entries in one file, a key repeated, a part without a licence file.
    "src/corelib/text": ('''[
{
    "Id": "unicode-character-database",
    "Name": "Unicode Character Database (UCD)",
    "QDocModule": "qtcore",
    "Files": "first",
    "Files": "second",
    "License": "Unicode License Agreement",
    "LicenseFile": "UNICODE_LICENSE.txt",
    "Copyright": "Copyright (C) 1991-2018 Unicode, Inc."
},
{
    "Id": "qt-own-table",
    "Name": "A table without a licence file",
    "QDocModule": "qtgui",
    "License": "Public Domain",
    "LicenseFile": "None"
}
]''', {"UNICODE_LICENSE.txt": "unicode licence text\n"}),
    # Not built for the package: ANGLE (OpenGL is off), the JPEG plugin.
    "src/3rdparty/angle": ('''{"Id": "angle", "Name": "ANGLE", "QDocModule": "qtgui",
        "LicenseFile": "LICENSE"}''', {"LICENSE": "angle licence text\n"}),
    "src/3rdparty/libjpeg": ('''{"Id": "libjpeg", "Name": "LibJPEG", "QDocModule": "qtgui",
        "LicenseFile": "LICENSE"}''', {"LICENSE": "jpeg licence text\n"}),
    # A module the package does not ship, and a folder of another module.
    "src/3rdparty/sqlite": ('''{"Id": "sqlite", "Name": "SQLite", "QDocModule": "qtsql",
        "LicenseFile": "LICENSE"}''', {"LICENSE": "sqlite licence text\n"}),
    "src/network/ssl": ('''{"Id": "network-thing", "Name": "Network Thing",
        "QDocModule": "qtcore", "LicenseFile": "LICENSE"}''', {"LICENSE": "network text\n"}),
}


def run(script, tree):
    return subprocess.run([sys.executable, script, tree], capture_output=True, text=True)


def main():
    script = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        for folder, (attribution, files) in ATTRIBUTIONS.items():
            os.makedirs(os.path.join(tree, folder))
            with open(os.path.join(tree, folder, "qt_attribution.json"), "w") as f:
                f.write(attribution)
            for name, text in files.items():
                with open(os.path.join(tree, folder, name), "w") as f:
                    f.write(text)
        result = run(script, tree)
        if result.returncode != 0:
            failures.append(f"status {result.returncode}: {result.stderr.strip()}")
        out = result.stdout
        for wanted in ("Data Compression Library (zlib)", "Used: Used in Qt Core and development tools.",
                       "Copyright: (C) 1995-2017 Jean-loup Gailly and Mark Adler",
                       "zlib licence text", "Unicode Character Database (UCD)",
                       "unicode licence text", "A table without a licence file"):
            if wanted not in out:
                failures.append(f"missing from the notices: {wanted!r}")
        for unwanted in ("ANGLE", "angle licence text", "LibJPEG", "SQLite", "Network Thing"):
            if unwanted in out:
                failures.append(f"in the notices, though not shipped: {unwanted!r}")
    with tempfile.TemporaryDirectory() as empty:
        result = run(script, empty)
        if result.returncode == 0:
            failures.append("a tree without attributions gave status 0")
    for failure in failures:
        print("qt notices:", failure)
    if not failures:
        print("qt notices: shipped parts in with their licences, the rest out")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
