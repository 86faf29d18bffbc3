"""End-to-end tests of the Windows programs under Wine, on a virtual display.

tests/wine/run.sh prepares what they need (a Wine prefix with the
registry key's parent, an X server, the cross-built programs) and runs
them.  All tests share one prefix, and with it one registry, so they run
one after another; each starts with the key freshly made.

Environment: WINEPREFIX and DISPLAY (both required, else every test is
skipped), FERRYGATE_WIN_BUILD_DIR (default build-win64), WINE (default
wine).
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import fgtest  # noqa: E402
from fgtest import KEY, recv_line, recv_until_closed, wait_until  # noqa: E402

WIN_BUILD_DIR = os.environ.get("FERRYGATE_WIN_BUILD_DIR", os.path.join(REPO, "build-win64"))
FERRYGATE_EXE = os.path.join(WIN_BUILD_DIR, "ferrygate.exe")
FGWINHELP_EXE = os.path.join(WIN_BUILD_DIR, "tests", "wine", "fgwinhelp.exe")
FERRYGATECTL_EXE = os.path.join(WIN_BUILD_DIR, "ferrygatectl.exe")
BACKEND_CHECKS_EXE = os.path.join(WIN_BUILD_DIR, "tests", "wine", "backend_checks.exe")
WINE = os.environ.get("WINE", "wine")
HAVE_WINE = bool(os.environ.get("WINEPREFIX")) and bool(os.environ.get("DISPLAY"))

TITLE = "FerrygateW95"
REGISTRY_REPLY = b"-Could not create registry key!  Ask administrator to check permissions.\r\n"
# Wine hands out its own ephemeral ports from 32768 on.
PORT_LIMIT = 32768


def _source(path):
    with open(os.path.join(REPO, path), encoding="utf-8") as f:
        return f.read()


# Pieces of the core that other work still fills in; the tests that need
# them run as soon as the real code is in the tree.
STORE_BUILT = "To be built on the store primitives" not in _source("src/registrations/regstore.cpp")
TCP_RELAY_BUILT = not re.search(r"TcpRelayThread\(void \*\)\s*\{\s*return 0;\s*\}",
                                _source("src/forwarders/tcprelay.cpp"))


def free_port():
    return fgtest.free_port_below(PORT_LIMIT)


def wine(*args, timeout=30, check=True):
    p = subprocess.run([WINE, *args], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    if check and p.returncode != 0:
        raise AssertionError("wine %s failed (%d): %s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p


def answer_box(key, timeout_ms=15000, title=TITLE):
    """Wait for a box, press a key in it (as its user would), wait until it
    is gone; returns the box's text."""
    p = wine(FGWINHELP_EXE, "answer", title, key, str(timeout_ms), timeout=timeout_ms / 1000 + 20, check=False)
    if p.returncode == 1:
        raise AssertionError("no box titled %r appeared within %d ms" % (title, timeout_ms))
    if p.returncode != 0:
        raise AssertionError("box titled %r did not close on %r (%d)" % (title, key, p.returncode))
    return p.stdout.replace("\r\n", "\n").rstrip("\n")


def count_boxes(title=TITLE):
    return int(wine(FGWINHELP_EXE, "count", title).stdout.strip())


def click_tray(lparam=513):
    wine(FGWINHELP_EXE, "tray", str(lparam))


def icon_in_tray():
    rc = wine(FGWINHELP_EXE, "icon", check=False).returncode
    if rc not in (0, 3):
        raise AssertionError("fgwinhelp icon failed (%d)" % rc)
    return rc == 0


class WineStore(fgtest.Store):
    """The registry key in the Wine prefix, made afresh."""

    def __init__(self, create_key=True):
        self.dir = None
        self.reg("delete", KEY, "/f", check=False)
        if create_key:
            self.reg("add", KEY, "/f")

    def env(self):
        return dict(os.environ)

    def reg(self, *args, check=True):
        p = wine("reg", *args, check=False)
        if check and p.returncode != 0:
            raise AssertionError("reg %s failed: %s%s" % (" ".join(args), p.stdout, p.stderr))
        return p

    def values(self):
        out = super().values()
        if out is not None:
            out.pop("(Default)", None)
        return out

    def cleanup(self):
        self.reg("delete", KEY, "/f", check=False)


class WineFerrygate(fgtest.Ferrygate):
    """ferrygate.exe under Wine on a free administrative port."""

    def __init__(self, store, admin_port=None, env=None):
        self.store = store
        self.admin_port = admin_port or free_port()
        e = store.env()
        e["FERRYGATE_ADMIN_PORT"] = str(self.admin_port)
        # The tests talk to the port from Linux programs, whose owners Wine
        # does not report (AdminAccessTest): changes are opened to them.
        e["FERRYGATE_ADMIN_OPEN"] = "1"
        if env:
            e.update(env)
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([WINE, FERRYGATE_EXE], env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def shut_down(self, timeout=30.0):
        """Shut down as the desktop user does: a click on the tray icon, Yes,
        and the final box closed.  Returns the exit status."""
        click_tray(513)
        assert answer_box("y") == "Shutdown Ferrygate?"
        assert answer_box("enter", timeout_ms=25000) == "Ferrygate unloaded."
        return self.proc.wait(timeout)


@unittest.skipUnless(HAVE_WINE, "needs WINEPREFIX and DISPLAY (run tests/wine/run.sh)")
class WineTest(unittest.TestCase):
    def setUp(self):
        self.store = WineStore()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
            p._reader.join(5)
            # A Wine program that this one started on demand (the desktop,
            # a service) inherits its standard error and may keep it open:
            # the reader then never sees its end, and closing the stream
            # under the reader would wait for that reader for good.
            if not p._reader.is_alive():
                p.proc.stderr.close()
        # A box left open by a failed test must not meet the next one.
        for _ in range(10):
            if count_boxes() == 0:
                break
            try:
                answer_box("escape", timeout_ms=500)
            except AssertionError:
                pass
        self.store.cleanup()

    def start(self, **kw):
        p = WineFerrygate(self.store, **kw)
        self.programs.append(p)
        return p.wait_admin(timeout=15.0)

    def add(self, fg, line, box=None):
        """An add command; when it fails, the box that comes with it is
        answered first (its text checked against box)."""
        with fg.connect() as s:
            s.sendall(line.encode())
            if box is not None:
                self.assertEqual(answer_box("enter"), box)
            return recv_line(s, 10.0)

    def require_store(self):
        if not STORE_BUILT:
            self.skipTest("the registration store is not in the tree yet")


class AdminProtocolTest(WineTest):
    def test_simple_commands(self):
        fg = self.start()
        taken = socket.socket()
        taken.bind(("0.0.0.0", free_port()))
        taken.listen(1)
        with taken, fg.connect() as s:
            s.sendall(b"n whatever\r\nt%d\r\nt %d\r\nt %d\r\n" % (
                free_port(), taken.getsockname()[1], fg.admin_port))
            self.assertEqual(recv_line(s), b"+No-op to you too\r\n")
            self.assertEqual(recv_line(s), b"+Port available at the moment.\r\n")
            for _ in range(2):
                self.assertEqual(recv_line(s),
                                 b"-Could not BIND; port might be in use.  Error code 10048 returned.\r\n")
            s.sendall(b"x\r\n")
            self.assertEqual(recv_line(s), b"+Session closed\r\n")
            self.assertEqual(recv_until_closed(s), b"")

    def test_peer_other_than_127_0_0_1_is_refused_after_the_box(self):
        fg = self.start()
        with fg.connect(source="127.0.0.2") as s:
            text = answer_box("enter")
            self.assertEqual(text, "Computer at 127.0.0.2 attempted to access administrative port.  "
                                   "Connection was dropped.")
            self.assertEqual(recv_until_closed(s), b"-Access denied\r\n")
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_reply_waits_for_the_refusal_box(self):
        fg = self.start()
        with fg.connect(source="127.0.0.2") as s:
            self.assertTrue(wait_until(lambda: count_boxes() == 1, 15.0))
            s.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            answer_box("enter")
            s.settimeout(5.0)
            self.assertEqual(recv_until_closed(s), b"-Access denied\r\n")

    def test_more_than_64_sessions_are_served(self):
        # 70 sessions make 71 wait entries, past what one system wait takes.
        fg = self.start()
        sessions = [fg.connect() for _ in range(70)]
        try:
            # Every session is in the tables before any of them speaks.
            self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
            for k in (69, 0, 63, 64, 35):
                sessions[k].sendall(b"n\r\n")
                self.assertEqual(recv_line(sessions[k]), b"+No-op to you too\r\n", "session %d" % k)
            # Closing sessions in the middle moves the last ones into the holes.
            for k in (10, 20, 30, 40, 50, 60, 65):
                sessions[k].sendall(b"x\r\n")
                self.assertEqual(recv_line(sessions[k]), b"+Session closed\r\n")
            for k in (69, 68, 0):
                sessions[k].sendall(b"n\r\n")
                self.assertEqual(recv_line(sessions[k]), b"+No-op to you too\r\n", "session %d" % k)
        finally:
            for s in sessions:
                s.close()
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_unfinished_line_is_bounded(self):
        # A client that sends a letter and never the line's end does not
        # hold the service for good.
        fg = self.start()
        with fg.connect() as stuck:
            stuck.sendall(b"t 80")
            self.assertEqual(fg.command("n\r\n", timeout=30.0), b"+No-op to you too\r\n")


class TrayTest(WineTest):
    def test_no_keeps_running_and_yes_shuts_down(self):
        fg = self.start()
        click_tray(513)
        self.assertEqual(answer_box("n"), "Shutdown Ferrygate?")
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(fg.shut_down(), 0)
        with self.assertRaises(OSError):
            fg.connect(timeout=1.0).close()

    def test_only_a_left_press_or_right_release_asks_and_only_once(self):
        fg = self.start()
        for lparam in (512, 514, 515, 516):
            click_tray(lparam)
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        time.sleep(0.5)
        self.assertEqual(count_boxes(), 0)
        click_tray(517)
        self.assertTrue(wait_until(lambda: count_boxes() == 1, 15.0))
        # A click while the question is open only beeps.
        click_tray(513)
        time.sleep(0.5)
        self.assertEqual(count_boxes(), 1)
        self.assertEqual(answer_box("n"), "Shutdown Ferrygate?")
        self.assertEqual(count_boxes(), 0)
        self.assertEqual(fg.proc.poll(), None)

    def test_the_icon_comes_back_when_the_tray_starts_again(self):
        # A tray that starts anew knows none of the old icons and announces
        # itself; the icon is then added again and still asks.
        fg = self.start()
        self.assertTrue(icon_in_tray())
        wine(FGWINHELP_EXE, "drop-icon")
        self.assertFalse(icon_in_tray())
        wine(FGWINHELP_EXE, "taskbar-created")
        self.assertTrue(wait_until(icon_in_tray, 10.0))
        click_tray(513)
        self.assertEqual(answer_box("n"), "Shutdown Ferrygate?")
        self.assertEqual(fg.shut_down(), 0)

    def test_shutdown_with_sessions_open(self):
        fg = self.start()
        with fg.connect() as s:
            s.sendall(b"n\r\n")
            self.assertEqual(recv_line(s), b"+No-op to you too\r\n")
            self.assertEqual(fg.shut_down(), 0)
            self.assertEqual(recv_until_closed(s), b"")


    def test_a_close_request_from_the_system_shuts_down_without_a_question(self):
        fg = self.start()
        wine(FGWINHELP_EXE, "close")
        self.assertEqual(answer_box("enter", timeout_ms=25000), "Ferrygate unloaded.")
        self.assertEqual(fg.proc.wait(30), 0)


class RegistrationTest(WineTest):
    def setUp(self):
        super().setUp()
        self.require_store()

    def test_added_registrations_are_in_the_registry_and_come_back(self):
        fg = self.start()
        udp, tcp = free_port(), free_port()
        self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 17\r\n" % (udp, free_port())),
                         b"+Registration active\r\n")
        self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6\r\n" % (tcp, 7)), b"+Registration active\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual(values["Port0"], ("REG_DWORD", udp))
        self.assertEqual(values["Type0"], ("REG_DWORD", 17))
        self.assertEqual(values["InternalAddress0"], ("REG_SZ", "127.0.0.1"))
        self.assertEqual(values["Port1"], ("REG_DWORD", tcp))
        self.assertEqual(values["Type1"], ("REG_DWORD", 6))
        self.assertEqual(values["InternalPort1"], ("REG_DWORD", 7))
        self.assertEqual(fg.shut_down(), 0)

        fg = self.start()
        self.assertEqual(fg.command("s %d\r\n" % udp), b"+Registration active\r\n")
        self.assertEqual(fg.command("s %d\r\n" % tcp), b"+Registration active\r\n")

    def test_delete_moves_the_last_slot_into_the_hole(self):
        fg = self.start()
        ports = [free_port() for _ in range(3)]
        for p in ports:
            self.assertEqual(self.add(fg, "+ %d 127.0.0.%d 9 17\r\n" % (p, ports.index(p) + 1)),
                             b"+Registration active\r\n")
        self.assertEqual(fg.command("- %d 17\r\n" % ports[0]), b"+Registration deleted\r\n")
        values = self.store.values()
        self.assertEqual(values["NumRegistrations"], ("REG_DWORD", 2))
        self.assertEqual(values["Port0"], ("REG_DWORD", ports[2]))
        self.assertEqual(values["InternalAddress0"], ("REG_SZ", "127.0.0.3"))
        self.assertEqual(values["Port1"], ("REG_DWORD", ports[1]))
        self.assertFalse([n for n in values if n.endswith("2")])

    def test_failed_add_leaves_the_registry_as_it_was(self):
        fg = self.start()
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("0.0.0.0", free_port()))
        port = taken.getsockname()[1]
        with taken:
            reply = self.add(fg, "+ %d 127.0.0.1 9 17\r\n" % port, box="Could not bind to port %d." % port)
        self.assertEqual(reply, b"-Could not bind to port %d.  It is probably in use.\r\n" % port)
        self.assertEqual(self.store.values(), {})

    def test_registrations_written_beforehand_are_loaded(self):
        port = free_port()
        self.store.set_dword("NumRegistrations", 1)
        self.store.add_registration(0, port, "127.0.0.1", 9, 17)
        fg = self.start()
        self.assertEqual(fg.command("s %d\r\n" % port), b"+Registration active\r\n")

    def test_without_the_key_an_add_fails_with_the_registry_reply(self):
        self.store.reg("delete", KEY, "/f")
        fg = self.start()
        with fg.connect() as s:
            s.sendall(b"+ %d 127.0.0.1 9 17\r\n" % free_port())
            self.assertTrue(answer_box("enter").startswith("Could not create registry key!"))
            self.assertEqual(recv_line(s), REGISTRY_REPLY)


class ForwardingTest(WineTest):
    def setUp(self):
        super().setUp()
        self.require_store()

    def test_udp_datagrams_reach_the_internal_server(self):
        fg = self.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            server.bind(("127.0.0.1", free_port()))
            server.settimeout(5.0)
            port = free_port()
            self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 17\r\n" % (port, server.getsockname()[1])),
                             b"+Registration active\r\n")
            sizes = (1, 1400, 65507)
            for n in sizes:
                client.sendto(bytes([n % 251]) * n, ("127.0.0.1", port))
                data = server.recv(65536)
                self.assertEqual((len(data), data[:1]), (n, bytes([n % 251])))
        self.assertEqual(fg.command("- %d 17\r\n" % port), b"+Registration deleted\r\n")

    def test_udp_replies_go_back_to_each_sender_alone(self):
        fg = self.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
            server.bind(("127.0.0.1", free_port()))
            server.settimeout(5.0)
            port = free_port()
            self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 17 udp=reply udp-max=2\r\n"
                                      % (port, server.getsockname()[1])), b"+Registration active\r\n")
            senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
            try:
                sources = []
                for i, s in enumerate(senders[:2]):
                    s.settimeout(5.0)
                    s.sendto(b"from %d" % i, ("127.0.0.1", port))
                    data, source = server.recvfrom(100)
                    self.assertEqual(data, b"from %d" % i)
                    sources.append(source)
                self.assertNotEqual(sources[0], sources[1])
                for i in (1, 0):
                    server.sendto(b"to %d" % i, sources[i])
                    self.assertEqual(senders[i].recvfrom(100), (b"to %d" % i, ("127.0.0.1", port)))
                # A third sender takes the place of the least recently used,
                # the second: what is sent to its source reaches nobody.
                senders[2].sendto(b"from 2", ("127.0.0.1", port))
                self.assertEqual(server.recvfrom(100)[0], b"from 2")
                server.sendto(b"to 1 again", sources[1])
                server.sendto(b"to 0 again", sources[0])
                self.assertEqual(senders[0].recvfrom(100)[0], b"to 0 again")
                senders[1].settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    senders[1].recvfrom(100)
            finally:
                for s in senders:
                    s.close()
        self.assertEqual(fg.command("- %d 17\r\n" % port), b"+Registration deleted\r\n")

    def test_tcp_bytes_cross_both_ways_and_the_ends_pass_on(self):
        if not TCP_RELAY_BUILT:
            self.skipTest("the TCP relay engine is not in the tree yet")
        fg = self.start()
        # As it comes, and with a thread that looks before it sleeps.
        for slot, options in enumerate(("", " busy-poll=200")):
            with self.subTest(options=options):
                server = socket.socket()
                server.bind(("127.0.0.1", free_port()))
                server.listen(4)
                server.settimeout(10.0)
                port = free_port()
                with server:
                    self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6%s\r\n"
                                              % (port, server.getsockname()[1], options)),
                                     b"+Registration active\r\n")
                    payload = bytes(range(256)) * 4096       # 1 MiB, more than any buffer
                    with socket.create_connection(("127.0.0.1", port), timeout=10.0) as client:
                        inner, _ = server.accept()
                        with inner:
                            inner.settimeout(10.0)
                            sender = threading.Thread(target=lambda: (client.sendall(payload),
                                                                      client.shutdown(socket.SHUT_WR)))
                            sender.start()
                            self.assertEqual(recv_until_closed(inner, 30.0), payload)
                            sender.join(10)
                            inner.sendall(b"reply from inside")
                            inner.shutdown(socket.SHUT_WR)
                            self.assertEqual(recv_until_closed(client, 10.0), b"reply from inside")
                if options:
                    self.assertEqual(self.store.values()["BusyPoll%d" % slot], ("REG_DWORD", 200))

    def test_more_than_64_connections_at_once_and_the_port_after_a_restart(self):
        if not TCP_RELAY_BUILT:
            self.skipTest("the TCP relay engine is not in the tree yet")
        fg = self.start()
        server = socket.socket()
        server.bind(("127.0.0.1", free_port()))
        server.listen(128)
        port = free_port()

        def echo():
            # Upper-cases what it gets, to show that the bytes really crossed.
            conns = []
            server.settimeout(20.0)
            try:
                for _ in range(N):
                    c, _ = server.accept()
                    conns.append(c)
                for c in conns:
                    c.settimeout(20.0)
                    c.sendall(recv_line(c, 20.0).upper())
            except OSError:
                pass
            finally:
                for c in conns:
                    c.close()

        N = 100     # 200 relayed sockets and more, past 64 in every list
        with server:
            self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6\r\n" % (port, server.getsockname()[1])),
                             b"+Registration active\r\n")
            t = threading.Thread(target=echo)
            t.start()
            clients = [socket.create_connection(("127.0.0.1", port), timeout=20.0) for _ in range(N)]
            try:
                for i, c in enumerate(clients):
                    c.sendall(b"client %d\n" % i)
                for i, c in enumerate(clients):
                    self.assertEqual(recv_until_closed(c, 20.0), b"CLIENT %d\n" % i)
            finally:
                for c in clients:
                    c.close()
                t.join(30)
        # The closed connections may still hold the port: the listener of the
        # next start binds it all the same.
        self.assertEqual(fg.shut_down(), 0)
        fg = self.start()
        self.assertEqual(fg.command("s %d\r\n" % port), b"+Registration active\r\n")
        self.assertEqual(count_boxes(), 0)


class ExtensionsTest(WineTest):
    """The options of a registration through the Windows backend: a
    listening address, the PROXY header, IPv6, the stored options, the
    counters."""

    def setUp(self):
        super().setUp()
        self.require_store()

    def serve_once(self, family=socket.AF_INET, host="127.0.0.1"):
        """A server that takes one connection and gives back what came before
        its end of stream; returns (port, result holder, thread)."""
        server = socket.socket(family, socket.SOCK_STREAM)
        server.bind((host, 0))
        server.listen(4)
        server.settimeout(20.0)
        got = []

        def run():
            with server:
                try:
                    c, _ = server.accept()
                except OSError:
                    return
                with c:
                    c.settimeout(20.0)
                    data = recv_until_closed(c, 20.0)
                    got.append(data)
                    c.sendall(data)
                    c.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return server.getsockname()[1], got, t

    def test_listen_address_proxy_header_and_counters(self):
        fg = self.start()
        internal, got, t = self.serve_once()
        port = free_port()
        self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6 listen=127.0.0.2 proxy=v1\r\n" % (port, internal)),
                         b"+Registration active\r\n")
        with socket.socket() as refused:
            refused.settimeout(5.0)
            with self.assertRaises(OSError):
                refused.connect(("127.0.0.1", port))
        with socket.create_connection(("127.0.0.2", port), timeout=10.0) as client:
            client_port = client.getsockname()[1]
            client.sendall(b"hello")
            client.shutdown(socket.SHUT_WR)
            answer = recv_until_closed(client, 20.0)
        t.join(20)
        header = b"PROXY TCP4 127.0.0.1 127.0.0.2 %d %d\r\n" % (client_port, port)
        self.assertEqual(got, [header + b"hello"])
        self.assertEqual(answer, header + b"hello")
        values = self.store.values()
        self.assertEqual(values["ListenAddress0"], ("REG_SZ", "127.0.0.2"))
        self.assertEqual(values["ProxyProtocol0"], ("REG_DWORD", 1))
        with fg.connect() as s:
            s.sendall(b"c %d\r\n" % port)
            line = recv_line(s, 10.0)
            self.assertTrue(line.startswith(b"*port=%d protocol=tcp status=active " % port), line)
            self.assertIn(b" connections=1 ", line)
            self.assertEqual(recv_line(s, 10.0), b"+Statistics of 1 registrations\r\n")

    @fgtest.needs_ipv6
    def test_an_ipv6_listening_address(self):
        # An IPv6 listener's clients come with IPv6 addresses, IPv4 ones
        # (mapped) on "::" included: each is served.
        fg = self.start()
        cases = [("::1", socket.AF_INET6, "::1"), ("::", socket.AF_INET, "127.0.0.1"),
                 ("::", socket.AF_INET6, "::1")]
        for listen, family, client_host in cases:
            with self.subTest(listen=listen, client=client_host):
                internal, got, t = self.serve_once()
                port = free_port()
                self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6 listen=%s\r\n" % (port, internal, listen)),
                                 b"+Registration active\r\n")
                payload = b"to %s from %s" % (listen.encode(), client_host.encode())
                with socket.socket(family, socket.SOCK_STREAM) as client:
                    client.settimeout(10.0)
                    client.connect((client_host, port))
                    client.sendall(payload)
                    client.shutdown(socket.SHUT_WR)
                    self.assertEqual(recv_until_closed(client, 20.0), payload)
                t.join(20)
                self.assertEqual(got, [payload])

    def test_clients_that_leave_while_their_connect_is_under_way_free_their_pairs(self):
        from test_relay_limits import DarkServer
        dark = DarkServer()
        self.addCleanup(dark.close)
        fg = self.start()
        port = free_port()
        self.assertEqual(self.add(fg, "+ %d 127.0.0.1 %d 6 connect-timeout=600\r\n" % (port, dark.port)),
                         b"+Registration active\r\n")

        def counts():
            with fg.connect() as s:
                s.sendall(b"c %d\r\n" % port)
                line = recv_line(s, 10.0).decode()
                recv_line(s, 10.0)
            return dict(w.split("=", 1) for w in line[1:].split())
        clients = [socket.create_connection(("127.0.0.1", port), timeout=10.0) for _ in range(20)]
        try:
            self.assertTrue(wait_until(lambda: counts()["open"] == "20", 20), counts())
        finally:
            for c in clients:
                c.close()
        self.assertTrue(wait_until(lambda: counts()["open"] == "0", 20), counts())
        self.assertEqual((counts()["ended-client-closed"], counts()["failed-connects"]), ("20", "0"))

    def test_an_ipv6_internal_server(self):
        try:
            internal, got, t = self.serve_once(socket.AF_INET6, "::1")
        except OSError:
            self.skipTest("no ::1 here")
        fg = self.start()
        port = free_port()
        self.assertEqual(self.add(fg, "+ %d ::1 %d 6\r\n" % (port, internal)), b"+Registration active\r\n")
        with socket.create_connection(("127.0.0.1", port), timeout=10.0) as client:
            client.sendall(b"over six")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_until_closed(client, 20.0), b"over six")
        t.join(20)


class ManagementProgramTest(WineTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists(FERRYGATECTL_EXE):
            self.skipTest("ferrygatectl.exe is not built")

    def ctl(self, fg, *args):
        p = subprocess.run([WINE, FERRYGATECTL_EXE, *args], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, FERRYGATE_ADMIN_PORT=str(fg.admin_port)))
        return p.returncode, p.stdout.replace("\r\n", "\n")

    def test_commands_and_the_list_from_the_registry(self):
        fg = self.start()
        self.assertEqual(self.ctl(fg, "noop"), (0, "+No-op to you too\n"))
        self.assertEqual(self.ctl(fg, "delete", "20000", "17"), (1, "-Registration not found or already deleted\n"))
        if not STORE_BUILT:
            return
        port = free_port()
        self.assertEqual(self.ctl(fg, "add", str(port), "127.0.0.1", "9", "17"), (0, "+Registration active\n"))
        rc, out = self.ctl(fg, "list")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"\n%d\s+udp\s+127\.0\.0\.1:9\s+\+Registration active\n" % port)

    def test_status_by_protocol_error_names_and_no_connection(self):
        fg = self.start()
        self.assertEqual(self.ctl(fg, "status", "20000", "udp"), (1, "-Registration not found\n"))
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", free_port()))
            taken.listen(1)
            rc, out = self.ctl(fg, "test", str(taken.getsockname()[1]))
        # The system's name for the code follows where it has one.
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"^-Could not BIND; port might be in use\.  Error code 10048 returned\.( \(.+\))?\n$")
        if STORE_BUILT:
            port = free_port()
            self.assertEqual(self.ctl(fg, "add", str(port), "127.0.0.1", "9", "udp"), (0, "+Registration active\n"))
            self.assertEqual(self.ctl(fg, "status", str(port), "udp"), (0, "+Registration active\n"))
            self.assertEqual(self.ctl(fg, "status", str(port), "tcp"), (1, "-Registration not found\n"))
        # No answer on another port, while ferrygate.exe runs.
        p = subprocess.run([WINE, FERRYGATECTL_EXE, "noop"], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL, env=dict(os.environ, FERRYGATE_ADMIN_PORT=str(free_port())))
        self.assertEqual(p.returncode, 2)
        self.assertIn("error 10061", p.stderr)
        self.assertIn("a ferrygate process runs", p.stderr)


@unittest.skipUnless(HAVE_WINE, "needs WINEPREFIX and DISPLAY (run tests/wine/run.sh)")
class BackendChecksTest(unittest.TestCase):
    def test_backend_checks(self):
        # Wine's drive Z: is the Linux root.
        p = wine(BACKEND_CHECKS_EXE, "Z:" + FERRYGATE_EXE.replace("/", "\\"), timeout=120, check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_the_owner_of_a_connection_is_never_another_user(self):
        # Wine finds no owner for a loopback connection, not even for one
        # from the same program, and its table of connections with owners
        # took 91 s on a busy machine: a client is then refused every change
        # (ferrygate.exe runs with FERRYGATE_ADMIN_OPEN=1 in the other tests).
        with open("/proc/net/tcp") as f:
            sockets = len(f.readlines()) - 1
        if sockets > 2000:
            # Wine looks for each connection's owner among every process's
            # descriptors: minutes on a machine this busy.
            self.skipTest("%d TCP sockets on this machine: Wine's table with owners would take minutes" % sockets)
        p = wine(BACKEND_CHECKS_EXE, "--peer", timeout=600, check=False)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"peer owner: (administrator|unknown) in \d+ ms")


if __name__ == "__main__":
    unittest.main()
