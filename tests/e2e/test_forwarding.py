"""Forwarding as the store says: the registration commands, the store after
each, the forwarder lifecycle and the UDP relay."""

import os
import signal
import socket
import time
import unittest

from fgtest import (KEY, Ferrygate, FerrygateTest, Harness, Store, TcpEcho, UdpSink, free_port, make_realtime,
                    recv_line, some_cpu, tcp_round_trip, wait_until)

REGISTRY_REPLY = b"-Could not create registry key!  Ask administrator to check permissions.\r\n"
REGISTRY_BOX = ("FerrygateW95: Could not create registry key!  Check the permissions on HKEY_LOCAL_MACHINE\\SYSTEM"
                "\\CurrentControlSet\\Services\\Ferrygate\\Parameters and ensure this service has KEY_QUERY_VALUE "
                "and KEY_SET_VALUE rights on the key.")


def slot(values, n):
    """The four values of slot n as (port, type, internal port, address), or None."""
    names = ["Port%d" % n, "Type%d" % n, "InternalPort%d" % n, "InternalAddress%d" % n]
    if not any(name in values for name in names):
        return None
    return tuple(values.get(name, (None, None))[1] for name in names)


class Commands(FerrygateTest, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.echo = TcpEcho()
        self.addCleanup(self.echo.close)

    def test_add_status_delete_and_the_store_after_each(self):
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, self.echo.port)),
                         b"+Registration active\r\n")
        self.assertEqual(tcp_round_trip(port, b"hello"), b"hello")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 1))
        self.assertEqual(slot(values, 0), (port, 6, self.echo.port, "127.0.0.1"))
        self.assertEqual(fg.command("s %d\r\n" % (port + 65536)), b"+Registration active\r\n")
        self.assertEqual(fg.command("- %d 17\r\n" % port), b"-Registration not found or already deleted\r\n")
        self.assertEqual(fg.command("- %d 6\r\n" % port), b"+Registration deleted\r\n")
        self.assertEqual(fg.command("- %d 6\r\n" % port), b"-Registration not found or already deleted\r\n")
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 0))
        self.assertIsNone(slot(values, 0))
        # The port is free again at once: a new listener can have it.  A
        # connection that the relay closed itself may still hold the port in
        # TIME_WAIT, which keeps off only a bind without SO_REUSEADDR; a live
        # listener keeps this one off too.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen()

    def test_compaction_and_list_order_after_restart(self):
        fg = self.start()
        ports = [free_port() for _ in range(3)]
        for p in ports:   # X, Y, Z in slots 0, 1, 2
            self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (p, self.echo.port)), b"+Registration active\r\n")
        x, y, z = ports
        self.assertEqual(fg.command("- %d 6\r\n" % x), b"+Registration deleted\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual(slot(values, 0), (z, 6, self.echo.port, "127.0.0.1"))
        self.assertEqual(slot(values, 1), (y, 6, self.echo.port, "127.0.0.1"))
        self.assertIsNone(slot(values, 2))
        self.assertEqual(fg.stop(), 0)
        fg = self.start()
        for p in (y, z):
            self.assertEqual(tcp_round_trip(p, b"after restart"), b"after restart")
        # Deleting Z (now slot 0) moves Y into slot 0.
        self.assertEqual(fg.command("- %d 6\r\n" % z), b"+Registration deleted\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 1))
        self.assertEqual(slot(values, 0), (y, 6, self.echo.port, "127.0.0.1"))
        self.assertIsNone(slot(values, 1))

    def test_type_zero_is_tcp_and_loads_as_six(self):
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 0\r\n" % (port, self.echo.port)), b"+Registration active\r\n")
        self.assertEqual(tcp_round_trip(port, b"zero"), b"zero")
        self.assertEqual(fg.command("- %d 6\r\n" % port), b"-Registration not found or already deleted\r\n")
        self.assertEqual(slot(self.store.values(), 0)[1], 0)
        self.assertEqual(fg.stop(), 0)
        fg = self.start()
        self.assertEqual(fg.command("- %d 0\r\n" % port), b"-Registration not found or already deleted\r\n")
        self.assertEqual(fg.command("- %d 6\r\n" % port), b"+Registration deleted\r\n")

    def test_refused_protocol_rolls_back(self):
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 5\r\n" % (port, self.echo.port)),
                         b"-Could not bind to port %d.  It is probably in use.\r\n" % port)
        self.assertEqual(fg.wait_line("Could not bind"), "FerrygateW95: Could not bind to port %d." % port)
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        values = self.store.values()
        self.assertEqual(values.get("NumRegistrations", ("REG_DWORD", 0))[1], 0)
        self.assertIsNone(slot(values, 0))

    def test_same_port_twice(self):
        fg = self.start()
        port = free_port()
        sink = UdpSink()
        self.addCleanup(sink.close)
        add = "+ %d 127.0.0.1 %d %d\r\n"
        self.assertEqual(fg.command(add % (port, self.echo.port, 6)), b"+Registration active\r\n")
        self.assertEqual(fg.command(add % (port, self.echo.port, 6)),
                         b"-Could not bind to port %d.  It is probably in use.\r\n" % port)
        self.assertEqual(fg.command(add % (port, sink.port, 17)), b"+Registration active\r\n")
        self.assertEqual(self.store.values()["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual(tcp_round_trip(port, b"tcp"), b"tcp")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"udp", ("127.0.0.1", port))
        got = sink.receive()
        self.assertIsNotNone(got)
        self.assertEqual(got[0], b"udp")

    def test_odd_lines_give_defined_replies(self):
        fg = self.start()
        cases = [
            b"+\r\n", b"+ \r\n", b"+ abc def ghi jkl\r\n", b"+ -1 127.0.0.1 -1 -6\r\n",
            b"- 99999999999999999999 6\r\n", b"-\r\n", b"s\r\n", b"s -0\r\n", b"s 99999999999999999999\r\n",
        ]
        with fg.connect() as s:
            for line in cases:
                s.sendall(line)
                reply = recv_line(s)
                self.assertTrue(reply[:1] in (b"+", b"-") and reply.endswith(b"\r\n"), (line, reply))
        self.assertIsNone(fg.proc.poll())

    def test_internal_address_that_is_no_address_is_accepted(self):
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d nowhere.example %d 6\r\n" % (port, self.echo.port)),
                         b"+Registration active\r\n")
        self.assertEqual(slot(self.store.values(), 0)[3], "nowhere.example")
        # A client's connection goes nowhere: the connect fails at once.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.settimeout(5)
            self.assertEqual(c.recv(10), b"")
        self.assertTrue(fg.wait_line("Could not connect to nowhere.example:%d." % self.echo.port))

    def test_long_address_is_cut_to_fifteen(self):
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.000.000.0012%d 6\r\n" % (port, self.echo.port)),
                         b"+Registration active\r\n")
        self.assertEqual(slot(self.store.values(), 0), (port, 6, self.echo.port, "127.000.000.001"))


class StoreTroubles(FerrygateTest, unittest.TestCase):
    def test_loaded_registration_on_a_held_port(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        held_port = held.getsockname()[1]
        free = free_port()
        self.store.add_registration(0, held_port, "127.0.0.1", echo.port, 6)
        self.store.add_registration(1, free, "127.0.0.1", echo.port, 6)
        self.store.set_dword("NumRegistrations", 2)
        fg = self.start()
        self.assertEqual(fg.wait_line("Could not bind"), "FerrygateW95: Could not bind to port %d." % held_port)
        self.assertEqual(fg.command("s %d\r\n" % held_port), b"-Registration exists but is not active\r\n")
        self.assertEqual(tcp_round_trip(free, b"next"), b"next")
        # Deleting the inactive one needs no wake-up and changes the store.
        self.assertEqual(fg.command("- %d 6\r\n" % held_port), b"+Registration deleted\r\n")
        self.assertEqual(self.store.values()["NumRegistrations"], ("REG_DWORD", 1))
        held.close()

    def test_missing_key_makes_every_add_fail(self):
        self.store.reg("delete", KEY, "/f")
        fg = self.start()
        for _ in range(2):
            self.assertEqual(fg.command("+ %d 127.0.0.1 9 6\r\n" % free_port()), REGISTRY_REPLY)
        self.assertEqual(fg.wait_line("Could not create registry key"), REGISTRY_BOX)

    def test_delete_fails_cleanly_when_the_key_is_gone(self):
        echo = TcpEcho()
        self.addCleanup(echo.close)
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), b"+Registration active\r\n")
        self.store.reg("delete", KEY, "/f")
        self.assertEqual(fg.command("- %d 6\r\n" % port), REGISTRY_REPLY)
        # Nothing changed: it still forwards and is still listed.
        self.assertEqual(fg.command("s %d\r\n" % port), b"+Registration active\r\n")
        self.assertEqual(tcp_round_trip(port, b"still"), b"still")


class Udp(FerrygateTest, unittest.TestCase):
    def test_datagrams_forwarded_whole_one_way(self):
        sink = UdpSink()
        self.addCleanup(sink.close)
        fg = self.start()
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 17\r\n" % (port, sink.port)), b"+Registration active\r\n")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            u.sendto(b"", ("127.0.0.1", port))                 # not forwarded
            for size in (1, 4, 1400, 9000, 65507):
                payload = os.urandom(size)
                u.sendto(payload, ("127.0.0.1", port))
                got = sink.receive()
                self.assertIsNotNone(got, size)
                self.assertEqual(got[0], payload, size)
                relay_address = got[1]
                # A reply to the relay's socket never reaches the sender.
                sink.sock.sendto(b"reply", relay_address)
            u.setblocking(False)
            time.sleep(0.2)
            with self.assertRaises(BlockingIOError):
                u.recvfrom(100)
        self.assertIsNone(sink.receive(0.2))

    def test_deletes_forward_nothing_of_their_own(self):
        # The program runs on one processor and each relay thread at
        # real-time priority, so that a relay thread that a delete wakes runs
        # at once, before the delete goes on: whatever wakes it, the thread
        # must already see that it is to stop, and forward nothing more.
        sink = UdpSink()
        self.addCleanup(sink.close)
        fg = self.start(cpu=some_cpu())
        with fg.connect() as admin:
            for i in range(20):
                port = free_port()
                threads = fg.threads()
                admin.sendall(b"+ %d 127.0.0.1 %d 17\r\n" % (port, sink.port))
                self.assertEqual(recv_line(admin), b"+Registration active\r\n")
                make_realtime(fg.threads() - threads)
                # Once this has come, the relay thread waits in its receive.
                probe = b"probe %d" % i
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(probe, ("127.0.0.1", port))
                got = sink.receive()
                self.assertEqual(got and got[0], probe, "round %d" % i)
                admin.sendall(b"- %d 17\r\n" % port)
                self.assertEqual(recv_line(admin), b"+Registration deleted\r\n")
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("0.0.0.0", port))   # the port is free again
        self.assertIsNone(sink.receive(0.5))

    def test_port_zero_registrations_stop(self):
        sink = UdpSink()
        self.addCleanup(sink.close)
        echo = TcpEcho()
        self.addCleanup(echo.close)
        fg = self.start()
        self.assertEqual(fg.command("+ 0 127.0.0.1 %d 17\r\n" % sink.port), b"+Registration active\r\n")
        self.assertEqual(fg.command("+ 0 127.0.0.1 %d 6\r\n" % echo.port), b"+Registration active\r\n")
        self.assertEqual(fg.command("s 0\r\n"), b"+Registration active\r\n")
        self.assertEqual(fg.command("- 0 17\r\n"), b"+Registration deleted\r\n")
        self.assertEqual(fg.command("- 0 6\r\n"), b"+Registration deleted\r\n")
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(fg.stop(), 0)


class Stop(unittest.TestCase):
    def test_a_stop_wakes_its_relay_thread(self):
        # A relay thread waits without a time-out; a stop wakes it and returns
        # within milliseconds.  One that did not wake it would return only
        # after its wait of 1000 ms for the thread and the shutdown of the
        # socket under it.  The bound lies far from both.  The relay thread
        # runs at real-time priority on the stop's processor, so that it runs
        # the moment it is woken, before the stop goes on.
        for protocol in (6, 17, 6, 17, 6, 17):
            with self.subTest(protocol=protocol):
                self.check_stop(protocol)

    def check_stop(self, protocol):
        if protocol == 6:
            server = socket.socket()
            self.addCleanup(server.close)
            server.bind(("127.0.0.1", 0))
            server.listen(8)
            server.settimeout(5)
            internal_port = server.getsockname()[1]
        else:
            sink = UdpSink()
            self.addCleanup(sink.close)
            internal_port = sink.port
        h = Harness(internal_port, protocol=protocol, cpu=some_cpu())
        self.addCleanup(h.finish)
        make_realtime(h.relay_threads())
        # Served once, so that the relay thread is in its wait.
        if protocol == 6:
            client = h.connect()
            self.addCleanup(client.close)
            conn = server.accept()[0]
            self.addCleanup(conn.close)
            client.sendall(b"x")
            self.assertEqual(conn.recv(1), b"x")
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.sendto(b"x", ("127.0.0.1", h.port))
            got = sink.receive()
            self.assertEqual(got and got[0], b"x")
        ms, ended, before, after = h.stop()
        self.assertTrue(ended)
        self.assertLess(ms, 500)
        self.assertEqual(after, before, "descriptors left open")
        self.assertEqual(h.finish(), (0, []), h.err)


class Lifecycle(FerrygateTest, unittest.TestCase):
    def test_sigterm_with_active_registrations_and_restart_restores_them(self):
        sink = UdpSink()
        self.addCleanup(sink.close)
        echo = TcpEcho()
        self.addCleanup(echo.close)
        fg = self.start()
        tcp_port, udp_port = free_port(), free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (tcp_port, echo.port)), b"+Registration active\r\n")
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 17\r\n" % (udp_port, sink.port)), b"+Registration active\r\n")
        client = socket.create_connection(("127.0.0.1", tcp_port), timeout=5)   # a pair open at shutdown
        self.assertEqual(fg.stop(), 0)
        self.assertEqual(fg.stderr_lines()[-1], "FerrygateW95: Ferrygate unloaded.")
        client.close()
        fg = self.start()
        self.assertEqual(tcp_round_trip(tcp_port, b"restored"), b"restored")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"restored", ("127.0.0.1", udp_port))
        got = sink.receive()
        self.assertIsNotNone(got)
        self.assertEqual(got[0], b"restored")
        self.assertEqual(fg.command("s %d\r\n" % udp_port), b"+Registration active\r\n")


if __name__ == "__main__":
    unittest.main()


class LateRelayThread(FerrygateTest, unittest.TestCase):
    """A relay thread held by its own box outlives the delete's wait."""

    def test_delete_while_the_relay_shows_a_box(self):
        from test_terminal import OK_PROMPT
        p = self.start_terminal()
        port = free_port()
        self.assertEqual(p.command("+ %d no.address 9 6\r\n" % port), b"+Registration active\r\n")
        client = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(client.close)
        p.wait_text("Could not connect to no.address:9.")
        p.wait_text(OK_PROMPT)
        # The relay thread waits for the box: the delete's wait runs out, yet
        # the delete succeeds and the port is free at once.
        self.assertEqual(p.command("- %d 6\r\n" % port), b"+Registration deleted\r\n")
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
        echo = TcpEcho()
        self.addCleanup(echo.close)
        self.assertEqual(p.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), b"+Registration active\r\n")
        self.assertEqual(tcp_round_trip(port, b"new one"), b"new one")
        # The late thread ends once its box is closed; nothing breaks.
        p.type("\r")
        time.sleep(1.5)
        self.assertEqual(tcp_round_trip(port, b"still"), b"still")
        self.assertEqual(p.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(p.stop(), 0)
        self.assertNotIn("Sanitizer", p.text())
