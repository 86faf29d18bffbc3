"""Shared fixtures of the end-to-end tests: free ports, a fresh store, the
real binaries started and stopped, and the administrative protocol.

Every test talks to loopback only.  Every wait is bounded.
"""

import collections
import fcntl
import os
import queue
import random
import resource
import select
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

BUILD_DIR = os.environ.get(
    "FERRYGATE_BUILD_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))
FERRYGATE = os.path.join(BUILD_DIR, "ferrygate")
FERRYGATE_REG = os.path.join(BUILD_DIR, "ferrygate-reg")
FERRYGATECTL = os.path.join(BUILD_DIR, "ferrygatectl")
HARNESS = os.path.join(BUILD_DIR, "tests", "relay_harness")

KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters"

# Whether the store tool is built; tests that need registrations skip
# without it.
HAVE_STORE_TOOL = os.path.exists(FERRYGATE_REG)
needs_store = unittest.skipUnless(HAVE_STORE_TOOL, "needs build/ferrygate-reg")


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port that is free for both TCP and UDP right now, chosen below the
    system's ephemeral range, so that the connections of tests running in
    parallel cannot take it before it is used."""
    return free_port_below(_ephemeral_low(), first=10000)


def free_port_below(limit, first=20000):
    """A free TCP and UDP port in [first, limit), for programs whose own
    ephemeral ports could take one above it (Wine's start at 32768).  No two
    calls give the same port while the process that got it lives, in any
    test process of this machine."""
    rng = random.Random()
    for _ in range(500):
        port = rng.randrange(first, limit)
        if not _reserve_port(port):
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("0.0.0.0", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free port below %d" % limit)


# Ports handed out by this process, each with the open file whose lock keeps
# it from every other test process until this one ends.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "ferrygate-test-ports")
_reserved_ports = {}


def _reserve_port(port):
    if port in _reserved_ports:
        return False
    try:
        if not os.path.isdir(_PORT_LOCKS):
            os.makedirs(_PORT_LOCKS, exist_ok=True)
            os.chmod(_PORT_LOCKS, 0o1777)   # shared by every user's tests
        fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o444)
    except OSError:
        fd = None      # no shared folder: this process's own ports stay apart all the same
    if fd is not None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return False
    _reserved_ports[port] = fd
    return True


# What a wait for a condition allows by default: room for a machine whose
# every core is busy, or a sanitizer build; a condition that holds ends the
# wait at once.
WAIT = 20.0


def wait_until(predicate, timeout=WAIT, interval=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def some_cpu():
    """One processor of those this process may run on, chosen at random."""
    return random.choice(sorted(os.sched_getaffinity(0)))


def thread_ids(pid):
    with os.scandir("/proc/%d/task" % pid) as entries:
        return {int(e.name) for e in entries}


def make_realtime(tids):
    """Give threads the lowest real-time priority: a thread woken by another
    on the same processor then runs at once, before its waker goes on.
    False where the system does not allow it."""
    try:
        for tid in tids:
            os.sched_setscheduler(tid, os.SCHED_FIFO, os.sched_param(1))
    except (PermissionError, ProcessLookupError):
        return False
    return True


class Store:
    """A fresh store file in its own temporary folder."""

    def __init__(self, create_key=True):
        self.dir = tempfile.mkdtemp(prefix="ferrygate-test-")
        self.path = os.path.join(self.dir, "registry.db")
        if create_key:
            self.reg("add", KEY, "/f")

    def env(self):
        env = dict(os.environ)
        env["FERRYGATE_STORE"] = self.path
        return env

    def reg(self, *args, check=True):
        """Run the store tool; returns the completed process."""
        p = subprocess.run([FERRYGATE_REG, *args], env=self.env(), capture_output=True, text=True, timeout=30)
        if check and p.returncode != 0:
            raise AssertionError("ferrygate-reg %s failed: %s%s" % (" ".join(args), p.stdout, p.stderr))
        return p

    def set_dword(self, name, value):
        self.reg("add", KEY, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")

    def set_sz(self, name, value):
        self.reg("add", KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f")

    def values(self):
        """The key's values as {name: (type, data)}, data an int for DWORDs."""
        p = self.reg("query", KEY, check=False)
        if p.returncode != 0:
            return None
        out = {}
        for line in p.stdout.splitlines():
            if not line.startswith("    "):
                continue
            parts = line[4:].split("    ", 2)
            if len(parts) < 2:
                continue
            name, typ = parts[0], parts[1]
            data = parts[2] if len(parts) > 2 else ""
            out[name] = (typ, int(data, 16) if typ == "REG_DWORD" else data)
        return out

    def add_registration(self, slot, port, address, internal_port, typ):
        self.set_dword("Port%d" % slot, port)
        self.set_dword("Type%d" % slot, typ)
        self.set_dword("InternalPort%d" % slot, internal_port)
        self.set_sz("InternalAddress%d" % slot, address)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Ferrygate:
    """The real program, headless, on a free administrative port; with cpu,
    on that processor only.

    Standard error is collected line by line in self.lines.
    """

    def __init__(self, store, admin_port=None, env=None, desktop="headless", cpu=None, pass_fds=()):
        self.store = store
        self.admin_port = admin_port or free_port()
        e = store.env()
        e["FERRYGATE_ADMIN_PORT"] = str(self.admin_port)
        e["FERRYGATE_DESKTOP"] = desktop
        if env:
            e.update(env)
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([FERRYGATE], env=e, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=pass_fds,
                                     preexec_fn=None if cpu is None else lambda: os.sched_setaffinity(0, {cpu}))
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stderr_lines(self):
        # Once the process has ended, its last lines may still be in the
        # pipe, not yet taken by the reader: they are waited for.
        if self.proc.poll() is not None:
            self._reader.join(WAIT)
        with self._lock:
            return list(self.lines)

    def wait_line(self, text, timeout=WAIT):
        """Wait until a line of standard error contains text; returns it."""
        def found():
            for line in self.stderr_lines():
                if text in line:
                    return line
            return None
        return wait_until(found, timeout)

    def wait_admin(self, timeout=30.0):
        """Wait until the administrative port answers a no-op."""
        def ready():
            try:
                with self.connect(timeout=5.0) as s:
                    s.sendall(b"n\r\n")
                    return recv_line(s, 5.0) == b"+No-op to you too\r\n"
            except OSError:
                return False
        if not wait_until(ready, timeout, 0.05):
            raise AssertionError("administrative port %d never answered; stderr: %r"
                                 % (self.admin_port, self.stderr_lines()))
        return self

    def threads(self):
        return thread_ids(self.proc.pid)

    def connect(self, timeout=5.0, source="127.0.0.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.bind((source, 0))
            s.connect(("127.0.0.1", self.admin_port))
        except OSError:
            s.close()
            raise
        return s

    def command(self, line, timeout=WAIT):
        """Send one command line on a new session; returns the reply line."""
        with self.connect(timeout) as s:
            s.sendall(line if isinstance(line, bytes) else line.encode())
            return recv_line(s, timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Signal the program and wait for it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError("ferrygate did not stop within %.0f s" % timeout)
        self._reader.join(5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class Harness:
    """relay_harness for one registration (TCP unless protocol is 17), with
    the option words of an add; stdout and stderr read by threads.  With cpu,
    it runs on that processor only."""

    def __init__(self, internal_port, internal_address="127.0.0.1", env=None, max_fds=None, protocol=6,
                 cpu=None, port=None, options=()):
        self.port = free_port() if port is None else port
        self.internal_port = internal_port

        def limit():
            if max_fds:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_fds, max_fds))
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
        self.proc = subprocess.Popen(
            [HARNESS, str(self.port), internal_address, str(internal_port), str(protocol), *options],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, **(env or {})), preexec_fn=limit)
        self.out = queue.Queue()
        self.err = []
        self.stopped = None
        self.stop_how = None
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.out.put), daemon=True).start()
        self._err_pump = threading.Thread(target=self._pump, args=(self.proc.stderr, self.err.append), daemon=True)
        self._err_pump.start()
        line = self.line()
        if line != "ready":
            raise AssertionError("harness did not start: %r %r" % (line, self.err))

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def line(self, timeout=10.0):
        try:
            return self.out.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("harness said nothing within %.0f s" % timeout)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def descriptors(self):
        self.command("fds")
        return int(self.line().split()[1])

    def stats(self):
        """The registration's counts, as the words of its "c" data line."""
        self.command("stats")
        return dict(w.split("=", 1) for w in self.line().split()[1:])

    def stop(self):
        """Stop the forwarder: (milliseconds, thread ended, fds before, fds
        after); stop_how tells how the stop went (woken, fallback, ...)."""
        if self.stopped is None:
            self.command("stop")
            f = self.line().split()
            self.proc.wait(10)
            self.stopped = int(f[1]), f[3] == "1", int(f[5]), int(f[6])
            self.stop_how = f[7] if len(f) > 7 else None
        return self.stopped

    def finish(self):
        """Stop (if still running) and return the exit status and the
        sanitizer reports on standard error."""
        if self.alive():
            try:
                self.stop()
            except (AssertionError, OSError, subprocess.TimeoutExpired):
                pass
        self.kill()
        self._err_pump.join(5)
        return self.proc.returncode, [l for l in self.err if "Sanitizer" in l or "runtime error" in l]

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def relay_threads(self):
        """Every thread of the harness but its main one."""
        return thread_ids(self.proc.pid) - {self.proc.pid}

    def alive(self):
        return self.proc.poll() is None

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait(5)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


class TerminalFerrygate(Ferrygate):
    """The real program with the terminal desktop on a pseudo-terminal that
    is its controlling terminal, so that typing the interrupt character
    raises SIGINT as at a real terminal.

    Everything written to the terminal is collected in self.output (CR
    dropped); type() sends keys.
    """

    def __init__(self, store, admin_port=None, env=None):
        self.store = store
        self.admin_port = admin_port or free_port()
        e = store.env()
        e["FERRYGATE_ADMIN_PORT"] = str(self.admin_port)
        e["FERRYGATE_DESKTOP"] = "terminal"
        if env:
            e.update(env)
        self.master, slave = os.openpty()
        self.output = b""
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([FERRYGATE], env=e, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True, preexec_fn=_take_controlling_terminal)
        os.close(slave)
        self._reader = threading.Thread(target=self._read_terminal, daemon=True)
        self._reader.start()

    def _read_terminal(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            with self._lock:
                self.output += chunk.replace(b"\r", b"")

    def text(self):
        with self._lock:
            return self.output.decode("utf-8", "replace")

    def stderr_lines(self):
        return self.text().split("\n")

    def wait_text(self, text, count=1, timeout=WAIT):
        """Wait until text has appeared count times on the terminal."""
        if not wait_until(lambda: self.text().count(text) >= count, timeout):
            raise AssertionError("%r not seen %d times on the terminal: %r" % (text, count, self.text()))

    def type(self, keys):
        os.write(self.master, keys if isinstance(keys, bytes) else keys.encode())

    def interrupt(self):
        """The terminal's interrupt character (Ctrl-C)."""
        self.type(termios.tcgetattr(self.master)[6][termios.VINTR])

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        try:
            return super().stop(sig, timeout)
        finally:
            self.close_terminal()

    def kill(self):
        super().kill()
        self.close_terminal()

    def close_terminal(self):
        if self.master >= 0:
            self._reader.join(2)
            os.close(self.master)
            self.master = -1


def _take_controlling_terminal():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def recv_line(sock, timeout=5.0):
    """Bytes up to and including the first LF (or what came before EOF)."""
    end = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0:
            break
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            break
        try:
            chunk = sock.recv(1)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


# TCP states as the system lists them.
TCP_ESTABLISHED = 1
TCP_CLOSE_WAIT = 8
TCP_LISTEN = 10

# One socket of the system's tables (/proc/net/tcp, tcp6, udp, udp6): local
# and remote as (address, port), the state (TCP_* for TCP), the bytes in its
# send and receive queues, its owner's user id and its inode.
SocketRow = collections.namedtuple("SocketRow", "local remote state tx_queue rx_queue uid inode")


def _table_endpoint(text):
    """ADDRESS:PORT of a socket table, in hexadecimal with each 32-bit word
    of the address in the machine's order, as (address text, port)."""
    address, port = text.split(":")
    raw = bytes.fromhex(address)
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw), int(port, 16)


def socket_table(*tables):
    """Every socket of the named tables ("tcp", "tcp6", "udp", "udp6") as a
    SocketRow; a table the system does not have (no IPv6) gives none."""
    for table in tables:
        try:
            with open("/proc/net/" + table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            words = line.split()
            tx_queue, rx_queue = words[4].split(":")
            yield SocketRow(_table_endpoint(words[1]), _table_endpoint(words[2]), int(words[3], 16),
                            int(tx_queue, 16), int(rx_queue, 16), int(words[7]), int(words[9]))


def socket_descriptors(pid):
    """The descriptors of process pid that are sockets: {fd: inode}."""
    found = {}
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            link = os.readlink(os.path.join(folder, name))
        except OSError:
            continue            # closed meanwhile
        if link.startswith("socket:["):
            found[int(name)] = int(link[len("socket:["):-1])
    return found


def peer_tcp_state(sock):
    """The system's state of the socket at the other end of sock's IPv4
    connection, a socket of this machine; None once it is gone."""
    try:
        here = sock.getsockname()
        there = sock.getpeername()
    except OSError:
        return None             # reset: the connection is gone
    for row in socket_table("tcp"):
        if row.local == there and row.remote == here:
            return row.state
    return None


def wait_peer_sent_end(sock, timeout=30.0):
    """Wait until the other end of sock has ended its sending side: its
    socket has left the states in which it may still send, or is gone.
    What it queued before may still be on its way."""
    def ended():
        return peer_tcp_state(sock) not in (TCP_ESTABLISHED, TCP_CLOSE_WAIT)
    if not wait_until(ended, timeout=timeout):
        raise AssertionError("the peer did not end its stream within %.1f s" % timeout)


def recv_until_closed(sock, timeout=5.0):
    """Everything until the peer ends its stream; raises on a time-out."""
    end = time.monotonic() + timeout
    chunks = []
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("stream did not end within %.1f s" % timeout)
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            continue
        chunk = sock.recv(1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class FerrygateTest:
    """Mix-in for unittest.TestCase: self.store and self.start()."""

    # Whether setUp creates the key with the store tool.
    store_key = True

    def setUp(self):
        super().setUp()
        self.store = Store(create_key=self.store_key)
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        self.store.cleanup()
        super().tearDown()

    def start(self, **kw):
        p = Ferrygate(self.store, **kw)
        self.programs.append(p)
        return p.wait_admin()

    def start_terminal(self, **kw):
        p = TerminalFerrygate(self.store, **kw)
        self.programs.append(p)
        return p.wait_admin()


class ThreadPerClient:
    """A loopback TCP listener that serves each client on a thread of its own,
    with handle(c); c is closed when handle returns."""

    def __init__(self, host="127.0.0.1", backlog=128):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._handle_and_close, args=(c,), daemon=True).start()

    def _handle_and_close(self, c):
        with c:
            self.handle(c)

    def handle(self, c):
        raise NotImplementedError

    def close(self):
        self._stop = True
        self.sock.close()


def _have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# For a test that needs ::1 (a machine may have IPv6 off).
needs_ipv6 = unittest.skipUnless(_have_ipv6_loopback(), "needs IPv6 on loopback (::1)")


class TcpEcho(ThreadPerClient):
    """A loopback TCP server that echoes what it gets; at a client's end of
    stream it ends its own and closes the connection.  Each client has a
    thread of its own, or, with one_thread, a single thread waits on every
    connection at once (for a thousand clients; one that does not read then
    holds the others)."""

    def __init__(self, host="127.0.0.1", backlog=128, one_thread=False):
        self.one_thread = one_thread
        self._stopped = threading.Event()
        super().__init__(host, backlog)

    def _serve(self):
        if self.one_thread:
            self._serve_on_one_thread()
        else:
            super()._serve()

    def handle(self, c):
        self.echo(c)

    @staticmethod
    def echo(c):
        """Echo what comes on c until its end of stream, then close it."""
        with c:
            try:
                while True:
                    data = c.recv(65536)
                    if not data:
                        c.shutdown(socket.SHUT_WR)
                        return
                    c.sendall(data)
            except OSError:
                return

    def _serve_on_one_thread(self):
        sel = selectors.DefaultSelector()
        self.sock.setblocking(False)
        sel.register(self.sock, selectors.EVENT_READ)
        while not self._stopped.is_set():
            for key, _ in sel.select(0.1):
                c = key.fileobj
                if c is self.sock:
                    try:
                        conn, _ = self.sock.accept()
                    except BlockingIOError:
                        continue
                    self.accepted += 1
                    conn.setblocking(True)
                    sel.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = c.recv(65536)
                    if data:
                        c.sendall(data)
                        continue
                    c.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                sel.unregister(c)
                c.close()
        for key in list(sel.get_map().values()):
            if key.fileobj is not self.sock:
                key.fileobj.close()
        sel.close()

    def close(self):
        if self.one_thread:
            self._stopped.set()
            self._thread.join(5)
        super().close()


class UdpSink:
    """A loopback UDP socket that collects the datagrams it receives."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def receive(self, timeout=WAIT):
        """One datagram and its sender, or None after the time-out."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        return self.sock.recvfrom(70000)

    def close(self):
        self.sock.close()


def tcp_round_trip(port, payload=b"ping", timeout=5.0, host="127.0.0.1"):
    """Send payload to host:port, end the stream, and return the reply."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return recv_until_closed(s, timeout)
