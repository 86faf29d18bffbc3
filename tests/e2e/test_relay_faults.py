"""Faults of the relays and their stop, each shown by the smallest fixture that
makes it appear: the engine alone through relay_harness, or the whole program
where the control thread is part of the fault."""

import errno
import os
import resource
import select
import socket
import subprocess
import time
import unittest

from fgtest import HARNESS, FerrygateTest, UdpSink, free_port, recv_line, wait_until
from test_tcp_relay import RelayTest, ScaleAndStopTest, listener, recv_exactly, reset


def pending_connection(server, timeout=0.3):
    """Whether a connection waits in the listener's backlog."""
    poll = select.poll()
    poll.register(server, select.POLLIN)
    return bool(poll.poll(timeout * 1000))


def fill(sock, bound=10.0):
    """Send into sock until nothing more goes for a while, so that every buffer
    on the way is full and the relay holds a rest, or until the connection is
    reset."""
    sock.setblocking(False)
    block = b"z" * 65536
    idle_since, end = None, time.monotonic() + bound
    while time.monotonic() < end:
        try:
            sock.send(block)
            idle_since = None
        except (ConnectionResetError, BrokenPipeError):
            return
        except BlockingIOError:
            idle_since = idle_since or time.monotonic()
            if time.monotonic() - idle_since > 0.3:
                sock.setblocking(True)
                return
            time.sleep(0.02)
    raise AssertionError("the buffers never filled")


def is_reset(sock, timeout=10.0):
    """Whether sock's connection is reset, seen without reading what waits in it."""
    poll = select.poll()
    poll.register(sock, select.POLLERR)
    return bool(poll.poll(timeout * 1000)) and sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNRESET


class PausedReaderTest(RelayTest):
    """One side sends into the other, which does not read: the relay holds a
    rest for the receiver and does not read the sender meanwhile."""

    def test_a_reset_of_the_paused_sender_is_passed_on_at_once(self):
        h = self.harness()
        with h.connect() as c:  # the relay thread is fully under way after it
            self.server.accept()[0].close()
        idle = ScaleAndStopTest.settled_descriptors(h)
        for resetter in ("client", "server"):
            with self.subTest(resetter=resetter):
                client, conn = self.pair(h)
                sender, receiver = (client, conn) if resetter == "client" else (conn, client)
                fill(sender)
                self.sockets.remove(sender)
                reset(sender)
                self.assertTrue(is_reset(receiver), "the reset did not reach the side that does not read")
                self.assertTrue(wait_until(lambda: h.descriptors() <= idle, 10), "the pair was kept")


class ResourcesRunOutTest(RelayTest):
    def test_no_descriptor_for_the_outbound_socket_is_reported_as_such(self):
        # With one descriptor left, the accept takes it and the outbound
        # socket cannot be had.  Whether a limit leaves one at the end
        # depends on what the relay holds, so two limits a descriptor apart
        # are tried; the other turns its last client away without a box.
        # One relay thread: with several, which of them takes the last
        # descriptor is a race.
        boxes, ended = [], 0
        for max_fds in (40, 41):
            h = self.harness(max_fds=max_fds, env=dict(self.env or {}, FERRYGATE_RELAY_THREADS="1"))
            for _ in range(max_fds):
                client = self.keep(h.connect())
                poll = select.poll()
                poll.register(self.server, select.POLLIN)
                poll.register(client, select.POLLIN)
                ready = dict(poll.poll(10000))
                if client.fileno() in ready:
                    break
                self.assertIn(self.server.fileno(), ready, "the client was neither relayed nor closed")
                self.keep(self.server.accept()[0])
            else:
                self.fail("every client was relayed up to the limit")
            wait_until(lambda: any("Could not connect" in l for l in h.err), 1.0)
            boxes += [l for l in h.err if "Could not connect" in l]
            ended += int(h.stats()["ended-no-descriptor"])
        self.assertEqual(len(boxes), 1, boxes)
        self.assertEqual(ended, 1)
        self.assertIn("Error code %d returned." % errno.EMFILE, boxes[0])

    def test_a_failed_listen_fails_the_start_with_the_bind_box(self):
        port = free_port()
        p = subprocess.run([HARNESS, str(port), "127.0.0.1", "9"], input="stop\n", capture_output=True, text=True,
                           env=dict(os.environ, RELAY_HARNESS_FAIL_LISTEN="1"), timeout=10)
        self.assertEqual(p.stdout, "start failed 0\n")
        self.assertIn("FerrygateW95: Could not bind to port %d.\n" % port, p.stderr)
        self.assertEqual(p.returncode, 1)

    def test_a_rest_that_cannot_be_kept_aborts_its_pair_only(self):
        self.env = {"FERRYGATE_RELAY_PIPES": "0"}   # the rest of a chunk goes to memory
        h = self.harness()
        a_client, a_conn = self.pair(h)
        b_client, b_conn = self.pair(h)
        h.command("nomemory")
        self.assertEqual(h.line(), "nomemory")
        fill(a_client)
        self.assertTrue(is_reset(a_conn), "the pair whose rest was lost goes on")
        self.assertEqual(h.stats()["ended-no-descriptor"], "1")
        b_client.sendall(b"b")
        self.assertEqual(recv_exactly(b_conn, 1), b"b")
        b_conn.sendall(b"c")
        self.assertEqual(recv_exactly(b_client, 1), b"c")


class StopWakeTest(RelayTest):
    def test_a_stop_wakes_the_thread_without_a_connection(self):
        # Port 0: the listener has an ephemeral port, which no wake-up sent
        # to the registration's port can reach.
        for port in (None, 0):
            with self.subTest(port=port):
                self.server.close()
                self.server = listener()
                h = self.harness(port=port)
                h.command("port")
                h.port = int(h.line().split()[1])
                # A pair relayed and ended first: the thread is in its wait.
                client, conn = self.pair(h)
                client.sendall(b"x")
                self.assertEqual(conn.recv(1), b"x")
                ms, ended, before, after = h.stop()
                self.assertTrue(ended)
                self.assertEqual(h.stop_how, "woken")
                self.assertEqual(after, before)
                self.assertFalse(pending_connection(self.server), "the stop reached the internal server")

    def test_a_stop_wakes_the_udp_thread_and_sends_nothing(self):
        for port in (None, 0):
            with self.subTest(port=port):
                sink = UdpSink()
                self.addCleanup(sink.close)
                h = self.harness(port=port, internal_port=sink.port, protocol=17)
                h.command("port")
                h.port = int(h.line().split()[1])
                # A datagram relayed first: the thread is in its wait.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(b"first", ("127.0.0.1", h.port))
                self.assertEqual(sink.receive(5)[0], b"first")
                ms, ended, before, after = h.stop()
                self.assertTrue(ended)
                self.assertEqual(h.stop_how, "woken")
                self.assertEqual(after, before)
                self.assertIsNone(sink.receive(0.3))


class StopInTheProgramTest(FerrygateTest, unittest.TestCase):
    def test_delete_and_shutdown_open_no_connection_to_the_internal_server(self):
        server = listener()
        self.addCleanup(server.close)
        internal = server.getsockname()[1]
        fg = self.start()
        deleted, kept = free_port(), free_port()
        for port in (deleted, kept):
            self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, internal)), b"+Registration active\r\n")
        self.assertEqual(fg.command("- %d 6\r\n" % deleted), b"+Registration deleted\r\n")
        self.assertFalse(pending_connection(server), "the delete reached the internal server")
        self.assertEqual(fg.stop(), 0)
        self.assertFalse(pending_connection(server), "the shutdown reached the internal server")

    def test_delete_is_served_while_the_held_relay_has_a_full_backlog(self):
        from test_terminal import OK_PROMPT
        with open("/proc/sys/net/core/somaxconn") as f:
            backlog = int(f.read())
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = backlog + 256
        if soft < need:
            if hard < need:
                self.skipTest("needs %d descriptors" % need)
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        p = self.start_terminal()
        port = free_port()
        self.assertEqual(p.command("+ %d no.address 9 6\r\n" % port), b"+Registration active\r\n")
        # Opened before the thousands below, under a number that select takes.
        session = p.connect()
        self.addCleanup(session.close)
        first = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(first.close)
        p.wait_text("Could not connect to no.address:9.")
        p.wait_text(OK_PROMPT)
        # The relay thread waits for its box, so nobody accepts: the
        # listener's queue fills, and further connects wait for an answer
        # that does not come.
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        poll = select.poll()
        for _ in range(backlog + 64):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            clients.append(c)
            poll.register(c, select.POLLOUT)
        connected = set()
        for _ in range(100):
            for fd, ev in poll.poll(200):
                if ev & select.POLLOUT:
                    connected.add(fd)
                    poll.unregister(fd)
            if len(connected) > backlog:
                break
        self.assertGreater(len(connected), backlog, "the relay's queue never filled")
        session.sendall(b"- %d 6\r\nn\r\n" % port)
        self.assertEqual(recv_line(session, 20), b"+Registration deleted\r\n")
        self.assertEqual(recv_line(session), b"+No-op to you too\r\n")
        p.type("\r")
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
