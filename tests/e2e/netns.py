"""A test network of our own: network namespaces for a client, a relay and a
server, each with one interface on a bridge that lives in a fourth namespace
(the switch), IPv4 and IPv6, and faults made there or on the hosts with
nftables.

The addresses (10.231.0.0/24 and fd00:231::/64) exist only inside these
namespaces; nothing reaches them from the machine's own network, and no test
sends anywhere else but loopback.  Every namespace is named PREFIX, the pid
of the process that made it, a sequence number and its role, so that a run
removes what it made (also when a test fails) and the next run removes what
a killed run left.

Sockets are opened inside a namespace by the calling thread entering it for
the socket call alone (setns); a socket stays in the namespace it was made
in, whichever thread then uses it.
"""

import ctypes
import errno
import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

PREFIX = "fgnet-"
CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"

ROLES = ("client", "relay", "server")
V4 = {"client": "10.231.0.1", "relay": "10.231.0.2", "server": "10.231.0.3"}
V6 = {"client": "fd00:231::1", "relay": "fd00:231::2", "server": "fd00:231::3"}
# The switch port (a veth end on the bridge) of each host.
PORT = {"client": "c", "relay": "r", "server": "s"}

_libc = ctypes.CDLL(None, use_errno=True)
_seq_lock = threading.Lock()
_seq = [0]
_live = set()
_live_lock = threading.Lock()


def ip(*args, check=True):
    p = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and p.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), p.stderr.strip()))
    return p


def unavailable():
    """Why namespaces cannot be made here, or None when they can."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "network namespaces need root (run as root, as CI does)"
    for tool in ("ip", "nft", "ss"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/deps.sh installs iproute2 and nftables)" % tool
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    p = ip("netns", "add", probe, check=False)
    if p.returncode != 0:
        return "ip netns add failed: %s" % p.stderr.strip()
    # The kinds of rule that the faults use: an input filter that rejects,
    # and a filter on a bridge's forwarding.
    rules = ("table inet probe {\n chain input {\n  type filter hook input priority 0;\n"
             "  meta l4proto tcp reject with icmpx type host-unreachable\n  tcp dport 1 reject with tcp reset\n"
             " }\n}\n"
             "table bridge probe {\n chain forward {\n  type filter hook forward priority 0;\n"
             "  iifname \"x\" drop\n }\n}\n")
    try:
        q = subprocess.run(["ip", "netns", "exec", probe, "nft", "-f", "-"], input=rules, capture_output=True,
                           text=True, timeout=30)
        if q.returncode != 0:
            return "nftables cannot make the faults in a namespace: %s" % q.stderr.strip()
    finally:
        ip("netns", "del", probe, check=False)
    return None


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)   # PR_SET_PDEATHSIG


def _pid_alive(pid):
    """Whether process pid runs (a zombie, killed and not yet reaped, does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _kill_processes_in(ns):
    p = ip("netns", "pids", ns, check=False)
    for word in p.stdout.split():
        try:
            pid = int(word)
            if pid != os.getpid():
                os.kill(pid, signal.SIGKILL)
        except (ValueError, OSError):
            pass


def remove_leftovers(prefix=PREFIX):
    """Remove the namespaces (and what runs in them) that a run which has
    ended left behind: those of the prefix whose maker is gone."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        return []
    removed = []
    for name in names:
        if not name.startswith(prefix):
            continue
        try:
            pid = int(name[len(prefix):].split("-", 1)[0])
        except ValueError:
            continue
        if pid != os.getpid() and _pid_alive(pid):
            continue
        if pid == os.getpid():
            with _live_lock:
                if name in _live:
                    continue
        _kill_processes_in(name)
        ip("netns", "del", name, check=False)
        removed.append(name)
    return removed


def remove_all_of_this_process():
    with _live_lock:
        names = list(_live)
    for name in names:
        _kill_processes_in(name)
        ip("netns", "del", name, check=False)
        with _live_lock:
            _live.discard(name)


def socket_in(ns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A new socket inside namespace ns."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        target = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                raise OSError(e, "setns into %s: %s" % (ns, os.strerror(e)))
            try:
                return socket.socket(family, kind)
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    # A thread left in the wrong namespace would open every
                    # later socket there: nothing more may run.
                    os._exit(70)
        finally:
            os.close(target)
    finally:
        os.close(own)


class Net:
    """One test network: client, relay and server on a bridge of their own.

    family is 4 or 6: which addresses addr() gives (both are configured)."""

    def __init__(self, family=4, prefix=PREFIX):
        with _seq_lock:
            _seq[0] += 1
            seq = _seq[0]
        self.family = family
        self.af = socket.AF_INET6 if family == 6 else socket.AF_INET
        base = "%s%d-%d-" % (prefix, os.getpid(), seq)
        self.ns = {role: base + role for role in ROLES}
        self.ns["switch"] = base + "switch"
        self.procs = []
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def _add_ns(self, name):
        with _live_lock:
            _live.add(name)
        ip("netns", "add", name)
        ip("-n", name, "link", "set", "lo", "up")

    def _build(self):
        sw = self.ns["switch"]
        self._add_ns(sw)
        ip("-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        ip("-n", sw, "link", "set", "br0", "up")
        for i, role in enumerate(ROLES):
            ns = self.ns[role]
            self._add_ns(ns)
            port = PORT[role]
            ip("-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
            ip("-n", sw, "link", "set", port, "master", "br0", "up")
            ip("-n", ns, "addr", "add", V4[role] + "/24", "dev", "eth0")
            ip("-n", ns, "addr", "add", V6[role] + "/64", "dev", "eth0", "nodad")
            ip("-n", ns, "link", "set", "eth0", "up")

    def addr(self, role):
        return (V6 if self.family == 6 else V4)[role]

    # -- running things inside

    def exec_argv(self, role, argv):
        return ["ip", "netns", "exec", self.ns[role], *argv]

    def run(self, role, *argv, input=None, check=True):
        p = subprocess.run(self.exec_argv(role, argv), input=input, capture_output=True, text=True, timeout=30)
        if check and p.returncode != 0:
            raise RuntimeError("%s in %s: %s" % (" ".join(argv), role, p.stderr.strip()))
        return p

    def popen(self, role, argv, **kw):
        """A process inside the namespace; it is killed when the thread that
        started it ends (so also when the test process is killed)."""
        p = subprocess.Popen(self.exec_argv(role, argv), preexec_fn=_die_with_parent, **kw)
        self.procs.append(p)
        return p

    def sysctl(self, role, name, value):
        """Set a sysctl of the namespace; False where the kernel lacks it."""
        return self.run(role, "sysctl", "-qw", "%s=%s" % (name, value), check=False).returncode == 0

    def socket(self, role, kind=socket.SOCK_STREAM):
        return socket_in(self.ns[role], self.af, kind)

    def listen(self, role, port):
        s = self.socket(role)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.addr(role), port))
        s.listen(16)
        return s

    def connect(self, role, to_role, port, timeout=10.0):
        s = self.socket(role)
        s.settimeout(timeout)
        try:
            s.connect((self.addr(to_role), port))
        except OSError:
            s.close()
            raise
        return s

    # -- faults

    def nft(self, role, ruleset):
        self.run(role, "nft", "-f", "-", input=ruleset)

    def drop_all_input(self, role):
        """The host drops every packet that reaches it (as a firewall that
        drops) and answers nothing; it still answers for its address (ARP,
        and IPv6 neighbour discovery alike), as a host that is up does."""
        self.nft(role, "table inet fault {\n chain input {\n  type filter hook input priority 0; policy drop;\n"
                       "  iifname \"lo\" accept\n"
                       "  icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept\n }\n}\n")

    def reject_tcp(self, role, port):
        """The host answers every TCP segment to port with a reset."""
        self.nft(role, "table inet fault {\n chain input {\n  type filter hook input priority 0;\n"
                       "  tcp dport %d reject with tcp reset\n }\n}\n" % port)

    def unreachable(self, role):
        """The host answers every TCP segment with ICMP host unreachable
        (ICMPv6 address unreachable)."""
        self.nft(role, "table inet fault {\n chain input {\n  type filter hook input priority 0;\n"
                       "  meta l4proto tcp reject with icmpx type host-unreachable\n }\n}\n")

    def cut(self, a, b):
        """The link between hosts a and b breaks both ways (on the switch);
        the others still reach both."""
        pa, pb = PORT[a], PORT[b]
        self.nft("switch", "table bridge cut_%s%s {\n chain forward {\n  type filter hook forward priority 0;\n"
                           "  iifname \"%s\" oifname \"%s\" drop\n  iifname \"%s\" oifname \"%s\" drop\n }\n}\n"
                 % (pa, pb, pa, pb, pb, pa))

    def heal(self, a, b):
        self.run("switch", "nft", "delete", "table", "bridge", "cut_%s%s" % (PORT[a], PORT[b]))

    def isolate(self, role):
        """The host vanishes from the network: nothing goes to it or from it."""
        p = PORT[role]
        self.nft("switch", "table bridge gone_%s {\n chain forward {\n  type filter hook forward priority 0;\n"
                           "  iifname \"%s\" drop\n  oifname \"%s\" drop\n }\n}\n" % (p, p, p))

    # -- what is left

    def tcp_sockets(self, role="relay"):
        """The TCP sockets of the namespace, as (state, local, peer) from ss."""
        out = self.run(role, "ss", "-tanH").stdout
        rows = []
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 5:
                rows.append((f[0], f[3], f[4]))
        return rows

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    try:
                        f.close()
                    except OSError:
                        pass
        for name in self.ns.values():
            with _live_lock:
                known = name in _live
            if not known:
                continue
            _kill_processes_in(name)
            ip("netns", "del", name, check=False)
            with _live_lock:
                _live.discard(name)


# -- what a peer sees

def wait_end(sock, timeout):
    """Read sock until its connection ends: ("eof" | "reset" | "timeout" |
    an errno name, bytes read, seconds waited)."""
    start = time.monotonic()
    end = start + timeout
    got = 0
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return "timeout", got, time.monotonic() - start
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            continue
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return "reset", got, time.monotonic() - start
        except OSError as e:
            return errno.errorcode.get(e.errno, str(e.errno)), got, time.monotonic() - start
        if not chunk:
            return "eof", got, time.monotonic() - start
        got += len(chunk)


class RelayProgram:
    """Ferrygate itself inside the relay namespace (ip netns exec), with a
    fresh store and its administrative port on that namespace's loopback."""

    ADMIN_PORT = 256

    def __init__(self, net, store, ferrygate, env=None):
        self.net = net
        e = store.env()
        e["FERRYGATE_ADMIN_PORT"] = str(self.ADMIN_PORT)
        e["FERRYGATE_DESKTOP"] = "headless"
        e.update(env or {})
        self.lines = []
        self.proc = net.popen("relay", [ferrygate], env=e, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        end = time.monotonic() + 15
        while self.command("n\r\n", check=False) != "+No-op to you too":
            if self.proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("Ferrygate in the relay namespace did not answer: %r" % self.lines)
            time.sleep(0.05)

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def session(self, timeout=5.0):
        s = socket_in(self.net.ns["relay"], socket.AF_INET)
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", self.ADMIN_PORT))
        except OSError:
            s.close()
            raise
        return s

    @staticmethod
    def _lines(s):
        buf = b""
        while True:
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if chunk:
                buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                yield line.rstrip(b"\r").decode("utf-8", "replace")
            if not chunk:
                if buf:
                    yield buf.decode("utf-8", "replace")
                return

    def command(self, line, check=True):
        """One command on a new session; its reply line ("" when none came)."""
        try:
            with self.session() as s:
                s.sendall(line.encode())
                return next(self._lines(s), "")
        except OSError:
            if check:
                raise
            return ""

    def stats(self, port):
        """The "c" data line of the registration on port, as {key: value}."""
        with self.session() as s:
            s.sendall(b"c %d\r\n" % port)
            for line in self._lines(s):
                if line.startswith("*"):
                    row = dict(w.split("=", 1) for w in line[1:].split() if "=" in w)
                    if row.get("port") == str(port):
                        return row
                else:
                    raise AssertionError("no statistics of port %d: %r" % (port, line))
        raise AssertionError("no statistics of port %d" % port)

    def stop(self, timeout=30.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError("Ferrygate in the relay namespace did not stop within %.0f s" % timeout)
        finally:
            self._reader.join(5)
            self.proc.stderr.close()
