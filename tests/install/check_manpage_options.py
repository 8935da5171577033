#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Keeps pipegauge(1) in step with `pipegauge --help`, read from the program at
test time: every option the help lists has an entry in the manual page's
OPTIONS section and every entry there is an option the help lists; every word
of a choice in the help's usage line (the modes, the pattern names) appears in
the manual page.
    check_manpage_options.py PIPEGAUGE MANPAGE"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def help_text(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"{program} --help ended with status {run.returncode}")
    return run.stdout


def plain(roff_line):
    """A roff line as text: escaped hyphens as hyphens, font changes dropped."""
    line = roff_line.replace("\\-", "-")
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    return re.sub(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", "", line)


def manpage_options(lines):
    """The options named in the tags of the OPTIONS section (the line after
    .TP or .TQ)."""
    options = set()
    in_section = False
    tag_next = False
    for line in lines:
        if line.startswith(".SH"):
            in_section = line.split(None, 1)[1:] == ["OPTIONS"]
            continue
        if not in_section:
            continue
        if line.startswith((".TP", ".TQ")):
            tag_next = True
            continue
        if tag_next:
            options.update(OPTION.findall(plain(line)))
            tag_next = False
    return options


def main():
    program, manpage = sys.argv[1:3]
    text = help_text(program)
    with open(manpage, encoding="utf-8") as f:
        lines = f.read().splitlines()
    in_help = set(OPTION.findall(text))
    in_manpage = manpage_options(lines)
    if not in_help:
        sys.exit("no options found in the help output")
    failures = []
    for option in sorted(in_help - in_manpage):
        failures.append(f"{option}: in `pipegauge --help` but not in {manpage}'s OPTIONS")
    for option in sorted(in_manpage - in_help):
        failures.append(f"{option}: in {manpage}'s OPTIONS but not in `pipegauge --help`")

    usage = next((line for line in text.splitlines() if line.startswith("usage:")), "")
    words = set(re.findall(r"[a-z][a-z0-9]*", plain("\n".join(lines))))
    for choice in re.findall(r"(?<![\w-])([a-z][a-z0-9]*(?:\|[a-z][a-z0-9]*)+)", usage):
        for word in choice.split("|"):
            if word not in words:
                failures.append(f"{word} (of {choice} in the usage line) not in {manpage}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{len(in_help)} options in step: {' '.join(sorted(in_help))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
