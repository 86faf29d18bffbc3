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

    def test_a_reload_runs_before_the_commands_sent_after_it(self):
        # Commands sent on a session opened before the signal, right after
        # it: the reload has run when they do.
        imported, added = free_port(), free_port()
        fg = self.start()
        session = fg.connect()
        self.addCleanup(session.close)
        session.sendall(b"n\r\n")
        self.assertEqual(recv_line(session), b"+No-op to you too\r\n")
        self.store.set_dword("NumRegistrations", 1)
        self.store.add_registration(0, imported, "127.0.0.1", self.echo.port, 6)
        fg.proc.send_signal(signal.SIGHUP)
        session.sendall(b"s %d\r\n+ %d 127.0.0.1 %d 6\r\n" % (imported, added, self.echo.port))
        self.assertEqual(recv_line(session), b"+Registration active\r\n")
        self.assertEqual(recv_line(session), b"+Registration active\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual(values["Port0"], ("REG_DWORD", imported))
        self.assertEqual(values["Port1"], ("REG_DWORD", added))
        self.assertTrue(forwards(imported) and forwards(added))

    def test_an_add_or_delete_after_an_import_without_a_reload_keeps_the_imported_slot(self):
        # The add and the delete read the count from the store, not from
        # what was loaded.
        first, imported, added = free_port(), free_port(), free_port()
        fg = self.start()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (first, self.echo.port)), b"+Registration active\r\n")
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(1, imported, "127.0.0.1", self.echo.port, 6)
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (added, self.echo.port)), b"+Registration active\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 3))
        self.assertEqual([values["Port%d" % n][1] for n in range(3)], [first, imported, added])
        # The delete of slot 0 moves the store's last slot into it, and
        # leaves the imported one in place.
        self.assertEqual(fg.command("- %d 6\r\n" % first), b"+Registration deleted\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual([values["Port%d" % n][1] for n in range(2)], [added, imported])
        self.assertNotIn("Port2", values)
        fg.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: forwards(imported)))
        self.assertTrue(forwards(added))

    def test_a_reload_writes_what_it_started_stopped_and_kept(self):
        kept, gone, new, busy = free_port(), free_port(), free_port(), free_port()
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(0, kept, "127.0.0.1", self.echo.port, 6)
        self.store.add_registration(1, gone, "127.0.0.1", self.echo.port, 6)
        fg = self.start()
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("0.0.0.0", busy))
        blocker.listen(1)
        self.store.set_dword("NumRegistrations", 3)
        self.store.add_registration(1, new, "127.0.0.1", self.echo.port, 6)
        self.store.add_registration(2, busy, "127.0.0.1", self.echo.port, 6)
        fg.proc.send_signal(signal.SIGHUP)
        line = "Reloaded the store: registrations: 1 started, 1 stopped, 1 kept, 1 not started"
        self.assertEqual(fg.wait_line("Reloaded the store"), line)

    def test_no_ferrygate_on_the_port(self):
        env = dict(os.environ, FERRYGATE_ADMIN_PORT=str(free_port()))
        p = subprocess.run([FERRYGATECTL, "reload"], env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn("nothing listens", p.stderr)


if __name__ == "__main__":
    unittest.main()
