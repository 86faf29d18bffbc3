"""What the registrations have done: the "c" command, `ferrygatectl stats`
and the metrics page, against the bytes, connections and datagrams sent."""

import socket
import subprocess
import unittest

from fgtest import (FERRYGATECTL, FerrygateTest, TcpEcho, UdpSink, free_port, needs_store, recv_line,
                    recv_until_closed, tcp_round_trip, wait_peer_sent_end, wait_until)
from test_relay_threads import sockets_per_relay_thread

ACTIVE = b"+Registration active\r\n"


def stats(fg, port=None):
    """The "c" data lines as {(port, protocol): {key: value}}, and the reply."""
    with fg.connect() as s:
        s.sendall(b"c\r\n" if port is None else b"c %d\r\n" % port)
        rows = {}
        while True:
            line = recv_line(s)
            if not line.startswith(b"*"):
                return rows, line
            words = dict(w.split("=", 1) for w in line[1:].decode().split())
            rows[(int(words["port"]), words["protocol"])] = words


def row_when(fg, port, protocol, key, value):
    """The registration's row once key has reached value (None after the
    bounded wait)."""
    def reached():
        row = stats(fg, port)[0][(port, protocol)]
        return row if row[key] == value else None
    return wait_until(reached)


def http_get(port, path, source="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(5)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
        return recv_until_closed(s)


@needs_store
class Counters(FerrygateTest, unittest.TestCase):

    def test_tcp_counts_follow_the_bytes_and_connections(self):
        fg = self.start()
        echo = TcpEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), ACTIVE)
        payloads = [b"a" * 1000, b"b" * 70000]
        for payload in payloads:
            self.assertEqual(tcp_round_trip(port, payload), payload)
        total = sum(len(p) for p in payloads)
        row = row_when(fg, port, "tcp", "open", "0")
        self.assertTrue(row, "the connections never counted as closed")
        self.assertEqual((row["connections"], row["bytes-in"], row["bytes-out"]), ("2", str(total), str(total)))
        self.assertEqual((row["status"], row["failed-connects"], row["last-error"]), ("active", "0", "0"))
        # A connection held open counts as open.
        held = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(held.close)
        held.sendall(b"x")
        self.assertEqual(held.recv(1), b"x")
        self.assertEqual(stats(fg, port)[0][(port, "tcp")]["open"], "1")

    def test_failed_connects_and_the_last_error(self):
        fg = self.start()
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))     # bound, never listening: connects are refused
        self.addCleanup(refusing.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, refusing.getsockname()[1])), ACTIVE)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                recv_until_closed(s)
        except ConnectionResetError:
            pass  # the reset may come before the client's connect call returns
        row = row_when(fg, port, "tcp", "failed-connects", "1")
        self.assertTrue(row)
        self.assertEqual(row["last-error"], "111")
        self.assertNotEqual(row["last-error-time"], "0")

    def test_udp_counts_datagrams(self):
        fg = self.start()
        sink = UdpSink()
        self.addCleanup(sink.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 17\r\n" % (port, sink.port)), ACTIVE)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for size in (1, 100, 1400):
                s.sendto(b"d" * size, ("127.0.0.1", port))
                self.assertIsNotNone(sink.receive())
            s.sendto(b"", ("127.0.0.1", port))
            row = row_when(fg, port, "udp", "datagrams-dropped", "1")
        self.assertTrue(row)
        self.assertEqual((row["datagrams-forwarded"], row["bytes-in"]), ("3", "1501"))

    def test_udp_replies_count_both_ways(self):
        fg = self.start()
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 0))
        server.settimeout(5)
        self.addCleanup(server.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 17 udp=reply\r\n" % (port, server.getsockname()[1])),
                         ACTIVE)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(5)
            client.sendto(b"q" * 10, ("127.0.0.1", port))
            data, sender = server.recvfrom(100)
            server.sendto(b"r" * 30, sender)
            self.assertEqual(client.recv(100), b"r" * 30)
        row = row_when(fg, port, "udp", "bytes-out", "30")
        self.assertTrue(row)
        self.assertEqual((row["datagrams-forwarded"], row["bytes-in"]), ("1", "10"))

    def test_the_command_by_port_and_for_all(self):
        fg = self.start()
        a, b = free_port(), free_port()
        for port, protocol in ((a, 6), (a, 17), (b, 6)):
            self.assertEqual(fg.command("+ %d 127.0.0.1 9 %d\r\n" % (port, protocol)), ACTIVE)
        rows, reply = stats(fg)
        self.assertEqual(reply, b"+Statistics of 3 registrations\r\n")
        self.assertEqual(set(rows), {(a, "tcp"), (a, "udp"), (b, "tcp")})
        rows, reply = stats(fg, a)
        self.assertEqual((set(rows), reply), ({(a, "tcp"), (a, "udp")}, b"+Statistics of 2 registrations\r\n"))
        rows, reply = stats(fg, free_port())
        self.assertEqual((rows, reply), ({}, b"-Registration not found\r\n"))
        # The client's table.
        env = dict(self.store.env(), FERRYGATE_ADMIN_PORT=str(fg.admin_port))
        p = subprocess.run([FERRYGATECTL, "stats", str(a)], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertTrue(lines[0].startswith("PORT"), lines)
        self.assertEqual(sorted(l.split()[:3] for l in lines[1:]),
                         [[str(a), "tcp", "active"], [str(a), "udp", "active"]])

    def test_the_metrics_page(self):
        metrics = free_port()
        fg = self.start(env={"FERRYGATE_METRICS_PORT": str(metrics)})
        echo = TcpEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), ACTIVE)
        self.assertEqual(tcp_round_trip(port, b"12345"), b"12345")
        self.assertTrue(row_when(fg, port, "tcp", "open", "0"))
        page = http_get(metrics, "/metrics")
        head, body = page.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
        text = body.decode()
        self.assertIn("# TYPE ferrygate_connections_total counter", text)
        labels = '{port="%d",protocol="tcp",slot="0"}' % port
        for line in ("ferrygate_connections_total%s 1" % labels, "ferrygate_received_bytes_total%s 5" % labels,
                     "ferrygate_sent_bytes_total%s 5" % labels, "ferrygate_registration_active%s 1" % labels):
            self.assertIn(line + "\n", text)
        self.assertTrue(http_get(metrics, "/other").startswith(b"HTTP/1.0 404 "))
        self.assertTrue(http_get(metrics, "/metrics", source="127.0.0.2").startswith(b"HTTP/1.0 403 "))
        # Other hosts cannot reach it at all.
        with socket.socket() as s:
            s.settimeout(5)
            with self.assertRaises(ConnectionRefusedError):
                s.connect(("127.0.0.2", metrics))

    def test_the_metrics_page_sums_every_relay_thread(self):
        # Clients held open, each relayed before the next one comes, spread
        # over four relay threads; once they are closed, the page gives the
        # sums over the threads, as "c" does.
        metrics = free_port()
        fg = self.start(env={"FERRYGATE_METRICS_PORT": str(metrics), "FERRYGATE_RELAY_THREADS": "4"})
        echo = TcpEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.assertEqual(fg.command("+ %d 127.0.0.1 %d 6\r\n" % (port, echo.port)), ACTIVE)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        total = 0
        for i in range(16):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            clients.append(c)
            payload = b"%02d" % i * (i + 1)
            c.sendall(payload)
            got = b""
            while len(got) < len(payload):
                data = c.recv(65536)
                self.assertTrue(data, "client %d" % i)
                got += data
            self.assertEqual(got, payload)
            total += len(payload)
        spread = [n for n in sockets_per_relay_thread(fg.proc.pid, port) if n]
        self.assertGreater(len(spread), 1, "every client on one thread")
        for c in clients:
            c.close()
        row = row_when(fg, port, "tcp", "open", "0")
        self.assertTrue(row, "the connections never counted as closed")
        self.assertEqual((row["connections"], row["bytes-in"], row["bytes-out"]), ("16", str(total), str(total)))
        text = http_get(metrics, "/metrics").split(b"\r\n\r\n", 1)[1].decode()
        labels = '{port="%d",protocol="tcp",slot="0"}' % port
        for name, value in (("ferrygate_connections_total", 16), ("ferrygate_connections_open", 0),
                            ("ferrygate_received_bytes_total", total), ("ferrygate_sent_bytes_total", total)):
            self.assertIn("%s%s %d\n" % (name, labels, value), text)

    def test_the_answer_arrives_whole_when_more_bytes_follow_the_request(self):
        # Bytes that the page never reads (a body, a second request) must not
        # turn the close into a reset, which would drop the answer still on
        # its way.
        # A page several times larger than the client's receive window.
        ports = [free_port() for _ in range(24)]
        self.store.set_dword("NumRegistrations", len(ports))
        for slot, port in enumerate(ports):
            self.store.add_registration(slot, port, "127.0.0.1", free_port(), 17)
        metrics = free_port()
        fg = self.start(env={"FERRYGATE_METRICS_PORT": str(metrics)})
        cases = [
            ("a page, then more", b"GET /metrics HTTP/1.0\r\n\r\n" + b"y" * 2100, b"HTTP/1.0 200 OK\r\n"),
            ("a request too long", b"GET /metrics HTTP/1.0\r\n" + b"X-Long: " + b"y" * 9000,
             b"HTTP/1.0 431 Request Header Fields Too Large\r\n"),
        ]
        for name, request, status in cases:
            with self.subTest(name), socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10)
                s.connect(("127.0.0.1", metrics))
                s.sendall(request)
                wait_peer_sent_end(s)
                page = recv_until_closed(s, timeout=10)
                head, body = page.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(status), head)
                self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
                if status.endswith(b"200 OK\r\n"):
                    for port in ports:
                        self.assertIn(b'ferrygate_registration_active{port="%d"' % port, body)


if __name__ == "__main__":
    unittest.main()
