#!/usr/bin/env python3
"""Where a relay spends its time under one workload.

  bench/profile.py WORKLOAD [RELAY]

WORKLOAD is one of bulk1, bulk8, pp1, pp64, connrate, udp64, udp1400 (UDP
flat out); RELAY defaults to
ferrygate (the same environment as bench.py applies, BENCH_FERRYGATE_HARNESS
included).  While fg-load runs, the relay is observed three times in a row,
each over its own run: the system calls it makes (perf trace -s), its
processor profile (perf record -g, then perf report), and its counts of the
work done (round trips or bytes) so that calls per unit can be given.
Needs perf (Debian's linux-perf).
"""

import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

WORKLOADS = {
    "bulk1": ("sink", "bulk", ["--conns", "1"]),
    "bulk8": ("sink", "bulk", ["--conns", "8"]),
    "pp1": ("echo", "pingpong", ["--conns", "1", "--threads", "1"]),
    "pp64": ("echo", "pingpong", ["--conns", "64", "--threads", str(bench.CLIENT_THREADS)]),
    "connrate": ("echo", "connrate", ["--workers", "32", "--threads", str(bench.CLIENT_THREADS)]),
    "udp64": ("udp", "udp", ["--size", "64", "--rate", "0"]),
    "udp1400": ("udp", "udp", ["--size", "1400", "--rate", "0"]),
}
SECONDS = 2.0


def run_load(port, mode, args, out):
    out.append(bench.load(mode, port, *args, "--seconds", SECONDS))


def observe(run, mode, args, perf_args):
    """perf over the relay's main process while one load runs; returns (load result, perf output)."""
    result = []
    t = threading.Thread(target=run_load, args=(run.listen, mode, args, result))
    t.start()
    p = subprocess.run(["perf", *perf_args, "-p", str(run.relay.pid()), "--", "sleep", str(SECONDS)],
                       capture_output=True, text=True, timeout=120)
    t.join()
    return (result[0] if result else {}), p.stdout + p.stderr


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in WORKLOADS:
        sys.exit(__doc__)
    workload = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else "ferrygate"
    cls = {c.name: c for c in bench.RELAY_CLASSES}[name]
    relay = cls()
    servers = bench.Servers()
    target_kind, mode, args = WORKLOADS[workload]
    target = {"sink": servers.sink, "echo": servers.echo, "udp": servers.udp}[target_kind]
    if mode == "udp":
        args = args + ["--stats-port", servers.udp_stats]
    run = bench.Run(relay, target, "udp" if mode == "udp" else "tcp")
    if run.error:
        sys.exit("relay did not start: %s" % run.error)
    try:
        res, trace = observe(run, mode, args, ["trace", "-s"])
        unit, count = ("GB", res.get("bytes", 0) / 1e9) if mode == "bulk" else \
            ("round trip", res.get("trips", 0)) if mode == "pingpong" else \
            ("datagram", res.get("received", 0)) if mode == "udp" else ("connection", res.get("done", 0))
        print("== %s through %s: %s" % (workload, name, res))
        print("== system calls of the relay (perf trace -s), %s %ss of work: %.4g" % (SECONDS, unit, count))
        print(trace)
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "perf.data")
            res2, rec = observe(run, mode, args, ["record", "-F", "1999", "-g", "-o", data])
            rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                                  "--percent-limit", "1.5", "-g", "none", "--sort", "sym"],
                                 capture_output=True, text=True, timeout=120)
            print("== processor profile (perf record), run: %s" % res2)
            print(rep.stdout)
    finally:
        run.close()
        relay.cleanup()
        servers.stop()


if __name__ == "__main__":
    main()
