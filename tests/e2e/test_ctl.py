"""ferrygatectl: the line it sends for each command, its exit status for each
kind of reply, its refusal of arguments that could smuggle a second command,
and each command against a running Ferrygate."""

import os
import socket
import subprocess
import threading
import unittest

from fgtest import (FERRYGATECTL, FerrygateTest, HAVE_STORE_TOOL, free_port, needs_store, recv_line)


def run_ctl(*args, port, env=None, timeout=30):
    e = dict(env or os.environ)
    e["FERRYGATE_ADMIN_PORT"] = str(port)
    return subprocess.run([FERRYGATECTL, *args], env=e, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


class FakeAdmin:
    """A listener on a free loopback port that records each command line and
    answers it with a given reply (with reply None it never answers, with an
    empty one it hangs up)."""

    def __init__(self, reply=b"+fine\r\n"):
        self.reply = reply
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
            line = recv_line(conn, 10)
            self.lines.append(line)
            if self.reply is not None:
                conn.sendall(self.reply)
            if self.reply != b"":
                recv_line(conn, 10)         # until the client hangs up

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)    # wakes a waiting accept
        except OSError:
            pass
        self.sock.close()
        self._thread.join(15)


class CtlClientTest(unittest.TestCase):
    def test_command_lines_sent(self):
        cases = [
            (["add", "8080", "127.0.0.1", "80", "tcp"], b"+ 8080 127.0.0.1 80 6\r\n"),
            (["add", "0", "127.0.0.9", "65535", "udp"], b"+ 0 127.0.0.9 65535 17\r\n"),
            (["add", "8080", "127.0.0.1", "80", "4294967295"], b"+ 8080 127.0.0.1 80 4294967295\r\n"),
            (["delete", "8080", "udp"], b"- 8080 17\r\n"),
            (["delete", "8080", "0"], b"- 8080 0\r\n"),
            (["status", "65535"], b"s 65535\r\n"),
            (["test", "80"], b"t 80\r\n"),
            (["noop"], b"n\r\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                fake = FakeAdmin()
                p = run_ctl(*args, port=fake.port)
                fake.close()
                self.assertEqual(fake.lines, [line])
                self.assertEqual((p.returncode, p.stdout), (0, "+fine\n"), p.stderr)

    def test_exit_status_follows_the_reply(self):
        cases = [
            (b"+Registration active\r\n", 0, "+Registration active\n"),
            (b"-Registration not found\n", 1, "-Registration not found\n"),
            (b"what\r\n", 2, ""),
            (b"", 2, ""),                   # closed without a reply
        ]
        for reply, status, out in cases:
            with self.subTest(reply=reply):
                fake = FakeAdmin(reply)
                p = run_ctl("status", "80", port=fake.port)
                fake.close()
                self.assertEqual((p.returncode, p.stdout), (status, out), p.stderr)

    def test_no_reply_in_time(self):
        fake = FakeAdmin(reply=None)
        env = dict(os.environ, FERRYGATECTL_TIMEOUT="1")
        p = run_ctl("noop", port=fake.port, env=env)
        fake.close()
        self.assertEqual(p.returncode, 2)
        self.assertIn("no reply", p.stderr)

    def test_no_connection(self):
        p = run_ctl("noop", port=free_port())
        self.assertEqual(p.returncode, 2)
        self.assertIn("cannot connect", p.stderr)

    def test_bad_arguments_send_nothing(self):
        cases = [
            [],
            ["frobnicate"],
            ["add", "80", "127.0.0.1", "80"],
            ["add", "65536", "127.0.0.1", "80", "tcp"],
            ["add", "-1", "127.0.0.1", "80", "tcp"],
            ["add", "80", "127.0.0.1", "0x50", "tcp"],
            ["add", "80", "127.0.0.1", "80", "ftp"],
            ["add", "80", "127.0.0.1", "80", "4294967296"],
            ["add", "80", "", "80", "tcp"],
            ["add", "80", "127.0.0.1 81", "80", "tcp"],
            ["add", "80", "127.0.0.1\r\nx", "80", "tcp"],
            ["add", "80", "127.0.0.1\nx", "80", "tcp"],
            ["add", "80", "1234567890123456", "80", "tcp"],
            ["delete", "80"],
            ["delete", "80", "tcp\r\nx"],
            ["status", " 80"],
            ["test"],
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

    def test_help(self):
        p = run_ctl("--help", port=free_port())
        self.assertEqual(p.returncode, 0)
        for word in ("add EXTPORT ADDRESS INTPORT", "delete EXTPORT", "status", "test PORT", "noop", "list",
                     "FERRYGATE_ADMIN_PORT", "FERRYGATECTL_TIMEOUT"):
            self.assertIn(word, p.stdout)


class CtlAgainstFerrygateTest(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def ctl(self, *args):
        p = run_ctl(*args, port=self.fg.admin_port, env=self.store.env())
        return p.returncode, p.stdout, p.stderr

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
                (["status", "9"], 1, "-Registration not found\n"),
                (["delete", "9", "tcp"], 1, "-Registration not found or already deleted\n"),
            ]
            for args, status, out in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.ctl(*args)[:2], (status, out))
            code, out, _ = self.ctl("test", str(held))
            self.assertEqual(code, 1)
            self.assertTrue(out.startswith("-Could not BIND; port might be in use."))

    @needs_store
    def test_add_status_list_delete(self):
        tcp, udp, inner = free_port(), free_port(), free_port()
        self.assertEqual(self.ctl("list")[:2], (0, "No registrations.\n"))
        self.assertEqual(self.ctl("add", str(tcp), "127.0.0.1", str(inner), "tcp")[:2],
                         (0, "+Registration active\n"))
        self.assertEqual(self.ctl("add", str(udp), "127.0.0.2", str(inner), "udp")[:2],
                         (0, "+Registration active\n"))
        self.assertEqual(self.ctl("status", str(tcp))[:2], (0, "+Registration active\n"))

        code, out, err = self.ctl("list")
        self.assertEqual(code, 0, err)
        rows = [line.split(None, 3) for line in out.splitlines()[1:]]
        self.assertEqual(sorted(rows), sorted([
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
    def test_list_shows_a_stored_registration_that_did_not_start(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", free_port()))
            busy.listen()
            held = busy.getsockname()[1]
            self.fg.stop()
            self.store.set_dword("NumRegistrations", 1)
            self.store.add_registration(0, held, "127.0.0.1", 9, 6)
            self.fg = self.start()
            code, out, _ = self.ctl("list")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines()[1].split(None, 3),
                         [str(held), "tcp", "127.0.0.1:9", "-Registration exists but is not active"])


if __name__ == "__main__":
    unittest.main()
