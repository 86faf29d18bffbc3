"""The options of a registration: IPv6 on either side, a listening address,
TCP keepalive, an idle limit, the PROXY protocol header; each stored with its
registration and restored at the next start.  Loopback only (127.0.0.0/8 and
::1)."""

import ctypes
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from fgtest import (FERRYGATECTL, KEY, FerrygateTest, TcpEcho, ThreadPerClient, free_port, needs_ipv6, needs_store,
                    recv_until_closed, socket_descriptors, tcp_round_trip, wait_until)

ACTIVE = b"+Registration active\r\n"


def threads_running(pid):
    """How many threads of process pid are running or waiting for a
    processor: none in a relay whose threads all sleep."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                n += f.read().rsplit(")", 1)[1].split()[0] == "R"
        except (OSError, IndexError):
            continue
    return n


def echo_exactly(s, payload, timeout=30.0):
    """Send payload on s from a thread of its own while reading its echo;
    whether exactly payload came back."""
    sender = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
    sender.start()
    got = bytearray()
    end = time.monotonic() + timeout
    while len(got) < len(payload) and time.monotonic() < end:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        got += chunk
    sender.join(timeout)
    return bytes(got) == payload


def connect_fails(host, port, family=socket.AF_INET):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return True
    return False


class HeaderServer(ThreadPerClient):
    """A loopback server that reads a PROXY header and then echoes; what came
    before the payload is kept per connection."""

    def __init__(self, version, host="127.0.0.1"):
        self.version = version
        self.headers = []
        super().__init__(host, backlog=16)

    def _read(self, c, n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def handle(self, c):
        with c:
            c.settimeout(10)
            try:
                if self.version == 1:
                    header = b""
                    while not header.endswith(b"\r\n"):
                        header += self._read(c, 1)
                else:
                    header = self._read(c, 16)
                    header += self._read(c, struct.unpack("!H", header[14:16])[0])
                self.headers.append(header)
            except (OSError, EOFError):
                return
            TcpEcho.echo(c)


def socket_of(pid, fd):
    """Process pid's descriptor fd as a socket of ours (pidfd_getfd)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        got = libc.syscall(438, pidfd, fd, 0)
        if got < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return socket.socket(fileno=got)
    finally:
        os.close(pidfd)


def tcp_sockets_of(pid):
    """Every TCP socket that process pid holds, connected, as (local port,
    peer port, socket)."""
    found = []
    for fd in socket_descriptors(pid):
        try:
            s = socket_of(pid, fd)
        except OSError:
            continue
        try:
            if s.type == socket.SOCK_STREAM:
                found.append((s.getsockname()[1], s.getpeername()[1], s))
                continue
        except OSError:
            pass
        s.close()
    return found


@needs_store
class Extensions(FerrygateTest, unittest.TestCase):

    def setUp(self):
        super().setUp()
        self.fg = self.start()

    def add(self, line):
        return self.fg.command(line + "\r\n")

    def echo(self, **kw):
        e = TcpEcho(**kw)
        self.addCleanup(e.close)
        return e

    @needs_ipv6
    def test_ipv6_internal_server_and_clients(self):
        echo6 = self.echo(host="::1")
        port = free_port()
        self.assertEqual(self.add("+ %d ::1 %d 6" % (port, echo6.port)), ACTIVE)
        self.assertEqual(tcp_round_trip(port, b"to six"), b"to six")
        # An IPv6 listener, for IPv6 clients only.
        port6 = free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 listen=::1" % (port6, self.echo().port)), ACTIVE)
        self.assertEqual(tcp_round_trip(port6, b"from six", host="::1"), b"from six")
        self.assertTrue(connect_fails("127.0.0.1", port6))
        # One socket for both families.
        both = free_port()
        self.assertEqual(self.add("+ %d ::1 %d 6 listen=::" % (both, echo6.port)), ACTIVE)
        self.assertEqual(tcp_round_trip(both, b"four"), b"four")
        self.assertEqual(tcp_round_trip(both, b"six", host="::1"), b"six")

    def test_a_listening_address_takes_only_its_clients(self):
        port = free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 listen=127.0.0.2" % (port, self.echo().port)), ACTIVE)
        self.assertEqual(tcp_round_trip(port, host="127.0.0.2"), b"ping")
        self.assertTrue(connect_fails("127.0.0.1", port))
        # Another registration may listen on another address of that port.
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 listen=127.0.0.3" % (port, self.echo().port)), ACTIVE)
        self.assertEqual(tcp_round_trip(port, host="127.0.0.3"), b"ping")

    def test_proxy_headers_name_the_client(self):
        for version, word in ((1, "v1"), (2, "v2")):
            with self.subTest(version=version):
                server = HeaderServer(version)
                self.addCleanup(server.close)
                port = free_port()
                self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 proxy=%s" % (port, server.port, word)), ACTIVE)
                with socket.create_connection(("127.0.0.1", port), timeout=5,
                                              source_address=("127.0.0.5", 0)) as s:
                    client_port = s.getsockname()[1]
                    s.sendall(b"payload")
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(recv_until_closed(s), b"payload")
                self.assertEqual(len(server.headers), 1)
                header = server.headers[0]
                if version == 1:
                    self.assertEqual(header, b"PROXY TCP4 127.0.0.5 127.0.0.1 %d %d\r\n" % (client_port, port))
                else:
                    self.assertEqual(header, b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" +
                                     socket.inet_aton("127.0.0.5") + socket.inet_aton("127.0.0.1") +
                                     struct.pack("!HH", client_port, port))

    @needs_ipv6
    def test_proxy_header_of_an_ipv6_client(self):
        server = HeaderServer(1)
        self.addCleanup(server.close)
        port = free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 listen=:: proxy=v1" % (port, server.port)), ACTIVE)
        with socket.create_connection(("::1", port), timeout=5) as s:
            client_port = s.getsockname()[1]
            s.sendall(b"x")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(s), b"x")
        self.assertEqual(server.headers, [b"PROXY TCP6 ::1 ::1 %d %d\r\n" % (client_port, port)])

    def test_keepalive_and_send_limit_on_both_sockets_of_a_pair(self):
        # (options, keepalive (idle, interval, probes) or None for off, the
        # send limit in milliseconds as the system holds it)
        TCP_USER_TIMEOUT = 18
        cases = [
            ("", (60, 10, 6), 120000),
            ("keepalive=5,2,3 send-timeout=30", (5, 2, 3), 30000),
            ("keepalive=off send-timeout=0", None, 0),
        ]
        echo = self.echo()
        for options, keepalive, user_timeout in cases:
            with self.subTest(options=options):
                port = free_port()
                self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 %s" % (port, echo.port, options)), ACTIVE)
                with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                    client.sendall(b"x")
                    self.assertEqual(client.recv(1), b"x")
                    try:
                        pair = [s for local, peer, s in tcp_sockets_of(self.fg.proc.pid)
                                if local == port or peer == echo.port]
                    except PermissionError:
                        self.skipTest("another process's descriptors cannot be had here")
                    try:
                        self.assertEqual(len(pair), 2)
                        for s in pair:
                            self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                                             0 if keepalive is None else 1)
                            if keepalive:
                                self.assertEqual((s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT)),
                                                 keepalive)
                            self.assertEqual(s.getsockopt(socket.IPPROTO_TCP, TCP_USER_TIMEOUT), user_timeout)
                    finally:
                        for s in pair:
                            s.close()

    def test_busy_poll_relays_byte_for_byte_sleeps_when_traffic_stops_and_ends_at_a_delete(self):
        # The relay thread looks for ready sockets for a while before it
        # sleeps: small and large chunks in both directions come back exact;
        # once the client stops, every thread sleeps (a look that never ended
        # would keep one running); a delete ends a pair in mid-conversation.
        echo = self.echo()
        port = free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 busy-poll=1000" % (port, echo.port)), ACTIVE)
        pid = self.fg.proc.pid
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            for size in (1, 7, 1400, 16384, 65537, 1 << 20):
                self.assertTrue(echo_exactly(s, os.urandom(size)), "%d bytes" % size)
            for n in range(200):
                s.sendall(b"%d" % n)
                self.assertEqual(s.recv(16), b"%d" % n)
            self.assertTrue(wait_until(lambda: threads_running(pid) == 0, timeout=30),
                            "a thread kept running after the traffic stopped")
        talker = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(talker.close)
        ended = threading.Event()

        def talk():
            try:
                for _ in range(100000):
                    talker.sendall(b"x")
                    if talker.recv(16) == b"":
                        break
            except OSError:
                pass
            ended.set()
        threading.Thread(target=talk, daemon=True).start()
        self.assertEqual(self.fg.command("- %d 6\r\n" % port), b"+Registration deleted\r\n")
        self.assertTrue(ended.wait(30), "the pair outlived its registration")
        self.assertTrue(wait_until(lambda: threads_running(pid) == 0, timeout=30))

    def test_an_idle_pair_is_closed_and_a_busy_one_is_not(self):
        echo = self.echo()
        port = free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 idle=1" % (port, echo.port)), ACTIVE)
        quiet = socket.create_connection(("127.0.0.1", port), timeout=10)
        busy = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(quiet.close)
        self.addCleanup(busy.close)
        quiet.sendall(b"q")
        self.assertEqual(quiet.recv(1), b"q")
        # The busy one moves a byte every 0.2 s while the quiet one is closed.
        closed = threading.Event()

        def wait_closed():
            quiet.settimeout(60)
            try:
                if quiet.recv(1) == b"":
                    closed.set()
            except ConnectionResetError:
                closed.set()
            except OSError:
                pass
        threading.Thread(target=wait_closed, daemon=True).start()
        for _ in range(50):
            busy.sendall(b"b")
            self.assertEqual(busy.recv(1), b"b")
            if closed.wait(0.2):
                break
        self.assertTrue(closed.is_set(), "the quiet pair was not closed")
        busy.sendall(b"still")
        self.assertEqual(busy.recv(5), b"still")

    def test_bad_options_are_refused_and_change_nothing(self):
        before = self.store.values()
        port = free_port()
        cases = [
            ("+ %d 127.0.0.1 80 6 colour=blue" % port, b"-Unknown option colour=blue\r\n"),
            ("+ %d 127.0.0.1 80 6 idle=0" % port, b"-Bad value in option idle=0\r\n"),
            ("+ %d 127.0.0.1 80 6 connect-timeout=0" % port, b"-Bad value in option connect-timeout=0\r\n"),
            ("+ %d 127.0.0.1 80 6 send-timeout=1728001" % port, b"-Bad value in option send-timeout=1728001\r\n"),
            ("+ %d 127.0.0.1 80 6 keepalive=1,2" % port, b"-Bad value in option keepalive=1,2\r\n"),
            ("+ %d 127.0.0.1 80 6 keepalive=1,2,128" % port, b"-Bad value in option keepalive=1,2,128\r\n"),
            ("+ %d 127.0.0.1 80 6 log=yes" % port, b"-Bad value in option log=yes\r\n"),
            ("+ %d 127.0.0.1 80 6 busy-poll=1001" % port, b"-Bad value in option busy-poll=1001\r\n"),
            ("+ %d 127.0.0.1 80 17 keepalive=off" % port,
             b"-Option keepalive=off does not apply to this protocol\r\n"),
            ("+ %d 127.0.0.1 80 6 listen=127.1" % port, b"-Bad value in option listen=127.1\r\n"),
            ("+ %d 127.0.0.1 80 17 proxy=v1" % port, b"-Option proxy=v1 does not apply to this protocol\r\n"),
            ("+ %d 127.0.0.1 80 6 udp=reply" % port, b"-Option udp=reply does not apply to this protocol\r\n"),
        ]
        for line, reply in cases:
            self.assertEqual(self.add(line), reply, line)
        self.assertEqual(self.store.values(), before)
        self.assertEqual(self.fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        # Words without "=" are passed over, as the rest of the line always was.
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 whatever follows" % (port, self.echo().port)), ACTIVE)

    def test_every_option_comes_back_after_a_restart(self):
        server = HeaderServer(1)
        self.addCleanup(server.close)
        tcp, udp = free_port(), free_port()
        words = "listen=127.0.0.2 idle=3600 proxy=v1 connect-timeout=3 send-timeout=0 keepalive=7,3,2 log=1 busy-poll=50"
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 %s" % (tcp, server.port, words)), ACTIVE)
        self.assertEqual(self.add("+ %d 127.0.0.1 9 17 udp=reply udp-idle=30 udp-max=10" % udp), ACTIVE)
        self.assertEqual(self.fg.stop(), 0)
        self.fg = self.start()
        with socket.create_connection(("127.0.0.2", tcp), timeout=5) as s:
            s.sendall(b"again")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(s), b"again")
        self.assertTrue(server.headers[-1].startswith(b"PROXY TCP4 127.0.0.1 127.0.0.2 "), server.headers)
        self.assertTrue(connect_fails("127.0.0.1", tcp))
        env = dict(self.store.env(), FERRYGATE_ADMIN_PORT=str(self.fg.admin_port))
        p = subprocess.run([FERRYGATECTL, "list"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = {l.split()[0]: l for l in p.stdout.splitlines()[1:]}
        self.assertTrue(lines[str(tcp)].endswith(words), lines)
        self.assertTrue(lines[str(udp)].endswith("udp=reply udp-idle=30 udp-max=10"), lines)

    @needs_store
    def test_a_delete_by_a_program_that_knows_only_the_four_values_never_widens_a_registration(self):
        # Slot 0 plain, slot 1 listening on 127.0.0.2 alone; then that
        # program's delete of slot 0, write by write: the count, slot 1's four
        # values into slot 0, slot 1's four values deleted.  Its extension
        # values stay in slot 1, past the count.
        echo = TcpEcho()
        self.addCleanup(echo.close)
        plain, narrow, other = free_port(), free_port(), free_port()
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6" % (plain, echo.port)), ACTIVE)
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6 listen=127.0.0.2" % (narrow, echo.port)), ACTIVE)
        self.assertEqual(self.fg.stop(), 0)
        self.store.set_dword("NumRegistrations", 1)
        self.store.add_registration(0, narrow, "127.0.0.1", echo.port, 6)
        for word in ("Port", "Type", "InternalPort", "InternalAddress"):
            self.store.reg("delete", KEY, "/v", word + "1", "/f")
        self.fg = self.start()

        def narrow_only():
            self.assertTrue(connect_fails("127.0.0.1", narrow))
            with socket.create_connection(("127.0.0.2", narrow), timeout=5) as s:
                s.sendall(b"narrow")
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_until_closed(s), b"narrow")
        narrow_only()
        # The next change moves the values into slot 0, and nothing stays
        # past the count.
        self.assertEqual(self.add("+ %d 127.0.0.1 %d 6" % (other, echo.port)), ACTIVE)
        values = self.store.values()
        self.assertEqual(values["ListenAddress0"], ("REG_SZ", "127.0.0.2"))
        self.assertFalse([name for name in values if name.endswith("1") and not name.startswith("Num")
                          and name not in ("Port1", "Type1", "InternalPort1", "InternalAddress1")], values)
        self.assertEqual(self.fg.stop(), 0)
        self.fg = self.start()
        narrow_only()


if __name__ == "__main__":
    unittest.main()
