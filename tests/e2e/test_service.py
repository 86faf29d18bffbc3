"""The program as a service sees it: its arguments, the check of its settings
before anything starts, the priority prefix of its lines when standard error
is the journal, and the notifications to the service manager."""

import os
import re
import resource
import select
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from fgtest import (FERRYGATE, Ferrygate, FerrygateTest, HAVE_STORE_TOOL, free_port, needs_store, recv_line,
                    wait_until)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Ferrygate VERSION ([0-9.]+)", f.read()).group(1)


def run_ferrygate(args=(), env=None, **kw):
    """Run the program to its end; it must end by itself within 10 s."""
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([FERRYGATE, *args], env=e, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=10, **kw)


class Arguments(unittest.TestCase):
    """--help and --version answer and exit; any other argument is refused.
    Nothing is started: the program would otherwise run on and time out."""

    def setUp(self):
        self.env = {"FERRYGATE_ADMIN_PORT": str(free_port()), "FERRYGATE_DESKTOP": "headless",
                    "FERRYGATE_STORE": os.path.join(tempfile.mkdtemp(prefix="ferrygate-test-"), "registry.db")}

    def test_help_and_version(self):
        for args in (["--help"], ["-h"]):
            with self.subTest(args=args):
                p = run_ferrygate(args, self.env)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertTrue(p.stdout.startswith("Usage: ferrygate [--help | --version]\n"), p.stdout)
                for name in ("FERRYGATE_ADMIN_PORT", "FERRYGATE_DESKTOP", "FERRYGATE_RELAY_PIPES",
                             "FERRYGATE_RELAY_THREADS", "FERRYGATE_STORE"):
                    self.assertIn("\n  %s\n" % name, p.stdout)
        p = run_ferrygate(["--version"], self.env)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "ferrygate %s\n" % project_version(), ""))

    def test_any_other_argument_prints_the_usage_and_exits_2(self):
        # The message names the argument that is wrong.
        cases = [(["-x"], 'unknown argument "-x"'), (["help"], 'unknown argument "help"'),
                 ([""], 'unknown argument ""'), (["--"], 'unknown argument "--"'),
                 (["-x", "--help"], 'unknown argument "-x"'),
                 (["--help", "extra"], 'unexpected argument "extra"'),
                 (["--version", "extra"], 'unexpected argument "extra"'),
                 (["--version", "--help"], 'unexpected argument "--help"')]
        for args, named in cases:
            with self.subTest(args=args):
                p = run_ferrygate(args, self.env)
                self.assertEqual((p.returncode, p.stdout), (2, ""))
                self.assertTrue(p.stderr.startswith("ferrygate: %s\nUsage: ferrygate " % named), p.stderr)

    def test_settings_are_checked_after_the_arguments(self):
        p = run_ferrygate(["--version"], dict(self.env, FERRYGATE_ADMIN_PORT="abc"))
        self.assertEqual(p.returncode, 0)


class Settings(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def test_a_bad_value_is_refused_naming_the_variable(self):
        port_rule = "a port number from 1 to 65535"
        cases = [
            ("FERRYGATE_ADMIN_PORT", "abc", port_rule),
            ("FERRYGATE_ADMIN_PORT", "70000", port_rule),
            ("FERRYGATE_ADMIN_PORT", "65536", port_rule),
            ("FERRYGATE_ADMIN_PORT", "4294967552", port_rule),   # 2^32 + 256 must not wrap to 256
            ("FERRYGATE_ADMIN_PORT", "0", port_rule),
            ("FERRYGATE_ADMIN_PORT", "-1", port_rule),
            ("FERRYGATE_ADMIN_PORT", " 256", port_rule),
            ("FERRYGATE_ADMIN_PORT", "0x100", port_rule),
            ("FERRYGATE_DESKTOP", "Headless", '"headless" or "terminal"'),
            ("FERRYGATE_ADMIN_OPEN", "yes", '"0" or "1"'),
            ("FERRYGATE_ADMIN_OPEN", "2", '"0" or "1"'),
            ("FERRYGATE_ADMIN_GROUP", "wheel staff", "a group name without blanks, colons or commas"),
            ("FERRYGATE_ADMIN_GROUP", "a:b", "a group name without blanks, colons or commas"),
            ("FERRYGATE_RELAY_PIPES", "yes", '"0" or "1"'),
            ("FERRYGATE_RELAY_PIPES", "00", '"0" or "1"'),
        ] + [("FERRYGATE_RELAY_THREADS", value, "a number of threads from 1 to 256")
             for value in ("0", "257", "4294967297", "-1", " 4", "four", "0x4")]
        # A registration in the store shows that nothing started: its port
        # stays free.
        tcp = free_port()
        if HAVE_STORE_TOOL:
            self.store.set_dword("NumRegistrations", 1)
            self.store.add_registration(0, tcp, "127.0.0.1", free_port(), 6)
        for name, value, rule in cases:
            with self.subTest(name=name, value=value):
                env = dict(self.store.env(), FERRYGATE_ADMIN_PORT=str(free_port()), FERRYGATE_DESKTOP="headless")
                env[name] = value
                p = run_ferrygate((), env)
                self.assertEqual((p.returncode, p.stdout), (2, ""))
                self.assertEqual(p.stderr, 'ferrygate: %s must be %s, not "%s"\n' % (name, rule, value))
        with socket.socket() as s:
            s.bind(("0.0.0.0", tcp))

    def test_control_characters_of_a_value_are_not_echoed(self):
        p = run_ferrygate((), dict(self.store.env(), FERRYGATE_DESKTOP="x\x1b[2J\ny"))
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, 'ferrygate: FERRYGATE_DESKTOP must be "headless" or "terminal", not "x?[2J?y"\n')

    def test_empty_values_count_as_unset_and_good_values_run(self):
        for env in ({"FERRYGATE_DESKTOP": ""}, {"FERRYGATE_RELAY_PIPES": ""}, {"FERRYGATE_RELAY_PIPES": "0"},
                    {"FERRYGATE_RELAY_PIPES": "1"}, {"FERRYGATE_DESKTOP": "terminal"},
                    {"FERRYGATE_RELAY_THREADS": ""}, {"FERRYGATE_RELAY_THREADS": "1"},
                    {"FERRYGATE_RELAY_THREADS": "256"}):
            with self.subTest(env=env):
                # Ferrygate() sets FERRYGATE_DESKTOP; env replaces it.  Empty,
                # it is chosen from standard input, which is no terminal here.
                p = self.start(env=env)
                self.assertEqual(p.stop(), 0)
                self.assertFalse([l for l in p.stderr_lines() if l.startswith("ferrygate:")])


class Journal(FerrygateTest, unittest.TestCase):
    """Standard error is the journal when JOURNAL_STREAM names its device and
    inode: every line then starts with its priority."""
    store_key = HAVE_STORE_TOOL

    def start_on_pipe(self, journal_stream, env=None, admin_port=None):
        """The program with standard error on a pipe; JOURNAL_STREAM is
        journal_stream(the pipe's stat).  Returns (process, lines, reader)."""
        r, w = os.pipe()
        st = os.fstat(w)
        e = dict(self.store.env(), FERRYGATE_DESKTOP="headless",
                 FERRYGATE_ADMIN_PORT=str(admin_port or free_port()), JOURNAL_STREAM=journal_stream(st))
        e.update(env or {})
        proc = subprocess.Popen([FERRYGATE], env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=w)
        os.close(w)
        lines = []

        def read():
            with os.fdopen(r, "rb") as f:
                for raw in f:
                    lines.append(raw.decode().rstrip("\n"))
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(5)))
        return proc, lines, reader

    def finish(self, proc, reader):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        reader.join(10)

    def test_errors_and_information_carry_their_priority(self):
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        proc, lines, reader = self.start_on_pipe(lambda st: "%d:%d" % (st.st_dev, st.st_ino), admin_port=port)
        # The box of a failure, then the host's final box.
        self.assertTrue(wait_until(lambda: len(lines) >= 2))
        self.finish(proc, reader)
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0],
            "<3>FerrygateW95: Could not listen on administrative port %d.  Error code 98 returned. "
            "(Address already in use)" % port)
        # The start-up line is information.
        self.assertTrue(lines[1].startswith("<6>Ferrygate "), lines[1])
        self.assertEqual(lines[2], "<6>FerrygateW95: Ferrygate unloaded.")

    def test_a_refused_setting_is_an_error_line(self):
        proc, lines, reader = self.start_on_pipe(lambda st: "%d:%d" % (st.st_dev, st.st_ino),
                                                 env={"FERRYGATE_ADMIN_PORT": "x"})
        self.assertEqual(proc.wait(10), 2)
        reader.join(10)
        self.assertEqual(lines, ['<3>ferrygate: FERRYGATE_ADMIN_PORT must be a port number from 1 to 65535, not "x"'])

    def test_the_line_of_a_reload_is_information(self):
        port = free_port()
        proc, lines, reader = self.start_on_pipe(lambda st: "%d:%d" % (st.st_dev, st.st_ino), admin_port=port)
        self.assertTrue(wait_until(lambda: answers_noop(port)))
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: any(l.startswith("<6>Reloaded the store: ") for l in lines)), lines)
        self.finish(proc, reader)

    @needs_store
    def test_connection_lines_are_information_and_failed_connects_warnings(self):
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self.addCleanup(refused.close)
        admin = free_port()
        proc, lines, reader = self.start_on_pipe(lambda st: "%d:%d" % (st.st_dev, st.st_ino), admin_port=admin,
                                                 env={"FERRYGATE_LOG_CONNECTIONS": "1"})
        port = free_port()

        def command(line):
            with socket.create_connection(("127.0.0.1", admin), timeout=5) as s:
                s.sendall(line)
                return recv_line(s)
        self.assertTrue(wait_until(lambda: any("Ferrygate " in l for l in lines)))
        self.assertEqual(command(b"+ %d 127.0.0.1 %d 6\r\n" % (port, refused.getsockname()[1])),
                         b"+Registration active\r\n")
        with socket.socket() as c:
            c.settimeout(5)
            try:
                c.connect(("127.0.0.1", port))
                c.recv(1)
            except ConnectionResetError:
                pass  # the reset may come before the connect call returns
        self.assertTrue(wait_until(lambda: any("connection ended" in l for l in lines)), lines)
        self.finish(proc, reader)
        warning = [l for l in lines if "ferrygate: connects to" in l]
        ended = [l for l in lines if "ferrygate: connection ended" in l]
        self.assertEqual(len(warning), 1, lines)
        self.assertTrue(warning[0].startswith("<4>ferrygate: connects to 127.0.0.1:"), warning)
        self.assertEqual(len(ended), 1, lines)
        self.assertTrue(ended[0].startswith("<6>ferrygate: connection ended port=%d " % port), ended)
        self.assertTrue(ended[0].endswith(" reason=connect-refused"), ended)

    def test_another_stream_gets_no_prefix(self):
        for name, stream in (("other inode", lambda st: "%d:%d" % (st.st_dev, st.st_ino + 1)),
                             ("other device", lambda st: "%d:%d" % (st.st_dev + 1, st.st_ino)),
                             ("no number", lambda st: "journal"),
                             ("trailing text", lambda st: "%d:%dx" % (st.st_dev, st.st_ino))):
            with self.subTest(stream=name):
                port = free_port()
                proc, lines, reader = self.start_on_pipe(stream, admin_port=port)
                self.assertTrue(wait_until(lambda: answers_noop(port)))
                self.finish(proc, reader)
                self.assertEqual(len(lines), 2, lines)
                self.assertTrue(lines[0].startswith("Ferrygate "), lines[0])
                self.assertEqual(lines[1], "FerrygateW95: Ferrygate unloaded.")


def without_startup_line(lines):
    """The lines apart from the start-up line ("Ferrygate VERSION: ...")."""
    return [l for l in lines if not l.startswith("Ferrygate ")]


def answers_noop(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"n\r\n")
            return recv_line(s, 1) == b"+No-op to you too\r\n"
    except OSError:
        return False


class NotifySocket:
    """A datagram socket that plays the service manager: NOTIFY_SOCKET's value
    and the messages received."""

    def __init__(self, abstract):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "ferrygate-test-%d-%d" % (os.getpid(), free_port())
            self.sock.bind("\0" + name)
            self.value = "@" + name
        else:
            self.dir = tempfile.mkdtemp(prefix="ferrygate-test-")
            self.value = os.path.join(self.dir, "notify")
            self.sock.bind(self.value)
        self.sock.settimeout(10)

    def receive(self):
        return self.sock.recv(4096)

    def close(self):
        self.sock.close()
        if not self.value.startswith("@"):
            os.unlink(self.value)
            os.rmdir(self.dir)


class Notify(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def test_ready_once_the_admin_port_is_open_and_stopping_at_the_stop(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                notify = NotifySocket(abstract)
                self.addCleanup(notify.close)
                fg = Ferrygate(self.store, env={"NOTIFY_SOCKET": notify.value})
                self.programs.append(fg)
                self.assertEqual(notify.receive(), b"READY=1")
                # Ready means served: the port answers without a retry.
                with fg.connect() as s:
                    s.sendall(b"n\r\n")
                    self.assertEqual(recv_line(s), b"+No-op to you too\r\n")
                fg.proc.send_signal(signal.SIGTERM)
                self.assertEqual(notify.receive(), b"STOPPING=1")
                self.assertEqual(fg.stop(), 0)
                notify.sock.settimeout(0.2)
                self.assertRaises(socket.timeout, notify.receive)

    def test_without_its_admin_port_a_service_stops_and_is_never_ready(self):
        # A daemon that its manager holds for ready but that no one can
        # manage is worse than one that failed: the manager sees the failure.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        port = held.getsockname()[1]
        notify = NotifySocket(False)
        self.addCleanup(notify.close)
        fg = Ferrygate(self.store, admin_port=port, env={"NOTIFY_SOCKET": notify.value})
        self.programs.append(fg)
        self.assertEqual(fg.proc.wait(30), 1)
        lines = fg.stderr_lines()
        self.assertEqual(lines[0], "FerrygateW95: Could not listen on administrative port %d.  Error code 98 "
                                   "returned. (Address already in use)" % port)
        self.assertEqual(lines[-1], "FerrygateW95: Ferrygate unloaded.")
        # Everything it sent is queued by now.
        notify.sock.setblocking(False)
        messages = []
        while True:
            try:
                messages.append(notify.receive())
            except BlockingIOError:
                break
        self.assertNotIn(b"READY=1", messages)

    def test_a_manager_that_is_gone_changes_nothing(self):
        missing = os.path.join(tempfile.mkdtemp(prefix="ferrygate-test-"), "gone")
        for value in (missing, "@ferrygate-test-nobody-%d" % free_port(), "relative/path"):
            with self.subTest(value=value):
                fg = self.start(env={"NOTIFY_SOCKET": value})
                self.assertEqual(fg.stop(), 0)
                self.assertEqual(without_startup_line(fg.stderr_lines()), ["FerrygateW95: Ferrygate unloaded."])


class Descriptors(FerrygateTest, unittest.TestCase):
    """What the program makes ready at start for the many connections it may
    come to hold."""

    def test_the_hard_limit_and_a_descriptor_table_to_match(self):
        # Started with a low soft limit, it takes its hard limit, and its
        # descriptor table (FDSize) is that large, up to 65,536 slots, before
        # any client comes: the kernel then never grows it under a burst of
        # clients, which stalls every thread that opens a descriptor.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2048:
            self.skipTest("a hard descriptor limit of %d leaves nothing to see" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            fg = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(resource.prlimit(fg.proc.pid, resource.RLIMIT_NOFILE), (hard, hard))
        with open("/proc/%d/status" % fg.proc.pid) as f:
            table = int(re.search(r"^FDSize:\s+(\d+)", f.read(), re.M).group(1))
        self.assertGreaterEqual(table, min(hard, 65536))
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(fg.stop(), 0)

    def test_a_descriptor_it_was_given_at_the_top_stays_open(self):
        # Making the table touches no descriptor that is open: the write end
        # of a pipe, handed over at the highest number that the table is
        # made for, is still held while the program runs, and let go when it
        # ends.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2048:
            self.skipTest("a hard descriptor limit of %d leaves nothing to see" % hard)
        top = min(hard, 65536) - 1
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        try:
            os.dup2(w, top)
            try:
                fg = Ferrygate(self.store, pass_fds=(top,))
                self.programs.append(fg)
            finally:
                os.close(top)
        finally:
            os.close(w)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        fg.wait_admin()
        poller = select.poll()
        poller.register(r, select.POLLIN)
        self.assertEqual(poller.poll(300), [], "the descriptor was closed")
        self.assertEqual(fg.stop(), 0)
        self.assertTrue(poller.poll(5000), "the program ended and the pipe stayed open")
        self.assertEqual(os.read(r, 1), b"")


if __name__ == "__main__":
    unittest.main()
