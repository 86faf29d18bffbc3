"""Ferrygate on a network of its own: a client, the relay and a server, each in
a network namespace on one bridge, with faults made by nftables (netns.py).

Each scenario runs in namespaces of its own, all of them at once, and asserts
what the client and the server see and by when, and that the relay's
namespace holds no socket of the pair afterwards.  Namespaces need root: as
any other user, or where they cannot be made, every scenario is skipped with
the reason (and ctest reports the file as skipped).
"""

import atexit
import concurrent.futures
import select
import socket
import struct
import sys
import threading
import time
import unittest

import netns
from fgtest import FERRYGATE, HAVE_STORE_TOOL, Store, wait_until

EXT = 8000   # the registration's external port, in the relay namespace
INT = 9000   # the server's port, in the server namespace
PARTITION = 6.0   # seconds that a healing partition lasts
# Room for a loaded machine on every bound below.
ROOM = 25.0

PATTERN = bytes(range(251)) * 400


def pattern_at(offset, n):
    i = offset % 251
    return memoryview(PATTERN)[i:i + n]


class Sender(threading.Thread):
    """Sends a counted pattern on sock until stopped or until the connection
    fails; records how it ended and when."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.sent = 0
        self.error = None
        self.ended_at = None
        self.halt = threading.Event()
        sock.setblocking(False)
        self.start()

    def run(self):
        while not self.halt.is_set():
            _, w, _ = select.select([], [self.sock], [], 0.1)
            if not w:
                continue
            try:
                self.sent += self.sock.send(pattern_at(self.sent, 16384))
            except BlockingIOError:
                continue
            except (ConnectionResetError, BrokenPipeError):
                self.error, self.ended_at = "reset", time.monotonic()
                return
            except OSError as e:
                self.error, self.ended_at = "error %s" % e, time.monotonic()
                return

    def stop(self):
        self.halt.set()
        self.join(10)
        self.sock.setblocking(True)


class Receiver(threading.Thread):
    """Reads sock to its end, checking the pattern; records the bytes, the
    first wrong offset, how the stream ended and when."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.got = 0
        self.bad_at = None
        self.end = None
        self.ended_at = None
        sock.settimeout(None)
        self.start()

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                self.end = "reset"
                break
            except OSError as e:
                self.end = "error %s" % e
                break
            if not chunk:
                self.end = "eof"
                break
            if self.bad_at is None and chunk != pattern_at(self.got, len(chunk)):
                self.bad_at = self.got
            self.got += len(chunk)
        self.ended_at = time.monotonic()


class Setup:
    """One scenario's network, store and relay program."""

    def __init__(self, family, name=""):
        self.name = name
        self.net = netns.Net(family)
        self.store = None
        self.relay = None
        self.sockets = []
        try:
            # The endpoints retransmit at least once a second (where the
            # kernel has the setting), so that they find a healed link soon;
            # the relay keeps the system's defaults.
            for role in ("client", "server"):
                self.net.sysctl(role, "net.ipv4.tcp_rto_max_ms", 1000)
            self.store = Store()
            self.relay = netns.RelayProgram(self.net, self.store, FERRYGATE)
            self.server = self.keep(self.net.listen("server", INT))
        except BaseException:
            self.close()
            raise

    def seen(self, who, how, took):
        """Tell the log what an end saw and when (the figures of a run)."""
        print("%s: the %s saw %s after %.1f s" % (self.name, who, how, took), file=sys.stderr, flush=True)

    def keep(self, s):
        """Hold s until the scenario ends.  A connected end waits as long as
        it takes for the relay to act (its own retransmissions never give up
        first), so that what it sees is the relay's doing."""
        if s.type == socket.SOCK_STREAM:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT, 600000)
        self.sockets.append(s)
        return s

    def add(self, *options):
        """The registration EXT -> server:INT with options; a scenario whose
        option this build refuses is skipped with the reply."""
        words = list(options)
        if self.net.family == 6:
            words.insert(0, "listen=::")
        line = "+ %d %s %d 6%s\r\n" % (EXT, self.net.addr("server"), INT,
                                      "".join(" " + w for w in words))
        reply = self.relay.command(line)
        if reply.startswith("-Unknown option") and options:
            raise unittest.SkipTest("this build has no such option (%s)" % reply)
        if reply != "+Registration active":
            raise AssertionError("%r: %r" % (line.strip(), reply))

    def client(self):
        return self.keep(self.net.connect("client", "relay", EXT))

    def accept(self, timeout=10.0):
        self.server.settimeout(timeout)
        try:
            c, _ = self.server.accept()
        except socket.timeout:
            return None
        return self.keep(c)

    def nothing_accepted(self):
        r, _, _ = select.select([self.server], [], [], 0.2)
        return not r

    def pair(self):
        c = self.client()
        s = self.accept()
        if s is None:
            raise AssertionError("the server got no connection through the relay")
        return c, s

    def left_in_relay(self):
        """The relay namespace's TCP sockets other than listeners and TIME-WAIT
        (which the kernel keeps for a minute after a close, with no
        descriptor and no retransmission)."""
        return [row for row in self.net.tcp_sockets("relay") if row[0] not in ("LISTEN", "TIME-WAIT")]

    def assert_nothing_left(self, test, reason=None):
        """Nothing of the pair is left in the relay, and (with reason) the
        registration counts its one connection as ended for that reason."""
        left = wait_until(lambda: not self.left_in_relay(), 15)
        test.assertTrue(left, "sockets left in the relay namespace: %r" % self.left_in_relay())
        row = self.relay.stats(EXT)
        test.assertEqual(row.get("open"), "0")
        if reason is not None:
            ended = {k[len("ended-"):]: v for k, v in row.items() if k.startswith("ended-") and v != "0"}
            test.assertEqual(ended, {reason: "1"})

    def close(self):
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        try:
            if self.relay:
                self.relay.stop()
        finally:
            self.net.close()
            if self.store:
                self.store.cleanup()


def round_trip(test, c, s, data=b"ping", timeout=ROOM):
    """data from the client reaches the server and back."""
    c.sendall(data)
    s.settimeout(timeout)
    test.assertEqual(recv_exactly(s, len(data)), data)
    s.sendall(data)
    c.settimeout(timeout)
    test.assertEqual(recv_exactly(c, len(data)), data)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def wait_progress(flow_count, more, timeout):
    """Wait until flow_count() has grown by more; returns whether it did."""
    start = flow_count()
    return wait_until(lambda: flow_count() >= start + more, timeout, 0.05)


def connect_and_wait_end(env, data=b"", timeout=ROOM):
    """A client connects (and sends data) and waits for its connection to
    end: how it ended and after how long.  A reset may come before the
    client's connect call has returned."""
    start = time.monotonic()
    try:
        c = env.client()
        if data:
            c.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        return "reset", time.monotonic() - start
    how, _, took = netns.wait_end(c, timeout)
    return how, time.monotonic() - start


# ---------------------------------------------------------------- scenarios
#
# Each takes the test case (for its assertions) and its Setup.

def refused(t, env):
    """The server's host answers the connect with a reset: the client is
    reset at once, the server sees nothing."""
    env.add()
    env.net.reject_tcp("server", INT)
    how, took = connect_and_wait_end(env, b"hello")
    env.seen("client", how, took)
    t.assertEqual(how, "reset")
    t.assertLess(took, 10.0)
    t.assertTrue(env.nothing_accepted())
    row = env.relay.stats(EXT)
    t.assertEqual((row["failed-connects"], row["last-error"]), ("1", "111"))
    env.assert_nothing_left(t, "connect-refused")


def unreachable(t, env):
    """The server's host answers with ICMP host (address) unreachable: the
    client is reset at once."""
    env.add()
    env.net.unreachable("server")
    how, took = connect_and_wait_end(env)
    env.seen("client", how, took)
    t.assertEqual(how, "reset")
    t.assertLess(took, 10.0)
    t.assertTrue(env.nothing_accepted())
    row = env.relay.stats(EXT)
    t.assertEqual((row["failed-connects"], row["last-error"]), ("1", "113"))
    env.assert_nothing_left(t, "unreachable")


def dark_server(t, env):
    """The server's host drops everything before the client connects: with
    connect-timeout=3 the client is reset after those 3 s, and the relay
    holds nothing of the connect afterwards."""
    env.add("connect-timeout=3")
    env.net.drop_all_input("server")
    how, took = connect_and_wait_end(env, timeout=3 + ROOM)
    env.seen("client", how, took)
    t.assertEqual(how, "reset", "after %.1f s" % took)
    t.assertGreater(took, 2.5)
    t.assertTrue(env.nothing_accepted())
    row = env.relay.stats(EXT)
    t.assertEqual((row["failed-connects"], row["last-error"]), ("1", "110"))
    env.assert_nothing_left(t, "connect-timed-out")


def healing_idle(t, env):
    """An idle pair across a partition of relay and server that heals: it
    carries bytes both ways afterwards."""
    env.add()
    c, s = env.pair()
    round_trip(t, c, s)
    env.net.cut("relay", "server")
    time.sleep(PARTITION)
    env.net.heal("relay", "server")
    round_trip(t, c, s, b"after the partition")
    c.shutdown(socket.SHUT_WR)
    t.assertEqual(netns.wait_end(s, ROOM)[0], "eof")
    s.close()
    t.assertEqual(netns.wait_end(c, ROOM)[0], "eof")
    env.assert_nothing_left(t, "client-closed")


def _healing_flow(t, env, sender_end, receiver_end, reason):
    sender, receiver = Sender(sender_end), Receiver(receiver_end)
    t.assertTrue(wait_progress(lambda: receiver.got, 256 << 10, ROOM), "nothing flowed before the partition")
    env.net.cut("relay", "server")
    time.sleep(PARTITION - 2)
    stalled_at = receiver.got
    time.sleep(2)
    t.assertEqual(receiver.got, stalled_at, "bytes still flowed across the partition")
    t.assertIsNone(sender.error)
    t.assertIsNone(receiver.end)
    env.net.heal("relay", "server")
    t.assertTrue(wait_progress(lambda: receiver.got, 1 << 20, ROOM + 10),
                 "the flow did not go on after the partition healed (%d bytes)" % receiver.got)
    sender.stop()
    t.assertIsNone(sender.error)
    sender_end.shutdown(socket.SHUT_WR)
    receiver.join(ROOM)
    t.assertEqual(receiver.end, "eof")
    t.assertEqual((receiver.got, receiver.bad_at), (sender.sent, None))
    receiver_end.close()
    t.assertEqual(netns.wait_end(sender_end, ROOM)[0], "eof")
    sender_end.close()
    env.assert_nothing_left(t, reason)
    row = env.relay.stats(EXT)
    t.assertEqual((row["connections"], row["failed-connects"]), ("1", "0"))


def healing_download(t, env):
    """The server streams to the client when the partition comes, and goes
    on when it heals: every byte arrives, in order, and both ends close
    normally."""
    env.add()
    c, s = env.pair()
    _healing_flow(t, env, s, c, "server-closed")


def healing_upload(t, env):
    env.add()
    c, s = env.pair()
    _healing_flow(t, env, c, s, "client-closed")


def _server_learns_after_heal(t, env, s, sender=None, receiver=None):
    """Once the link is back, what the server sends is answered with a reset:
    the relay holds nothing of the pair.  sender or receiver: the thread that
    already sends or reads on the server's socket."""
    env.net.heal("relay", "server")
    if sender is not None:
        t.assertTrue(wait_until(lambda: sender.error is not None, ROOM), "the server's sends went on")
        t.assertEqual(sender.error, "reset")
        return
    s.settimeout(ROOM)
    try:
        s.sendall(b"anyone there?")
    except (ConnectionResetError, BrokenPipeError):
        return
    if receiver is not None:
        receiver.join(ROOM)
        t.assertEqual(receiver.end, "reset")
    else:
        t.assertEqual(netns.wait_end(s, ROOM)[0], "reset")


def lasting_partition_idle(t, env):
    """A partition of relay and server that never heals, over an idle pair:
    keepalive=2,1,3 with send-timeout=5 ends it about 5 s later and the
    client is reset.  (The send limit, TCP_USER_TIMEOUT on Linux, also
    bounds how long keepalive waits for answers: with the default of 120 s,
    keepalive=2,1,3 alone ends the pair only after 120 s.)"""
    env.add("keepalive=2,1,3", "send-timeout=5")
    c, s = env.pair()
    round_trip(t, c, s)
    env.net.cut("relay", "server")
    how, _, took = netns.wait_end(c, 5 + ROOM)
    env.seen("client", how, took)
    t.assertEqual(how, "reset", "after %.1f s" % took)
    t.assertGreater(took, 3.0)
    env.assert_nothing_left(t, "keepalive")
    _server_learns_after_heal(t, env, s)


def lasting_partition_download(t, env):
    """A partition that never heals while the server streams to the client:
    the relay's socket towards the server then has nothing to send and hears
    nothing, so keepalive (with the send limit) ends it."""
    env.add("keepalive=2,1,3", "send-timeout=5")
    c, s = env.pair()
    sender, receiver = Sender(s), Receiver(c)
    t.assertTrue(wait_progress(lambda: receiver.got, 256 << 10, ROOM), "nothing flowed before the partition")
    env.net.cut("relay", "server")
    cut_at = time.monotonic()
    receiver.join(5 + ROOM)
    took = (receiver.ended_at or time.monotonic()) - cut_at
    env.seen("client", receiver.end, took)
    t.assertEqual(receiver.end, "reset", "after %.1f s" % took)
    t.assertGreater(took, 3.0)
    t.assertIsNone(receiver.bad_at)
    env.assert_nothing_left(t, "keepalive")
    _server_learns_after_heal(t, env, s, sender)
    sender.stop()


def lasting_partition_upload(t, env):
    """A partition that never heals while the client streams to the server:
    the relay's bytes towards the server stay unacknowledged, keepalive
    cannot run, and send-timeout=5 ends the pair; the client is reset."""
    env.add("send-timeout=5")
    c, s = env.pair()
    sender, receiver = Sender(c), Receiver(s)
    t.assertTrue(wait_progress(lambda: receiver.got, 256 << 10, ROOM), "nothing flowed before the partition")
    env.net.cut("relay", "server")
    cut_at = time.monotonic()
    t.assertTrue(wait_until(lambda: sender.error is not None, 5 + ROOM),
                 "the client's upload was still open %.0f s after the partition" % (5 + ROOM))
    took = sender.ended_at - cut_at
    env.seen("client", sender.error, took)
    t.assertEqual(sender.error, "reset")
    t.assertGreater(took, 3.0)
    env.assert_nothing_left(t, "send-timeout")
    t.assertIsNone(receiver.end)   # the server heard nothing meanwhile
    _server_learns_after_heal(t, env, s, receiver=receiver)
    t.assertIsNone(receiver.bad_at)


def vanished_client(t, env):
    """The client's host vanishes while the server sends to it: the relay's
    bytes towards the client stay unacknowledged, and send-timeout=5 ends the
    pair; the server's sends are reset rather than held."""
    env.add("send-timeout=5")
    c, s = env.pair()
    sender, receiver = Sender(s), Receiver(c)
    t.assertTrue(wait_progress(lambda: receiver.got, 256 << 10, ROOM), "nothing flowed before the client left")
    env.net.isolate("client")
    gone_at = time.monotonic()
    t.assertTrue(wait_until(lambda: sender.error is not None, 5 + ROOM),
                 "the server was still held %.0f s after the client left" % (5 + ROOM))
    took = sender.ended_at - gone_at
    env.seen("server", sender.error, took)
    t.assertEqual(sender.error, "reset")
    t.assertGreater(took, 3.0)
    env.assert_nothing_left(t, "send-timeout")


def proxy_headers(t, env):
    """The PROXY headers name the client's and the relay's own addresses
    across hosts, byte for byte (on loopback every address is 127.0.0.1)."""
    v6 = env.net.family == 6
    client, relay = env.net.addr("client"), env.net.addr("relay")
    af = socket.AF_INET6 if v6 else socket.AF_INET
    for port, word in ((EXT, "v1"), (EXT + 1, "v2")):
        line = "+ %d %s %d 6 proxy=%s%s\r\n" % (port, env.net.addr("server"), INT, word,
                                              " listen=::" if v6 else "")
        t.assertEqual(env.relay.command(line), "+Registration active")
        c = env.keep(env.net.connect("client", "relay", port))
        client_port = c.getsockname()[1]
        s = env.accept()
        t.assertIsNotNone(s, "the server got no connection through the relay")
        c.sendall(b"payload")
        if word == "v1":
            expected = b"PROXY TCP%d %s %s %d %d\r\n" % (6 if v6 else 4, client.encode(), relay.encode(),
                                                         client_port, port)
        else:
            addresses = socket.inet_pton(af, client) + socket.inet_pton(af, relay)
            expected = (b"\r\n\r\n\x00\r\nQUIT\n\x21" + (b"\x21" if v6 else b"\x11") +
                        struct.pack("!H", len(addresses) + 4) + addresses + struct.pack("!HH", client_port, port))
        t.assertEqual(recv_exactly(s, len(expected) + len(b"payload")), expected + b"payload")
        c.close()
        t.assertEqual(netns.wait_end(s, ROOM)[0], "eof")
        s.close()
    env.assert_nothing_left(t, "client-closed")


# name: (scenario, address family)
SCENARIOS = {
    "refused": (refused, 4),
    "refused_v6": (refused, 6),
    "unreachable": (unreachable, 4),
    "unreachable_v6": (unreachable, 6),
    "dark_server": (dark_server, 4),
    "dark_server_v6": (dark_server, 6),
    "healing_partition_idle": (healing_idle, 4),
    "healing_partition_download": (healing_download, 4),
    "healing_partition_download_v6": (healing_download, 6),
    "healing_partition_upload": (healing_upload, 4),
    "lasting_partition_idle": (lasting_partition_idle, 4),
    "lasting_partition_download": (lasting_partition_download, 4),
    "lasting_partition_upload": (lasting_partition_upload, 4),
    "lasting_partition_upload_v6": (lasting_partition_upload, 6),
    "vanished_client": (vanished_client, 4),
    "proxy_headers": (proxy_headers, 4),
    "proxy_headers_v6": (proxy_headers, 6),
}

WHY_NOT = None
if not HAVE_STORE_TOOL:
    WHY_NOT = "needs build/ferrygate-reg"
else:
    WHY_NOT = netns.unavailable()
if WHY_NOT:
    # One line that says why, for the reader of the log (ctest reports the
    # file as skipped on it).
    print("NETWORK TESTS SKIPPED: %s" % WHY_NOT, file=sys.stderr, flush=True)


def setUpModule():
    if not WHY_NOT:
        netns.remove_leftovers()


def tearDownModule():
    netns.remove_all_of_this_process()


atexit.register(netns.remove_all_of_this_process)


def run_scenario(name):
    fn, family = SCENARIOS[name]
    env = Setup(family, name)
    try:
        # The assertions of a test case; a failure is raised in the
        # scenario's thread and given to the test that waits for it.
        t = unittest.TestCase()
        fn(t, env)
        # Ferrygate stops cleanly, without a sanitizer's report.
        status = env.relay.stop()
        reports = [line for line in env.relay.lines if "Sanitizer" in line or "runtime error" in line]
        t.assertEqual((status, reports), (0, []), env.relay.lines[-20:])
    finally:
        env.close()


@unittest.skipIf(WHY_NOT, WHY_NOT or "")
class Network(unittest.TestCase):
    """Every scenario starts at once in setUpClass, each on its own network;
    each test waits for its own."""

    @classmethod
    def setUpClass(cls):
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS))
        cls.addClassCleanup(netns.remove_all_of_this_process)
        cls.addClassCleanup(cls.pool.shutdown, wait=True, cancel_futures=True)
        cls.futures = {name: cls.pool.submit(run_scenario, name) for name in SCENARIOS}

    def outcome(self, name):
        self.futures[name].result(timeout=240)


def _make_test(name):
    def test(self):
        self.outcome(name)
    test.__name__ = "test_" + name
    test.__doc__ = SCENARIOS[name][0].__doc__
    return test


for _name in SCENARIOS:
    setattr(Network, "test_" + _name, _make_test(_name))


if __name__ == "__main__":
    unittest.main()
