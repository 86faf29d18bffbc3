"""Reading the store again while running (SIGHUP, `ferrygatectl reload`):
what is no longer stored stops, what is new starts, and what is unchanged
keeps running with its connections."""

import os
import signal
import socket
import subprocess
import unittest

from fgtest import (FERRYGATECTL, FerrygateTest, TcpEcho, free_port, needs_store, recv_line,
                    tcp_round_trip, wait_until)


def forwards(port):
    try:
        return tcp_round_trip(port, b"probe", timeout=2) == b"probe"
    except OSError:
        return False


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False


@needs_store
class Reload(FerrygateTest, unittest.TestCase):

    def setUp(self):
        super().setUp()
        self.echo = TcpEcho()
        self.addCleanup(self.echo.close)

    def reload(self, fg):
        env = dict(self.store.env(), FERRYGATE_ADMIN_PORT=str(fg.admin_port))
        return subprocess.run([FERRYGATECTL, "reload"], env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30)

    def test_stopped_started_and_kept_with_its_connection(self):
        kept, gone, new = free_port(), free_port(), free_port()
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(0, kept, "127.0.0.1", self.echo.port, 6)
        self.store.add_registration(1, gone, "127.0.0.1", self.echo.port, 6)
        fg = self.start()
        self.assertTrue(wait_until(lambda: forwards(kept) and forwards(gone)))
        held = socket.create_connection(("127.0.0.1", kept), timeout=5)
        self.addCleanup(held.close)
        held.sendall(b"before\n")
        self.assertEqual(recv_line(held), b"before\n")

        # Slot 1 now holds another registration; then the program is told.
        self.store.add_registration(1, new, "127.0.0.1", self.echo.port, 6)
        p = self.reload(fg)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("+Reload requested from process %d" % fg.proc.pid), p.stdout)
        self.assertTrue(wait_until(lambda: forwards(new)))
        self.assertTrue(wait_until(lambda: refused(gone)))
        held.sendall(b"after\n")
        self.assertEqual(recv_line(held), b"after\n")
        self.assertEqual(fg.command("s %d\r\n" % gone), b"-Registration not found\r\n")
        self.assertEqual(fg.command("s %d\r\n" % kept), b"+Registration active\r\n")
        # An add after the reload takes the next slot of what was read.
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (gone, self.echo.port)),
                         b"+Registration active\r\n")
        self.assertEqual(self.store.values()["NumRegistrations"], ("REG_DWORD", 3))

    def test_an_inactive_registration_is_started_again(self):
        port = free_port()
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", port))
        blocker.listen(1)
        self.store.set_dword("NumRegistrations", 1)
        self.store.add_registration(0, port, "127.0.0.1", self.echo.port, 6)
        fg = self.start()
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration exists but is not active\r\n")
        blocker.close()
        fg.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: forwards(port)))
        self.assertEqual(fg.command("s %d\r\n" % port), b"+Registration active\r\n")

    def test_no_ferrygate_on_the_port(self):
        env = dict(os.environ, FERRYGATE_ADMIN_PORT=str(free_port()))
        p = subprocess.run([FERRYGATECTL, "reload"], env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn("nothing listens", p.stderr)


if __name__ == "__main__":
    unittest.main()
