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

from fgtest import FerrygateTest, TcpEcho, free_port, needs_store, recv_until_closed, wait_until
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
        idle = descriptors(pid)
        clients = []
        try:
            for n in range(count):
                c = socket.create_connection(("127.0.0.1", port), timeout=10)
                if n % 2:
                    c.sendall(b"x")
                clients.append(c)
            self.assertTrue(wait_until(lambda: descriptors(pid) >= idle + 2 * count, 30),
                            "the relay did not take every client: %d descriptors" % descriptors(pid))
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


if __name__ == "__main__":
    unittest.main()
