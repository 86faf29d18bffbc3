"""Several relay threads for one TCP registration: clients spread over them,
a thread held by a box holds only its own connections, a stop ends every
thread, and the port stays the registration's alone.

Which thread serves a connection is read from outside: each relay thread
waits on a poller of its own, and /proc lists the sockets that each poller
watches.
"""

import errno
import os
import re
import resource
import selectors
import signal
import socket
import threading
import time
import unittest

from fgtest import (TCP_LISTEN, FerrygateTest, HAVE_STORE_TOOL, Harness, TcpEcho, ThreadPerClient, free_port,
                    needs_store, recv_line, socket_table, tcp_round_trip, wait_until)

THREADS = 4


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        if hard < need:
            raise unittest.SkipTest("needs %d descriptors" % need)
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def listener_inode(port):
    """The inode of the TCP socket that listens on port."""
    for row in socket_table("tcp", "tcp6"):
        if row.local[1] == port and row.state == TCP_LISTEN:
            return row.inode
    return None


def sockets_per_relay_thread(pid, port):
    """For each poller of process pid that watches the listener of port (one
    per relay thread of that registration), how many sockets it watches
    besides the listener and the registration's wake: two per pair."""
    inode = listener_inode(port)
    counts = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != "anon_inode:[eventpoll]":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                watched = [int(i, 16) for i in re.findall(r"^tfd:.*\bino:([0-9a-f]+)", f.read(), re.M)]
        except OSError:
            continue
        if inode in watched:
            counts.append(len(watched) - 2)
    return sorted(counts)


# The readiness waits of x86-64 (epoll_wait, epoll_pwait, epoll_pwait2), for
# a system that names no wait channel.
EPOLL_WAIT_CALLS = {"232", "281", "441"}


def threads_asleep_in_their_wait(pid):
    """How many threads of process pid sleep in a readiness wait: in the relay
    harness, the relay threads that have nothing to do (its main thread waits
    on its standard input)."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        task = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(task + "stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(task + "wchan") as f:
                channel = f.read()
            with open(task + "syscall") as f:
                call = f.read().split()[0]
        except (OSError, IndexError):
            continue
        if state == "S" and ("epoll" in channel or call in EPOLL_WAIT_CALLS):
            n += 1
    return n


def exchange_all(clients, timeout=30.0):
    """Every client sends its own bytes at once and must get exactly them
    back; returns the clients whose echo was wrong or missing."""
    sel = selectors.DefaultSelector()
    want = {}
    for i, c in enumerate(clients):
        payload = b"client %04d " % i + os.urandom(16).hex().encode() + b"\n"
        c.sendall(payload)
        c.setblocking(False)
        want[c] = [payload, b""]
        sel.register(c, selectors.EVENT_READ)
    end = time.monotonic() + timeout
    while want and time.monotonic() < end:
        for key, _ in sel.select(0.5):
            c = key.fileobj
            try:
                data = c.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            entry = want[c]
            entry[1] += data
            if not data or len(entry[1]) >= len(entry[0]):
                sel.unregister(c)
                if entry[1] == entry[0]:
                    del want[c]
    sel.close()
    return list(want)


class Sink(ThreadPerClient):
    """A loopback server that reads and drops everything, a thread per
    connection."""

    def __init__(self):
        super().__init__(backlog=256)

    def handle(self, c):
        try:
            while c.recv(1 << 16):
                pass
        except OSError:
            pass


class Streamer:
    """Clients that send without pause until their connection ends (at most
    60 s), so that the relay threads serving them are busy."""

    def __init__(self):
        self.clients = []
        self.ended = threading.Event()

    def add(self, port):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.clients.append(c)
        threading.Thread(target=self._send, args=(c,), daemon=True).start()
        return c

    def _send(self, c):
        block = b"x" * (1 << 16)
        end = time.monotonic() + 60
        try:
            while time.monotonic() < end and not self.ended.is_set():
                c.sendall(block)
        except OSError:
            pass

    def close(self):
        self.ended.set()
        for c in self.clients:
            c.close()


def is_closed(c, timeout=10.0):
    """Whether the connection ends, in order or by a reset, within timeout."""
    c.settimeout(timeout)
    try:
        while c.recv(1 << 16):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def busy_on_every_thread(test, streamer, port, pid, threads=THREADS, limit=64):
    """Streaming clients until every relay thread serves at least one."""
    for _ in range(limit):
        streamer.add(port)
        counts = wait_until(lambda: (lambda c: c if sum(c) == 2 * len(streamer.clients) else None)(
            sockets_per_relay_thread(pid, port)))
        if counts and len(counts) == threads and min(counts) > 0:
            return counts
    test.fail("%d clients did not reach all %d threads: %r"
              % (limit, threads, sockets_per_relay_thread(pid, port)))


class Spread(unittest.TestCase):
    def setUp(self):
        self.server = TcpEcho(backlog=4096, one_thread=True)
        self.addCleanup(self.server.close)

    def test_1000_concurrent_clients_spread_over_the_threads_and_all_relayed(self):
        n = 1000
        raise_descriptor_limit(4 * n + 256)
        h = Harness(self.server.port, env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        self.addCleanup(h.kill)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(n):
            clients.append(h.connect())
        self.assertEqual(exchange_all(clients), [])
        counts = sockets_per_relay_thread(h.proc.pid, h.port)
        self.assertEqual(len(counts), THREADS, counts)
        self.assertEqual(sum(counts), 2 * n, counts)
        self.assertGreater(sorted(counts)[-2], 0, "every client on one thread: %r" % counts)
        for c in clients:
            c.close()
        ms, ended, before, after = h.stop()
        self.assertTrue(ended)
        self.assertEqual(h.stop_how, "woken")
        self.assertEqual(after, before)

    def test_clients_that_come_one_at_a_time_and_stay_spread_over_the_threads(self):
        # Each client is relayed before the next one connects, so every
        # thread waits when it comes: the one that took the last clients has
        # moved to the back of the line, and none takes more than its share
        # (a fair spread gives each a quarter; half is the bound).
        n = 40
        h = Harness(self.server.port, env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        self.addCleanup(h.kill)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for i in range(n):
            # A thread still busy with the last client when the next one comes
            # has the listener's readiness queued too, and on a loaded machine
            # it often takes the client before the thread that was woken runs.
            self.assertTrue(wait_until(lambda: threads_asleep_in_their_wait(h.proc.pid) >= THREADS),
                            "the relay threads did not all go back to their wait")
            c = h.connect()
            clients.append(c)
            self.assertEqual(exchange_all([c]), [], "client %d" % i)
        counts = sockets_per_relay_thread(h.proc.pid, h.port)
        self.assertEqual(len(counts), THREADS, counts)
        self.assertEqual(sum(counts), 2 * n, counts)
        self.assertLessEqual(max(counts) // 2, n // 2, "clients per thread (two sockets each): %r" % counts)

    def test_one_thread_serves_everything_with_the_setting_at_1(self):
        h = Harness(self.server.port, env={"FERRYGATE_RELAY_THREADS": "1"})
        self.addCleanup(h.kill)
        clients = [h.connect() for _ in range(20)]
        self.addCleanup(lambda: [c.close() for c in clients])
        self.assertEqual(exchange_all(clients), [])
        self.assertEqual(sockets_per_relay_thread(h.proc.pid, h.port), [40])


class Stops(FerrygateTest, unittest.TestCase):
    """A stop ends every thread within its wait, however busy they are."""

    def setUp(self):
        super().setUp()
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        self.streamer = Streamer()
        self.addCleanup(self.streamer.close)

    def test_harness_stop_with_every_thread_busy(self):
        h = Harness(self.sink.port, env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        self.addCleanup(h.kill)
        busy_on_every_thread(self, self.streamer, h.port, h.proc.pid)
        ms, ended, before, after = h.stop()
        self.assertTrue(ended)
        self.assertEqual(h.stop_how, "woken")
        self.assertEqual(after, before, "a thread left sockets open")

    @needs_store
    def test_delete_and_shutdown_with_every_thread_busy(self):
        deleted, kept = free_port(), free_port()
        for slot, port in enumerate((deleted, kept)):
            self.store.add_registration(slot, port, "127.0.0.1", self.sink.port, 6)
        self.store.set_dword("NumRegistrations", 2)
        fg = self.start(env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        pid = fg.proc.pid
        busy_on_every_thread(self, self.streamer, deleted, pid)
        kept_streamer = Streamer()
        self.addCleanup(kept_streamer.close)
        kept_counts = busy_on_every_thread(self, kept_streamer, kept, pid)
        threads = len(fg.threads())
        self.assertEqual(fg.command("- %d 6\r\n" % deleted), b"+Registration deleted\r\n")
        # Every thread of the deleted registration has ended, a new listener
        # can have the port at once, and the other registration's threads run
        # on with their pairs.  (The relay's own connections may hold the
        # port a little longer while they close, which keeps off only a bind
        # without SO_REUSEADDR; a live listener keeps this one off too.)
        self.assertTrue(wait_until(lambda: len(fg.threads()) == threads - THREADS), fg.threads())
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", deleted))
            s.listen()
        for c in self.streamer.clients:
            self.assertTrue(is_closed(c), "a client of the deleted registration is still served")
        self.assertEqual(sockets_per_relay_thread(pid, kept), kept_counts)
        self.assertEqual(fg.command("s %d\r\n" % kept), b"+Registration active\r\n")
        # The shutdown stops the busy threads of the other one.
        self.assertEqual(fg.stop(), 0)
        self.assertFalse([l for l in fg.stderr_lines() if "Sanitizer" in l or "Could not" in l])


class TheSamePortTwice(FerrygateTest, unittest.TestCase):
    """The threads share one listener: the port is the registration's alone."""

    @needs_store
    def test_no_second_registration_or_program_gets_the_port(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        fg = self.start(env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), b"+Registration active\r\n")
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)),
                         b"-Could not bind to port %d.  It is probably in use.\r\n" % port)
        self.assertEqual(fg.wait_line("Could not bind"), "FerrygateW95: Could not bind to port %d." % port)
        self.assertEqual(fg.command("t %d\r\n" % port)[:46], b"-Could not BIND; port might be in use.  Error ")
        # Another program's socket, whichever options it sets, cannot bind
        # it, nor join a group of sockets that share the port.
        for options in ((), (socket.SO_REUSEADDR,), (socket.SO_REUSEPORT,),
                        (socket.SO_REUSEADDR, socket.SO_REUSEPORT)):
            with self.subTest(options=options), socket.socket() as s:
                for option in options:
                    s.setsockopt(socket.SOL_SOCKET, option, 1)
                with self.assertRaises(OSError) as caught:
                    s.bind(("0.0.0.0", port))
                self.assertEqual(caught.exception.errno, errno.EADDRINUSE)
        self.assertEqual(tcp_round_trip(port, b"still ours"), b"still ours")
        self.assertEqual(len(sockets_per_relay_thread(fg.proc.pid, port)), THREADS)
        self.assertEqual(fg.stop(), 0)


class BoxInOneThread(FerrygateTest, unittest.TestCase):
    """A thread that waits for its box holds only itself: the others accept
    and serve meanwhile."""

    @needs_store
    def test_the_other_threads_serve_while_one_shows_a_box(self):
        from test_terminal import OK_PROMPT
        echo = TcpEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.store.add_registration(0, port, "127.0.0.1", echo.port, 6)
        self.store.set_dword("NumRegistrations", 1)
        p = self.start_terminal(env={"FERRYGATE_RELAY_THREADS": str(THREADS)})
        session = p.connect()
        self.addCleanup(session.close)
        session.sendall(b"n\r\n")
        self.assertEqual(recv_line(session), b"+No-op to you too\r\n")
        pid = p.proc.pid
        self.assertEqual(len(sockets_per_relay_thread(pid, port)), THREADS)
        # Room for three pairs more: the fourth client is accepted on the
        # last descriptor, and its connection onwards cannot be had, which
        # the thread that took it reports in a box.
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        open_fds = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        free = [fd for fd in range(max(open_fds) + 8) if fd not in open_fds]
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (free[6] + 1, limits[1]))
        for i in range(3):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            held.append(c)
            c.sendall(b"held %d" % i)
            self.assertEqual(c.recv(16), b"held %d" % i)
        boxed = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(boxed.close)
        p.wait_text("Error code %d returned." % errno.EMFILE)
        p.wait_text(OK_PROMPT)
        # With room again, the threads that wait take the new clients and
        # serve them while the box is still open.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        for i in range(2 * THREADS):
            self.assertEqual(tcp_round_trip(port, b"served meanwhile %d" % i), b"served meanwhile %d" % i)
        session.sendall(b"s %d\r\n" % port)
        self.assertEqual(recv_line(session), b"+Registration active\r\n")
        self.assertEqual(p.text().count("Could not connect"), 1)
        # Once the box is answered, its client is closed and the thread
        # serves again.
        p.type("\r")
        boxed.settimeout(5)
        self.assertEqual(boxed.recv(16), b"")
        for i in range(THREADS + 1):
            self.assertEqual(tcp_round_trip(port, b"after %d" % i), b"after %d" % i)
        self.assertEqual(p.stop(), 0)
        self.assertNotIn("Sanitizer", p.text())


if __name__ == "__main__":
    unittest.main()
