#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# What a user would write with the Python libusb1 binding (Debian python3-usb1)
# instead of running pipegauge: an asynchronous queue of `depth` bulk transfers
# of `size` bytes, each resubmitted from its callback.
#
#   peer_libusb1.py VID PID OUT_EP IN_EP read|write|loop SECONDS SIZE DEPTH FIFO [INTERFACE]
#
# Prints "BYTES SECONDS": bytes moved (loop: bytes that came back and matched)
# before the run time was over, and the time taken.
import os
import sys
import time

import usb1


def main():
    vendor, product, out_ep, in_ep = (int(a, 0) for a in sys.argv[1:5])
    mode = sys.argv[5]
    seconds = float(sys.argv[6])
    size, depth, fifo = (int(a, 0) for a in sys.argv[7:10])
    interface = int(sys.argv[10], 0) if len(sys.argv) > 10 else 0

    block = os.urandom(size)
    # Every write sends the same block, so stream byte n is block[n % size];
    # doubling it lets one slice cover a read that wraps around the block.
    expected = block + block
    state = {"moved": 0, "written": 0, "running": True, "in_flight": 0}
    idle_writes = []

    def window_allows(transfer_size):
        # The device holds `fifo` bytes and the reads in flight take the rest:
        # writing further ahead would leave writes NAKed until they time out.
        return state["written"] + transfer_size - state["moved"] <= fifo + depth * size

    def submit_write(transfer):
        state["written"] += size
        state["in_flight"] += 1
        transfer.submit()

    def write_done(transfer):
        state["in_flight"] -= 1
        if transfer.getStatus() != usb1.TRANSFER_COMPLETED:
            return
        if mode == "write":
            state["moved"] += transfer.getActualLength()
        if not state["running"]:
            return
        if mode == "write" or window_allows(size):
            submit_write(transfer)
        else:
            idle_writes.append(transfer)

    def read_done(transfer):
        state["in_flight"] -= 1
        if transfer.getStatus() != usb1.TRANSFER_COMPLETED:
            return
        length = transfer.getActualLength()
        if mode == "loop":
            offset = state["moved"] % size
            if bytes(transfer.getBuffer()[:length]) != expected[offset:offset + length]:
                print("loop mismatch near stream offset %d" % state["moved"], file=sys.stderr)
                sys.exit(1)
        state["moved"] += length
        if not state["running"]:
            return
        state["in_flight"] += 1
        transfer.submit()
        while idle_writes and window_allows(size):
            submit_write(idle_writes.pop())

    with usb1.USBContext() as context:
        handle = context.openByVendorIDAndProductID(vendor, product, skip_on_error=True)
        if handle is None:
            print("device not found", file=sys.stderr)
            sys.exit(1)
        with handle.claimInterface(interface):
            transfers = []
            start = time.monotonic()
            if mode in ("read", "loop"):
                for _ in range(depth):
                    transfer = handle.getTransfer()
                    transfer.setBulk(in_ep, size, callback=read_done, timeout=0)
                    state["in_flight"] += 1
                    transfer.submit()
                    transfers.append(transfer)
            if mode in ("write", "loop"):
                for _ in range(depth):
                    transfer = handle.getTransfer()
                    transfer.setBulk(out_ep, block, callback=write_done, timeout=0)
                    transfers.append(transfer)
                    if mode == "write" or window_allows(size):
                        submit_write(transfer)
                    else:
                        idle_writes.append(transfer)
            deadline = start + seconds
            while time.monotonic() < deadline:
                context.handleEventsTimeout(tv=0.05)
            elapsed = time.monotonic() - start
            moved = state["moved"]
            state["running"] = False
            for transfer in transfers:
                if transfer.isSubmitted():
                    try:
                        transfer.cancel()
                    except usb1.USBErrorNotFound:
                        pass
            while any(transfer.isSubmitted() for transfer in transfers):
                context.handleEventsTimeout(tv=0.05)
    print("%d %.6f" % (moved, elapsed))


if __name__ == "__main__":
    main()
