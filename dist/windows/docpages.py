#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# The README for the Windows package, as HTML pages that any browser opens,
# with every page and picture it links to, and theirs in turn: each Markdown
# file rendered by cmark-gfm (GitHub's tables and links) into one folder, named
# by its path in the source tree ("docs/windows.md" is windows.html,
# "pipegauge/README.md" pipegauge-README.html), its links rewritten to those
# names. A relative link that leads nowhere, or to a folder, which the package
# cannot hold, fails the build with its file and target. With DEPFILE, the
# files read are written there as the build's dependencies of the first page.
#   docpages.py SOURCE_DIR OUT_DIR CMARK_GFM START.md [DEPFILE]
import html
import os
import re
import shutil
import subprocess
import sys

ATTRIBUTE = re.compile(r'\b(href|src)="([^"]*)"')
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
STYLE = """body { font-family: "Segoe UI", Arial, sans-serif; max-width: 60em; margin: 2em auto;
       padding: 0 1em; line-height: 1.45; }
code, pre { font-family: Consolas, "DejaVu Sans Mono", monospace; background: #f4f4f4; }
pre { padding: 0.6em; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.5em; vertical-align: top; }
img { max-width: 100%; }"""


def page_name(path):
    """The name in the package of the source file at `path` (relative)."""
    if path.startswith("docs/"):
        path = path[len("docs/"):]
    name = path.replace("/", "-")
    return name[:-3] + ".html" if name.endswith(".md") else name


def main():
    if len(sys.argv) not in (5, 6):
        print("usage: docpages.py SOURCE_DIR OUT_DIR CMARK_GFM START.md [DEPFILE]",
              file=sys.stderr)
        return 2
    source, out, cmark, start = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    queue = [start]
    seen = {start}
    faults = []
    while queue:
        path = queue.pop(0)
        rendered = subprocess.run(
            [cmark, "-e", "table", "-e", "autolink", "-e", "strikethrough", "-t", "html",
             os.path.join(source, path)],
            check=True, capture_output=True, text=True).stdout
        here = os.path.dirname(path)

        def relinked(match):
            attribute, target = match.group(1), html.unescape(match.group(2))
            if SCHEME.match(target) or target.startswith(("#", "/")):
                return match.group(0)
            name, hash_mark, part = target.partition("#")
            linked = os.path.normpath(os.path.join(here, name))
            whole = os.path.join(source, linked)
            if not os.path.isfile(whole):
                faults.append(f"{path}: {target}: " +
                              ("a folder, which the package cannot hold" if os.path.isdir(whole)
                               else f"no {linked}"))
                return match.group(0)
            if linked not in seen:
                seen.add(linked)
                if linked.endswith(".md"):
                    queue.append(linked)
                else:
                    shutil.copyfile(whole, os.path.join(out, page_name(linked)))
            return f'{attribute}="{html.escape(page_name(linked) + hash_mark + part)}"'

        body = ATTRIBUTE.sub(relinked, rendered)
        heading = re.search(r"<h1>(.*?)</h1>", body)
        title = re.sub(r"<[^>]+>", "", heading.group(1)) if heading else page_name(path)
        with open(os.path.join(out, page_name(path)), "w", encoding="utf-8") as page:
            page.write(f'<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n'
                       f"<title>{title}</title>\n<style>\n{STYLE}\n</style>\n</head>\n"
                       f"<body>\n{body}</body>\n</html>\n")
    for fault in faults:
        print(f"docpages: {fault}", file=sys.stderr)
    if len(sys.argv) == 6:
        def escaped(path):
            return os.path.abspath(path).replace(" ", "\\ ")
        with open(sys.argv[5], "w", encoding="utf-8") as depfile:
            depfile.write(escaped(os.path.join(out, page_name(start))) + ": " +
                          " ".join(escaped(os.path.join(source, path)) for path in sorted(seen)) +
                          "\n")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
