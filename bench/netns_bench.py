#!/usr/bin/env python3
"""Throughput on a real path: the client, the relay and the server each in a
network namespace of its own, joined by veth links on a bridge (no delay
shaping), as in the network tests (tests/e2e/netns.py).  Bulk on 1 and 8
connections and ping-pong on 64, through direct, Ferrygate, haproxy and
nginx, with the same tools, settings and repeats as bench.py; the section
"Across network namespaces" of bench/RESULTS.md is written (replaced) with
the figures, the raw ones go to bench/RESULTS-netns.json (beside BENCH_OUTPUT).

Needs root (namespaces); as any other user it says why and writes nothing.
The addresses (10.231.0.0/24) exist only inside the namespaces, which are
removed at the end, also when the run fails.

Environment as for bench.py: BENCH_SECONDS, BENCH_REPEATS, BENCH_RELAYS (a
subset of direct,ferrygate,haproxy,nginx), BENCH_WORKLOADS (runs this only if
it is unset or names netns), FERRYGATE_BUILD_DIR; BENCH_NETNS_ENV: settings
of Ferrygate for this run alone, e.g. "FERRYGATE_RELAY_PIPES=0" (named in the
report).
"""

import datetime
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import bench  # noqa: E402
import netns  # noqa: E402

PREFIX = "fgbench-"
RELAYS = ["direct", "ferrygate", "haproxy", "nginx"]
TESTS = ["bulk1", "bulk8", "pp64"]
HEADING = "## 9. Across network namespaces: client, relay and server on veth links"
OUTPUT = os.environ.get("BENCH_OUTPUT", os.path.join(HERE, "RESULTS.md"))
EXTRA_ENV = dict(w.split("=", 1) for w in os.environ.get("BENCH_NETNS_ENV", "").split() if "=" in w)


def enter(path):
    """Move this process (its one thread) into the namespace of path: the
    relays it starts run there, and 127.0.0.1 is that namespace's loopback,
    where Ferrygate's administrative port is."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if netns._libc.setns(fd, netns.CLONE_NEWNET) != 0:
            raise OSError("setns into %s failed" % path)
    finally:
        os.close(fd)


def section(data, relays, settings, started, took, load_before):
    bench.derive(data)
    out = []
    w = out.append
    w(HEADING + "\n")
    w("Written by `bench/netns_bench.py` (run by `bench/run.sh`) on %s UTC in %.0f s. The load generator in a "
      "client namespace (10.231.0.1), the relay in a relay namespace (10.231.0.2), the servers in a server "
      "namespace (10.231.0.3), each with one veth link to a bridge in a fourth namespace; no delay or rate "
      "shaping. Direct goes from the client to the server over the bridge; every relay adds a second crossing "
      "of it. Cores as in sections 1–2 (relay %s, servers %s, clients %s); each relay with one thread or worker. "
      "Median of %d repeats of %.1f s, spread beside it. Load average before %s, after %s."
      % (started.strftime("%Y-%m-%d %H:%M"), took,
         ",".join(map(str, bench.CORES["relay"] or [])) or "any",
         ",".join(map(str, bench.CORES["servers"] or [])) or "any",
         ",".join(map(str, bench.CORES["clients"] or [])) or "any",
         bench.REPEATS, bench.SECONDS, " ".join("%.2f" % x for x in load_before),
         " ".join("%.2f" % x for x in os.getloadavg())))
    if EXTRA_ENV:
        w("\nFerrygate ran with %s in this run." % ", ".join("`%s=%s`" % kv for kv in sorted(EXTRA_ENV.items())))
    w("")
    for test, label, cols in (
            ("bulk1", "Bulk, one connection",
             [("GB/s", "gbps", 3, False, 1), ("relay CPU s/GB", "cpu_per_gb", 3, True, 1)]),
            ("bulk8", "Bulk, eight connections",
             [("GB/s", "gbps", 3, False, 1), ("relay CPU s/GB", "cpu_per_gb", 3, True, 1)]),
            ("pp64", "Ping-pong, 64 connections",
             [("round trips/s", "rate", 0, False, 1), ("p50 µs", "p50_us", 1, True, 1),
              ("p99 µs", "p99_us", 1, True, 1), ("relay CPU s/100k", "cpu_per_100k", 3, True, 1)])):
        if not any(test in data.get(name, {}) for name in relays):
            continue
        w("### %s\n" % label)
        w(bench.table(data, relays, test, cols))
        w("")
    w("Settings of each relay in this run:\n")
    for name in relays:
        text = settings.get(name)
        if not text:
            continue
        if "\n" in text:
            w("- %s:\n\n%s" % (name, bench.indent(text)))
        else:
            w("- %s: `%s`" % (name, text))
    w("")
    return "\n".join(out)


def replace_section(text, new):
    """text with its section under HEADING replaced by new (or new added at
    the end)."""
    start = text.find(HEADING)
    if start < 0:
        return text.rstrip("\n") + "\n\n" + new.rstrip("\n") + "\n"
    nxt = text.find("\n## ", start + len(HEADING))
    rest = text[nxt + 1:] if nxt >= 0 else ""
    return text[:start] + new.rstrip("\n") + "\n" + ("\n" + rest if rest else "")


def main():
    workloads = [x for x in os.environ.get("BENCH_WORKLOADS", "").split(",") if x]
    if workloads and "netns" not in workloads:
        return 0
    why = netns.unavailable()
    if why:
        bench.log("netns: not run: %s" % why)
        return 0
    bench.require_tools("netns", ("fg-load", "fg-echo", "fg-sink", "fg-udpsink"))
    netns.remove_leftovers(PREFIX)
    bench.become_subreaper()
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    load_before = os.getloadavg()
    net = netns.Net(4, prefix=PREFIX)
    objs, servers = {}, None
    home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        enter(os.path.join(netns.NETNS_DIR, net.ns["relay"]))
        bench.LISTEN_HOST = "0.0.0.0"
        bench.SERVER_HOST = netns.V4["server"]
        bench.RELAY_HOST = netns.V4["relay"]
        bench.NETNS.update(servers=net.ns["server"], clients=net.ns["client"])
        if EXTRA_ENV:
            os.environ.update(EXTRA_ENV)   # the relays inherit it; only Ferrygate reads these
        only = [x for x in os.environ.get("BENCH_RELAYS", "").split(",") if x]
        classes = [c for c in bench.RELAY_CLASSES if c.name in RELAYS and (not only or c.name in only)]
        relays, objs, skipped = bench.take_relays(classes)
        for name, why in skipped.items():
            bench.log("netns: %s not run: %s" % (name, why))
        servers = bench.Servers()
        data = {name: {} for name in relays}
        settings = {}
        tests = [t for t in bench.workload_bulk(servers) + bench.workload_pingpong(servers) if t.name in TESTS]
        for test in tests:
            bench.log("netns: %s" % test.name)
            for name, results in bench.run_test(test, relays, objs).items():
                data[name][test.name] = results
                if objs[name].settings:
                    settings[name] = objs[name].settings
                err = bench.first_error(results)
                if err:
                    bench.log("  %s %s: %s" % (name, test.name, err))
    finally:
        for r in objs.values():
            r.stop()
            r.cleanup()
        if servers:
            servers.stop()
        enter("/proc/self/fd/%d" % home)
        os.close(home)
        net.close()
    new = section(data, relays, settings, started, time.monotonic() - t0, load_before)
    try:
        with open(OUTPUT) as f:
            text = f.read()
    except OSError:
        text = "# Benchmark results\n"
    with open(OUTPUT, "w") as f:
        f.write(replace_section(text, new))
    with open(os.path.splitext(OUTPUT)[0] + "-netns.json", "w") as f:
        json.dump({"env": EXTRA_ENV, "data": data}, f, indent=1, sort_keys=True)
    bench.log("netns: wrote the section to %s" % OUTPUT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
