"""The headless host: SIGINT and SIGTERM are each a confirmed shutdown that
stops everything in order, with the final box as the last line."""

import signal
import socket
import unittest

from fgtest import FerrygateTest, HAVE_STORE_TOOL, free_port, needs_store


def bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


class HeadlessStopTest(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def assert_stops_in_order(self, p, sig):
        self.assertEqual(p.stop(sig), 0)
        lines = [line for line in p.stderr_lines() if line]
        self.assertEqual(lines[-1], "FerrygateW95: Ferrygate unloaded.")
        self.assertEqual(lines.count("FerrygateW95: Ferrygate unloaded."), 1)
        self.assertTrue(bindable(p.admin_port, socket.SOCK_STREAM))

    def test_each_signal_is_a_confirmed_shutdown(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = self.start()
                # A session left open does not hold the stop.
                with p.connect() as s:
                    s.sendall(b"n\r\n")
                    self.assert_stops_in_order(p, sig)

    @needs_store
    def test_forwarded_ports_are_free_afterwards(self):
        tcp, udp = free_port(), free_port()
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(0, tcp, "127.0.0.1", free_port(), 6)
        self.store.add_registration(1, udp, "127.0.0.1", free_port(), 17)
        p = self.start()
        self.assertEqual(p.command("s %d\r\n" % tcp), b"+Registration active\r\n")
        self.assertEqual(p.command("s %d\r\n" % udp), b"+Registration active\r\n")
        self.assertFalse(bindable(tcp, socket.SOCK_STREAM))
        self.assertFalse(bindable(udp, socket.SOCK_DGRAM))
        self.assert_stops_in_order(p, signal.SIGTERM)
        self.assertTrue(bindable(tcp, socket.SOCK_STREAM))
        self.assertTrue(bindable(udp, socket.SOCK_DGRAM))


if __name__ == "__main__":
    unittest.main()
