#!/usr/bin/env python3
"""The administrative port under slow clients: how long a command from an
ordinary session waits while many sessions trickle their lines or never end
them, and when the stalled sessions are closed.

    bench/admin_sessions.py [--build DIR] [--slow N] [--stalled N] [--probes N]

Starts Ferrygate (headless, fresh store, free admin port), opens N sessions
that send "n\\r\\n" one byte per second and N that send a command letter and
nothing more, then times --probes no-op commands on a fresh session each.
Prints the probe latencies (median, p99, max, in ms) and, for the stalled
sessions, the time from the command letter to the close.  Loopback only;
every wait bounded.
"""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--slow", type=int, default=500)
    ap.add_argument("--stalled", type=int, default=500)
    ap.add_argument("--probes", type=int, default=200)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="fg-admin-bench-")
    env = dict(os.environ, FERRYGATE_STORE=os.path.join(tmp, "registry.db"), FERRYGATE_DESKTOP="headless")
    port = free_port()
    env["FERRYGATE_ADMIN_PORT"] = str(port)
    subprocess.run([os.path.join(args.build, "ferrygate-reg"), "add", KEY, "/f"], env=env, check=True,
                   capture_output=True, timeout=30)
    fg = subprocess.Popen([os.path.join(args.build, "ferrygate")], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

        slow = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(args.slow)]
        stalled = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(args.stalled)]
        stop = threading.Event()

        def trickle():
            line = b"n\r\n"
            i = 0
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(line[i % 3:i % 3 + 1])
                    except OSError:
                        pass
                i += 1
                stop.wait(1.0)
        threading.Thread(target=trickle, daemon=True).start()

        letter_sent = {}
        for s in stalled:
            s.sendall(b"t")
            letter_sent[s] = time.monotonic()
        time.sleep(0.5)

        latencies = []
        for _ in range(args.probes):
            start = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=10) as p:
                p.sendall(b"n\r\n")
                data = b""
                while not data.endswith(b"\n"):
                    chunk = p.recv(64)
                    if not chunk:
                        break
                    data += chunk
            latencies.append((time.monotonic() - start) * 1000.0)
            time.sleep(0.01)

        closes = []
        open_set = set(stalled)
        end = time.monotonic() + 20
        while open_set and time.monotonic() < end:
            r, _, _ = select.select(list(open_set), [], [], 0.5)
            now = time.monotonic()
            for s in r:
                try:
                    if s.recv(64):
                        continue
                except OSError:
                    pass
                closes.append(now - letter_sent[s])
                open_set.discard(s)
        stop.set()

        print("slow sessions %d, stalled sessions %d, probes %d" % (args.slow, args.stalled, args.probes))
        print("probe no-op, ms: median %.2f  p99 %.2f  max %.2f" % (
            percentile(latencies, 50), percentile(latencies, 99), max(latencies)))
        if closes:
            print("stalled sessions closed after, s: min %.2f  median %.2f  max %.2f  (%d of %d; %d still open)" % (
                min(closes), percentile(closes, 50), max(closes), len(closes), args.stalled, len(open_set)))
        for s in slow + stalled:
            s.close()
    finally:
        fg.terminate()
        try:
            fg.wait(30)
        except subprocess.TimeoutExpired:
            fg.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
