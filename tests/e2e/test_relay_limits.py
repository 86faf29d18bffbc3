"""The TCP relay where nothing answers: an internal server that drops every
SYN (a loopback listener whose backlog is full), clients that leave while
their connect is under way, the connect limit, and the idle limit of a pair
whose bytes still move; why each connection ended, its line, and the lines
of failures that repeat.  The real program (or the relay harness), loopback
only."""

import os
import re
import json
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from fgtest import (FerrygateTest, Harness, TcpEcho, ThreadPerClient, free_port, needs_store, recv_line,
                    recv_until_closed, socket_descriptors, tcp_round_trip, wait_until)
from test_stats import http_get, stats

ACTIVE = b"+Registration active\r\n"


class DarkServer:
    """A loopback listener that answers no SYN: its backlog of none is taken
    by one connection that it never accepts, and the system drops every SYN
    after it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        probe = socket.socket()
        probe.setblocking(False)
        try:
            probe.connect_ex(("127.0.0.1", self.port))
            if select.select([], [probe], [], 0.5)[1]:
                raise AssertionError("the full listener still answers SYNs")
        finally:
            probe.close()

    def close(self):
        self.filler.close()
        self.sock.close()


def descriptors(pid):
    """The sockets that process pid holds: its relay threads' pollers and
    wakes, which come as the threads start, are left out."""
    return len(socket_descriptors(pid))


def raise_own_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise unittest.SkipTest("%d descriptors are needed, the hard limit is %d" % (need, hard))
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def wait_reset(sock, timeout):
    """Seconds until sock's connection was reset or closed by the relay;
    None when it was not within timeout."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        data = sock.recv(1)
    except (ConnectionResetError, socket.timeout) as e:
        if isinstance(e, socket.timeout):
            return None
        return time.monotonic() - start
    return time.monotonic() - start if data == b"" else None


@needs_store
class ConnectUnderWay(FerrygateTest, unittest.TestCase):

    def setUp(self):
        super().setUp()
        self.dark = DarkServer()
        self.addCleanup(self.dark.close)
        self.fg = self.start()

    def add(self, line):
        self.assertEqual(self.fg.command(line + "\r\n"), ACTIVE)

    def stats(self, port):
        return stats(self.fg, port)[0][(port, "tcp")]

    def test_clients_that_leave_free_their_pairs_at_once(self):
        # Half of them send a byte before they close: their connects get a
        # moment more (a client that only ended its sending would still have
        # its answer), then the byte goes with the connect.  The connect
        # limit is far away, so that only the watch of the clients can free
        # the pairs.
        count = 2000
        raise_own_limit(count + 200)
        port = free_port()
        self.add("+ %d 127.0.0.1 %d 6 connect-timeout=600" % (port, self.dark.port))
        pid = self.fg.proc.pid
        # A session opened before the clients has a descriptor that select
        # takes.
        session = self.fg.connect()
        self.addCleanup(session.close)
        self.assertEqual(self.fg.command("n\r\n"), b"+No-op to you too\r\n")
        idle = descriptors(pid)

        def open_count():
            session.sendall(b"c %d\r\n" % port)
            row, end = recv_line(session), recv_line(session)
            return dict(w.split("=", 1) for w in row[1:].decode().split())["open"]
        clients = []
        try:
            for n in range(count):
                c = socket.create_connection(("127.0.0.1", port), timeout=10)
                if n % 2:
                    c.sendall(b"x")
                clients.append(c)
            self.assertTrue(wait_until(lambda: open_count() == str(count), 30),
                            "the relay did not take every client: %s open" % open_count())
        finally:
            for c in clients:
                c.close()
        closed = time.monotonic()
        # Freed within a second on an idle machine; the room is for a loaded
        # one, and still far below the system's own connect limit.
        self.assertTrue(wait_until(lambda: descriptors(pid) <= idle, 20),
                        "%d descriptors held after the clients left" % (descriptors(pid) - idle))
        freed = time.monotonic() - closed
        self.assertLess(freed, 5.0)
        sums = self.stats(port)
        self.assertEqual((sums["open"], sums["connections"], sums["failed-connects"]), ("0", str(count), "0"))

    def test_a_burst_of_clients_that_leave_leaves_other_registrations_served(self):
        # Without its clients' watch, the burst would need two descriptors a
        # client for minutes, far more than the relay's limit.
        count = 10000
        limit = 4096
        echo = TcpEcho()
        self.addCleanup(echo.close)
        dark_port, echo_port = free_port(), free_port()
        self.add("+ %d 127.0.0.1 %d 6 connect-timeout=600" % (dark_port, self.dark.port))
        self.add("+ %d 127.0.0.1 %d 6" % (echo_port, echo.port))
        pid = self.fg.proc.pid
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
        idle = descriptors(pid)
        deadline = time.monotonic() + 120
        for n in range(count):
            self.assertLess(time.monotonic(), deadline, "the burst did not end in time")
            with socket.socket() as c:
                c.settimeout(10)
                try:
                    c.connect(("127.0.0.1", dark_port))
                except OSError:
                    pass
            if n % 1000 == 999:
                self.assertEqual(tcp_round_trip(echo_port, timeout=10), b"ping", "after %d clients" % (n + 1))
        self.assertTrue(wait_until(lambda: descriptors(pid) <= idle + 8, 20),
                        "%d descriptors held after the burst" % (descriptors(pid) - idle))
        self.assertEqual(tcp_round_trip(echo_port, timeout=10), b"ping")

    def test_a_client_that_ends_its_sending_after_bytes_waits_a_moment_only(self):
        # (what the client does, the shortest and longest time until its pair
        # is freed)
        cases = [
            ("closes", 0.0, 5.0),
            ("shuts its sending down", 0.0, 5.0),
            ("sends and shuts its sending down", 0.45, 5.0),
        ]
        for what, shortest, longest in cases:
            with self.subTest(what):
                port = free_port()
                self.add("+ %d 127.0.0.1 %d 6 connect-timeout=600" % (port, self.dark.port))
                c = socket.create_connection(("127.0.0.1", port), timeout=10)
                self.addCleanup(c.close)
                self.assertTrue(wait_until(lambda: self.stats(port)["open"] == "1"))
                if "sends" in what:
                    c.sendall(b"request")
                ended = time.monotonic()
                if what == "closes":
                    c.close()
                else:
                    c.shutdown(socket.SHUT_WR)
                self.assertTrue(wait_until(lambda: self.stats(port)["open"] == "0", 30, 0.01))
                took = time.monotonic() - ended
                self.assertGreaterEqual(took, shortest)
                self.assertLess(took, longest)
                sums = self.stats(port)
                self.assertEqual((sums["ended-client-closed"], sums["failed-connects"]), ("1", "0"))

    def test_a_connect_that_runs_out_closes_its_client_as_a_failed_connect(self):
        # (options, the limit in seconds)
        for options, limit in (("connect-timeout=1", 1), ("", 10)):
            with self.subTest(options=options):
                port = free_port()
                self.add("+ %d 127.0.0.1 %d 6 %s" % (port, self.dark.port, options))
                with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                    c.sendall(b"waits")
                    took = wait_reset(c, limit + 60)
                self.assertIsNotNone(took, "the client was kept")
                self.assertGreater(took, limit - 0.2)
                sums = self.stats(port)
                self.assertEqual((sums["open"], sums["failed-connects"], sums["last-error"]), ("0", "1", "110"))


class SlowReader:
    """An internal server that reads 4 KiB every 0.1 s (40 KiB/s) through a
    4 KiB receive buffer until the end of the stream, then answers with the
    count of bytes it read and closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.received = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        with c:
            c.settimeout(60)
            total = 0
            try:
                while True:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    total += len(chunk)
                    time.sleep(0.1)
                c.sendall(b"%d" % total)
            except OSError:
                pass
            self.received = total

    def close(self):
        self.sock.close()


class IdleWhileBytesMove(unittest.TestCase):
    """idle=1 and an internal server that reads slowly: bytes move all along,
    though the relay itself may see no event for seconds while the system
    sends what it holds, so the pair is kept until its streams end."""

    def test_a_slow_reader_keeps_its_pair(self):
        # (what shows the movement, the relay harness's environment)
        cases = [
            ("the send queue shrinking, with the system's send buffers", {}),
            ("the relay's sends of each rest, with 4 KiB send buffers",
             {"RELAY_HARNESS_NO_SEND_QUEUE": "1", "RELAY_HARNESS_SEND_BUFFER": "4096"}),
        ]
        payload = b"s" * (160 * 1024)
        for what, env in cases:
            with self.subTest(what):
                server = SlowReader()
                self.addCleanup(server.close)
                h = Harness(server.port, env=env, options=["idle=1"])
                self.addCleanup(h.finish)
                with h.connect() as c:
                    c.settimeout(60)
                    c.sendall(payload)
                    c.shutdown(socket.SHUT_WR)
                    self.assertEqual(recv_until_closed(c, 60), b"%d" % len(payload))
                self.assertEqual(h.finish()[1], [])


class Closer(ThreadPerClient):
    """Sends "bye" to each client and closes, in order or (reset) with a
    reset."""

    def __init__(self, reset=False):
        self.reset = reset
        super().__init__()

    def handle(self, c):
        if self.reset:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            time.sleep(0.2)
        else:
            c.sendall(b"bye")


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


LINE = re.compile(r"^ferrygate: connection ended port=(\d+) client=127\.0\.0\.1:(\d+) internal=([^ ]+) "
                  r"bytes-in=(\d+) bytes-out=(\d+) duration=(\d+\.\d{3}) reason=([a-z-]+)$")
REASONS = ["client-closed", "server-closed", "client-reset", "server-reset", "connect-refused", "connect-timed-out",
           "unreachable", "idle", "send-timeout", "keepalive", "no-descriptor", "deleted", "shutdown"]


@needs_store
class WhyConnectionsEnd(FerrygateTest, unittest.TestCase):
    """Each way a connection ends on loopback, counted by its reason in "c"
    and written as a line of its own with log=1.  The send limit and
    keepalive need a network that loses packets: the tests in network
    namespaces make them."""

    def setUp(self):
        super().setUp()
        self.dark = DarkServer()
        self.addCleanup(self.dark.close)
        self.metrics_port = free_port()
        self.fg = self.start(env={"FERRYGATE_METRICS_PORT": str(self.metrics_port)})

    def test_each_end_has_its_reason_and_its_line(self):
        echo, closer, resetter = TcpEcho(), Closer(), Closer(reset=True)
        for server in (echo, closer, resetter):
            self.addCleanup(server.close)
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)

        def client_closes(c):
            c.sendall(b"ping")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(c, 10), b"ping")

        def server_closes(c):
            self.assertEqual(recv_until_closed(c, 10), b"bye")

        def client_resets(c):
            c.sendall(b"ping")
            self.assertEqual(c.recv(4), b"ping")
            reset_close(c)

        def reset_reaches_the_client(c):
            with self.assertRaises(ConnectionResetError):
                recv_until_closed(c, 30)

        def stays(c):
            self.assertEqual(recv_until_closed(c, 30), b"")

        # (reason, internal address and port, options, what the client does)
        cases = [
            ("client-closed", ("127.0.0.1", echo.port), "", client_closes),
            ("server-closed", ("127.0.0.1", closer.port), "", server_closes),
            ("client-reset", ("127.0.0.1", echo.port), "", client_resets),
            ("server-reset", ("127.0.0.1", resetter.port), "", reset_reaches_the_client),
            ("connect-refused", ("127.0.0.1", refused.getsockname()[1]), "", reset_reaches_the_client),
            ("connect-timed-out", ("127.0.0.1", self.dark.port), "connect-timeout=1", reset_reaches_the_client),
            # The kernel refuses a connect to the broadcast address at once.
            ("unreachable", ("255.255.255.255", 80), "", stays),
            ("idle", ("127.0.0.1", echo.port), "idle=1", stays),
        ]
        for reason, (address, internal_port), options, act in cases:
            with self.subTest(reason=reason):
                port = free_port()
                self.assertEqual(self.fg.command("+ %d %s %d 6 log=1 %s\r\n" % (port, address, internal_port,
                                                                                  options)), ACTIVE)
                with socket.socket() as c:
                    c.settimeout(10)
                    c.bind(("127.0.0.1", 0))
                    client_port = c.getsockname()[1]
                    try:
                        c.connect(("127.0.0.1", port))
                    except ConnectionResetError:
                        # The reset came before the connect call returned.
                        self.assertEqual(act, reset_reaches_the_client)
                    else:
                        act(c)
                counts = wait_until(lambda: stats(self.fg, port)[0][(port, "tcp")]
                                    if stats(self.fg, port)[0][(port, "tcp")]["open"] == "0" else None, 10)
                self.assertTrue(counts, "the connection did not end")
                self.assertEqual({r: counts["ended-" + r] for r in REASONS if counts["ended-" + r] != "0"},
                                 {reason: "1"})
                line = self.fg.wait_line("ferrygate: connection ended port=%d " % port)
                fields = LINE.match(line or "")
                self.assertTrue(fields, line)
                self.assertEqual((int(fields[2]), fields[3], fields[7]),
                                 (client_port, "%s:%d" % (address, internal_port), reason))
                if reason == "client-closed":
                    self.assertEqual((fields[4], fields[5]), ("4", "4"))

    def test_deleted_and_shutdown(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        deleted, kept = free_port(), free_port()
        for port in (deleted, kept):
            self.assertEqual(self.fg.command("+ %d 127.0.0.1 %d 6 log=1\r\n" % (port, echo.port)), ACTIVE)
        clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for port in (deleted, kept)]
        for c in clients:
            self.addCleanup(c.close)
            c.sendall(b"x")
            self.assertEqual(c.recv(1), b"x")
        self.assertEqual(self.fg.command("- %d 6\r\n" % deleted), b"+Registration deleted\r\n")
        self.assertTrue(self.fg.wait_line("port=%d " % deleted), self.fg.stderr_lines())
        self.assertEqual(self.fg.stop(), 0)
        ends = [LINE.match(l) for l in self.fg.stderr_lines() if l.startswith("ferrygate: connection ended")]
        self.assertEqual(sorted((int(m[1]), m[7]) for m in ends), sorted([(deleted, "deleted"), (kept, "shutdown")]))

    def test_stats_and_metrics_name_the_reasons(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.assertEqual(self.fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), ACTIVE)
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"x")
                c.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_until_closed(c, 10), b"x")
        row = wait_until(lambda: stats(self.fg, port)[0][(port, "tcp")]
                         if stats(self.fg, port)[0][(port, "tcp")]["open"] == "0" else None, 10)
        # The new keys come last, in the order of the reasons, after every
        # key that was there before.
        with self.fg.connect() as s:
            s.sendall(b"c %d\r\n" % port)
            words = recv_line(s).decode().split()
        self.assertEqual([w.split("=")[0] for w in words[-len(REASONS):]], ["ended-" + r for r in REASONS])
        self.assertTrue(words[-len(REASONS) - 1].startswith("last-error-time="), words)
        self.assertEqual(row["ended-client-closed"], "3")
        env = dict(self.store.env(), FERRYGATE_ADMIN_PORT=str(self.fg.admin_port))
        from test_stats import FERRYGATECTL
        import subprocess
        p = subprocess.run([FERRYGATECTL, "stats", str(port)], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        header, line = p.stdout.splitlines()[:2]
        self.assertIn(" ENDED ", header)
        self.assertIn(" client-closed:3 ", line)
        page = http_get(self.metrics_port, "/metrics").decode()
        series = re.findall(r'^ferrygate_connections_ended_total\{port="%d",protocol="tcp",slot="\d+",'
                            r'reason="([a-z-]+)"\} (\d+)$' % port, page, re.M)
        self.assertEqual(series, [(r, "3" if r == "client-closed" else "0") for r in REASONS])


@needs_store
class RepeatedLines(FerrygateTest, unittest.TestCase):
    """A failure that many clients meet is one line, then one line with the
    count of the others in that window of 10 s; lines of ended connections
    are at most 100 a registration in a window."""

    def test_a_burst_is_one_line_and_a_count(self):
        fg = self.start(env={"FERRYGATE_LOG_CONNECTIONS": "1"})
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)
        at_once, under_way = free_port(), free_port()
        self.assertEqual(fg.command("+ %d 255.255.255.255 80 6\r\n" % at_once), ACTIVE)
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (under_way, refused.getsockname()[1])), ACTIVE)
        count = 150
        for port in (at_once, under_way):
            for _ in range(count):
                with socket.socket() as c:
                    c.settimeout(10)
                    try:
                        c.connect(("127.0.0.1", port))
                        c.recv(1)
                    except ConnectionResetError:
                        pass  # the reset may come before the connect call returns
        box = "FerrygateW95: Could not connect to 255.255.255.255:80.  Local port is %d." % at_once
        warning = "ferrygate: connects to 127.0.0.1:%d for clients of port %d failed" % (refused.getsockname()[1],
                                                                                          under_way)
        counted = [box, warning, "ferrygate: connection ended port=%d" % at_once,
                   "ferrygate: connection ended port=%d" % under_way]
        # The counts come once the window has passed.
        self.assertTrue(wait_until(lambda: all(any(l.startswith(c) and l.endswith(" more in 10 s)")
                                                   for l in fg.stderr_lines()) for c in counted), 30),
                        fg.stderr_lines()[-10:])
        lines = fg.stderr_lines()
        self.assertEqual(len([l for l in lines if l.startswith(box)]), 2)
        self.assertTrue(any(l.startswith(box) and l.endswith(" (%d more in 10 s)" % (count - 1)) for l in lines))
        self.assertEqual([l for l in lines if l.startswith(warning)],
                         [warning + ": error 111 (Connection refused)", warning + " (%d more in 10 s)" % (count - 1)])
        for port in (at_once, under_way):
            ends = [l for l in lines if l.startswith("ferrygate: connection ended port=%d " % port)]
            self.assertEqual(len(ends), 101, ends[-3:])
            self.assertEqual(ends[-1], "ferrygate: connection ended port=%d (%d more in 10 s)" % (port, count - 100))


def stalled_scenario(scenario, options):
    """Run inside a network namespace of its own that has only loopback:
    the relay harness with the options, a pair through it, then nftables
    drops every packet of one side and the scenario stalls the pair.  Prints
    {"seconds": until the side that is still there saw the end, "counts":
    the registration's counts}."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    h = Harness(server.getsockname()[1], options=options)
    try:
        client = socket.create_connection(("127.0.0.1", h.port), timeout=10)
        conn, _ = server.accept()
        client.sendall(b"x")
        assert conn.recv(1) == b"x"
        # The server drops out (a partition of relay and server), or the client
        # vanishes.
        dark = h.port if scenario == "client vanishes" else server.getsockname()[1]
        for rule in ("add table inet fgtest",
                     "add chain inet fgtest input { type filter hook input priority 0 ; }",
                     "add rule inet fgtest input tcp dport %d drop" % dark,
                     "add rule inet fgtest input tcp sport %d drop" % dark):
            subprocess.run(["nft", rule], check=True)
        start = time.monotonic()
        # The side that is still there: the client, or the server that sends.
        there = conn if scenario == "client vanishes" else client
        if scenario in ("upload", "client vanishes"):
            there.setblocking(False)
            try:
                while True:
                    there.send(b"u" * 65536)
            except BlockingIOError:
                pass
            there.setblocking(True)
        there.settimeout(120)
        try:
            while there.recv(65536):
                pass
        except OSError:
            pass
        print(json.dumps({"seconds": time.monotonic() - start, "counts": h.stats()}))
    finally:
        h.finish()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nft") and shutil.which("ip"),
                     "needs root, unshare, ip and nft to make a network namespace with packets dropped")
class PeersThatGoDark(unittest.TestCase):
    """A peer that goes dark, in a network namespace of the test's own (only
    its loopback; it goes with the process, also when a test fails): the
    send limit ends a stalled upload and a pair whose client vanished while
    the server sends; keepalive ends an idle pair."""

    def run_scenario(self, scenario, options):
        script = "import test_relay_limits as t; t.stalled_scenario(%r, %r)" % (scenario, options)
        p = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1"', sys.executable,
                            script], capture_output=True, text=True, timeout=180,
                           cwd=os.path.dirname(os.path.abspath(__file__)))
        if p.returncode != 0 and "unshare" in p.stderr:
            self.skipTest("no network namespace here: " + p.stderr.strip())
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout.strip().splitlines()[-1])

    def test_the_limits_end_the_pair(self):
        # (scenario, options, reason, the limit in seconds)
        cases = [
            ("upload", ["send-timeout=2"], "send-timeout", 2),
            ("client vanishes", ["send-timeout=2"], "send-timeout", 2),
            ("idle", ["keepalive=1,1,2", "send-timeout=0"], "keepalive", 3),
        ]
        for scenario, options, reason, limit in cases:
            with self.subTest(scenario):
                found = self.run_scenario(scenario, options)
                counts = found["counts"]
                self.assertEqual({r: counts["ended-" + r] for r in REASONS if counts["ended-" + r] != "0"},
                                 {reason: "1"})
                # Room for a loaded machine, far below the system's own limits
                # (15 minutes and more for a stalled send, 2 hours for
                # keepalive).
                self.assertGreater(found["seconds"], limit - 0.5)
                self.assertLess(found["seconds"], limit + 30)


if __name__ == "__main__":
    unittest.main()
