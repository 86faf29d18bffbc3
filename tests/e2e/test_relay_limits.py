"""The TCP relay where nothing answers: an internal server that drops every
SYN (a loopback listener whose backlog is full), clients that leave while
their connect is under way, the connect limit, and the idle limit of a pair
whose bytes still move.  The real program, loopback only."""

import os
import resource
import select
import socket
import threading
import time
import unittest

from fgtest import (FerrygateTest, Harness, TcpEcho, free_port, needs_store, recv_line, recv_until_closed,
                    wait_until)
from test_stats import stats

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
    return len(os.listdir("/proc/%d/fd" % pid))


def raise_own_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise unittest.SkipTest("%d descriptors are needed, the hard limit is %d" % (need, hard))
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def round_trip(port, payload=b"ping"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return recv_until_closed(s, 10)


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
        # Half of them send a byte before they close: nothing has taken it,
        # and it goes with the connect.  The connect limit is far away, so
        # that only the watch of the clients can free the pairs.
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
                self.assertEqual(round_trip(echo_port), b"ping", "after %d clients" % (n + 1))
        self.assertTrue(wait_until(lambda: descriptors(pid) <= idle + 8, 20),
                        "%d descriptors held after the burst" % (descriptors(pid) - idle))
        self.assertEqual(round_trip(echo_port), b"ping")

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


if __name__ == "__main__":
    unittest.main()
