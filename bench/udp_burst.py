#!/usr/bin/env python3
"""Waves of new UDP senders through Ferrygate (udp=reply): what arrives, and
what the counts say was lost.

  bench/udp_burst.py [WAVES]

Each wave is 500 senders that Ferrygate has never seen, each with a socket
of its own connected to the external port: every socket is made first, then
each sends one 64-byte request as fast as the loop goes, and then the
answers (fg-udpecho sends each datagram back to its source) are gathered
for up to a second.  A new sender costs the relay an association (a socket,
a connect, a watch), so a wave comes faster than the relay can take it, and
what does not fit in the external socket's receive buffer is dropped by the
system.  Per wave: answers received; at the end: the system's drop count
of the external socket (/proc/net/udp) and Ferrygate's datagrams-dropped.

Environment: FERRYGATE_BUILD_DIR (the build to measure, default build/;
fg-udpecho is taken from it too), BENCH_BURST_SENDERS (500).  Prints a
Markdown table row per build; bench/RESULTS-udp-reply.md has the figures of
a run.  Traffic stays on 127.0.0.1; every wave is bounded in count and time.
"""

import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

SENDERS = int(os.environ.get("BENCH_BURST_SENDERS", "500"))
WAVE_WAIT_S = 1.0


def kernel_drops(port):
    """The drop count of the UDP socket bound to port, from /proc/net/udp."""
    with open("/proc/net/udp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return None


def counts(admin, port):
    """Ferrygate's (datagrams-forwarded, datagrams-dropped) for the port."""
    with socket.create_connection(("127.0.0.1", admin), timeout=5) as s:
        s.sendall(b"c %d 17\r\n" % port)
        data = b""
        while not data.endswith(b"registrations\r\n") and b"\r\n-" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    words = dict(w.split("=", 1) for w in data.split(b"\r\n")[0][1:].decode().split())
    return int(words["datagrams-forwarded"]), int(words["datagrams-dropped"])


def wave(port):
    """One wave of new senders; returns how many got their answer."""
    socks = []
    for _ in range(SENDERS):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        s.connect(("127.0.0.1", port))
        socks.append(s)
    payload = b"q" * 64
    for s in socks:
        s.send(payload)
    waiting = set(socks)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    end = time.monotonic() + WAVE_WAIT_S
    while waiting and time.monotonic() < end:
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                if s.recv(100) == payload:
                    waiting.discard(s)
                    sel.unregister(s)
            except OSError:
                waiting.discard(s)
                sel.unregister(s)
    sel.close()
    for s in socks:
        s.close()
    return SENDERS - len(waiting)


def main():
    waves = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    bench.raise_nofile()
    work = tempfile.mkdtemp(prefix="fg-udpburst-")
    echo_port = bench.free_port()
    echo = bench.spawn([bench.tool("fg-udpecho"), "--port", str(echo_port), "--threads", "4"])
    admin = bench.free_port()
    env = dict(os.environ, FERRYGATE_STORE=os.path.join(work, "registry.db"), FERRYGATE_DESKTOP="headless",
               FERRYGATE_ADMIN_PORT=str(admin))
    subprocess.run([bench.tool("ferrygate-reg"), "add", bench.KEY, "/f"], env=env, capture_output=True, timeout=30)
    fg = bench.spawn([bench.tool("ferrygate")], env=env)
    try:
        if not bench.wait_tcp(admin):
            raise SystemExit("the administrative port never answered")
        port = bench.free_port()
        # Long-lived associations: every wave's senders are new ones.
        reply = bench.admin_line(admin, "+ %d 127.0.0.1 %d 17 udp=reply udp-idle=600 udp-max=100000\r\n"
                                 % (port, echo_port))
        if not reply.startswith("+"):
            raise SystemExit("add refused: %s" % reply.strip())
        bench.wait_udp(port)
        answered = [wave(port) for _ in range(waves)]
        time.sleep(0.2)
        forwarded, dropped = counts(admin, port)
        sent = waves * SENDERS
        print("| %s | %d × %d | %.1f %% | %d–%d | %d | %d | %d |" % (
            os.path.basename(os.path.normpath(bench.BUILD)), waves, SENDERS,
            100.0 * (sent - sum(answered)) / sent, min(answered), max(answered),
            kernel_drops(port), dropped, forwarded))
        print("answers per wave:", answered, "median", statistics.median(answered))
    finally:
        bench.stop_process(fg)
        bench.stop_process(echo)


if __name__ == "__main__":
    main()
