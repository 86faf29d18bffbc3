"""The administrative protocol: sessions, the command line and the commands
that touch no registration."""

import select
import signal
import socket
import struct
import threading
import time
import unittest

from fgtest import Ferrygate, FerrygateTest, free_port, recv_line, recv_until_closed, wait_until


def read_available(sock, quiet=0.3, timeout=5.0):
    """What arrives until the connection stays quiet for `quiet` seconds."""
    end = time.monotonic() + timeout
    data = b""
    while time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], quiet)
        if not r:
            break
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class Replies(FerrygateTest, unittest.TestCase):
    store_key = False

    def setUp(self):
        super().setUp()
        self.fg = self.start()

    def test_replies_byte_for_byte(self):
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        held_port = held.getsockname()[1]
        cases = [
            (b"n\r\n", b"+No-op to you too\r\n"),
            (b"n whatever follows\n", b"+No-op to you too\r\n"),
            (b"t\r\n", b"+Port available at the moment.\r\n"),
            (b"t 0\r\n", b"+Port available at the moment.\r\n"),
            (b"t 65536\r\n", b"+Port available at the moment.\r\n"),
            (b"tabc\r\n", b"+Port available at the moment.\r\n"),
            (b"t %d\r\n" % held_port, b"-Could not BIND; port might be in use.  Error code 98 returned.\r\n"),
            (b"t%dxyz\r\n" % held_port, b"-Could not BIND; port might be in use.  Error code 98 returned.\r\n"),
            (b"t %d\r\n" % (65536 + held_port), b"-Could not BIND; port might be in use.  Error code 98 returned.\r\n"),
            (b"t %d\r\n" % self.fg.admin_port, b"-Could not BIND; port might be in use.  Error code 98 returned.\r\n"),
            # Digits on both sides of a CR join into one number.
            (b"t %d\r%d\r\n" % (held_port // 10, held_port % 10),
             b"-Could not BIND; port might be in use.  Error code 98 returned.\r\n"),
        ]
        with self.fg.connect() as s:
            for sent, expected in cases:
                s.sendall(sent)
                self.assertEqual(recv_line(s), expected, sent)
        held.close()

    def test_port_held_only_by_udp_is_available(self):
        # Only TCP is tested.  Other tests' connections may take the port for
        # TCP meanwhile, so a refusal counts only when TCP could be bound.
        for _ in range(5):
            port = free_port()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.bind(("0.0.0.0", port))
                reply = self.fg.command(b"t %d\r\n" % port)
                if reply == b"+Port available at the moment.\r\n":
                    return
                with socket.socket() as probe:
                    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        probe.bind(("0.0.0.0", port))
                    except OSError:
                        continue
                self.fail("a port held only for UDP was reported in use: %r" % reply)
        self.skipTest("no port stayed free long enough")

    def test_bytes_that_are_no_command_get_no_answer(self):
        with self.fg.connect() as s:
            s.sendall(b"N\r\nS 80\r\nT 80\r\nX\r\nhello\r\n")
            self.assertEqual(read_available(s), b"")
            s.sendall(b"n\r\n")
            self.assertEqual(recv_line(s), b"+No-op to you too\r\n")

    def test_several_lines_in_one_packet_are_served_in_order(self):
        with self.fg.connect() as s:
            s.sendall(b"n\r\nt 0\r\nn\nx\r\nn\r\n")
            data = recv_until_closed(s)
        self.assertEqual(data, b"+No-op to you too\r\n+Port available at the moment.\r\n"
                               b"+No-op to you too\r\n+Session closed\r\n")

    def test_x_replies_then_closes(self):
        with self.fg.connect() as s:
            s.sendall(b"x and the rest\r\n")
            self.assertEqual(recv_until_closed(s), b"+Session closed\r\n")

    def test_line_without_line_feed_gets_nothing(self):
        with self.fg.connect() as s:
            s.sendall(b"x")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(s), b"")
        self.assertEqual(self.fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_connect_and_close_without_sending(self):
        for _ in range(5):
            with self.fg.connect() as s:
                pass
        with self.fg.connect() as s:
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(s), b"")
        self.assertEqual(self.fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_closing_a_session_in_the_middle_keeps_the_others(self):
        sessions = [self.fg.connect() for _ in range(5)]
        try:
            sessions[1].sendall(b"x\r\n")
            self.assertEqual(recv_until_closed(sessions[1]), b"+Session closed\r\n")
            sessions[0].close()
            for s in sessions[2:]:
                s.sendall(b"n\r\n")
                self.assertEqual(recv_line(s), b"+No-op to you too\r\n")
        finally:
            for s in sessions:
                s.close()

    def test_hundred_concurrent_sessions(self):
        sessions = [self.fg.connect() for _ in range(100)]
        try:
            for s in sessions:
                s.sendall(b"n\r\n")
            for i, s in enumerate(sessions):
                self.assertEqual(recv_line(s), b"+No-op to you too\r\n", "session %d" % i)
            for s in reversed(sessions):
                s.sendall(b"t 0\r\n")
            for s in sessions:
                self.assertEqual(recv_line(s), b"+Port available at the moment.\r\n")
        finally:
            for s in sessions:
                s.close()

    def test_garbage_resets_and_floods_leave_it_serving(self):
        junk = bytes(range(256)) * 4 + b"\r\r\n\x00\x00\n+\r\n"
        for _ in range(20):
            s = self.fg.connect()
            s.sendall(junk)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()   # a reset
        flood = []
        for _ in range(300):
            flood.append(self.fg.connect())
        for s in flood:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        self.assertEqual(self.fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertIsNone(self.fg.proc.poll())


class Bounds(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_silent_client_is_dropped_after_five_seconds(self):
        fg = self.start()
        with fg.connect(timeout=15) as silent:
            silent.sendall(b"t 80")
            started = time.monotonic()
            self.assertEqual(recv_until_closed(silent, timeout=15), b"")
            self.assertGreater(time.monotonic() - started, 4.0)
            self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_overlong_line_closes_the_session_without_reply(self):
        fg = self.start()
        with fg.connect() as s:
            try:
                s.sendall(b"n" + b"a" * 5000 + b"\r\n")
            except OSError:
                pass
            try:
                data = recv_until_closed(s)
            except ConnectionResetError:
                data = b""
            self.assertEqual(data, b"")
        with fg.connect() as s:
            s.sendall(b"n" + b"a" * 4095 + b"\r\n")
            self.assertEqual(recv_line(s), b"+No-op to you too\r\n")


class Refusal(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_other_source_address_is_refused_after_its_report(self):
        fg = self.start()
        with fg.connect(source="127.0.0.2") as s:
            data = recv_until_closed(s)
        self.assertEqual(data, b"-Access denied\r\n")
        self.assertEqual(
            fg.wait_line("attempted to access"),
            "FerrygateW95: Computer at 127.0.0.2 attempted to access administrative port.  Connection was dropped.")
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")


class Lifecycle(FerrygateTest, unittest.TestCase):
    store_key = False

    def test_sigterm_ends_in_order(self):
        fg = self.start()
        open_session = fg.connect()
        # Served once, so that it is a session and not a connection still
        # waiting to be accepted (which the listener's close resets).
        open_session.sendall(b"n\r\n")
        self.assertEqual(recv_line(open_session), b"+No-op to you too\r\n")
        self.assertEqual(fg.stop(signal.SIGTERM), 0)
        self.assertEqual(fg.stderr_lines()[-1], "FerrygateW95: Ferrygate unloaded.")
        self.assertEqual(recv_until_closed(open_session), b"")
        open_session.close()
        # The administrative port is free again at once.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", fg.admin_port))

    def test_sigint_headless_is_a_confirmed_shutdown(self):
        fg = self.start()
        self.assertEqual(fg.stop(signal.SIGINT), 0)
        self.assertEqual(fg.stderr_lines()[-1], "FerrygateW95: Ferrygate unloaded.")

    def test_restart_at_once_on_the_same_port(self):
        fg = self.start()
        with fg.connect() as s:
            s.sendall(b"n\r\n")
            recv_line(s)
        self.assertEqual(fg.stop(), 0)
        again = self.start(admin_port=fg.admin_port)
        self.assertEqual(again.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertFalse(any("Could not listen" in l for l in again.stderr_lines()))

    def test_admin_port_held_is_reported_and_it_runs_on(self):
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        port = held.getsockname()[1]
        fg = Ferrygate(self.store, admin_port=port)
        self.programs.append(fg)
        self.assertEqual(
            fg.wait_line("Could not listen"),
            "FerrygateW95: Could not listen on administrative port %d.  Error code 98 returned. "
            "(Address already in use)" % port)
        time.sleep(0.3)
        self.assertIsNone(fg.proc.poll())
        self.assertEqual(fg.stop(), 0)
        self.assertEqual(fg.stderr_lines()[-1], "FerrygateW95: Ferrygate unloaded.")
        held.close()


if __name__ == "__main__":
    unittest.main()
