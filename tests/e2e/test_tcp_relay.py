"""The TCP relay engine, run alone by relay_harness, against loopback servers.

Each test starts its own harness on a free port and its own internal server
on an ephemeral loopback port.
"""

import errno
import fcntl
import hashlib
import os
import resource
import select
import selectors
import socket
import struct
import threading
import time
import unittest

from fgtest import TCP_LISTEN, Harness, TcpEcho, recv_until_closed, socket_table, wait_until

MiB = 1 << 20
# Linux: whether the next byte to read is the one at the urgent mark.
SIOCATMARK = 0x8905


def clients_waiting_to_be_accepted(port):
    """The length of the accept queue of the listener on port (the
    system lists it as a listener's receive queue)."""
    return sum(row.rx_queue for row in socket_table("tcp", "tcp6") if row.local[1] == port and row.state == TCP_LISTEN)


def listener(backlog=128):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(backlog)
    s.settimeout(10)
    return s


def pattern(offset, length):
    """Bytes of an endless stream of 4-byte counters, from offset on: a lost,
    doubled or reordered chunk shows."""
    first = offset // 4
    count = (offset + length + 3) // 4 - first
    data = struct.pack("<%dI" % count, *range(first, first + count))
    skip = offset - first * 4
    return data[skip:skip + length]


def recv_exactly(sock, n, timeout=30.0):
    end = time.monotonic() + timeout
    chunks, got = [], 0
    while got < n:
        sock.settimeout(max(0.01, end - time.monotonic()))
        chunk = sock.recv(min(n - got, 1 << 16))
        if not chunk:
            raise AssertionError("stream ended after %d of %d bytes" % (got, n))
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def expect_closed(test, sock, timeout=10.0):
    """The connection ends, in order or by a reset."""
    sock.settimeout(timeout)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if not sock.recv(1 << 16):
                return
        except ConnectionResetError:
            return
    test.fail("connection still open after %.0f s" % timeout)


def expect_reset(test, sock, timeout=10.0):
    """The connection is reset (possibly after some bytes still in flight)."""
    sock.settimeout(timeout)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if not sock.recv(1 << 16):
                test.fail("orderly end of stream instead of a reset")
        except ConnectionResetError:
            return
    test.fail("no reset within %.0f s" % timeout)


class UrgentReader:
    """Reads a connection to its end in a thread of its own: the ordinary
    bytes, every urgent byte as urgent data, and the places of the urgent
    marks in the ordinary stream.  An ordinary receive never reads across a
    mark, so each mark is seen either before or after a receive."""

    def __init__(self, sock):
        self.sock = sock
        self.ordinary = bytearray()
        self.urgent = []
        self.marks = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _note_mark(self):
        at_mark = struct.unpack("i", fcntl.ioctl(self.sock.fileno(), SIOCATMARK, b"\0" * 4))[0]
        if at_mark and (not self.marks or self.marks[-1] != len(self.ordinary)):
            self.marks.append(len(self.ordinary))

    def _read(self):
        self.sock.setblocking(False)
        end = time.monotonic() + 120
        while time.monotonic() < end:
            readable, _, urgent = select.select([self.sock], [], [self.sock], 10)
            with self.lock:
                # The urgent byte first: an ordinary receive that starts at
                # the mark steps over it, and it is gone.
                if urgent:
                    try:
                        self.urgent.append(self.sock.recv(1, socket.MSG_OOB))
                    except OSError:
                        pass
                if not readable:
                    continue
                self._note_mark()
                try:
                    data = self.sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                if not data:
                    return
                self.ordinary += data
                self._note_mark()

    def passed(self, count, offset):
        """Whether count urgent bytes have come and the ordinary stream has
        been read past offset."""
        with self.lock:
            return len(self.urgent) >= count and len(self.ordinary) > offset


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.server = listener()
        self.harnesses = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.server.close()
        for h in self.harnesses:
            status, reports = h.finish()
            self.assertEqual(reports, [], "\n".join(h.err))
            self.assertEqual(status, 0, "harness exit status; stderr: %r" % h.err)

    env = {}

    def harness(self, **kw):
        kw.setdefault("internal_port", self.server.getsockname()[1])
        kw.setdefault("env", self.env)
        h = Harness(**kw)
        self.harnesses.append(h)
        return h

    def keep(self, *socks):
        self.sockets.extend(socks)
        return socks[0] if len(socks) == 1 else socks

    def pair(self, h):
        """A client through the relay and the internal server's side of it."""
        client = self.keep(h.connect())
        conn, _ = self.server.accept()
        self.keep(conn)
        conn.settimeout(10)
        return client, conn


class BytesTest(RelayTest):
    def test_bytes_both_ways(self):
        h = self.harness()
        client, conn = self.pair(h)
        conn.sendall(b"banner from the server\r\n")
        self.assertEqual(recv_exactly(client, 24), b"banner from the server\r\n")
        client.sendall(b"request")
        self.assertEqual(recv_exactly(conn, 7), b"request")
        conn.sendall(b"reply")
        self.assertEqual(recv_exactly(client, 5), b"reply")

    def test_64_mib_each_way_at_once(self):
        h = self.harness()
        client, conn = self.pair(h)
        block = os.urandom(MiB)
        digests = {}

        def send(sock, name):
            d = hashlib.sha256()
            for i in range(64):
                chunk = struct.pack("<Q", i) + block[8:]
                d.update(chunk)
                sock.sendall(chunk)
            sock.shutdown(socket.SHUT_WR)
            digests["sent " + name] = d.hexdigest()

        def receive(sock, name):
            d = hashlib.sha256()
            n = 0
            sock.settimeout(60)
            while True:
                chunk = sock.recv(1 << 18)
                if not chunk:
                    break
                d.update(chunk)
                n += len(chunk)
            digests["got " + name] = (n, d.hexdigest())

        threads = [threading.Thread(target=f, args=a) for f, a in (
            (send, (client, "up")), (receive, (conn, "up")),
            (send, (conn, "down")), (receive, (client, "down")))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(digests.get("got up"), (64 * MiB, digests.get("sent up")))
        self.assertEqual(digests.get("got down"), (64 * MiB, digests.get("sent down")))

    def test_slow_reader_gets_every_byte_in_order(self):
        h = self.harness()
        client, conn = self.pair(h)
        total = 8 * MiB
        sender = threading.Thread(target=lambda: (conn.sendall(pattern(0, total)), conn.shutdown(socket.SHUT_WR)))
        sender.start()
        time.sleep(1.0)     # every buffer on the way fills and the relay pauses
        got = bytearray()
        client.settimeout(30)
        while len(got) < total:
            chunk = client.recv(4096 if len(got) < MiB else 1 << 16)
            if not chunk:
                break
            got += chunk
            if len(got) < MiB:
                time.sleep(0.001)
        sender.join(30)
        self.assertEqual(len(got), total)
        self.assertTrue(bytes(got) == pattern(0, total), "bytes lost, doubled or out of order")
        self.assertEqual(client.recv(1), b"")

    def test_data_sent_while_the_connect_is_under_way_arrives(self):
        # A listener with backlog 0 and one connection waiting in it drops
        # further SYNs: the relay's connect stays under way until the test
        # accepts, and the SYN is sent again.
        self.server.close()
        self.server = listener(backlog=0)
        filler = self.keep(socket.create_connection(self.server.getsockname(), timeout=5))
        h = self.harness()
        client = self.keep(h.connect())
        client.sendall(b"early bytes")
        time.sleep(0.3)
        first, _ = self.server.accept()
        self.keep(first)
        conn, _ = self.server.accept()     # the relay's, once its SYN comes again
        self.keep(conn)
        conn.settimeout(10)
        self.assertEqual(recv_exactly(conn, 11), b"early bytes")
        conn.sendall(b"late reply")
        self.assertEqual(recv_exactly(client, 10), b"late reply")
        first.settimeout(0.2)
        self.assertRaises(socket.timeout, first.recv, 1)   # the filler got nothing

    def test_urgent_byte_is_passed_on_as_urgent(self):
        h = self.harness()
        client, conn = self.pair(h)
        client.sendall(b"before")
        self.assertEqual(recv_exactly(conn, 6), b"before")
        client.send(b"!", socket.MSG_OOB)
        client.sendall(b"after")

        def urgent():
            try:
                return conn.recv(1, socket.MSG_OOB)
            except OSError:
                return None
        self.assertEqual(wait_until(urgent, 5.0), b"!")
        self.assertEqual(recv_exactly(conn, 5), b"after")


    def test_urgent_bytes_in_a_stream_in_full_flow(self):
        # A stream in full flow is relayed in large chunks, through relay
        # pipes where there are any, and a move through a pipe stops at an
        # urgent mark.  Each urgent byte still arrives as urgent data, no
        # later than its place in the stream, and no ordinary byte is lost
        # or doubled.
        h = self.harness()
        client, conn = self.pair(h)
        reader = UrgentReader(conn)
        sent, places = 0, []
        for i in range(10):
            for _ in range(8):
                client.sendall(pattern(sent, 1 << 18))
                sent += 1 << 18
            client.send(bytes([65 + i]), socket.MSG_OOB)
            places.append(sent)
            # A connection holds one urgent mark at a time: the next urgent
            # byte waits until this one's mark has been read past, on both
            # connections, while the stream flows on.
            end = time.monotonic() + 20
            for _ in range(4000):
                if reader.passed(i + 1, places[i]) or time.monotonic() > end:
                    break
                client.sendall(pattern(sent, 1 << 14))
                sent += 1 << 14
            self.assertTrue(reader.passed(i + 1, places[i]),
                            "urgent byte %d did not come (urgent %r, %d ordinary bytes of %d)"
                            % (i, reader.urgent, len(reader.ordinary), sent))
        client.shutdown(socket.SHUT_WR)
        reader.thread.join(60)
        self.assertFalse(reader.thread.is_alive(), "the stream did not end")
        self.assertEqual(reader.urgent, [bytes([65 + i]) for i in range(10)])
        self.assertEqual(len(reader.ordinary), sent)
        self.assertTrue(reader.ordinary == pattern(0, sent), "ordinary bytes lost, doubled or out of order")
        self.assertEqual(len(reader.marks), 10, (reader.marks, places))
        for mark, place in zip(reader.marks, places):
            self.assertLessEqual(mark, place, (reader.marks, places))


class MemoryBytesTest(BytesTest):
    """The same through memory only, as where the platform has no relay
    pipes: the unsent rest of a chunk waits in memory."""
    env = {"FERRYGATE_RELAY_PIPES": "0"}


class HalfCloseTest(RelayTest):
    def check_half_close(self, first, second):
        first.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_until_closed(second, 10), b"")
        # The other direction still flows.
        second.sendall(b"still flowing")
        self.assertEqual(recv_exactly(first, 13), b"still flowing")
        second.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_until_closed(first, 10), b"")

    def test_client_ends_first(self):
        client, conn = self.pair(self.harness())
        client.sendall(b"last words")
        self.assertEqual(recv_exactly(conn, 10), b"last words")
        self.check_half_close(client, conn)

    def test_server_ends_first(self):
        client, conn = self.pair(self.harness())
        self.check_half_close(conn, client)

    def test_half_closed_pair_is_idle_without_cpu(self):
        h = self.harness()
        client, conn = self.pair(h)
        client.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_until_closed(conn, 10), b"")
        before = h.cpu_seconds()
        time.sleep(1.0)
        self.assertLess(h.cpu_seconds() - before, 0.2, "the relay spins while nothing happens")
        conn.sendall(b"x")
        self.assertEqual(recv_exactly(client, 1), b"x")


class FailureTest(RelayTest):
    def test_client_reset_reaches_the_server_others_go_on(self):
        h = self.harness()
        a_client, a_conn = self.pair(h)
        b_client, b_conn = self.pair(h)
        a_client.sendall(b"a")
        self.assertEqual(recv_exactly(a_conn, 1), b"a")
        self.sockets.remove(a_client)
        reset(a_client)
        expect_reset(self, a_conn)
        b_client.sendall(b"b still served")
        self.assertEqual(recv_exactly(b_conn, 14), b"b still served")
        b_conn.sendall(b"both ways")
        self.assertEqual(recv_exactly(b_client, 9), b"both ways")

    def test_reset_while_relaying_raises_no_signal(self):
        # The relay keeps sending to a peer that has reset: the send fails,
        # the other side is closed, and the process lives on.
        h = self.harness()
        for resetter in ("client", "server"):
            client, conn = self.pair(h)
            source, sink = (conn, client) if resetter == "client" else (client, conn)
            stop = threading.Event()

            def pump():
                try:
                    while not stop.is_set():
                        source.sendall(b"y" * 65536)
                except OSError:
                    pass
            t = threading.Thread(target=pump)
            t.start()
            recv_exactly(sink, MiB)
            self.sockets.remove(sink)
            reset(sink)
            try:
                expect_closed(self, source)
            finally:
                stop.set()
                t.join(10)
            self.assertTrue(h.alive(), "the relay process died (%s reset)" % resetter)
        c, s = self.pair(h)
        c.sendall(b"ok")
        self.assertEqual(recv_exactly(s, 2), b"ok")

    def test_connect_that_fails_at_once(self):
        # No IPv4 address: 255.255.255.255, which the kernel refuses at once.
        h = self.harness(internal_address="not.an.address", internal_port=4242)
        for _ in range(2):
            client = self.keep(h.connect())
            self.assertEqual(recv_until_closed(client, 10), b"")
        expected = ("FerrygateW95: Could not connect to not.an.address:4242.  Local port is %d.  Error code "
                    % h.port)
        # The box of the second client says the same: it is counted within
        # the window of repeated lines, not written again.
        lines = wait_until(lambda: [l for l in h.err if l.startswith(expected)] or None)
        self.assertEqual(len(lines or []), 1, h.err)
        self.assertEqual(h.err, lines)
        self.assertRegex(lines[0], r"Error code [1-9][0-9]* returned\. \([^()]+\)$")
        self.assertTrue(h.alive())

    def test_connect_that_fails_under_way(self):
        # A port bound without SO_REUSEADDR and never listened on: connects
        # to it are refused, and no test running beside this one can take it.
        closed = self.keep(socket.socket())
        closed.bind(("0.0.0.0", 0))
        h = self.harness(internal_port=closed.getsockname()[1])
        try:
            client = self.keep(h.connect())
            expect_reset(self, client)
        except ConnectionResetError:
            pass  # the reset came before the client's connect call returned
        # One line at warning priority names the error; a second client
        # within the window of repeated lines is counted, not written.
        expected = ("ferrygate: connects to 127.0.0.1:%d for clients of port %d failed: error %d (Connection refused)"
                    % (closed.getsockname()[1], h.port, errno.ECONNREFUSED))
        self.assertTrue(wait_until(lambda: h.err == [expected]), h.err)
        try:
            expect_reset(self, self.keep(h.connect()))
        except ConnectionResetError:
            pass
        time.sleep(0.2)
        self.assertEqual(h.err, [expected])
        ms, ended, before, after = h.stop()
        self.assertTrue(ended)
        self.assertEqual(after, before)

    def test_clients_beyond_the_descriptor_limit_are_turned_away(self):
        limit = 48
        h = self.harness(max_fds=limit)
        clients = [self.keep(h.connect()) for _ in range(40)]
        sel = selectors.DefaultSelector()
        for c in clients:
            sel.register(c, selectors.EVENT_READ)
        turned_away = set()
        # Each turn-away takes the reserve's lock among all the relay threads
        # (one per processor): on a loaded machine ten of them take seconds.
        end = time.monotonic() + 30
        while time.monotonic() < end and len(turned_away) < 10:
            for key, _ in sel.select(0.5):
                try:
                    data = key.fileobj.recv(10)
                except ConnectionResetError:
                    data = b""
                if not data:
                    turned_away.add(key.fileobj)
                    sel.unregister(key.fileobj)
        sel.close()
        self.assertGreaterEqual(len(turned_away), 10, "clients beyond the limit were left waiting")
        for c in clients:
            self.sockets.remove(c)
            c.close()
        # What the relay connected for the earlier clients is closed, until
        # the relay has nothing left to connect for them (clients closed while
        # still in its backlog are accepted late) and its descriptors settle.
        self.server.setblocking(False)
        end, last = time.monotonic() + 20, None
        while time.monotonic() < end:
            drained = 0
            try:
                while True:
                    self.server.accept()[0].close()
                    drained += 1
            except BlockingIOError:
                pass
            now = h.descriptors()
            # A relay slowed down by a loaded machine may let a tenth of a
            # second pass without a change while clients still wait in its
            # backlog, or while it is still at its limit (where the harness
            # cannot count, and says -1): it has settled only once its backlog
            # is empty and it has room for the next client's pair.
            if (not drained and now == last and 0 <= now <= limit - 3
                    and clients_waiting_to_be_accepted(h.port) == 0):
                break
            last = now
            time.sleep(0.1)
        self.server.settimeout(10)
        client = self.keep(h.connect())
        client.sendall(b"served again")
        # A client closed while still in the relay's backlog may be accepted
        # and connected for only now: its connection ends without a byte.
        # Its server side is closed at once, so that the relay's pair for it
        # goes and holds none of the few descriptors.
        while True:
            conn = self.keep(self.server.accept()[0])
            conn.settimeout(10)
            first = conn.recv(1)
            if first:
                break
            self.sockets.remove(conn)
            conn.close()
        self.assertEqual(first + recv_exactly(conn, 11), b"served again")


class ScaleAndStopTest(RelayTest):
    def test_1000_concurrent_clients_all_relayed(self):
        n = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 3 * n:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * n), hard))
        echo = TcpEcho(backlog=n, one_thread=True)
        h = self.harness(internal_port=echo.port)
        try:
            clients = [self.keep(h.connect()) for _ in range(n)]
            for i, c in enumerate(clients):
                c.sendall(b"client %04d\n" % i)
            for i, c in enumerate(clients):
                self.assertEqual(recv_exactly(c, 12), b"client %04d\n" % i)
            self.assertGreaterEqual(h.descriptors(), 2 * n)
        finally:
            echo.close()
        for c in clients:
            self.sockets.remove(c)
            c.close()
        ms, ended, before, after = h.stop()
        self.assertTrue(ended)
        self.assertEqual(after, before)

    def test_clients_coming_and_going_are_all_relayed(self):
        # Pairs close while others are accepted and connected in the same
        # wait, so socket numbers are handed out again under the relay's
        # feet; a stale report taken for the new socket would break a pair.
        echo = TcpEcho(backlog=256, one_thread=True)
        h = self.harness(internal_port=echo.port)
        with h.connect() as c:  # the relay thread is fully under way after it
            c.sendall(b"warm-up")
            self.assertEqual(recv_exactly(c, 7), b"warm-up")
        idle = self.settled_descriptors(h)
        failures = []

        def worker(w):
            try:
                for i in range(40):
                    with h.connect() as c:
                        c.settimeout(10)
                        msg = b"worker %02d round %02d" % (w, i)
                        c.sendall(msg)
                        self.assertEqual(recv_exactly(c, len(msg)), msg)
                        if i % 2:
                            c.shutdown(socket.SHUT_WR)
                            self.assertEqual(c.recv(1), b"")
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append("worker %d: %r" % (w, e))

        workers = [threading.Thread(target=worker, args=(w,)) for w in range(24)]
        try:
            for t in workers:
                t.start()
            for t in workers:
                t.join(120)
        finally:
            echo.close()
        self.assertEqual(failures, [])
        self.assertTrue(wait_until(lambda: h.descriptors() <= idle, 10), "pairs left open")

    @staticmethod
    def settled_descriptors(h):
        """The relay's descriptor count once it stops going down."""
        last = h.descriptors()
        for _ in range(100):
            time.sleep(0.05)
            now = h.descriptors()
            if now >= last:
                return now
            last = now
        return last

    def test_stop_ends_the_thread_and_closes_every_socket(self):
        h = self.harness()
        pairs = [self.pair(h) for _ in range(3)]
        half, _ = pairs[0]
        half.shutdown(socket.SHUT_WR)
        # One client that the internal server never accepts (its connect
        # completed in the backlog), once the relay has taken it: a client
        # still in the relay's own backlog is reset when the port closes.
        idle = h.descriptors()
        waiting = self.keep(h.connect())
        self.assertTrue(wait_until(lambda: h.descriptors() >= idle + 2, 10), "the relay never took the client")
        ms, ended, before, after = h.stop()
        self.assertTrue(ended, "the relay thread outlived the stop (%d ms)" % ms)
        self.assertEqual(after, before, "descriptors left open")
        for client, _ in pairs:
            client.settimeout(5)
            try:
                self.assertEqual(client.recv(1), b"")
            except ConnectionResetError:
                pass
        waiting.settimeout(5)
        self.assertEqual(waiting.recv(1), b"")


if __name__ == "__main__":
    unittest.main()
