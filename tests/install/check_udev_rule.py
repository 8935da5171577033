#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the syntax of a udev rules file the way udev reads it: every rule is a
comma-separated list of KEY[{attr}] OP "value" pairs with a known key and an
operator that the key allows (match keys ==/!=, assignment keys =/+=/-=/:=).
Used where `udevadm verify` is not available."""
import re
import sys

MATCH = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "NAME", "SYMLINK", "SUBSYSTEM",
         "SUBSYSTEMS", "DRIVER", "DRIVERS", "ATTR", "ATTRS", "SYSCTL", "ENV", "CONST",
         "TAG", "TAGS", "TEST", "PROGRAM", "RESULT"}
ASSIGN = {"NAME", "SYMLINK", "OWNER", "GROUP", "MODE", "SECLABEL", "ATTR", "SYSCTL",
          "ENV", "TAG", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
PAIR = re.compile(r'\s*([A-Z_]+)(\{[^}]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*')


def check(path):
    errors = []
    rules = 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            pos = 0
            pairs = 0
            while pos < len(text):
                m = PAIR.match(text, pos)
                if not m:
                    errors.append(f"{path}:{number}: cannot read a key/value pair at column {pos + 1}")
                    break
                key, _, op, _ = m.groups()
                allowed = MATCH if op in ("==", "!=") else ASSIGN
                if key not in allowed:
                    errors.append(f"{path}:{number}: {key} does not take {op}")
                pairs += 1
                pos = m.end()
                if pos < len(text):
                    if text[pos] != ",":
                        errors.append(f"{path}:{number}: expected ',' at column {pos + 1}")
                        break
                    pos += 1
            rules += 1 if pairs else 0
    if rules == 0:
        errors.append(f"{path}: no rule")
    return errors


if __name__ == "__main__":
    problems = [e for p in sys.argv[1:] for e in check(p)]
    for e in problems:
        print(e)
    sys.exit(1 if problems else 0)
