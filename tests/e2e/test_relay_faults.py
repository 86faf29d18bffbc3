"""Faults of the relays and their stop, each shown by the smallest fixture that
makes it appear: the engine alone through relay_harness, or the whole program
where the control thread is part of the fault."""

import resource
import select
import socket
import unittest

from fgtest import FerrygateTest, free_port, recv_line
from test_tcp_relay import RelayTest, listener


def pending_connection(server, timeout=0.3):
    """Whether a connection waits in the listener's backlog."""
    poll = select.poll()
    poll.register(server, select.POLLIN)
    return bool(poll.poll(timeout * 1000))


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
