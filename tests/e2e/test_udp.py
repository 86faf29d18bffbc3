"""UDP registrations: replies passed back (udp=reply) with associations that
end when idle or at their limit, over IPv4 and IPv6; the one-way relay's
batches; the stop in both modes; descriptors under floods of senders.

Every address is on loopback; every wait is bounded.  Associations are seen
from outside as the program's UDP sockets connected to the internal
server's port (/proc/net/udp), so that no test depends on which port the
system hands out."""

import os
import random
import resource
import select
import signal
import socket
import threading
import time
import unittest

from fgtest import (WAIT, FerrygateTest, Harness, TcpEcho, UdpSink, free_port, needs_ipv6, recv_line,
                    recv_until_closed, socket_descriptors, socket_table, wait_until)

ACTIVE = b"+Registration active\r\n"



class UdpEcho:
    """A loopback UDP server that answers each datagram with b"re:" and the
    datagram, to its source, and keeps what it got as (source port, bytes)."""

    def __init__(self, host="127.0.0.1", port=0, answer=True):
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self.answer = answer
        self.got = []
        self._lock = threading.Lock()
        self.open(port)

    def open(self, port):
        self.sock = socket.socket(self.family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((self.host, port))
        self.port = self.sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, args=(self.sock,), daemon=True)
        self._thread.start()

    def _serve(self, sock):
        # A close does not end a receive under way: the loop looks at the
        # socket between short waits.
        while sock.fileno() >= 0:
            try:
                r, _, _ = select.select([sock], [], [], 0.05)
                if not r:
                    continue
                data, source = sock.recvfrom(70000)
            except (OSError, ValueError):
                return
            with self._lock:
                self.got.append((source[1], data))
            if self.answer:
                try:
                    sock.sendto(b"re:" + data, source)
                except OSError:
                    pass

    def wait_got(self, count, timeout=WAIT):
        """What it got once it has at least count datagrams (or the time is up)."""
        wait_until(lambda: len(self.received()) >= count, timeout)
        return self.received()

    def received(self):
        with self._lock:
            return list(self.got)

    def send_to(self, data, port):
        self.sock.sendto(data, (self.host, port))

    def close(self):
        self.sock.close()
        self._thread.join(5)


class Sender:
    """One external sender: its own socket, sending to the external port."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.target = (host, port)

    def send(self, data):
        self.sock.sendto(data, self.target)

    def receive(self, timeout=WAIT):
        """(bytes, source) or None after the time-out."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recvfrom(70000) if r else None

    def close(self):
        self.sock.close()


def associations(pid, internal_port):
    """The process's UDP sockets connected to internal_port: {inode: local port}."""
    mine = set(socket_descriptors(pid).values())
    return {row.inode: row.local[1] for row in socket_table("udp", "udp6")
            if row.inode in mine and row.remote[1] == internal_port}


def receive_queue(port):
    """The bytes waiting in the receive queue of the UDP socket bound to port
    (the first one found)."""
    for row in socket_table("udp", "udp6"):
        if row.local[1] == port:
            return row.rx_queue
    return None


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def limit_with_room(pid, room):
    """The descriptor limit under which the process can open room more: the
    system hands out the lowest free numbers, holes first."""
    taken = {int(name) for name in os.listdir("/proc/%d/fd" % pid)}
    limit = 0
    while limit - len([fd for fd in taken if fd < limit]) < room:
        limit += 1
    return limit


def metrics_page(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        return recv_until_closed(s).decode()


class UdpTest(FerrygateTest, unittest.TestCase):
    def echo(self, **kw):
        e = UdpEcho(**kw)
        self.addCleanup(e.close)
        return e

    def sender(self, port, host="127.0.0.1"):
        s = Sender(port, host)
        self.addCleanup(s.close)
        return s

    def add(self, fg, line):
        reply = fg.command(line + "\r\n")
        self.assertEqual(reply, ACTIVE, line)

    def reply_registration(self, fg, echo, options="", address="127.0.0.1"):
        port = free_port()
        self.add(fg, "+ %d %s %d 17 udp=reply %s" % (port, address, echo.port, options))
        return port

    def round_trip(self, sender, payload):
        sender.send(payload)
        got = sender.receive()
        self.assertIsNotNone(got, payload)
        return got

    def wait_associations(self, fg, echo, count, timeout=10.0):
        found = wait_until(lambda: len(associations(fg.proc.pid, echo.port)) == count, timeout)
        self.assertTrue(found, "associations: %r, wanted %d" % (associations(fg.proc.pid, echo.port), count))


class Replies(UdpTest):
    def test_each_sender_gets_its_own_replies_from_the_external_port(self):
        echo = self.echo()
        fg = self.start()
        port = self.reply_registration(fg, echo)
        senders = [self.sender(port) for _ in range(8)]
        # Every sender has a datagram under way before any reply is read.
        for rnd in range(4):
            for i, s in enumerate(senders):
                s.send(b"s%d r%d" % (i, rnd))
            for i, s in enumerate(senders):
                got = s.receive()
                self.assertEqual(got, (b"re:s%d r%d" % (i, rnd), ("127.0.0.1", port)))
        # The server saw one source per sender, the same one every time.
        sources = {}
        for source, data in echo.received():
            sources.setdefault(data.split()[0], set()).add(source)
        self.assertEqual(len(sources), 8)
        self.assertTrue(all(len(ports) == 1 for ports in sources.values()), sources)
        self.assertEqual(len(set().union(*sources.values())), 8)
        self.assertEqual(set(associations(fg.proc.pid, echo.port).values()), set().union(*sources.values()))
        # What the server sends unasked on one association reaches its sender alone.
        (source_of_3,) = sources[b"s3"]
        echo.send_to(b"news for 3", source_of_3)
        self.assertEqual(senders[3].receive(), (b"news for 3", ("127.0.0.1", port)))
        for i, s in enumerate(senders):
            if i != 3:
                self.assertIsNone(s.receive(0.1), i)

    def test_empty_datagrams_are_not_forwarded_either_way(self):
        echo = self.echo(answer=False)
        fg = self.start()
        port = self.reply_registration(fg, echo)
        s = self.sender(port)
        s.send(b"")
        s.send(b"first")
        got = echo.wait_got(1)
        self.assertEqual([data for _, data in got], [b"first"])
        source = got[0][0]
        echo.send_to(b"", source)
        echo.send_to(b"answer", source)
        self.assertEqual(s.receive(), (b"answer", ("127.0.0.1", port)))
        self.assertIsNone(s.receive(0.2))
        self.assertEqual([data for _, data in echo.received()], [b"first"])

    def test_an_association_ends_after_its_idle_time(self):
        echo = self.echo()
        fg = self.start()
        port = self.reply_registration(fg, echo, "udp-idle=2")
        s = self.sender(port)
        self.round_trip(s, b"one")
        (first,) = associations(fg.proc.pid, echo.port).items()
        self.wait_associations(fg, echo, 0)
        # Gone: what the server sends to its old source reaches nobody, and
        # the sender's next datagram opens a new association.
        echo.send_to(b"late", first[1])
        self.assertIsNone(s.receive(0.2))
        self.assertEqual(self.round_trip(s, b"two")[0], b"re:two")
        (second,) = associations(fg.proc.pid, echo.port).items()
        self.assertNotEqual(second[0], first[0])

    def test_replies_alone_keep_an_association(self):
        # With replies only, no datagram from the sender, the association
        # lives on past its idle time as long as they come.
        echo = self.echo(answer=False)
        fg = self.start()
        port = self.reply_registration(fg, echo, "udp-idle=3")
        s = self.sender(port)
        s.send(b"start")
        source = echo.wait_got(1)[0][0]
        (inode,) = associations(fg.proc.pid, echo.port)
        for i in range(16):
            echo.send_to(b"tick %d" % i, source)
            self.assertEqual(s.receive(), (b"tick %d" % i, ("127.0.0.1", port)))
            time.sleep(0.25)
        self.assertEqual(list(associations(fg.proc.pid, echo.port)), [inode])

    def test_the_least_recently_used_association_goes_at_the_limit(self):
        echo = self.echo()
        fg = self.start()
        port = self.reply_registration(fg, echo, "udp-max=2")
        a, b, c = self.sender(port), self.sender(port), self.sender(port)
        self.round_trip(a, b"a1")
        self.round_trip(b, b"b1")
        self.round_trip(a, b"a2")     # b is now the least recently used
        self.round_trip(c, b"c1")
        source = {data: port for port, data in echo.received()}
        self.assertEqual(source[b"a1"], source[b"a2"])
        self.assertEqual(set(associations(fg.proc.pid, echo.port).values()), {source[b"a1"], source[b"c1"]})
        # b's association went: what the server sends to its source no
        # longer reaches b; a's is still there.
        echo.send_to(b"for b", source[b"b1"])
        echo.send_to(b"for a", source[b"a1"])
        self.assertEqual(a.receive(), (b"for a", ("127.0.0.1", port)))
        self.assertIsNone(b.receive(0.2))
        # b comes back, with a new association in place of c's, which the
        # datagram for a made the least recently used.
        self.round_trip(b, b"b2")
        last_source, last_data = echo.received()[-1]
        self.assertEqual(last_data, b"b2")
        self.assertEqual(set(associations(fg.proc.pid, echo.port).values()), {source[b"a1"], last_source})

    @needs_ipv6
    def test_ipv6_senders_and_internal_servers(self):
        fg = self.start()
        cases = [
            # listen option, sender's address, internal server's address
            ("listen=::1", "::1", "::1"),
            ("listen=::", "127.0.0.1", "::1"),
            ("listen=::", "::1", "127.0.0.1"),
            ("", "127.0.0.1", "::1"),
        ]
        for listen, source, internal in cases:
            with self.subTest(listen=listen, source=source, internal=internal):
                echo = self.echo(host=internal)
                port = self.reply_registration(fg, echo, listen, address=internal)
                s = self.sender(port, source)
                data, reply_source = self.round_trip(s, b"over " + source.encode())
                self.assertEqual(data, b"re:over " + source.encode())
                self.assertEqual(reply_source[:2], (source, port))
                self.assertEqual(len(associations(fg.proc.pid, echo.port)), 1)

    def replies_come_from_where_requests_went(self, listen, clients):
        """For each (family, address) of clients, a connected client and one
        that reads the source: each sends to the registration's port on that
        address, and every reply must come from there."""
        echo = self.echo()
        fg = self.start()
        port = self.reply_registration(fg, echo, listen)
        pairs = []
        for family, address in clients:
            connected = socket.socket(family, socket.SOCK_DGRAM)
            self.addCleanup(connected.close)
            connected.connect((address, port))
            loose = socket.socket(family, socket.SOCK_DGRAM)
            self.addCleanup(loose.close)
            pairs.append((address, connected, loose))
        for rnd in range(3):
            for address, connected, loose in pairs:
                with self.subTest(listen=listen, address=address, round=rnd):
                    payload = b"to %s %d" % (address.encode(), rnd)
                    connected.send(b"c " + payload)
                    r, _, _ = select.select([connected], [], [], 5.0)
                    self.assertTrue(r, "no reply on the connected socket")
                    self.assertEqual(connected.recv(100), b"re:c " + payload)
                    loose.sendto(b"l " + payload, (address, port))
                    r, _, _ = select.select([loose], [], [], 5.0)
                    self.assertTrue(r, "no reply")
                    data, source = loose.recvfrom(100)
                    self.assertEqual((data, source[:2]), (b"re:l " + payload, (address, port)))

    def test_each_reply_comes_from_the_address_its_request_came_to(self):
        # A listener on every IPv4 address, two addresses of loopback.
        self.replies_come_from_where_requests_went(
            "", [(socket.AF_INET, "127.0.0.2"), (socket.AF_INET, "127.0.0.1")])

    @needs_ipv6
    def test_each_reply_comes_from_the_address_its_request_came_to_on_both_families(self):
        # "::" takes IPv4 clients too, which it sees as ::ffff:127.0.0.2.
        self.replies_come_from_where_requests_went(
            "listen=::", [(socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")])

    def test_a_refusing_internal_server_ends_nothing(self):
        # The internal server is away for a while: the association's sends
        # and receives fail (the system's answer to a datagram to a closed
        # port), each datagram is dropped, and the registration serves on
        # once the server is back on its port.
        echo = self.echo(port=free_port())
        fg = self.start()
        port = self.reply_registration(fg, echo)
        s = self.sender(port)
        self.round_trip(s, b"before")
        internal = echo.port
        echo.close()
        for i in range(5):
            s.send(b"while away %d" % i)
        self.assertIsNone(s.receive(0.3))
        echo.open(internal)
        echo.got.clear()
        self.assertEqual(self.round_trip(s, b"after")[0], b"re:after")
        self.assertEqual(fg.command("p %d 17\r\n" % port), ACTIVE)
        self.assertEqual(len(associations(fg.proc.pid, echo.port)), 1)


class Descriptors(UdpTest):
    def settle(self, fg, echo, port):
        """The relay thread under way with no association: its descriptor count."""
        self.round_trip(self.sender(port), b"warm-up")
        self.wait_associations(fg, echo, 0)
        return descriptors(fg.proc.pid)

    def flood(self, port, count):
        senders = []
        for i in range(count):
            s = Sender(port)
            s.send(b"flood %d" % i)
            senders.append(s)
        for s in senders:
            s.close()

    def test_a_flood_of_senders_stays_within_the_limit_and_leaves_nothing(self):
        echo = self.echo()
        fg = self.start()
        port = self.reply_registration(fg, echo, "udp-idle=1 udp-max=16")
        idle = self.settle(fg, echo, port)
        self.flood(port, 400)
        echo.wait_got(401, 5.0)
        self.assertLessEqual(len(associations(fg.proc.pid, echo.port)), 16)
        self.assertLessEqual(descriptors(fg.proc.pid), idle + 16)
        self.wait_associations(fg, echo, 0)
        self.assertEqual(descriptors(fg.proc.pid), idle)

    def test_when_descriptors_run_out_the_least_recently_used_association_makes_room(self):
        echo = self.echo()
        fg = self.start()
        # The associations outlive the flood and the looks at them.
        port = self.reply_registration(fg, echo, "udp-idle=3")
        self.settle(fg, echo, port)
        limits = resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE)
        room = 5
        resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE, (limit_with_room(fg.proc.pid, room), limits[1]))
        self.flood(port, 100)
        # Each new sender past the descriptors ends the least recently used
        # association and takes its place: every datagram is sent on, and
        # the associations never hold more than there was room for.
        self.assertEqual(len(echo.wait_got(101, 10.0)), 101)
        self.assertLessEqual(len(associations(fg.proc.pid, echo.port)), room)
        self.wait_associations(fg, echo, 0)
        resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE, limits)
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(self.round_trip(self.sender(port), b"again")[0], b"re:again")
        self.assertIsNone(fg.proc.poll())

    def test_senders_never_take_the_descriptors_of_the_rest(self):
        # 400 senders on one registration, under a limit of 256 descriptors:
        # the associations of all registrations hold at most half of them,
        # so the administrative port and a TCP registration are served, and
        # a new sender still gets its replies.
        echo = self.echo()
        fg = self.start(env={"FERRYGATE_RELAY_THREADS": "2"})
        tcp_echo = TcpEcho()
        self.addCleanup(tcp_echo.close)
        tcp_port = free_port()
        self.add(fg, "+ %d 127.0.0.1 %d 6" % (tcp_port, tcp_echo.port))
        port = self.reply_registration(fg, echo, "udp-idle=600")
        limit = 256
        limits = resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE, (limit, limits[1]))
        self.flood(port, 400)
        self.assertTrue(wait_until(lambda: receive_queue(port) == 0, 10.0), "the flood was never read")
        self.assertTrue(wait_until(lambda: len(echo.received()) >= limit // 2, 10.0), len(echo.received()))
        self.assertLessEqual(len(associations(fg.proc.pid, echo.port)), limit // 2)
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for i in range(20):
            c = socket.create_connection(("127.0.0.1", tcp_port), timeout=5)
            clients.append(c)
            c.sendall(b"client %d" % i)
            self.assertEqual(c.recv(100), b"client %d" % i)
        for i in range(3):
            self.assertEqual(self.round_trip(self.sender(port), b"new %d" % i)[0], b"re:new %d" % i)
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertIsNone(fg.proc.poll())


class OneWay(UdpTest):
    def test_a_burst_arrives_whole_and_in_order(self):
        # Bursts of datagrams of every size, empty ones among them: each
        # datagram that is not empty arrives once, whole, in its order.
        sink = UdpSink()
        self.addCleanup(sink.close)
        fg = self.start()
        port = free_port()
        self.add(fg, "+ %d 127.0.0.1 %d 17" % (port, sink.port))
        rng = random.Random(5)
        s = self.sender(port)
        sequence = 0
        for burst in range(20):
            expected = []
            for _ in range(48):
                size = rng.choice([0, 0, 1, 12, 64, 700, 1400, 3000])
                payload = (b"%08d" % sequence + os.urandom(size))[:size] if size else b""
                if size:
                    expected.append(payload)
                s.send(payload)
                sequence += 1
            got = []
            while len(got) < len(expected):
                datagram = sink.receive()
                self.assertIsNotNone(datagram, "burst %d: %d of %d" % (burst, len(got), len(expected)))
                got.append(datagram[0])
            self.assertEqual(got, expected, "burst %d" % burst)
        self.assertIsNone(sink.receive(0.2))

    def test_a_failed_send_ends_the_relay_with_its_box(self):
        # Internal port 0: the system refuses every send, and sends nothing.
        metrics = free_port()
        fg = self.start(env={"FERRYGATE_METRICS_PORT": str(metrics)})
        port = free_port()
        self.add(fg, "+ %d 127.0.0.1 0 17" % port)
        active = "ferrygate_registration_active{port=\"%d\",protocol=\"udp\",slot=\"0\"} " % port
        self.assertIn(active + "1\n", metrics_page(metrics))
        s = self.sender(port)
        s.send(b"refused")
        box = "FerrygateW95: Error writing UDP packet on port %d.  Check the internal server." % port
        self.assertEqual(fg.wait_line(box), box)
        s.send(b"not read")
        # The status keeps its answer; the metrics page says that the relay
        # no longer runs.
        self.assertEqual(fg.command("p %d 17\r\n" % port), ACTIVE)
        self.assertTrue(wait_until(lambda: active + "0\n" in metrics_page(metrics)))
        self.assertEqual(sum(1 for line in fg.stderr_lines() if line == box), 1)
        # A reload starts it again: it runs, and fails again at its next send.
        fg.proc.send_signal(signal.SIGHUP)
        self.assertTrue(fg.wait_line("Reloaded the store"))
        self.assertIn(active + "1\n", metrics_page(metrics))
        # (Its second box, the same text within 10 s, is counted rather than
        # written again: the relay's end shows on the metrics page.)
        self.sender(port).send(b"refused again")
        self.assertTrue(wait_until(lambda: active + "0\n" in metrics_page(metrics)))


def datagram_counts(fg, port):
    """(datagrams-forwarded, datagrams-dropped) of the UDP registration on port."""
    with fg.connect() as s:
        s.sendall(b"c %d 17\r\n" % port)
        words = dict(w.split("=", 1) for w in recv_line(s)[1:].decode().split())
        recv_line(s)
    return int(words["datagrams-forwarded"]), int(words["datagrams-dropped"])


class SystemDrops(UdpTest):
    def test_datagrams_that_the_system_drops_count_as_dropped(self):
        # The relay is held (the process stopped) while a burst larger than
        # any receive buffer comes: the system drops what does not fit, and
        # once the relay runs again every datagram of the burst is counted,
        # sent on or dropped.
        for options in ("", "udp=reply"):
            with self.subTest(options=options):
                echo = self.echo(answer=False)
                fg = self.start()
                port = free_port()
                self.add(fg, "+ %d 127.0.0.1 %d 17 %s" % (port, echo.port, options))
                s = self.sender(port)
                s.send(b"first")
                echo.wait_got(1)
                self.assertEqual(datagram_counts(fg, port), (1, 0))
                burst = 400
                os.kill(fg.proc.pid, signal.SIGSTOP)
                self.addCleanup(lambda pid=fg.proc.pid: fg.proc.poll() is None and os.kill(pid, signal.SIGCONT))
                self.assertTrue(wait_until(lambda: process_state(fg.proc.pid) == "T"))
                for _ in range(burst):
                    s.send(b"x" * 60000)
                os.kill(fg.proc.pid, signal.SIGCONT)
                self.assertTrue(wait_until(lambda: sum(datagram_counts(fg, port)) == 1 + burst, 10.0),
                                datagram_counts(fg, port))
                forwarded, dropped = datagram_counts(fg, port)
                self.assertGreater(dropped, 0)
                # The receive buffer took a few MiB of the burst (as root,
                # past the system's usual bound of about 200 KiB).
                self.assertGreater(forwarded, 1 + (60 if os.geteuid() == 0 else 2), (forwarded, dropped))


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Stop(UdpTest):
    def test_the_wake_stops_both_modes_and_every_association_is_closed(self):
        for options in ((), ("udp=reply",)):
            with self.subTest(options=options):
                echo = self.echo()
                h = Harness(echo.port, protocol=17, options=options)
                self.addCleanup(h.finish)
                for i in range(5):
                    self.sender(h.port).send(b"sender %d" % i)
                echo.wait_got(5)
                if options:
                    self.assertEqual(len(associations(h.proc.pid, echo.port)), 5)
                ms, ended, before, after = h.stop()
                self.assertTrue(ended)
                self.assertEqual(h.stop_how, "woken")
                self.assertEqual(after, before, "descriptors left open")
                self.assertEqual(h.finish(), (0, []), h.err)

    def test_delete_and_shutdown_close_every_association(self):
        echo = self.echo()
        fg = self.start()
        deleted = self.reply_registration(fg, echo)
        for i in range(3):
            self.round_trip(self.sender(deleted), b"d%d" % i)
        self.assertEqual(fg.command("- %d 17\r\n" % deleted), b"+Registration deleted\r\n")
        self.assertEqual(associations(fg.proc.pid, echo.port), {})
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind(("0.0.0.0", deleted))     # the port is free again
        kept = self.reply_registration(fg, echo)
        for i in range(3):
            self.round_trip(self.sender(kept), b"k%d" % i)
        self.assertEqual(fg.stop(), 0)
        self.assertEqual(fg.stderr_lines()[-1], "FerrygateW95: Ferrygate unloaded.")


if __name__ == "__main__":
    unittest.main()
