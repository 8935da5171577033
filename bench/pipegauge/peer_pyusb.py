#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# What a user would write with PyUSB (Debian python3-usb) instead of running
# pipegauge: synchronous transfers, one at a time. The loop writes a block that
# fits the device's buffer and reads it back before writing the next.
#
#   peer_pyusb.py VID PID OUT_EP IN_EP read|write|loop SECONDS SIZE DEPTH FIFO
#
# DEPTH is ignored (one transfer at a time). Prints "BYTES SECONDS".
import os
import sys
import time

import usb.core
import usb.util


def main():
    vendor, product, out_ep, in_ep = (int(a, 0) for a in sys.argv[1:5])
    mode = sys.argv[5]
    seconds = float(sys.argv[6])
    size, _depth, fifo = (int(a, 0) for a in sys.argv[7:10])

    device = usb.core.find(idVendor=vendor, idProduct=product)
    if device is None:
        print("device not found", file=sys.stderr)
        sys.exit(1)
    moved = 0
    start = time.monotonic()
    deadline = start + seconds
    if mode == "read":
        while time.monotonic() < deadline:
            moved += len(device.read(in_ep, size, 1000))
    elif mode == "write":
        block = os.urandom(size)
        while time.monotonic() < deadline:
            moved += device.write(out_ep, block, 1000)
    else:
        # More than the device holds would block the write until it times out.
        block = os.urandom(min(size, fifo))
        while time.monotonic() < deadline:
            device.write(out_ep, block, 1000)
            received = b""
            while len(received) < len(block):
                received += device.read(in_ep, len(block) - len(received), 1000).tobytes()
            if received != block:
                print("loop mismatch near stream offset %d" % moved, file=sys.stderr)
                sys.exit(1)
            moved += len(block)
    elapsed = time.monotonic() - start
    usb.util.dispose_resources(device)
    print("%d %.6f" % (moved, elapsed))


if __name__ == "__main__":
    main()
