#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the kernel bench's guest (bench/kernelusb/run starts it), on the
# gadget "zero": SourceSink on interface 0 (IN 0x81, OUT 0x02; its pattern 2,
# so nothing is generated or checked on the device side) with the kernel's
# test driver usbtest bound to it, and Loopback on interface 1.
#
#   kernel_bench.py BIN_DIR SECONDS ROUNDS
#
# Each round runs every program once, in the same order, so that slow and fast
# stretches of the emulated machine fall on all of them alike: the kernel's own
# bulk OUT and IN performance tests (the stack's ceiling, also with a shell
# spinning beside them), pipegauge write and
# read with its defaults and with the 64 KiB x 8 queue the scripts use, a plain
# C libusb asynchronous stream with pipegauge's default queue, loop (verified
# and not), and the same moves from a python3-usb1
# asynchronous script and a PyUSB synchronous one. Prints, from the medians
# of the rounds, each program's rate as a fraction of the ceiling in the same
# direction and its CPU seconds per GB against pipegauge's: ratios only, as
# the guest's absolute figures mean little. Beside them, the share of the bus
# frames that passed during each run that its bytes fill: under emulation the
# frames themselves come slower whenever the guest is busy, so a rate below
# the ceiling's with every frame full is the emulator's, not the program's.
import glob
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

VENDOR, PRODUCT = "0x0525", "0xa4a0"
SOURCE_IN, SINK_OUT = "0x81", "0x02"
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(BENCH_DIR, "..", "pipegauge")


def device_dir():
    for d in glob.glob("/sys/bus/usb/devices/*"):
        try:
            with open(d + "/idVendor") as v, open(d + "/idProduct") as p:
                if "0x" + v.read().strip() == VENDOR and "0x" + p.read().strip() == PRODUCT:
                    return d
        except OSError:
            continue
    sys.exit("kernel_bench: no %s:%s device" % (VENDOR, PRODUCT))


def usbtest(bound):
    """Binds the kernel's test driver to interface 0, or lets go of every
    interface it holds (it takes Loopback's too, matching by the IDs)."""
    driver = "/sys/bus/usb/drivers/usbtest/"
    device = os.path.basename(device_dir())
    for interface in (device + ":1.0", device + ":1.1"):
        is_bound = os.path.exists(driver + interface)
        if bound and interface.endswith(":1.0") and not is_bound:
            with open(driver + "bind", "w") as f:
                f.write(interface)
        elif not bound and is_bound:
            with open(driver + "unbind", "w") as f:
                f.write(interface)


def drain_loopback(in_endpoint):
    """Reads what an earlier program left in Loopback: the scripts do not, and
    a full Loopback takes no more writes."""
    import usb1
    with usb1.USBContext() as context:
        handle = context.openByVendorIDAndProductID(int(VENDOR, 16), int(PRODUCT, 16))
        with handle.claimInterface(1):
            while True:
                try:
                    handle.bulkRead(int(in_endpoint, 16), 65536, timeout=100)
                except usb1.USBErrorTimeout:
                    return


def bus_frames():
    """dummy_hcd moves a bus frame's worth of data (FRAME_BUDGET) each time its
    timer fires, and arms the timer only while transfers are queued; the
    timer runs as a soft hrtimer, so the guest's count of those softirqs,
    otherwise nearly idle, counts the frames. Under emulation the frames come
    slower when the host's CPUs are busy: bytes per frame is the measure the
    emulator's pace does not move."""
    with open("/proc/softirqs") as f:
        for line in f:
            if line.split(":")[0].strip() == "HRTIMER":
                return sum(int(n) for n in line.split(":")[1].split())
    return 0


# dummy_hcd's bytes per frame: 13 packets of 512 bytes in each of 8
# microframes at high speed; 490000 at SuperSpeed.
FRAME_BUDGET = {"high speed": 512 * 13 * 8, "SuperSpeed": 490000}


def run(command):
    """Runs a program; returns its output, the CPU seconds it used and the
    bus frames that passed while it ran."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    frames_before = bus_frames()
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    frames = bus_frames() - frames_before
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if done.returncode != 0:
        sys.exit("kernel_bench: %s failed (%d): %s" % (command, done.returncode, done.stderr))
    return done.stdout, cpu, frames


def knee(bin_dir, seconds, rounds, node, speed):
    """pipegauge read and write over transfer sizes and queue depths, against
    the ceiling measured in the same rounds: where more stops paying."""
    pipegauge = os.path.join(bin_dir, "pipegauge")
    ceiling = os.path.join(bin_dir, "usbtest_ceiling")
    iterations = str(max(20, int(seconds * (60 if speed == "high speed" else 120))))
    # KNEE_SIZES / KNEE_DEPTHS (comma-separated) narrow the sweep to a few
    # candidates, so that more rounds fit in the same time.
    sizes = [int(s) for s in os.environ.get("KNEE_SIZES", "16384,65536,262144,1048576").split(",")]
    depths = [int(d) for d in os.environ.get("KNEE_DEPTHS", "2,4,8,16").split(",")]
    results = {}
    tops = {"write": [], "read": []}
    for _ in range(rounds):
        for direction, code in (("write", "out"), ("read", "in")):
            usbtest(True)
            out, _cpu, _frames = run([ceiling, node, code, iterations, "65536", "8"])
            moved, took = out.split()
            tops[direction].append(int(moved) / float(took) / 1e6)
        usbtest(False)
        for direction, endpoint in (("write", SINK_OUT), ("read", SOURCE_IN)):
            for size in sizes:
                for depth in depths:
                    if size * depth >= 16 * 1024 * 1024:  # usbfs's cap, with its bookkeeping
                        continue
                    out, cpu, frames = run([pipegauge, VENDOR, PRODUCT, endpoint, direction, "--time",
                                    str(seconds), "--size", str(size), "--depth", str(depth),
                                    "--json"])
                    summary = [json.loads(line) for line in out.splitlines()
                               if '"summary"' in line][-1]
                    rate = summary["bytes"] / summary["seconds"] / 1e6
                    fill = summary["bytes"] / (frames * FRAME_BUDGET[speed]) if frames else 0
                    results.setdefault((direction, size, depth), []).append(
                        (rate, cpu / (summary["bytes"] / 1e9), tops[direction][-1], fill))
    # The guest's pace drifts from round to round, so each rate is also taken
    # against its own round's ceiling, with the quartiles of those ratios.
    print("%s, %d rounds of %g s, medians; rate as a fraction of the kernel's own test driver"
          % (speed, rounds, seconds))
    print("%-6s %9s %6s %16s %16s %12s %10s %10s" % ("", "size", "depth", "rate / ceiling",
                                                    "of its round's", "quartiles", "CPU s/GB",
                                                    "of frames"))
    for (direction, size, depth), samples in sorted(results.items()):
        top = statistics.median(tops[direction])
        own = [r / t for r, _, t, _ in samples]
        quartiles = statistics.quantiles(own, n=4) if len(own) > 1 else [own[0]] * 3
        print("%-6s %9d %6d %16.2f %16.2f %12s %10.2f %10.2f" % (
            direction, size, depth, statistics.median(r for r, _, _, _ in samples) / top,
            statistics.median(own), "%.2f-%.2f" % (quartiles[0], quartiles[2]),
            statistics.median(c for _, c, _, _ in samples),
            statistics.median(f for _, _, _, f in samples)))


def histogram_edge(seconds):
    """The upper edge of the bucket of pipegauge's latency histogram that holds
    `seconds` (single microseconds below 64 us, then 32 buckets to a
    doubling): the C program's times are put through the same buckets, so
    that both programs' quantiles carry the same rounding."""
    us = int(seconds * 1e6)
    if us < 64:
        return (us + 1) * 1e-6
    base = 64
    while us >= base * 2:
        base *= 2
    step = base // 32
    within = min((us - base) // step, 31)
    return (base + (within + 1) * step) * 1e-6


def quantiles(times):
    """min, p50, p99, p99.9 and max of round-trip times in seconds, as
    pipegauge's summary gives them (bucket edges, the max exact)."""
    ordered = sorted(times)
    top = ordered[-1]

    def at(fraction):
        rank = max(1, int(-(-fraction * len(ordered) // 1)))
        return min(histogram_edge(ordered[rank - 1]), top)
    return {"p50": at(0.5), "p99": at(0.99), "p99.9": at(0.999), "max": top}


def floor(bin_dir, seconds, rounds, node, speed, loop_out, loop_in):
    """pipegauge beside the plain asynchronous libusb C program with the same
    queue (libusb_async) and the kernel's own test driver, interleaved round
    by round: throughput, CPU per GB, the time spent outside the measured run
    (start-up and wind-down), and the latency of single round trips through
    Loopback. Every figure is a ratio to the C program's of the same round."""
    pipegauge = os.path.join(bin_dir, "pipegauge")
    plain = os.path.join(bin_dir, "libusb_async")
    ceiling = os.path.join(bin_dir, "usbtest_ceiling")
    iterations = str(max(20, int(seconds * (60 if speed == "high speed" else 120))))
    size, depth = ("1048576", "4") if speed == "high speed" else ("262144", "8")
    packet = "1024" if speed == "SuperSpeed" else "512"

    def timed(command):
        """Output, user CPU seconds, user and system CPU seconds, and wall
        seconds from exec to exit. The guest splits CPU time between user
        and system by its ticks, so the sum is the steadier figure."""
        began = time.monotonic()
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
        out, cpu, _frames = run(command)
        user = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before
        return out, (user, cpu), time.monotonic() - began

    samples = {}

    def keep(name, **figures):
        for key, value in figures.items():
            samples.setdefault(name, {}).setdefault(key, []).append(value)

    # FLOOR_EARLIER names another pipegauge (one built before a change) to
    # run beside this one in the same rounds, so that before and after are
    # both ratios to the same C program in the same boot.
    builds = [("pipegauge", pipegauge)]
    if os.environ.get("FLOOR_EARLIER"):
        builds.append(("earlier", os.environ["FLOOR_EARLIER"]))

    def pipegauge_summary(out):
        return [json.loads(line) for line in out.splitlines() if '"summary"' in line][-1]

    for round_number in range(rounds):
        for direction, code, endpoint in (("write", "out", SINK_OUT), ("read", "in", SOURCE_IN)):
            usbtest(True)
            out, _cpu, _wall = timed([ceiling, node, code, iterations, "65536", "8"])
            moved, took = out.split()
            keep("usbtest " + direction, rate=int(moved) / float(took))
            usbtest(False)
            for name, program in builds:
                out, cpu, wall = timed([program, VENDOR, PRODUCT, endpoint, direction, "--time",
                                        str(seconds), "--json"])
                summary = pipegauge_summary(out)
                gigabytes = summary["bytes"] / 1e9
                keep(name + " " + direction, rate=summary["bytes"] / summary["seconds"],
                     cpu=cpu[0] / gigabytes, all_cpu=cpu[1] / gigabytes,
                     outside=wall - summary["seconds"])
            out, cpu, wall = timed([plain, VENDOR, PRODUCT, endpoint, "0", size, depth,
                                    str(seconds)])
            moved, took = out.split()
            keep("C " + direction, rate=int(moved) / float(took),
                 cpu=cpu[0] / (int(moved) / 1e9), all_cpu=cpu[1] / (int(moved) / 1e9),
                 outside=wall - float(took))
        for name, program in builds:
            usbtest(False)
            out, cpu, wall = timed([program, VENDOR, PRODUCT, loop_out, "latency", "--in",
                                    loop_in, "--time", str(seconds), "--json"])
            summary = pipegauge_summary(out)
            ms = summary["latency_ms"]
            keep(name + " latency", outside=wall - summary["seconds"],
                 **{k: ms[j] / 1e3 for k, j in (("p50", "median"), ("p99", "p99"),
                                               ("p99.9", "p99_9"), ("max", "max"))})
        usbtest(False)
        drain_loopback(loop_in)
        out, cpu, wall = timed([plain, VENDOR, PRODUCT, loop_out, "1", packet, "1", str(seconds),
                                loop_in])
        lines = out.split("\n")
        trips, took = lines[0].split()
        keep("C latency", outside=wall - float(took),
             **quantiles([int(n) / 1e9 for n in lines[1:int(trips) + 1]]))
        print("round %d of %d done" % (round_number + 1, rounds), file=sys.stderr)
    instructions = instructions_per_megabyte(builds, plain, seconds, size, depth)
    usbtest(True)

    med = {name: {k: statistics.median(v) for k, v in figures.items()}
           for name, figures in samples.items()}

    def own_round(name, other, key):
        """The median of the rounds' ratios: the guest's pace drifts, and a
        ratio within one round leaves the drift out."""
        return statistics.median(a / b for a, b in zip(samples[name][key], samples[other][key]))

    print("%s, %d rounds of %g s; kernel %s; pipegauge's default queue (%s x %s) in both"
          % (speed, rounds, seconds, os.uname().release, size, depth))
    # "outside": wall time from exec to exit less the run's own measured
    # seconds, that is start-up and wind-down; "- C" is the difference.
    print("%-16s %12s %12s %10s %12s %12s %12s %10s" % (
        "", "C / usbtest", "pg / usbtest", "pg / C", "user/GB pg/C", "CPU/GB pg/C",
        "outside ms", "- C ms"))
    for direction in ("write", "read"):
        c, k = "C " + direction, "usbtest " + direction
        for name, _program in builds:
            pg = name + " " + direction
            print("%-16s %12.2f %12.2f %10.2f %12.2f %12.2f %12.1f %10.1f" % (
                pg, own_round(c, k, "rate"), own_round(pg, k, "rate"),
                own_round(pg, c, "rate"), own_round(pg, c, "cpu"), own_round(pg, c, "all_cpu"),
                med[pg]["outside"] * 1e3, own_diff(samples, pg, c, "outside") * 1e3))
    print("latency, %s bytes a round trip through Loopback, one at a time (ms; ratio of the "
          "rounds' medians)" % packet)
    print("%-10s %12s" % ("", "C") + "".join(" %12s %10s" % (name, "/ C") for name, _ in builds))
    for key in ("p50", "p99", "p99.9", "max"):
        print("%-10s %12.3f" % (key, med["C latency"][key] * 1e3) + "".join(
            " %12.3f %10.2f" % (med[name + " latency"][key] * 1e3,
                                own_round(name + " latency", "C latency", key))
            for name, _ in builds))
    print("%-10s %12.1f" % ("outside", med["C latency"]["outside"] * 1e3) + "".join(
        " %12.1f %10s" % (med[name + " latency"]["outside"] * 1e3, "ms") for name, _ in builds))
    if instructions:
        print("user-space instructions per MB moved under callgrind, one run of %g s each "
              "(thousands; ratio to the C program's)" % seconds)
        print("%-10s %12s" % ("", "C") + "".join(" %12s %10s" % (name, "/ C")
                                                  for name, _ in builds))
        for direction in ("write", "read"):
            c = instructions["C " + direction]
            print("%-10s %12.1f" % (direction, c / 1e3) + "".join(
                " %12.1f %10.2f" % (instructions[name + " " + direction] / 1e3,
                                    instructions[name + " " + direction] / c)
                for name, _ in builds))


def instructions_per_megabyte(builds, plain, seconds, size, depth):
    """What each program executes in user space for every MB it moves, counted
    by callgrind over a whole run (start-up and wind-down included): unlike
    CPU time, which the guest's pace under emulation moves from run to run,
    the count barely changes. Nothing when valgrind is not installed."""
    if not shutil.which("valgrind"):
        print("kernel_bench: no valgrind, so no instruction counts", file=sys.stderr)
        return {}
    counts = {}
    with tempfile.TemporaryDirectory() as folder:
        out_file = os.path.join(folder, "callgrind.out")

        def counted(command):
            out, _cpu, _frames = run(["valgrind", "--tool=callgrind", "--callgrind-out-file="
                                      + out_file] + command)
            with open(out_file) as f:
                totals = [line for line in f if line.startswith(("summary:", "totals:"))]
            return out, int(totals[-1].split()[1])

        for direction, endpoint in (("write", SINK_OUT), ("read", SOURCE_IN)):
            usbtest(False)
            for name, program in builds:
                out, count = counted([program, VENDOR, PRODUCT, endpoint, direction, "--time",
                                      str(seconds), "--json"])
                moved = [json.loads(line) for line in out.splitlines()
                         if '"summary"' in line][-1]["bytes"]
                counts[name + " " + direction] = count / (moved / 1e6)
            out, count = counted([plain, VENDOR, PRODUCT, endpoint, "0", size, depth,
                                  str(seconds)])
            counts["C " + direction] = count / (int(out.split()[0]) / 1e6)
    return counts


def own_diff(samples, name, other, key):
    """The median of the rounds' differences."""
    return statistics.median(a - b for a, b in zip(samples[name][key], samples[other][key]))

def main():
    bin_dir, seconds, rounds = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    if len(sys.argv) > 4 and sys.argv[4] == "floor":
        d = device_dir()
        with open(d + "/speed") as f:
            speed = "SuperSpeed" if int(f.read()) >= 5000 else "high speed"
        node = "/dev/bus/usb/%03d/%03d" % (int(open(d + "/busnum").read()),
                                           int(open(d + "/devnum").read()))
        ends = {}
        for ep in glob.glob(d + "/*:1.1/ep_*"):
            ends["in" if int(ep[-2:], 16) & 0x80 else "out"] = "0x" + ep[-2:]
        floor(bin_dir, seconds, rounds, node, speed, ends["out"], ends["in"])
        return
    if len(sys.argv) > 4 and sys.argv[4] == "knee":
        d = device_dir()
        with open(d + "/speed") as f:
            speed = "SuperSpeed" if int(f.read()) >= 5000 else "high speed"
        node = "/dev/bus/usb/%03d/%03d" % (int(open(d + "/busnum").read()),
                                           int(open(d + "/devnum").read()))
        knee(bin_dir, seconds, rounds, node, speed)
        usbtest(True)
        return
    d = device_dir()
    with open(d + "/speed") as f:
        speed = "SuperSpeed" if int(f.read()) >= 5000 else "high speed"
    node = "/dev/bus/usb/%03d/%03d" % (int(open(d + "/busnum").read()),
                                       int(open(d + "/devnum").read()))
    packet = 1024 if speed == "SuperSpeed" else 512
    loop_fifo = str(32 * packet)  # Loopback's qlen x bulk_buflen
    # Loopback's endpoints as the kernel numbered them on interface 1.
    loop_out = loop_in = None
    for ep in glob.glob(d + "/*:1.1/ep_*"):
        address = "0x" + ep[-2:]
        if int(address, 16) & 0x80:
            loop_in = address
        else:
            loop_out = address
    pipegauge = os.path.join(bin_dir, "pipegauge")
    ceiling = os.path.join(bin_dir, "usbtest_ceiling")
    python = "/usr/bin/python3"
    # The ceiling: the kernel's test driver with 8 transfers of 64 KiB queued.
    iterations = str(max(20, int(seconds * (60 if speed == "high speed" else 120))))

    # pipegauge detaches usbtest and libusb gives the interface back to it
    # afterwards: every program but usbtest's lets it go first.
    def pipegauge_run(args, key):
        usbtest(False)
        out, cpu, frames = run([pipegauge, VENDOR, PRODUCT] + args + ["--time", str(seconds),
                                                                       "--json"])
        summary = [json.loads(line) for line in out.splitlines() if '"summary"' in line][-1]
        return summary[key], summary["seconds"], cpu, frames

    def peer(script, mode):
        usbtest(False)
        out_ep, in_ep, interface, fifo = SINK_OUT, SOURCE_IN, "0", "65536"
        if mode == "loop":
            out_ep, in_ep, interface, fifo = loop_out, loop_in, "1", loop_fifo
            drain_loopback(loop_in)
        out, cpu, frames = run([python, os.path.join(PEERS, script), VENDOR, PRODUCT, out_ep,
                                in_ep, mode, str(seconds), "65536", "8", fifo, interface])
        moved, took = out.split()
        return int(moved), float(took), cpu, frames

    def plain_libusb(endpoint):
        # The same queue as pipegauge's defaults at this speed.
        usbtest(False)
        size, depth = ("1048576", "4") if speed == "high speed" else ("262144", "8")
        out, cpu, frames = run([os.path.join(bin_dir, "libusb_async"), VENDOR, PRODUCT,
                                endpoint, "0", size, depth, str(seconds)])
        moved, took = out.split()
        return int(moved), float(took), cpu, frames

    def kernel(direction):
        usbtest(True)
        out, cpu, frames = run([ceiling, node, direction, iterations, "65536", "8"])
        moved, took = out.split()
        return int(moved), float(took), cpu, frames

    def kernel_beside_busy_loop(direction):
        # The ceiling while a shell spins in the guest: what any busy process
        # costs the emulated bus's pace, with no USB traffic of its own.
        spinner = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
        try:
            return kernel(direction)
        finally:
            spinner.kill()
            spinner.wait()

    programs = [
        ("usbtest bulk OUT (ceiling)", "write", lambda: kernel("out")),
        ("usbtest bulk IN (ceiling)", "read", lambda: kernel("in")),
        ("usbtest OUT, a busy loop by", "write", lambda: kernel_beside_busy_loop("out")),
        ("usbtest IN, a busy loop by", "read", lambda: kernel_beside_busy_loop("in")),
        ("pipegauge write", "write", lambda: pipegauge_run([SINK_OUT, "write"], "bytes")),
        ("pipegauge read", "read", lambda: pipegauge_run([SOURCE_IN, "read"], "bytes")),
        ("pipegauge write 64 KiB x 8", "write",
         lambda: pipegauge_run([SINK_OUT, "write", "--size", "65536", "--depth", "8"], "bytes")),
        ("pipegauge read 64 KiB x 8", "read",
         lambda: pipegauge_run([SOURCE_IN, "read", "--size", "65536", "--depth", "8"], "bytes")),
        ("plain libusb async write", "write", lambda: plain_libusb(SINK_OUT)),
        ("plain libusb async read", "read", lambda: plain_libusb(SOURCE_IN)),
        ("python3-usb1 write", "write", lambda: peer("peer_libusb1.py", "write")),
        ("python3-usb1 read", "read", lambda: peer("peer_libusb1.py", "read")),
        ("PyUSB write", "write", lambda: peer("peer_pyusb.py", "write")),
        ("PyUSB read", "read", lambda: peer("peer_pyusb.py", "read")),
        ("pipegauge loop", "loop", lambda: pipegauge_run(
            [loop_out, "loop", "--in", loop_in], "looped_bytes")),
        ("pipegauge loop --no-verify", "loop", lambda: pipegauge_run(
            [loop_out, "loop", "--in", loop_in, "--no-verify"], "looped_bytes")),
        ("python3-usb1 loop", "loop", lambda: peer("peer_libusb1.py", "loop")),
        ("PyUSB loop", "loop", lambda: peer("peer_pyusb.py", "loop")),
    ]
    usbtest(False)
    rates = {name: [] for name, _, _ in programs}
    cpu_per_gb = {name: [] for name, _, _ in programs}
    filled = {name: [] for name, _, _ in programs}
    for round_number in range(rounds):
        for name, _, measure in programs:
            moved, took, cpu, frames = measure()
            rates[name].append(moved / took / 1e6)
            cpu_per_gb[name].append(cpu / (moved / 1e9) if moved else float("nan"))
            filled[name].append(moved / (frames * FRAME_BUDGET[speed]) if frames else float("nan"))
        print("round %d of %d done" % (round_number + 1, rounds), file=sys.stderr)
    usbtest(True)

    median = {name: statistics.median(rates[name]) for name in rates}
    cpu = {name: statistics.median(cpu_per_gb[name]) for name in cpu_per_gb}
    ceiling_of = {"write": median["usbtest bulk OUT (ceiling)"],
                  "read": median["usbtest bulk IN (ceiling)"]}

    # The guest's pace drifts from round to round; a rate taken against the
    # ceiling of its own round leaves the drift out.
    def of_own_round(name, kind):
        tops = {"write": rates["usbtest bulk OUT (ceiling)"],
                "read": rates["usbtest bulk IN (ceiling)"]}
        rounds_tops = tops[kind] if kind in tops else [
            min(w, r) for w, r in zip(tops["write"], tops["read"])]
        return statistics.median(rate / top for rate, top in zip(rates[name], rounds_tops))
    reference = {"write": "pipegauge write", "read": "pipegauge read", "loop": "pipegauge loop"}
    script = {"write": "python3-usb1 write", "read": "python3-usb1 read",
              "loop": "python3-usb1 loop"}
    print("%s, %d rounds of %g s, medians; kernel %s" % (speed, rounds, seconds, os.uname().release))
    # "of frames": the share of the bus frames that passed during the run that
    # the run's bytes would fill (a loop's two directions share its frames,
    # and only the looped bytes are counted: not shown).
    print("%-28s %16s %16s %14s %18s %14s %10s" % ("program", "rate / ceiling", "of its round's",
                                                   "rate / script", "CPU/GB / pipegauge",
                                                   "spread", "of frames"))
    for name, kind, _ in programs:
        # Loop rates are the looped data; its ceiling is the slower direction.
        top = ceiling_of.get(kind, min(ceiling_of.values()))
        spread = "%.2f-%.2f" % (min(rates[name]) / top, max(rates[name]) / top)
        cpu_ratio = "-" if name.startswith("usbtest") else "%.2f" % (cpu[name] / cpu[reference[kind]])
        frames = "-" if kind == "loop" else "%.2f" % statistics.median(filled[name])
        print("%-28s %16.2f %16.2f %14.2f %18s %14s %10s" % (
            name, median[name] / top, of_own_round(name, kind),
            median[name] / median[script[kind]], cpu_ratio, spread, frames))


if __name__ == "__main__":
    main()
