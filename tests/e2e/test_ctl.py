"""ferrygatectl: the line it sends for each command, its exit status for each
kind of reply, its refusal of arguments and settings that it must not send,
what it says when Ferrygate does not answer, and each command against a
running Ferrygate."""

import errno
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import damages
from fgtest import (FERRYGATECTL, KEY, FerrygateTest, HAVE_STORE_TOOL, Store, free_port, needs_store, recv_line)

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NOOP = b"+No-op to you too\r\n"


def run_ctl(*args, port, env=None, timeout=30):
    e = dict(env or os.environ)
    e["FERRYGATE_ADMIN_PORT"] = str(port)
    return subprocess.run([FERRYGATECTL, *args], env=e, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


class FakeAdmin:
    """A listener on a free loopback port that serves one client: it records
    each command line and answers it with answer(line), or with answer
    itself when that is bytes.  An answer of None sends nothing; b"" hangs
    up."""

    def __init__(self, answer=b"+fine\r\n"):
        self.answer = answer if callable(answer) else (lambda line: answer)
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(10)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            while True:
                line = recv_line(conn, 10)
                if not line:            # the client hung up
                    return
                self.lines.append(line)
                reply = self.answer(line)
                if reply == b"":
                    return
                if reply is not None:
                    conn.sendall(reply)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)    # wakes a waiting accept
        except OSError:
            pass
        self.sock.close()
        self._thread.join(15)


def ferrygate_without_p(line):
    """A Ferrygate that does not know "p": that line is passed over without
    a reply."""
    if line.startswith(b"p"):
        return None
    if line.startswith(b"n"):
        return NOOP
    return b"-Registration exists but is not active\r\n"


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Ferrygate VERSION (\S+)", f.read()).group(1)


class CtlClientTest(unittest.TestCase):
    def converse(self, *args, answer=b"+fine\r\n", env=None):
        """Run the client against a fake; returns (process, lines received)."""
        fake = FakeAdmin(answer)
        try:
            p = run_ctl(*args, port=fake.port, env=env)
        finally:
            fake.close()
        return p, fake.lines

    def test_command_lines_sent(self):
        cases = [
            (["add", "8080", "127.0.0.1", "80", "tcp"], [b"+ 8080 127.0.0.1 80 6\r\n"]),
            (["add", "1", "127.0.0.9", "65535", "udp"], [b"+ 1 127.0.0.9 65535 17\r\n"]),
            (["add", "8080", "127.255.0.254", "80", "17"], [b"+ 8080 127.255.0.254 80 17\r\n"]),
            (["--port-zero", "add", "0", "127.0.0.9", "0", "6"], [b"+ 0 127.0.0.9 0 6\r\n"]),
            (["add", "0", "127.0.0.9", "0", "6", "--port-zero"], [b"+ 0 127.0.0.9 0 6\r\n"]),
            (["add", "8080", "::1", "80", "tcp"], [b"+ 8080 ::1 80 6\r\n"]),
            (["add", "8080", "127.0.0.1", "80", "tcp", "--listen=::", "--proxy=v2", "--idle=30"],
             [b"+ 8080 127.0.0.1 80 6 listen=:: proxy=v2 idle=30\r\n"]),
            (["add", "53", "::1", "5353", "udp", "--udp=reply", "--udp-idle=5", "--udp-max=10"],
             [b"+ 53 ::1 5353 17 udp=reply udp-idle=5 udp-max=10\r\n"]),
            (["delete", "8080", "udp"], [b"- 8080 17\r\n"]),
            (["status", "65535"], [b"s 65535\r\n"]),
            # By protocol: a no-op behind the first "p" tells whether it is known.
            (["status", "8080", "udp"], [b"p 8080 17\r\n", b"n\r\n"]),
            (["test", "80"], [b"t 80\r\n"]),
            (["--port-zero", "test", "0"], [b"t 0\r\n"]),
            (["noop"], [b"n\r\n"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                p, got = self.converse(*args)
                self.assertEqual(got, lines)
                self.assertEqual((p.returncode, p.stdout), (0, "+fine\n"), p.stderr)

    def test_exit_status_follows_the_reply(self):
        cases = [
            (b"+Registration active\r\n", 0, "+Registration active\n", ""),
            (b"-Registration not found\n", 1, "-Registration not found\n", ""),
            (b"what\r\n", 2, "", "no reply line"),
            (b"\r\n", 2, "", "no reply line"),
            (b"", 2, "", "closed the connection"),
        ]
        for reply, status, out, err in cases:
            with self.subTest(reply=reply):
                p, _ = self.converse("status", "80", answer=reply)
                self.assertEqual((p.returncode, p.stdout), (status, out), p.stderr)
                self.assertIn(err, p.stderr)

    def test_error_codes_are_named(self):
        bind = "-Could not BIND; port might be in use.  Error code %d returned."
        thread = "-Could not create thread for port 80!  Error code is %d returned."
        cases = [
            (bind % errno.EADDRINUSE, bind % errno.EADDRINUSE + " (%s)" % os.strerror(errno.EADDRINUSE)),
            (thread % errno.EAGAIN, thread % errno.EAGAIN + " (%s)" % os.strerror(errno.EAGAIN)),
            (bind % 99999, bind % 99999),                       # the system has no name for it
            ("+Port available at the moment.", "+Port available at the moment."),
        ]
        for reply, out in cases:
            with self.subTest(reply=reply):
                p, _ = self.converse("test", "80", answer=reply.encode() + b"\r\n")
                self.assertEqual(p.stdout, out + "\n")

    def test_no_reply_in_time(self):
        env = dict(os.environ, FERRYGATECTL_TIMEOUT="1")
        cases = [
            (["noop"], []),
            (["add", "8080", "127.0.0.1", "80", "tcp"],
             ["the command may still take effect", "'ferrygatectl status 8080'"]),
            (["delete", "8081", "udp"], ["the command may still take effect", "'ferrygatectl status 8081'"]),
        ]
        for args, hints in cases:
            with self.subTest(args=args):
                p, _ = self.converse(*args, answer=None, env=env)
                self.assertEqual((p.returncode, p.stdout), (2, ""))
                for text in ["no reply", "waiting for its desktop user"] + hints:
                    self.assertIn(text, p.stderr)

    def test_no_connection(self):
        p = run_ctl("noop", port=free_port())
        self.assertEqual((p.returncode, p.stdout), (2, ""))
        self.assertIn("cannot connect", p.stderr)
        self.assertIn(os.strerror(errno.ECONNREFUSED), p.stderr)

    def test_no_connection_tells_whether_ferrygate_runs(self):
        # In a process table of its own, so that no other Ferrygate on this
        # machine is seen.
        own_pids = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]
        if not shutil.which("unshare") or subprocess.run(own_pids + ["true"], capture_output=True).returncode:
            self.skipTest("cannot make a process table of its own here")
        tmp = tempfile.mkdtemp(prefix="ferrygatectl-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        # A process whose program is named ferrygate.
        fake = os.path.join(tmp, "ferrygate")
        os.symlink(shutil.which("sleep"), fake)
        script = r"""
import os, subprocess, sys, time
ctl, port, fake = sys.argv[1:4]
keeper = None
if fake:
    keeper = subprocess.Popen([fake, "30"])
    end = time.monotonic() + 5
    while time.monotonic() < end:
        with open("/proc/%d/comm" % keeper.pid) as f:
            if f.read().strip() == "ferrygate":
                break
        time.sleep(0.01)
p = subprocess.run([ctl, "noop"], env=dict(os.environ, FERRYGATE_ADMIN_PORT=port), capture_output=True, text=True)
if keeper:
    keeper.kill()
    keeper.wait()
sys.stderr.write(p.stderr)
sys.exit(p.returncode)
"""
        cases = [
            (fake, "a ferrygate process runs"),
            ("", "no ferrygate process seems to run"),
        ]
        for program, text in cases:
            with self.subTest(running=bool(program)):
                p = subprocess.run(own_pids + [sys.executable, "-c", script, FERRYGATECTL, str(free_port()), program],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("cannot connect", p.stderr)
                self.assertIn(text, p.stderr)

    def test_bad_arguments_send_nothing(self):
        cases = [
            [],
            ["frobnicate"],
            ["--frobnicate", "noop"],
            ["add", "80", "127.0.0.1", "80"],
            ["add", "65536", "127.0.0.1", "80", "tcp"],
            ["add", "0", "127.0.0.1", "80", "tcp"],
            ["add", "80", "127.0.0.1", "0", "tcp"],
            ["--port-zero", "add", "65536", "127.0.0.1", "80", "tcp"],
            ["add", "-1", "127.0.0.1", "80", "tcp"],
            ["add", "80", "127.0.0.1", "0x50", "tcp"],
            ["add", "80", "127.0.0.1", "80", "ftp"],
            ["add", "80", "127.0.0.1", "80", "0"],
            ["add", "80", "127.0.0.1", "80", "5"],
            ["add", "80", "127.0.0.1", "80", "4294967296"],
            ["add", "80", "", "80", "tcp"],
            ["add", "80", "127.0.0", "80", "tcp"],
            ["add", "80", "127.0.0.1.1", "80", "tcp"],
            ["add", "80", "127.0.0.256", "80", "tcp"],
            ["add", "80", "127.0.0.01", "80", "tcp"],
            ["add", "80", "127.0..1", "80", "tcp"],
            ["add", "80", "127.0.0.1.", "80", "tcp"],
            ["add", "80", "127.0.0.x", "80", "tcp"],
            ["add", "80", "localhost", "80", "tcp"],
            ["add", "80", ":::1", "80", "tcp"],
            ["add", "80", "::1 ", "80", "tcp"],
            ["add", "80", "127.0.0.1", "80", "tcp", "--proxy=v3"],
            ["add", "80", "127.0.0.1", "80", "tcp", "--udp=reply"],
            ["add", "80", "127.0.0.1", "80", "udp", "--idle=5"],
            ["add", "80", "127.0.0.1", "80", "tcp", "--listen=localhost"],
            ["add", "80", "127.0.0.1", "80", "tcp", "--colour=blue"],
            ["delete", "80", "tcp", "--idle=5"],
            ["list", "--idle=5"],
            ["add", "80", "127.0.0.1 81", "80", "tcp"],
            ["add", "80", "127.0.0.1\r\nx", "80", "tcp"],
            ["add", "80", "127.0.0.1\nx", "80", "tcp"],
            ["delete", "80"],
            ["delete", "0", "tcp"],
            ["delete", "80", "0"],
            ["delete", "80", "tcp\r\nx"],
            ["status", " 80"],
            ["status", "80", "icmp"],
            ["status", "80", "tcp", "x"],
            ["test"],
            ["test", "0"],
            ["noop", "x"],
            ["list", "x"],
        ]
        fake = FakeAdmin()
        try:
            for args in cases:
                with self.subTest(args=args):
                    p = run_ctl(*args, port=fake.port)
                    self.assertEqual((p.returncode, p.stdout), (2, ""))
                    self.assertTrue(p.stderr.startswith("ferrygatectl: "), p.stderr)
        finally:
            fake.close()
        self.assertEqual(fake.lines, [])

    def test_bad_settings_send_nothing(self):
        fake = FakeAdmin()
        cases = [
            ("FERRYGATE_ADMIN_PORT", "abc"),
            ("FERRYGATE_ADMIN_PORT", "70000"),
            ("FERRYGATE_ADMIN_PORT", "0"),
            ("FERRYGATE_ADMIN_PORT", " %d" % fake.port),
            ("FERRYGATECTL_TIMEOUT", "abc"),
            ("FERRYGATECTL_TIMEOUT", "0"),
            ("FERRYGATECTL_TIMEOUT", "-5"),
            ("FERRYGATECTL_TIMEOUT", "86401"),
        ]
        try:
            for name, value in cases:
                for args in (["noop"], ["list"]):
                    with self.subTest(name=name, value=value, args=args):
                        env = dict(os.environ, FERRYGATE_ADMIN_PORT=str(fake.port))
                        env[name] = value
                        p = subprocess.run([FERRYGATECTL, *args], env=env, capture_output=True, text=True,
                                           stdin=subprocess.DEVNULL, timeout=30)
                        self.assertEqual((p.returncode, p.stdout), (2, ""))
                        self.assertIn(name, p.stderr)
        finally:
            fake.close()
        self.assertEqual(fake.lines, [])

    def test_empty_settings_count_as_unset(self):
        p, lines = self.converse("noop", env=dict(os.environ, FERRYGATECTL_TIMEOUT=""))
        self.assertEqual((p.returncode, p.stdout, lines), (0, "+fine\n", [b"n\r\n"]), p.stderr)
        # The default port 256: whatever answers there, the setting is fine.
        env = dict(os.environ, FERRYGATE_ADMIN_PORT="", FERRYGATECTL_TIMEOUT="1")
        p = subprocess.run([FERRYGATECTL, "noop"], env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        self.assertNotIn("FERRYGATE_ADMIN_PORT must", p.stderr)
        if p.returncode == 2:
            self.assertIn("port 256", p.stderr)

    def test_status_by_protocol_from_a_ferrygate_without_it(self):
        p, lines = self.converse("status", "8080", "udp", answer=ferrygate_without_p)
        self.assertEqual(lines, [b"p 8080 17\r\n", b"n\r\n", b"s 8080\r\n"])
        self.assertEqual((p.returncode, p.stdout), (1, "-Registration exists but is not active\n"))
        self.assertIn("first registration on its port", p.stderr)

    @needs_store
    def test_list_from_a_ferrygate_without_status_by_protocol(self):
        # Asked once by protocol, then by port alone: no wait for a reply
        # that does not come (the time-out would be a minute per row).
        store = Store()
        self.addCleanup(store.cleanup)
        store.set_dword("NumRegistrations", 3)
        store.add_registration(0, 8080, "127.0.0.1", 80, 6)
        store.add_registration(1, 8080, "127.0.0.2", 81, 17)
        store.add_registration(2, 8082, "127.0.0.3", 82, 6)
        p, lines = self.converse("list", answer=ferrygate_without_p, env=store.env())
        self.assertEqual(lines, [b"p 8080 6\r\n", b"n\r\n", b"s 8080\r\n", b"s 8080\r\n", b"s 8082\r\n"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([row.split(None, 3) for row in p.stdout.splitlines()[1:]], [
            ["8080", "tcp", "127.0.0.1:80", "-Registration exists but is not active"],
            ["8080", "udp", "127.0.0.2:81", "-Registration exists but is not active"],
            ["8082", "tcp", "127.0.0.3:82", "-Registration exists but is not active"],
        ])
        self.assertIn("first registration on its port", p.stderr)

    def test_help_and_version(self):
        p = run_ctl("--help", port=free_port())
        self.assertEqual(p.returncode, 0)
        for word in ("add EXTPORT ADDRESS INTPORT", "delete EXTPORT", "status EXTPORT [PROTOCOL]", "test PORT",
                     "noop", "list", "--port-zero", "--version", "FERRYGATE_ADMIN_PORT", "FERRYGATECTL_TIMEOUT"):
            self.assertIn(word, p.stdout)
        p = run_ctl("--version", port=free_port())
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "ferrygatectl %s\n" % project_version(), ""))


class CtlAgainstFerrygateTest(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def ctl(self, *args):
        p = run_ctl(*args, port=self.fg.admin_port, env=self.store.env())
        return p.returncode, p.stdout, p.stderr

    def list_rows(self):
        code, out, err = self.ctl("list")
        self.assertEqual(code, 0, err)
        self.assertNotIn("first registration on its port", err)
        return sorted(line.split(None, 3) for line in out.splitlines()[1:])

    def setUp(self):
        super().setUp()
        self.fg = self.start()

    def test_commands_without_registrations(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", free_port()))
            busy.listen()
            held = busy.getsockname()[1]
            cases = [
                (["noop"], 0, "+No-op to you too\n"),
                (["test", str(free_port())], 0, "+Port available at the moment.\n"),
                (["test", str(held)], 1, "-Could not BIND; port might be in use.  Error code %d returned. (%s)\n"
                 % (errno.EADDRINUSE, os.strerror(errno.EADDRINUSE))),
                (["status", "9"], 1, "-Registration not found\n"),
                (["status", "9", "udp"], 1, "-Registration not found\n"),
                (["delete", "9", "tcp"], 1, "-Registration not found or already deleted\n"),
            ]
            for args, status, out in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.ctl(*args), (status, out, ""))

    @needs_store
    def test_add_status_list_delete(self):
        tcp, udp, inner = free_port(), free_port(), free_port()
        self.assertEqual(self.ctl("list")[:2], (0, "No registrations.\n"))
        self.assertEqual(self.ctl("add", str(tcp), "127.0.0.1", str(inner), "tcp")[:2],
                         (0, "+Registration active\n"))
        self.assertEqual(self.ctl("add", str(udp), "127.0.0.2", str(inner), "udp")[:2],
                         (0, "+Registration active\n"))
        self.assertEqual(self.ctl("status", str(tcp))[:2], (0, "+Registration active\n"))
        self.assertEqual(self.ctl("status", str(tcp), "tcp")[:2], (0, "+Registration active\n"))
        self.assertEqual(self.ctl("status", str(tcp), "udp")[:2], (1, "-Registration not found\n"))

        self.assertEqual(self.list_rows(), sorted([
            [str(tcp), "tcp", "127.0.0.1:%d" % inner, "+Registration active"],
            [str(udp), "udp", "127.0.0.2:%d" % inner, "+Registration active"],
        ]))

        # The same port and protocol again: the bind fails and nothing is kept.
        code, out, _ = self.ctl("add", str(tcp), "127.0.0.1", str(inner), "tcp")
        self.assertEqual((code, out), (1, "-Could not bind to port %d.  It is probably in use.\n" % tcp))
        self.assertEqual(len(self.ctl("list")[1].splitlines()), 3)

        self.assertEqual(self.ctl("delete", str(tcp), "tcp")[:2], (0, "+Registration deleted\n"))
        self.assertEqual(self.ctl("delete", str(udp), "17")[:2], (0, "+Registration deleted\n"))
        self.assertEqual(self.ctl("status", str(tcp))[:2], (1, "-Registration not found\n"))
        self.assertEqual(self.ctl("list")[:2], (0, "No registrations.\n"))

    @needs_store
    def test_list_and_stats_show_the_registrations_in_the_stores_order(self):
        ports = [free_port() for _ in range(4)]
        for port in ports:
            self.assertEqual(self.ctl("add", str(port), "127.0.0.1", "9", "udp")[:2], (0, "+Registration active\n"))
        # A delete moves the last slot into the freed one.
        self.assertEqual(self.ctl("delete", str(ports[1]), "udp")[:2], (0, "+Registration deleted\n"))
        values = self.store.values()
        stored = [values["Port%d" % slot][1] for slot in range(values["NumRegistrations"][1])]
        self.assertEqual(stored, [ports[0], ports[3], ports[2]])
        for verb in ("list", "stats"):
            with self.subTest(verb):
                code, out, err = self.ctl(verb)
                self.assertEqual(code, 0, err)
                self.assertEqual([int(line.split()[0]) for line in out.splitlines()[1:]], stored)

    @needs_store
    def test_list_of_a_damaged_store_says_so(self):
        self.fg.stop()
        damages.random_bytes(self.store.path)
        code, out, err = self.ctl("list")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("the store is damaged (error %d, store %s)" % (errno.EBADMSG, self.store.path), err)

    @needs_store
    def test_list_shows_a_stored_registration_that_did_not_start(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", free_port()))
            busy.listen()
            held = busy.getsockname()[1]
            self.fg.stop()
            self.store.set_dword("NumRegistrations", 1)
            self.store.add_registration(0, held, "127.0.0.1", 9, 6)
            self.fg = self.start()
            self.assertEqual(self.list_rows(),
                             [[str(held), "tcp", "127.0.0.1:9", "-Registration exists but is not active"]])

    @needs_store
    def test_tcp_and_udp_on_one_port_each_have_their_status(self):
        # The UDP port is held when Ferrygate starts, so only TCP is active.
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
            busy.bind(("0.0.0.0", port))
            self.fg.stop()
            self.store.set_dword("NumRegistrations", 2)
            self.store.add_registration(0, port, "127.0.0.1", 9, 17)
            self.store.add_registration(1, port, "127.0.0.1", 10, 6)
            self.fg = self.start()
            self.assertEqual(self.list_rows(), [
                [str(port), "tcp", "127.0.0.1:10", "+Registration active"],
                [str(port), "udp", "127.0.0.1:9", "-Registration exists but is not active"],
            ])
            self.assertEqual(self.ctl("status", str(port), "tcp")[:2], (0, "+Registration active\n"))
            self.assertEqual(self.ctl("status", str(port), "udp")[:2], (1, "-Registration exists but is not active\n"))

    @needs_store
    def test_a_protocol_number_as_added_and_as_loaded(self):
        # An add with type 0 runs as TCP and keeps type 0 until Ferrygate
        # loads it again, as TCP; "p" compares the type as the add stored it.
        port = free_port()
        self.assertEqual(self.fg.command("+ %d 127.0.0.1 9 0\r\n" % port), b"+Registration active\r\n")
        self.assertEqual(self.fg.command("p %d 0\r\n" % port), b"+Registration active\r\n")
        self.assertEqual(self.fg.command("p %d 6\r\n" % port), b"-Registration not found\r\n")
        self.assertEqual(self.list_rows(), [[str(port), "0", "127.0.0.1:9", "+Registration active"]])
        self.fg.stop()
        self.fg = self.start()
        self.assertEqual(self.fg.command("p %d 6\r\n" % port), b"+Registration active\r\n")
        self.assertEqual(self.list_rows(), [[str(port), "0", "127.0.0.1:9", "+Registration active"]])
        self.assertEqual(self.ctl("status", str(port), "tcp")[:2], (0, "+Registration active\n"))

    @needs_store
    def test_list_reads_the_store_as_ferrygate_does(self):
        # Slot 0: a 16-byte address whose 10th byte is a NUL, and an option
        # whose check covers the text before it.  Slot 1: a listening
        # address that is no address.
        inner, odd, unusable = free_port(), free_port(), free_port()
        self.fg.stop()
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(0, odd, "127.0.0.1", inner, 6)
        self.store.add_registration(1, unusable, "127.0.0.1", inner, 6)
        address = b"127.0.0.1\0zzzzzz"
        regfile = os.path.join(self.store.dir, "odd.reg")
        with open(regfile, "w") as f:
            f.write("REGEDIT4\n\n[%s]\n\"InternalAddress0\"=hex(1):%s\n" % (
                KEY.replace("HKLM", "HKEY_LOCAL_MACHINE"), ",".join("%02x" % b for b in address)))
        self.store.reg("import", regfile)
        self.store.set_dword("IdleTimeout0", 30)
        self.store.set_dword("ExtensionCheck0", extension_check(odd, 6, inner, "127.0.0.1"))
        self.store.set_sz("ListenAddress1", "nonsense")
        self.store.set_dword("ExtensionCheck1", extension_check(unusable, 6, inner, "127.0.0.1"))
        self.fg = self.start()
        box = ("FerrygateW95: The registration in slot 1 of the store (port %d) is not started: its listening "
               "address \"nonsense\" is no address.  Delete it and add it again with a listen= address." % unusable)
        self.assertEqual(self.fg.wait_line("is not started"), box)
        self.assertEqual(self.fg.command("s %d\r\n" % unusable), b"-Registration exists but is not active\r\n")
        self.assertFalse([l for l in self.fg.stderr_lines() if "Could not bind" in l or "BIND" in l])
        code, out, err = self.ctl("list")
        self.assertEqual(code, 0, err)
        rows = [" ".join(line.split()) for line in out.splitlines()[1:]]
        self.assertEqual(rows, [
            "%d tcp 127.0.0.1:%d +Registration active idle=30" % (odd, inner),
            "%d tcp 127.0.0.1:%d -Registration exists but is not active (stored ListenAddress \"nonsense\" is no "
            "address)" % (unusable, inner),
        ])


def extension_check(port, typ, internal_port, address):
    """The check that ties a slot's extension values to its four values."""
    h = 2166136261
    data = b"".join(n.to_bytes(4, "little") for n in (port, 17 if typ == 17 else 6, internal_port))
    for b in data + address.encode()[:15]:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


if __name__ == "__main__":
    unittest.main()
