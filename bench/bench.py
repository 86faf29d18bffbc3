#!/usr/bin/env python3
"""Ferrygate against the forwarders people use instead, side by side.

Runs every workload through Ferrygate, each peer and a direct connection on
127.0.0.1, one forwarding per relay, the relay pinned to a core of its own,
and writes bench/RESULTS.md.  Python 3 standard library only.

Environment (all optional):
  BENCH_SECONDS    length of each timed run (default 1.0)
  BENCH_REPEATS    repeats of each run, the median is reported (default 3)
  BENCH_RELAYS     comma list to run a subset, e.g. "direct,ferrygate,socat"
  BENCH_WORKLOADS  comma list: bulk,pingpong,connrate,concurrency,halfclose,udp
  BENCH_OUTPUT     where the results go (default bench/RESULTS.md)
  BENCH_SCALING    comma list of processor counts N for the multi-core runs
                   (workload "scaling"; default 1,2,4,8, those the machine has)
  BENCH_SCALING_TESTS  comma list, a subset of bulk8,pp64,connrate for them
  BENCH_RELAY_CPUS N: every run outside the scaling one gives the relay N
                   processors and N threads or workers (default 1)
  FERRYGATE_BUILD_DIR  the build folder (default build/)
  BENCH_FERRYGATE_HARNESS  a relay_harness binary: Ferrygate's TCP runs use the
                   engine alone through it instead of the whole program
"""

import datetime
import json
import os
import platform
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("FERRYGATE_BUILD_DIR", os.path.join(ROOT, "build")))
SECONDS = float(os.environ.get("BENCH_SECONDS", "1.0"))
REPEATS = max(1, int(os.environ.get("BENCH_REPEATS", "3")))
OUTPUT = os.environ.get("BENCH_OUTPUT", os.path.join(HERE, "RESULTS.md"))
KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters"
CLK_TCK = os.sysconf("SC_CLK_TCK")
HARNESS = os.environ.get("BENCH_FERRYGATE_HARNESS")

ALL_WORKLOADS = ["bulk", "pingpong", "connrate", "concurrency", "halfclose", "udp", "scaling"]
SCALING_TESTS = [x for x in os.environ.get("BENCH_SCALING_TESTS", "bulk8,pp64,connrate").split(",") if x]
HALFCLOSE_CASES = "I:64,I:1048576,D:64,D:1048576"
UDP_MODERATE_RATE = 20000
HOLD_ROUNDS = 3
# BENCH_HOLD: comma list of connection counts for the concurrency runs
# (default 1000 and as many as 10,000 as the descriptors allow).
HOLD_COUNTS = [int(x) for x in os.environ.get("BENCH_HOLD", "").split(",") if x]


def hold_interval_ms(conns):
    """Slow enough that the round trips of all connections together (at most
    10,000/s) are far from keeping one relay core busy."""
    return max(300, conns // 10)


def log(msg):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


# ------------------------------------------------------------------ machine

def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


NOFILE = raise_nofile()


def plan_cores(n=1):
    """Cores for the relay (n of them), the servers and the clients, or None
    each."""
    cpus = sorted(os.sched_getaffinity(0))
    if n == 1 and len(cpus) >= 8:
        return {"relay": cpus[1:2], "servers": cpus[2:6], "clients": cpus[6:14]}
    if n == 1 and len(cpus) >= 3:
        return {"relay": cpus[0:1], "servers": cpus[1:2], "clients": cpus[2:]}
    if n > 1 and len(cpus) >= n + 3:
        # The relay from the second processor on; of the others, two fifths
        # serve and the rest load.
        relay = cpus[1:1 + n]
        rest = [c for c in cpus if c not in relay]
        servers = max(1, len(rest) * 2 // 5)
        return {"relay": relay, "servers": rest[:servers], "clients": rest[servers:]}
    return {"relay": None, "servers": None, "clients": None}


def scaling_counts():
    """The processor counts of the multi-core runs that the machine has room
    for, and those it has not."""
    wanted = [int(x) for x in os.environ.get("BENCH_SCALING", "1,2,4,8").split(",") if x]
    have = [n for n in wanted if plan_cores(n)["relay"]]
    return have, [n for n in wanted if n not in have]


def set_cores(n):
    """Lay out the machine for a relay with n processors and n threads or
    workers."""
    global CORES, CLIENT_THREADS, SERVER_THREADS, WORKERS
    CORES = plan_cores(n)
    CLIENT_THREADS = max(2, len(CORES["clients"] or [0, 1]))
    SERVER_THREADS = max(1, len(CORES["servers"] or [0]))
    WORKERS = n


# The threads (Ferrygate, haproxy) or worker processes (nginx) of the relays
# that can have several; rinetd, redir and socat have no such setting.
WORKERS = 1
RELAY_CPUS = int(os.environ.get("BENCH_RELAY_CPUS", "1"))
set_cores(RELAY_CPUS)


# Where the relays listen and the servers are: loopback, unless the run
# across network namespaces (netns_bench.py) sets them to the addresses of its
# namespaces; NETNS then names the namespace of the servers and of the
# clients, and CONNECT_HOST the address that the clients of each port reach
# it at.
LISTEN_HOST = "127.0.0.1"
SERVER_HOST = "127.0.0.1"
RELAY_HOST = "127.0.0.1"
NETNS = {}
CONNECT_HOST = {}


def pinned(role, argv):
    cores = CORES[role]
    if cores and shutil.which("taskset"):
        argv = ["taskset", "-c", ",".join(map(str, cores))] + argv
    if role in NETNS:
        argv = ["ip", "netns", "exec", NETNS[role]] + argv
    return argv


def host_env(host):
    """The environment of a benchmark tool that listens on or connects to
    host (benchutil.h: BENCH_HOST)."""
    return dict(os.environ, BENCH_HOST=host)


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


USED_PORTS = {}
# The tests of this tree keep a lock per port that they hand out in this
# folder (tests/e2e/fgtest.py); the benchmark takes the same locks, so that
# tests running meanwhile do not pick its ports.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "ferrygate-test-ports")


def reserve_port(port):
    import fcntl
    try:
        os.makedirs(PORT_LOCKS, exist_ok=True)
        fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o444)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    return fd


def free_port():
    """A port free for both TCP and UDP on this machine right now, below the
    ephemeral range, so that the clients' own connections cannot take it
    between this choice and the relay's bind; none is handed out twice."""
    import random
    low = ephemeral_low()
    for _ in range(500):
        port = random.randrange(10000, low)
        if port in USED_PORTS:
            continue
        lock = reserve_port(port)
        if lock is False:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", port))
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("0.0.0.0", port))
        except OSError:
            if lock:
                os.close(lock)
            continue
        USED_PORTS[port] = lock
        return port
    raise RuntimeError("no free port")


def require_tools(who, names):
    """Ends the run when a benchmark tool is not built."""
    for name in names:
        if not os.path.exists(tool(name)):
            sys.exit("%s: %s is missing; build first" % (who, tool(name)))


def take_relays(classes):
    """The relays of classes that BENCH_RELAYS names (all when it is unset) and
    that can run here: their names in order, each one's object, and why each
    of the others cannot run."""
    only = [x for x in os.environ.get("BENCH_RELAYS", "").split(",") if x]
    relays, objs, skipped = [], {}, {}
    for cls in classes:
        if only and cls.name not in only:
            continue
        r = cls()
        why = r.available()
        if why:
            # A relay that only runs when asked for is left out unnamed.
            if not getattr(r, "optional", False) or only:
                skipped[cls.name] = why
            continue
        relays.append(cls.name)
        objs[cls.name] = r
    return relays, objs, skipped


def admin_line(port, line):
    """One line to Ferrygate's administrative port on 127.0.0.1 and its one-line
    reply; an error that stops the exchange comes back as a "-" reply."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(line.encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                data += chunk
            return data.decode("latin-1")
    except OSError as e:
        return "-%s" % e


def wait_tcp(port, timeout=5.0, host="127.0.0.1"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def udp_bound(port):
    hexport = ":%04X" % port
    try:
        with open("/proc/net/udp") as f:
            return any(line.split()[1].endswith(hexport) for line in list(f)[1:])
    except OSError:
        return False


def wait_udp(port, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if udp_bound(port):
            return True
        time.sleep(0.02)
    return False


# ------------------------------------------------------------------ processes

def proc_table():
    """{pid: (ppid, session, state, utime+stime, cutime+cstime)} of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                data = f.read()
        except OSError:
            continue
        rest = data[data.rindex(")") + 2:].split()
        table[int(name)] = (int(rest[1]), int(rest[3]), rest[0], int(rest[11]) + int(rest[12]),
                            int(rest[13]) + int(rest[14]))
    return table


def tree(root, table=None):
    """Every process of a relay: each relay is started in a session of its own,
    and peers that detach their children (double fork) keep the session."""
    table = table or proc_table()
    return [pid for pid, row in table.items() if row[1] == root]


def cpu_seconds(root):
    """Processor time of a relay's processes: the living, the ended children
    that it reaped, and the ended orphans that this driver holds as zombies."""
    if root is None:
        return 0.0
    table = proc_table()
    if root not in table:
        return 0.0
    ticks = table[root][4]
    for pid in tree(root, table):
        ticks += table[pid][3]
    return ticks / CLK_TCK


SPAWNED = set()


def become_subreaper():
    """Orphans of the relays come to this driver, so that their processor time
    stays readable until reap_orphans() takes them."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


def reap_orphans():
    me = os.getpid()
    for pid, row in proc_table().items():
        if row[0] == me and row[2] == "Z" and pid not in SPAWNED:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def memory_kib(root):
    """(RSS, PSS, processes) of a process tree, in KiB."""
    rss = pss = n = 0
    for pid in tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            n += 1
        except OSError:
            pass
    return rss, pss, n


def stop_process(p, sig=signal.SIGTERM, timeout=10.0):
    if p is None or p.poll() is not None:
        return
    try:
        os.killpg(p.pid, sig)
    except OSError:
        p.send_signal(sig)
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            p.kill()
        p.wait(5)


def spawn(argv, **kw):
    """A process in a process group of its own, so that its children stop with it."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", subprocess.DEVNULL)
    p = subprocess.Popen(argv, start_new_session=True, **kw)
    SPAWNED.add(p.pid)
    return p


def tool(name):
    return os.path.join(BUILD, name)


# ------------------------------------------------------------------ servers

class Servers:
    """The echo, half-close echo, sink and UDP sink servers, pinned."""

    def __init__(self):
        self.procs = []
        self.echo = self.start_echo()
        self.echo_main_proc = self.procs[-1]
        self.hc = free_port()
        self.procs.append(spawn(pinned("servers", [tool("fg-echo"), "--port", str(self.hc),
                                                   "--threads", "1", "--delay-tag", "1"]),
                                env=host_env(SERVER_HOST)))
        self.sink = free_port()
        self.procs.append(spawn(pinned("servers", [tool("fg-sink"), "--port", str(self.sink)]),
                                env=host_env(SERVER_HOST)))
        self.udp = free_port()
        self.udp_stats = free_port()
        self.procs.append(spawn(pinned("servers", [tool("fg-udpsink"), "--port", str(self.udp),
                                                   "--stats-port", str(self.udp_stats)]),
                                env=host_env(SERVER_HOST)))
        for port in (self.hc, self.sink, self.udp_stats):
            if not wait_tcp(port, host=SERVER_HOST):
                raise RuntimeError("a benchmark server did not start on port %d" % port)

    def start_echo(self):
        """A new echo server; returns its port (the process is kept)."""
        port = free_port()
        p = spawn(pinned("servers", [tool("fg-echo"), "--port", str(port), "--threads", str(SERVER_THREADS)]),
                  env=host_env(SERVER_HOST))
        self.procs.append(p)
        if not wait_tcp(port, host=SERVER_HOST):
            raise RuntimeError("the echo server did not start")
        return port

    def stop(self):
        for p in self.procs:
            stop_process(p)


# ------------------------------------------------------------------ relays

def first_line(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "not installed"
    text = (p.stdout + p.stderr).strip().splitlines()
    return text[0].strip() if text else "unknown"


class Relay:
    """One forwarder under test.  start() returns an error text or None."""

    name = "?"
    udp = False
    forks = False

    def __init__(self):
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="fg-bench-%s-" % self.name)
        self.settings = ""

    def version(self):
        return ""

    def available(self):
        return None

    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, listen, target, proto):
        raise NotImplementedError

    def ready(self, listen, proto):
        if self.proc and self.proc.poll() is not None:
            return "exited with status %s" % self.proc.returncode
        ok = wait_udp(listen) if proto == "udp" else wait_tcp(listen)
        return None if ok else "did not open port %d" % listen

    def stop(self):
        if self.proc:
            session = self.proc.pid
            stop_process(self.proc)
            # Children of forking peers end on their own time; the next run
            # starts only once they have, so that their exits do not
            # disturb it.
            end = time.monotonic() + 20
            while tree(session) and time.monotonic() < end:
                reap_orphans()
                time.sleep(0.05)
        self.proc = None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Direct(Relay):
    name = "direct"
    udp = True

    def start(self, listen, target, proto):
        self.settings = "no relay: the client connects to the server itself"
        return None

    def ready(self, listen, proto):
        return None


class Ferrygate(Relay):
    name = "ferrygate"
    udp = True
    options = ""        # words after the add line's four values

    def version(self):
        try:
            rev = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %cd", "--date=short"],
                                 capture_output=True, text=True, timeout=10).stdout.strip()
        except OSError:
            rev = ""
        return "ferrygate (this tree, %s)" % (rev or "unknown revision")

    def available(self):
        if HARNESS:
            return None if os.path.exists(HARNESS) else "%s is missing" % HARNESS
        if not os.path.exists(tool("ferrygate")):
            return "build/ferrygate is missing"
        return None

    def tool_path(self, name):
        return tool(name)

    def reg(self, env, *args):
        return subprocess.run([self.tool_path("ferrygate-reg"), *args], env=env, capture_output=True,
                              text=True, timeout=30)

    def start_harness(self, listen, target, proto):
        if proto != "tcp":
            return "the relay harness relays TCP only"
        argv = [HARNESS, str(listen), "127.0.0.1", str(target)]
        self.settings = ("the TCP engine alone, through its test harness: FERRYGATE_RELAY_THREADS=%d "
                         "relay_harness EXT 127.0.0.1 INT; pinned to the relay cores" % WORKERS)
        env = dict(os.environ, FERRYGATE_RELAY_THREADS=str(WORKERS))
        self.proc = spawn(pinned("relay", argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = read_line(self.proc.stdout, time.monotonic() + 5)
        return None if line and line.startswith("ready") else "the harness did not start: %r" % line

    def start(self, listen, target, proto):
        if HARNESS:
            return self.start_harness(listen, target, proto)
        self.admin = free_port()
        env = dict(os.environ)
        env["FERRYGATE_STORE"] = os.path.join(self.dir, "registry.db")
        env["FERRYGATE_DESKTOP"] = "headless"
        env["FERRYGATE_ADMIN_PORT"] = str(self.admin)
        env["FERRYGATE_RELAY_THREADS"] = str(WORKERS)
        try:
            os.unlink(env["FERRYGATE_STORE"])
        except OSError:
            pass
        typ = 17 if proto == "udp" else 6
        have_tool = os.path.exists(self.tool_path("ferrygate-reg"))
        # Options go by the admin line, which stores them as Ferrygate does,
        # into a key made beforehand.
        via_store = have_tool and not self.options
        if have_tool and self.options:
            self.reg(env, "add", KEY, "/f")
        if via_store:
            # The registration is in the store before the program starts, as
            # after a restart.
            steps = [("add", KEY, "/f"),
                     ("add", KEY, "/v", "Port0", "/t", "REG_DWORD", "/d", str(listen), "/f"),
                     ("add", KEY, "/v", "Type0", "/t", "REG_DWORD", "/d", str(typ), "/f"),
                     ("add", KEY, "/v", "InternalAddress0", "/t", "REG_SZ", "/d", SERVER_HOST, "/f"),
                     ("add", KEY, "/v", "InternalPort0", "/t", "REG_DWORD", "/d", str(target), "/f"),
                     ("add", KEY, "/v", "NumRegistrations", "/t", "REG_DWORD", "/d", "1", "/f")]
            for step in steps:
                p = self.reg(env, *step)
                if p.returncode != 0:
                    via_store = False
                    break
        self.settings = ("FERRYGATE_DESKTOP=headless, FERRYGATE_RELAY_THREADS=%d, one registration %s: "
                         "external port, internal %s port, type %d; whole process pinned to the relay "
                         "cores" % (WORKERS, "in the store before start (ferrygate-reg)" if via_store
                                    else "added by the admin line \"+ EXT %s INT TYPE%s\""
                                    % (SERVER_HOST, " " + self.options if self.options else ""),
                                    SERVER_HOST, typ))
        self.errlog = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = spawn(pinned("relay", [self.tool_path("ferrygate")]), env=env, stderr=self.errlog)
        if not wait_tcp(self.admin):
            return "the administrative port never answered"
        if not via_store:
            reply = self.admin_line("+ %d %s %d %d%s\r\n" % (listen, SERVER_HOST, target, typ,
                                                               " " + self.options if self.options else ""))
            if not reply.startswith("+"):
                return "add refused: %s" % reply.strip()
        reply = self.admin_line("s %d\r\n" % listen)
        if not reply.startswith("+"):
            return "registration not active: %s" % reply.strip()
        return None

    def admin_line(self, line):
        return admin_line(self.admin, line)

    def stop(self):
        super().stop()
        if getattr(self, "errlog", None):
            self.errlog.close()
            self.errlog = None


class FerrygateBusyPoll(Ferrygate):
    """This tree's Ferrygate with busy-poll=50: a relay thread whose last
    waits were short looks for ready sockets for 50 µs before it sleeps.  Run
    in the ping-pong workloads only, beside haproxy's busy polling."""
    name = "ferrygate-busy-poll"
    udp = False
    options = "busy-poll=50"
    only = ("pp",)

    def available(self):
        if HARNESS:
            return "the relay harness takes no options"
        return super().available()


class FerrygateBefore(Ferrygate):
    """Ferrygate built from another tree (BENCH_BEFORE_BUILD, a build folder),
    run beside this tree's in the same repeats, for a change's before and
    after."""
    name = "ferrygate-before"
    optional = True     # run only with BENCH_BEFORE_BUILD

    def __init__(self):
        super().__init__()
        self.build = os.environ.get("BENCH_BEFORE_BUILD", "")

    def tool_path(self, name):
        return os.path.join(os.path.abspath(self.build), name)

    def version(self):
        src = os.path.dirname(os.path.abspath(self.build))
        try:
            rev = subprocess.run(["git", "-C", src, "log", "-1", "--format=%h %cd", "--date=short"],
                                 capture_output=True, text=True, timeout=10).stdout.strip()
        except OSError:
            rev = ""
        return "ferrygate (%s, %s)" % (src, rev or "unknown revision")

    def available(self):
        if not self.build:
            return "BENCH_BEFORE_BUILD is not set"
        if HARNESS:
            return "the relay harness runs this tree only"
        return None if os.path.exists(self.tool_path("ferrygate")) else "%s is missing" % self.tool_path("ferrygate")


class Reference(Relay):
    """The zero-copy reference relay (fg-splice): splice through a pipe per
    direction of the system's default size, edge-triggered epoll, one thread
    per processor with a listener of its own (SO_REUSEPORT)."""
    name = "reference"
    skips = ("hold",)   # six descriptors per connection: the held thousands do not fit

    def version(self):
        return "fg-splice (bench/fg_splice.cpp)"

    def available(self):
        return None if os.path.exists(tool("fg-splice")) else "build/fg-splice is missing"

    def start(self, listen, target, proto):
        argv = [tool("fg-splice"), "--port", str(listen), "--target", str(target), "--threads", str(WORKERS)]
        self.settings = " ".join(["fg-splice"] + argv[1:])
        self.proc = spawn(pinned("relay", argv))
        return None


class Socat(Relay):
    name = "socat"
    udp = True
    forks = True

    def version(self):
        return first_line(["sh", "-c", "socat -V | grep 'socat version'"])

    def available(self):
        return None if shutil.which("socat") else "socat is not installed"

    def start(self, listen, target, proto):
        if proto == "udp":
            argv = ["socat", "-u", "UDP4-RECV:%d,bind=127.0.0.1" % listen, "UDP4-SENDTO:127.0.0.1:%d" % target]
        else:
            argv = ["socat", "TCP4-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,backlog=1024" % listen,
                    "TCP4:127.0.0.1:%d" % target]
        self.settings = " ".join(argv)
        self.proc = spawn(pinned("relay", argv))
        return None


class Rinetd(Relay):
    name = "rinetd"
    udp = True

    def version(self):
        return first_line(["rinetd", "-v"])

    def available(self):
        return None if shutil.which("rinetd") else "rinetd is not installed"

    def start(self, listen, target, proto):
        conf = os.path.join(self.dir, "rinetd.conf")
        suffix = "/udp" if proto == "udp" else ""
        text = "127.0.0.1 %d%s 127.0.0.1 %d%s\n" % (listen, suffix, target, suffix)
        with open(conf, "w") as f:
            f.write(text)
        self.settings = "rinetd -f -c rinetd.conf, with: %s" % text.strip()
        self.proc = spawn(pinned("relay", ["rinetd", "-f", "-c", conf]))
        return None


class Haproxy(Relay):
    name = "haproxy"
    global_extra = ""

    def version(self):
        return first_line(["haproxy", "-v"])

    def available(self):
        return None if shutil.which("haproxy") else "haproxy is not installed"

    def start(self, listen, target, proto):
        conf = os.path.join(self.dir, "haproxy.cfg")
        text = ("global\n    nbthread %d\n    maxconn %d\n%s\n" % (WORKERS, hold_count(), self.global_extra) +
                "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 60s\n"
                "    timeout server 60s\n\n"
                "frontend in\n    bind %s:%d\n    default_backend out\n\n"
                "backend out\n    server s1 %s:%d\n" % (LISTEN_HOST, listen, SERVER_HOST, target))
        with open(conf, "w") as f:
            f.write(text)
        self.settings = "haproxy -db -f haproxy.cfg, with:\n\n" + indent(text)
        self.proc = spawn(pinned("relay", ["haproxy", "-db", "-f", conf]))
        return None


class HaproxyBusyPolling(Haproxy):
    """haproxy with "busy-polling": its threads poll without sleeping, idle
    or not.  Run in the ping-pong workloads only, beside Ferrygate's
    busy-poll=."""
    name = "haproxy-busy-polling"
    only = ("pp",)
    spins_idle = True
    global_extra = "    busy-polling\n"


class Nginx(Relay):
    name = "nginx"
    udp = True

    def version(self):
        return first_line(["nginx", "-v"])

    def module(self):
        for path in ("/usr/lib/nginx/modules/ngx_stream_module.so",
                     "/usr/share/nginx/modules/ngx_stream_module.so"):
            if os.path.exists(path):
                return path
        return None

    def available(self):
        if not shutil.which("nginx"):
            return "nginx is not installed"
        return None if self.module() else "the nginx stream module is not installed"

    def start(self, listen, target, proto):
        conf = os.path.join(self.dir, "nginx.conf")
        if proto == "udp":
            server = ("        listen 127.0.0.1:%d udp;\n        proxy_pass 127.0.0.1:%d;\n"
                      "        proxy_responses 0;\n" % (listen, target))
        else:
            # Several workers each take clients on a listener of their own.
            server = ("        listen %s:%d%s;\n        proxy_pass %s:%d;\n"
                      % (LISTEN_HOST, listen, " reuseport" if WORKERS > 1 else "", SERVER_HOST, target))
        text = ("load_module %s;\n"
                "daemon off;\nmaster_process on;\nworker_processes %d;\nworker_rlimit_nofile %d;\n"
                "pid %s/nginx.pid;\nerror_log %s/error.log crit;\n"
                "events {\n    worker_connections 40000;\n}\n"
                "stream {\n    server {\n%s    }\n}\n"
                % (self.module(), WORKERS, NOFILE, self.dir, self.dir, server))
        with open(conf, "w") as f:
            f.write(text)
        self.settings = "nginx -c nginx.conf, with:\n\n" + indent(text.replace(self.dir, "$DIR"))
        self.proc = spawn(pinned("relay", ["nginx", "-e", os.path.join(self.dir, "error.log"),
                                           "-p", self.dir, "-c", conf]))
        return None


class Redir(Relay):
    name = "redir"
    forks = True

    def version(self):
        return "redir " + first_line(["redir", "--version"])

    def available(self):
        return None if shutil.which("redir") else "redir is not installed"

    def start(self, listen, target, proto):
        argv = ["redir", "-n", "-l", "err", "127.0.0.1:%d" % listen, "127.0.0.1:%d" % target]
        self.settings = " ".join(argv)
        self.proc = spawn(pinned("relay", argv))
        return None


def indent(text):
    return "".join("    " + line + "\n" if line else "\n" for line in text.splitlines())


RELAY_CLASSES = [Direct, Reference, Ferrygate, FerrygateBefore, FerrygateBusyPoll, Socat, Rinetd, Haproxy,
                 HaproxyBusyPolling, Nginx, Redir]
# The peers as they run by default: each sleeps while nothing is ready.  The
# busy-polling ones are compared with each other only.
PEERS = ["socat", "rinetd", "haproxy", "nginx", "redir"]
BUSY_POLLING = ["ferrygate-busy-poll", "haproxy-busy-polling"]


# ------------------------------------------------------------------ load runs

def client_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def load(mode, port, *args, timeout=120):
    """Run fg-load; returns its JSON result (with its own CPU seconds) or {'error'}."""
    argv = pinned("clients", [tool("fg-load"), mode, "--port", str(port), *map(str, args)])
    before = client_cpu()
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                           env=host_env(CONNECT_HOST.get(port, "127.0.0.1")))
    except subprocess.TimeoutExpired:
        return {"error": "fg-load %s timed out" % mode}
    out = [line for line in p.stdout.splitlines() if line.startswith("{")]
    if not out:
        return {"error": "fg-load %s: no result (%s)" % (mode, p.stderr.strip()[:200])}
    result = json.loads(out[-1])
    result["client_cpu"] = client_cpu() - before
    return result


def read_line(stream, deadline):
    """One line from a pipe, or None when the deadline passes."""
    buf = b""
    fd = stream.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            return None
        ch = os.read(fd, 1)
        if not ch:
            return buf.decode() if buf else None
        buf += ch
    return buf.decode()


def hold(port, conns, measured_pids):
    """The concurrency run: returns the result with memory samples taken while all are open."""
    argv = pinned("clients", [tool("fg-load"), "hold", "--port", str(port), "--conns", str(conns),
                              "--threads", str(CLIENT_THREADS), "--rounds", str(HOLD_ROUNDS),
                              "--interval-ms", str(hold_interval_ms(conns)), "--connect-seconds", "6"])
    before = {name: memory_kib(pid) for name, pid in measured_pids.items() if pid}
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=host_env(CONNECT_HOST.get(port, "127.0.0.1")))
    deadline = time.monotonic() + 90
    result = {"error": "fg-load hold gave no result"}
    try:
        line = read_line(p.stdout, deadline)
        after = {}
        if line and line.startswith("HELD"):
            after = {name: memory_kib(pid) for name, pid in measured_pids.items() if pid}
        p.stdin.write(b"GO\n")
        p.stdin.flush()
        while True:
            line = read_line(p.stdout, deadline)
            if line is None:
                break
            if line.startswith("{"):
                result = json.loads(line)
                break
        result["memory"] = {}
        opened = max(1, result.get("opened", 0))
        for name in after:
            rss0, pss0, _ = before[name]
            rss1, pss1, nproc = after[name]
            result["memory"][name] = {"rss_kib": rss1, "pss_kib": pss1, "procs": nproc,
                                      "rss_per_conn": (rss1 - rss0) / opened,
                                      "pss_per_conn": (pss1 - pss0) / opened}
    finally:
        try:
            p.stdin.close()
        except OSError:
            pass
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    return result


# ------------------------------------------------------------------ workloads

class Run:
    """Starts a relay for one forwarding and measures its CPU around each repeat."""

    def __init__(self, relay, target, proto="tcp"):
        self.relay = relay
        self.proto = proto
        self.target = target
        self.listen = target if relay.name == "direct" else free_port()
        CONNECT_HOST[self.listen] = SERVER_HOST if relay.name == "direct" else RELAY_HOST
        self.error = relay.start(self.listen, target, proto) or relay.ready(self.listen, proto)
        if self.error:
            relay.stop()

    def measure(self, fn):
        """fn() -> result dict; adds the relay's processor seconds."""
        reap_orphans()
        c0 = cpu_seconds(self.relay.pid())
        result = fn()
        time.sleep(0.05)  # let the relay finish with the connections that just ended
        result["relay_cpu"] = cpu_seconds(self.relay.pid()) - c0
        reap_orphans()
        if self.relay.proc and self.relay.proc.poll() is not None:
            result.setdefault("error", "the relay exited (status %s)" % self.relay.proc.returncode)
        return result

    def close(self):
        self.relay.stop()


class Test:
    """One measurement: the server it needs and fn(run, relay) -> result."""

    def __init__(self, name, proto, target, fn, restart=False):
        self.name = name
        self.proto = proto
        self.target = target    # relay -> the server port for that relay
        self.fn = fn
        self.restart = restart  # a fresh relay for each repeat


def run_test(test, names, objs):
    """REPEATS results per relay.  The repeats go round the relays in turn, so
    that a disturbance of the machine is spread over them rather than falling
    on one; relays that wait meanwhile hold their idle forwarding."""
    results = {n: [] for n in names if (test.proto != "udp" or objs[n].udp)
               and not any(test.name.startswith(x) for x in getattr(objs[n], "skips", ()))
               and (not getattr(objs[n], "only", ())
                    or any(test.name.startswith(x) for x in objs[n].only))}
    runs = {}
    try:
        for _ in range(REPEATS):
            for name in results:
                relay = objs[name]
                if results[name] and "error" in results[name][0] and name not in runs:
                    continue
                run = runs.get(name)
                if run is None:
                    run = Run(relay, test.target(relay), test.proto)
                    if run.error:
                        results[name] = [{"error": run.error}]
                        continue
                    runs[name] = run
                results[name].append(run.measure(lambda: test.fn(run, relay)))
                # A relay that spins while idle would take the processor from
                # the relays that run after it: it goes after each repeat.
                if test.restart or getattr(relay, "spins_idle", False):
                    runs.pop(name).close()
    finally:
        for run in runs.values():
            run.close()
    return results


def workload_bulk(servers):
    return [Test("bulk%d" % conns, "tcp", lambda relay: servers.sink,
                 lambda r, relay, c=conns: load("bulk", r.listen, "--conns", c, "--seconds", SECONDS))
            for conns in (1, 8)]


def workload_pingpong(servers):
    tests = []
    for conns in (1, 64):
        threads = 1 if conns == 1 else CLIENT_THREADS
        tests.append(Test("pp%d" % conns, "tcp", lambda relay: servers.echo,
                          lambda r, relay, c=conns, t=threads: load("pingpong", r.listen, "--conns", c,
                                                                    "--threads", t, "--seconds", SECONDS)))
    # A conversation with pauses: what a relay's processor time per round
    # trip is where the next bytes come long after the last (3 s at least,
    # so that the relay's processor time, counted in ticks, has enough).
    tests.append(Test("pp1pause", "tcp", lambda relay: servers.echo,
                      lambda r, relay: load("pingpong", r.listen, "--conns", 1, "--pause-us", PAUSE_US,
                                            "--seconds", max(SECONDS, 3.0))))
    return tests


PAUSE_US = 500


def time_wait_count():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("tw") + 1])
    return 0


def time_wait_cap():
    try:
        with open("/proc/sys/net/ipv4/tcp_max_tw_buckets") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def fill_time_wait(port):
    """Every connection that a client or relay closes first leaves a TIME_WAIT,
    up to the system's cap (tcp_max_tw_buckets), for 60 s.  Below the cap
    each one makes the connects after it search longer for a port, for every
    relay alike, so that a run's rate would depend on what the runs of the
    last minute left (on this machine 15,000/s below the cap against 43,000/s
    at it, at 4 processors).  Each connection-rate run therefore starts with
    the table full: direct connections to the echo server fill it (at most 8
    s of them)."""
    cap = time_wait_cap()
    end = time.monotonic() + 8
    while cap and time_wait_count() < cap * 0.98 and time.monotonic() < end:
        load("connrate", port, "--workers", 32, "--threads", CLIENT_THREADS, "--seconds", 1)


def connrate_run(port, echo):
    fill_time_wait(echo)
    before = time_wait_count()
    result = load("connrate", port, "--workers", 32, "--threads", CLIENT_THREADS, "--seconds", SECONDS)
    result["time_wait_before"] = before
    return result


def workload_connrate(servers):
    # A fresh echo server port for each relay, so that the closed connections
    # of one relay do not crowd the next one's port search.
    return [Test("connrate", "tcp", lambda relay: servers.start_echo(),
                 lambda r, relay: connrate_run(r.listen, r.target))]


def hold_count():
    """10,000, or as many as the descriptor limit lets one process relay."""
    return min(10000, (NOFILE - 200) // 2)


def workload_concurrency(servers):
    def fn(r, relay, c):
        pids = {"relay": relay.pid()}
        if relay.name == "direct":
            pids = {"server": servers.echo_main_proc.pid}
        return hold(r.listen, c, pids)
    return [Test("hold%d" % conns, "tcp", lambda relay: servers.echo,
                 lambda r, relay, c=conns: fn(r, relay, c), restart=True)
            for conns in HOLD_COUNTS or (1000, hold_count())]


def workload_halfclose(servers):
    return [Test("halfclose", "tcp", lambda relay: servers.hc,
                 lambda r, relay: load("halfclose", r.listen, "--cases", HALFCLOSE_CASES, "--timeout", 4))]


def workload_udp(servers):
    tests = []
    for size in (64, 1400):
        for label, rate in (("moderate", UDP_MODERATE_RATE), ("flat", 0)):
            tests.append(Test("udp%d_%s" % (size, label), "udp", lambda relay: servers.udp,
                              lambda r, relay, s=size, q=rate: load("udp", r.listen, "--stats-port",
                                                                    servers.udp_stats, "--size", s,
                                                                    "--rate", q, "--seconds", SECONDS)))
    return tests


def run_scaling(relays, objs):
    """The multi-core runs: for each processor count N, the relay pinned to N
    processors with N threads or workers (where it has the setting), the
    servers and the load on the others, and the workloads of SCALING_TESTS."""
    have, missing = scaling_counts()
    out = {"counts": have, "missing": missing, "runs": {}}
    relays = [name for name in relays if not getattr(objs[name], "only", ())]
    for n in have:
        set_cores(n)
        servers = Servers()
        load_before = os.getloadavg()
        block = {name: {} for name in relays}
        settings = {}
        try:
            tests = [t for t in workload_bulk(servers) + workload_pingpong(servers) + workload_connrate(servers)
                     if t.name in SCALING_TESTS]
            for test in tests:
                log("scaling, %d processors: %s" % (n, test.name))
                for name, results in run_test(test, relays, objs).items():
                    block[name][test.name] = results
                    settings[name] = objs[name].settings
                    err = first_error(results)
                    if err:
                        log("  %s %s: %s" % (name, test.name, err))
        finally:
            servers.stop()
        out["runs"][str(n)] = {"cores": dict(CORES), "client_threads": CLIENT_THREADS,
                               "server_threads": SERVER_THREADS, "load_before": load_before,
                               "load_after": os.getloadavg(), "data": block, "settings": settings}
    set_cores(RELAY_CPUS)
    return out


WORKLOAD_FNS = {"bulk": workload_bulk, "pingpong": workload_pingpong, "connrate": workload_connrate,
                "concurrency": workload_concurrency, "halfclose": workload_halfclose, "udp": workload_udp}


# ------------------------------------------------------------------ figures

def values(results, key):
    return [r[key] for r in results if "error" not in r and key in r]


def med(results, key):
    v = values(results, key)
    return statistics.median(v) if v else None


def spread(results, key):
    v = values(results, key)
    return (min(v), max(v)) if v else None


def first_error(results):
    for r in results:
        if "error" in r:
            return r["error"]
    return None


def fmt(v, digits=2):
    if v is None:
        return "—"
    if abs(v) >= 1000:
        return "{:,.0f}".format(v)
    return "%.*f" % (digits, v)


def ratio(v, ref, lower_better=False):
    if v is None or not ref:
        return "—"
    return "%.2f×" % (v / ref)


def best_peer(data, test, key, lower_better=False):
    best = None
    for name in PEERS:
        v = med(data.get(name, {}).get(test, []), key)
        if v is None or v == 0 and not lower_better:
            continue
        if best is None or (v < best[1] if lower_better else v > best[1]):
            best = (name, v)
    return best


def table(data, relays, test, cols):
    """cols: (heading, key, digits, lower_better, scale); rows per relay."""
    head = ["relay"]
    for c in cols:
        head += [c[0], "spread"]
    main = cols[0]
    head += ["vs direct", "vs best peer"]
    reference = med(data.get("reference", {}).get(test, []), main[1])
    if reference:
        head.append("vs reference")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    direct = med(data.get("direct", {}).get(test, []), main[1])
    best = best_peer(data, test, main[1], main[3])
    for name in relays:
        results = data.get(name, {}).get(test)
        if results is None:
            continue
        err = first_error(results)
        row = [name]
        if not values(results, main[1]):
            row += ["failed: %s" % (err or "no result")] + [""] * (len(head) - 2)
            lines.append("| " + " | ".join(row) + " |")
            continue
        for heading, key, digits, lower, scale in cols:
            m = med(results, key)
            s = spread(results, key)
            row.append(fmt(m * scale if m is not None else None, digits))
            row.append("%s–%s" % (fmt(s[0] * scale, digits), fmt(s[1] * scale, digits)) if s else "—")
        m = med(results, main[1])
        row.append(ratio(m, direct, main[3]) if name != "direct" else "1.00×")
        row.append(ratio(m, best[1], main[3]) if best else "—")
        if reference:
            row.append(ratio(m, reference, main[3]))
        if err:
            row[0] += " (a repeat failed: %s)" % err
        lines.append("| " + " | ".join(row) + " |")
    if best:
        lines.append("")
        lines.append("Best peer: %s." % best[0])
    return "\n".join(lines)


def derive(data):
    """Per-result figures computed from the raw ones."""
    for name, tests in data.items():
        for test, results in tests.items():
            for r in results:
                if "error" in r:
                    continue
                if test.startswith("bulk") and r.get("bytes"):
                    r["cpu_per_gb"] = r["relay_cpu"] / (r["bytes"] / 1e9)
                if test.startswith("pp") and r.get("trips"):
                    r["cpu_per_100k"] = r["relay_cpu"] / (r["trips"] / 1e5)
                if test.startswith("hold"):
                    r["complete_share"] = r.get("completed", 0) / max(1, r.get("conns", 1))
                    mem = r.get("memory", {})
                    m = mem.get("relay") or mem.get("server")
                    if m:
                        forks = m["procs"] > 1
                        r["mem_per_conn"] = m["pss_per_conn"] if forks else m["rss_per_conn"]
                        r["mem_kind"] = "PSS" if forks else "RSS"
                        r["procs"] = m["procs"]
                if test.startswith("udp"):
                    r["loss_pct"] = r.get("loss", 0) * 100


def halfclose_table(data, relays):
    cases = HALFCLOSE_CASES.split(",")
    names = {"I": "echoed at once", "D": "echoed 1 s after the end"}
    head = ["relay"] + ["%s, %s B" % (names[c[0]], c[2:]) for c in cases] + ["all pass"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name in relays:
        results = data.get(name, {}).get("halfclose")
        if results is None:
            continue
        err = first_error(results)
        row = [name]
        ok = [r for r in results if "error" not in r]
        if not ok:
            lines.append("| %s | failed: %s |" % (name, err) + " |" * (len(head) - 2))
            continue
        every = True
        for i, c in enumerate(cases):
            passes = sum(1 for r in ok if r["cases"][i]["pass"])
            every = every and passes == len(results)
            bad = [r["cases"][i] for r in ok if not r["cases"][i]["pass"]]
            cell = "%d/%d" % (passes, len(results))
            if bad:
                b = bad[0]
                why = ("got %d of %s B" % (b["got"], c[2:]) + (", reset" if b["reset"] else "")
                       + (", no end of stream" if not b["eof"] else "")
                       + (", timed out" if b["timed_out"] else ""))
                cell += " (%s)" % why
            row.append(cell)
        row.append("yes" if every else "**no**")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem = int(f.readline().split()[1]) // 1024 // 1024
    except OSError:
        mem = 0
    return ("%s, %d CPUs usable, %d GiB, Linux %s, %s"
            % (model, len(os.sched_getaffinity(0)), mem, platform.release(), platform.machine()))


def scaling_section(w, sc, relays):
    counts = sc["counts"]
    w("## 8. Several processors: N relay processors, N threads or workers\n")
    w("Each relay pinned to N processors with `taskset`: Ferrygate with `FERRYGATE_RELAY_THREADS=N`, haproxy "
      "`nbthread N`, nginx `worker_processes N` with `listen ... reuseport`; socat forks per connection, "
      "rinetd and redir have one thread whatever N. The servers and the load generator run on the other "
      "processors. Medians of %d repeats; \"÷ best\" is Ferrygate over the best peer at that N, "
      "\"÷ N=1\" Ferrygate over its own figure with one processor." % REPEATS)
    if sc["missing"]:
        w("\nNot run, the machine has too few processors (N + 3 at least): N = %s."
          % ", ".join(map(str, sc["missing"])))
    w("")
    for n in counts:
        run = sc["runs"][str(n)]
        w("- N = %d: relay on %s, servers on %s (%d echo threads), load on %s (%d threads); load average "
          "before %s, after %s." % (n, ",".join(map(str, run["cores"]["relay"])),
                                   ",".join(map(str, run["cores"]["servers"])), run["server_threads"],
                                   ",".join(map(str, run["cores"]["clients"])), run["client_threads"],
                                   " ".join("%.2f" % x for x in run["load_before"]),
                                   " ".join("%.2f" % x for x in run["load_after"])))
    w("")
    peers = [r for r in relays if r in PEERS or r in ("reference", "ferrygate-before")]
    for test, key, label, digits, has_p99 in (("bulk8", "gbps", "Bulk, 8 connections (GB/s)", 2, False),
                                              ("pp64", "rate", "Ping-pong, 64 connections (round trips/s)", 0,
                                               True),
                                              ("connrate", "rate", "Connection rate, 32 workers (connections/s)",
                                               0, True)):
        w("### %s\n" % label)
        head = ["N", "direct"] + (["ferrygate", "p99 µs"] if has_p99 else ["ferrygate"])
        for peer in peers:
            head += [peer, "p99 µs"] if has_p99 else [peer]
        head += ["best peer", "÷ best", "÷ N=1"]
        w("| " + " | ".join(head) + " |")
        w("|" + "---|" * len(head))
        base = None
        for n in counts:
            data = sc["runs"][str(n)]["data"]
            derive(data)

            def cell(name, k):
                return fmt(med(data.get(name, {}).get(test, []), k), digits if k == key else 0)
            row = [str(n), cell("direct", key)]
            fg = med(data.get("ferrygate", {}).get(test, []), key)
            if base is None:
                base = fg
            row += [cell("ferrygate", key)] + ([cell("ferrygate", "p99_us")] if has_p99 else [])
            for peer in peers:
                row += [cell(peer, key)] + ([cell(peer, "p99_us")] if has_p99 else [])
            best = best_peer(data, test, key)
            row += ["%s (%s)" % (fmt(best[1], digits), best[0]) if best else "—",
                    ratio(fg, best[1]) if best else "—", ratio(fg, base) if base else "—"]
            w("| " + " | ".join(row) + " |")
        w("")


def write_results(data, relays, workloads, settings, versions, skipped, started, took, scaling=None):
    derive(data)
    out = []
    w = out.append
    w("# Benchmark results\n")
    w("Written by `bench/run.sh` on %s UTC in %.0f s. Do not edit by hand: run it again.\n"
      % (started.strftime("%Y-%m-%d %H:%M"), took))
    w("## Machine and settings\n")
    w("- Machine: %s." % machine())
    load1 = os.getloadavg()
    w("- Load average at the end: %.2f %.2f %.2f (other work on the machine disturbs the figures)." % load1)
    if CORES["relay"]:
        w("- Cores: relay %s, servers %s, clients %s (taskset)."
          % tuple(",".join(map(str, CORES[k])) for k in ("relay", "servers", "clients")))
    else:
        w("- Cores: too few to pin; everything shares the machine.")
    w("- Each timed run lasts %.1f s; every figure is the median of %d repeats, with the spread "
      "(lowest–highest) beside it." % (SECONDS, REPEATS))
    w("- Descriptor limit of every process started: %d (the hard limit here)." % NOFILE)
    if hold_count() < 10000:
        w("- The 10,000-connection case holds %d connections: one relay process needs two descriptors "
          "per connection and the hard limit here is %d." % (hold_count(), NOFILE))
    w("- Servers: `fg-echo` (%d epoll threads), `fg-echo --delay-tag 1` for half-close, `fg-sink` "
      "(a thread per connection), `fg-udpsink` (recvmmsg, 64 MiB queue). Load: `fg-load`, %d threads."
      % (SERVER_THREADS, CLIENT_THREADS))
    w("")
    w("| relay | version |")
    w("|---|---|")
    for name in relays:
        w("| %s | %s |" % (name, versions.get(name, "")))
    w("")
    for name, why in skipped.items():
        w("- **%s not run**: %s." % (name, why))
    if skipped:
        w("")
    w("### Exact settings of each relay\n")
    for name in relays:
        for proto, text in sorted(settings.get(name, {}).items()):
            if "\n" in text:
                w("- %s (%s):\n\n%s" % (name, proto, indent(text)))
            else:
                w("- %s (%s): `%s`" % (name, proto, text))
    w("")

    if "bulk" in workloads:
        w("## 1. Bulk: one connection and eight into a sink\n")
        w("GB/s of bytes the sink confirmed, from the first send until its count came back after the "
          "client ended its stream. Relay CPU is the relay's processor seconds per GB moved.\n")
        for test, label in (("bulk1", "One connection"), ("bulk8", "Eight connections")):
            w("### %s\n" % label)
            w(table(data, relays, test, [("GB/s", "gbps", 3, False, 1),
                                         ("relay CPU s/GB", "cpu_per_gb", 3, True, 1)]))
            w("")
    if "pingpong" in workloads:
        w("## 2. Ping-pong: 64 bytes, one outstanding per connection\n")
        for test, label in (("pp1", "One connection"), ("pp64", "64 connections"),
                            ("pp1pause", "One connection, a pause of %d µs after each round trip" % PAUSE_US)):
            w("### %s\n" % label)
            w(table(data, relays, test, [("round trips/s", "rate", 0, False, 1),
                                         ("p50 µs", "p50_us", 1, True, 1),
                                         ("p99 µs", "p99_us", 1, True, 1),
                                         ("relay CPU s/100k", "cpu_per_100k", 3, True, 1)]))
            fg, ha = (med(data.get(name, {}).get(test, []), "rate") for name in BUSY_POLLING)
            if fg and ha:
                w("\nBusy polling: %s %s against %s %s (%s)."
                  % (BUSY_POLLING[0], fmt(fg, 0), BUSY_POLLING[1], fmt(ha, 0), ratio(fg, ha)))
            w("")
    if "connrate" in workloads:
        w("## 3. Connection rate: 32 workers connect, send 64 B, read the echo, close\n")
        w(table(data, relays, "connrate", [("connections/s", "rate", 0, False, 1),
                                          ("p99 µs", "p99_us", 0, True, 1),
                                          ("failed", "failed", 0, True, 1)]))
        w("")
    if "concurrency" in workloads:
        w("## 4. Concurrency: connections held open, %d slow ping-pongs each\n" % HOLD_ROUNDS)
        w("A connection completes when all its round trips came back right. The first round proves "
          "every connection set up (its p99 includes the relay's accepting and connecting onwards); "
          "the later rounds start once all connections have had it, and the p99 is theirs. Memory per "
          "connection is "
          "the growth of the relay's RSS (PSS summed over all its processes for peers that fork) from "
          "idle to all connections open, divided by the connections open; for direct it is the echo "
          "server's own growth.\n")
        for conns in (1000, hold_count()):
            test = "hold%d" % conns
            w("### %s connections, ping-pongs %d ms apart\n" % ("{:,}".format(conns), hold_interval_ms(conns)))
            w(table(data, relays, test, [("completed", "completed", 0, False, 1),
                                         ("p99 µs", "p99_us", 0, True, 1),
                                         ("first-round p99 µs", "first_p99_us", 0, True, 1),
                                         ("KiB/conn", "mem_per_conn", 2, True, 1),
                                         ("processes", "procs", 0, True, 1),
                                         ("connect s", "connect_seconds", 2, True, 1)]))
            w("")
    if "halfclose" in workloads:
        w("## 5. Half-close\n")
        w("The client sends N bytes and shuts down its sending side; the server echoes everything, "
          "at once or only a second after the end of the client's stream, then closes. A case passes "
          "when the client gets every byte, in order, and then the end of the stream. Cells count the "
          "repeats that passed.\n")
        w(halfclose_table(data, relays))
        w("")
    if "udp" in workloads:
        w("## 6. UDP, one way\n")
        w("Delivered datagrams per second at the sink and the share lost. Moderate is %s datagrams/s; "
          "flat out is as fast as one sending thread with sendmmsg can go. Peers without UDP "
          "forwarding: %s.\n" % ("{:,}".format(UDP_MODERATE_RATE),
                                 ", ".join(c.name for c in RELAY_CLASSES if not c.udp) or "none"))
        udp_relays = [n for n in relays if any(t.startswith("udp") for t in data.get(n, {}))]
        for size in (64, 1400):
            for label in ("moderate", "flat"):
                test = "udp%d_%s" % (size, label)
                w("### %d-byte datagrams, %s\n" % (size, "moderate rate" if label == "moderate" else "flat out"))
                w(table(data, udp_relays, test, [("delivered/s", "rate", 0, False, 1),
                                                 ("loss %", "loss_pct", 3, True, 1),
                                                 ("sent/s", "sent_rate", 0, False, 1)]))
                w("")
    if "bulk" in workloads or "pingpong" in workloads:
        w("## 7. Relay processor time\n")
        w("Processor seconds of the relay (all its threads and processes) per GB moved and per "
          "100,000 round trips, from /proc/PID/stat, in the runs above.\n")
        head = "| relay | s/GB, 1 conn | s/GB, 8 conns | s/100k trips, 1 conn | s/100k trips, 64 conns |"
        w(head)
        w("|---|---|---|---|---|")
        for name in relays:
            if name == "direct":
                continue
            t = data.get(name, {})
            w("| %s | %s | %s | %s | %s |" % (name, fmt(med(t.get("bulk1", []), "cpu_per_gb"), 3),
                                              fmt(med(t.get("bulk8", []), "cpu_per_gb"), 3),
                                              fmt(med(t.get("pp1", []), "cpu_per_100k"), 3),
                                              fmt(med(t.get("pp64", []), "cpu_per_100k"), 3)))
        w("")
    if scaling:
        scaling_section(w, scaling, relays)
    w("## The load generator is not the bottleneck\n")
    w("Direct against the fastest relay in each workload, and the load generator's own processor use "
      "in the direct run (processor seconds over wall seconds, out of %d client threads):\n" % CLIENT_THREADS)
    w("| workload | direct | fastest relay | direct ÷ fastest | client CPU in direct run |")
    w("|---|---|---|---|---|")
    for test, key, label in (("bulk1", "gbps", "bulk 1 conn, GB/s"), ("bulk8", "gbps", "bulk 8 conns, GB/s"),
                             ("pp1", "rate", "ping-pong 1 conn, trips/s"),
                             ("pp64", "rate", "ping-pong 64 conns, trips/s"),
                             ("connrate", "rate", "connections/s"),
                             ("udp64_flat", "rate", "UDP 64 B flat out, delivered/s"),
                             ("udp1400_flat", "rate", "UDP 1400 B flat out, delivered/s")):
        d = data.get("direct", {}).get(test)
        if not d:
            continue
        dv = med(d, key)
        best = None
        for name in relays:
            if name == "direct":
                continue
            v = med(data.get(name, {}).get(test, []), key)
            if v is not None and (best is None or v > best[1]):
                best = (name, v)
        cpu = med(d, "client_cpu")
        wall = SECONDS + (0.1 if test.startswith("pp") else 0)
        w("| %s | %s | %s | %s | %s |" % (label, fmt(dv, 3), "%s (%s)" % (fmt(best[1], 3), best[0]) if best else "—",
                                          ratio(dv, best[1]) if best else "—",
                                          "%.2f of %d" % (cpu / wall, CLIENT_THREADS) if cpu is not None else "—"))
    w("")
    with open(OUTPUT, "w") as f:
        f.write("\n".join(out) + "\n")
    with open(os.path.splitext(OUTPUT)[0] + ".json", "w") as f:
        json.dump(dict(data, scaling=scaling) if scaling else data, f, indent=1, sort_keys=True)
    log("wrote %s" % OUTPUT)


# ------------------------------------------------------------------ main

def main():
    become_subreaper()
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    workloads = [x for x in os.environ.get("BENCH_WORKLOADS", "").split(",") if x] or ALL_WORKLOADS
    require_tools("bench", ("fg-load", "fg-echo", "fg-sink", "fg-udpsink"))
    relays, objs, skipped = take_relays(RELAY_CLASSES)
    versions = {name: objs[name].version() for name in relays}
    settings = {}
    servers = Servers()
    data = {name: {} for name in relays}
    scaling = None
    try:
        for wl in workloads:
            if wl not in WORKLOAD_FNS:
                continue   # scaling, below; others are other scripts' (udpreply, netns)
            for test in WORKLOAD_FNS[wl](servers):
                log("%s: %s" % (wl, test.name))
                res = run_test(test, relays, objs)
                for name, results in res.items():
                    data[name][test.name] = results
                    if objs[name].settings:
                        settings.setdefault(name, {})[test.proto] = objs[name].settings
                    err = first_error(results)
                    if err:
                        log("  %s %s: %s" % (name, test.name, err))
        if "scaling" in workloads:
            servers.stop()
            scaling = run_scaling(relays, objs)
            servers = Servers()
    finally:
        for r in objs.values():
            r.stop()
            r.cleanup()
        servers.stop()
    write_results(data, relays, workloads, settings, versions, skipped, started, time.monotonic() - t0, scaling)


if __name__ == "__main__":
    main()
