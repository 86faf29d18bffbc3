"""The administrative loop under clients that read slowly, write slowly or
never finish a line: every reply arrives whole and in order, and no session
holds the others."""

import resource
import socket
import threading
import time
import unittest

from fgtest import (TCP_ESTABLISHED, Ferrygate, FerrygateTest, recv_line, recv_until_closed, wait_peer_sent_end,
                    wait_until)


NOOP = b"+No-op to you too\r\n"
CLOSED = b"+Session closed\r\n"


def tcp_state(sock):
    """The system's state of a TCP socket (the first byte of TCP_INFO)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def small_window_client(fg, timeout=30):
    """A session whose client's receive buffer is 4 KiB: what it does not
    read soon waits in the program's send queue."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", fg.admin_port))
    return s


def read_all(sock, timeout):
    """Everything until the peer closes; what came before a reset too."""
    sock.settimeout(timeout)
    chunks = []
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    except (ConnectionResetError, socket.timeout):
        pass
    return b"".join(chunks)


class SlowReaders(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_every_reply_of_a_pipelined_flood_arrives_whole_and_in_order(self):
        # The client's receive window is small and it starts reading only
        # after it has been sending for a while: the replies must wait in
        # the session rather than be cut or dropped.
        fg = self.start()
        count = 200000
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", fg.admin_port))
        sender = threading.Thread(target=s.sendall, args=(b"n\r\n" * count + b"x\r\n",), daemon=True)
        sender.start()
        time.sleep(2.0)
        data = read_all(s, 30)
        sender.join(30)
        s.close()
        self.assertEqual(len(data), len(NOOP) * count + len(b"+Session closed\r\n"))
        self.assertEqual(data, NOOP * count + b"+Session closed\r\n")

    def test_a_client_that_reads_slowly_gets_every_reply(self):
        # It takes bytes all along, at 200 KB/s for a while: the system's
        # send buffer (grown large) may take longer than the output's time
        # limit to drain far enough to be writable again, and that must not
        # count as a client that stopped reading.
        fg = self.start()
        count = 200000
        s = small_window_client(fg)
        s.sendall(b"n\r\n" * count + b"x\r\n")
        time.sleep(1.5)
        chunks = []
        slow_until = time.monotonic() + 4
        while time.monotonic() < slow_until:
            chunk = s.recv(4096)
            self.assertTrue(chunk, "the session ended while its client read")
            chunks.append(chunk)
            time.sleep(0.02)
        chunks.append(recv_until_closed(s, timeout=60))
        s.close()
        data = b"".join(chunks)
        self.assertEqual(len(data), len(NOOP) * count + len(CLOSED))
        self.assertEqual(data, NOOP * count + CLOSED)

    def test_a_client_that_never_reads_is_closed_and_holds_nobody(self):
        fg = self.start()
        hog = small_window_client(fg)
        # Far more replies than every buffer on the way holds: the session
        # stops taking input and its output stops moving.
        count = 700000
        def flood():
            try:
                hog.sendall(b"n\r\n" * count)
            except OSError:
                pass            # the session was closed under it
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        # Meanwhile another session is served.
        self.assertEqual(fg.command("n\r\n"), NOOP)
        # The hog's session is closed once its output has not moved for five
        # seconds: the connection is reset, before the client read a thing.
        self.assertTrue(wait_until(lambda: tcp_state(hog) != TCP_ESTABLISHED, timeout=180, interval=0.1),
                        "the session of a client that never reads was not closed")
        data = read_all(hog, 10)
        sender.join(30)
        self.assertLess(len(data), count * len(NOOP))
        # What it read is the start of its replies, in order (the close
        # drops the rest, wherever the stream stood).
        self.assertEqual(data, (NOOP * (len(data) // len(NOOP) + 1))[:len(data)])
        hog.close()
        self.assertEqual(fg.command("n\r\n"), NOOP)


class ClosingInOrder(FerrygateTest, unittest.TestCase):
    """A session that ends while input it will never read is still on its
    way: every reply queued before the end arrives, then the end of the
    stream, never a reset."""
    store_key = False

    CASES = [
        # (what the client sends, what it gets, whether it ends its stream)
        ("x, with more bytes after it", b"n\r\n" * 35 + b"x\r\n" + b"y" * 4096, NOOP * 35 + CLOSED, False),
        ("x, after replies that fill the client's window",
         b"n\r\n" * 3000 + b"x\r\n" + b"y" * 4096, NOOP * 3000 + CLOSED, False),
        ("a line past its limit, with more bytes after it",
         b"n\r\n" * 1000 + b"n" + b"a" * 9001 + b"\r\n" + b"y" * 4096, NOOP * 1000, False),
        ("a line that the client's stream ends in", b"n\r\n" * 3000 + b"n", NOOP * 3000, True),
    ]

    def test_every_reply_arrives_then_the_end_of_the_stream(self):
        fg = self.start()
        for name, sent, expected, shut in self.CASES:
            with self.subTest(name):
                with small_window_client(fg) as s:
                    s.sendall(sent)
                    if shut:
                        s.shutdown(socket.SHUT_WR)
                    # The replies wait in the system's queue while the
                    # session closes.  A reset would drop them, and raises
                    # below.
                    wait_peer_sent_end(s)
                    data = recv_until_closed(s, timeout=30)
                    self.assertEqual(len(data), len(expected))
                    self.assertEqual(data, expected)
        self.assertEqual(fg.command("n\r\n"), NOOP)


class SlowWriters(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_unfinished_lines_hold_no_other_session(self):
        fg = self.start()
        stalled = [fg.connect(timeout=20) for _ in range(40)]
        try:
            for s in stalled:
                s.sendall(b"n")          # a command letter, its line never ends
            # Each stalled session would hold the loop for its whole time
            # if it were waited on: 40 of them are 200 s.
            with fg.connect(timeout=8) as s:
                s.sendall(b"n\r\n")
                self.assertEqual(recv_line(s, timeout=8), NOOP)
            # Bytes that trickle in are kept with their own session.
            with fg.connect(timeout=8) as s:
                for c in b"t 0\r\n":
                    s.sendall(bytes([c]))
                    time.sleep(0.05)
                self.assertEqual(recv_line(s, timeout=8), b"+Port available at the moment.\r\n")
            # Every stalled session is closed without a reply once its line
            # has had its time.
            for s in stalled:
                self.assertEqual(recv_until_closed(s, timeout=20), b"")
        finally:
            for s in stalled:
                s.close()


class Listener(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_listens_on_127_0_0_1_only(self):
        fg = self.start()
        with socket.socket() as s:
            s.settimeout(5)
            with self.assertRaises(ConnectionRefusedError):
                s.connect(("127.0.0.2", fg.admin_port))
        self.assertEqual(fg.command("n\r\n"), NOOP)

    def test_port_test_without_descriptors_reports_the_open_error(self):
        # With the descriptors used up by sessions, "t" cannot open its
        # socket: the reply gives that failure (EMFILE), not the bind's.
        # The program raises its soft limit to the hard one at start, so both
        # are lowered, once it runs.
        fg = Ferrygate(self.store)
        self.programs.append(fg)
        fg.wait_admin()
        resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE, (24, 24))
        sessions = []
        try:
            first = fg.connect()
            sessions.append(first)
            first.sendall(b"n\r\n")
            self.assertEqual(recv_line(first), NOOP)
            # Open sessions until the program turns new ones away.
            for _ in range(40):
                s = fg.connect()
                sessions.append(s)
                s.sendall(b"n\r\n")
                if recv_line(s, timeout=20) != NOOP:   # turned away: closed at once
                    break
            else:
                self.fail("no session was turned away")
            first.sendall(b"t 0\r\n")
            self.assertEqual(recv_line(first),
                             b"-Could not BIND; port might be in use.  Error code 24 returned.\r\n")
        finally:
            for s in sessions:
                s.close()


if __name__ == "__main__":
    unittest.main()
