"""Who may use the administrative port: nothing that a web browser sends runs
a command, and only the machine's administrators (root, Ferrygate's own user,
the members of the administrative group) add and delete registrations."""

# The children that drop root's rights could not import it themselves.
import encodings.idna  # noqa: F401
import errno
import http.server
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from fgtest import (FERRYGATECTL, FerrygateTest, free_port, needs_store, socket_table, wait_until)

NOOP = b"+No-op to you too\r\n"
DENIED = b"-Permission denied: only an administrator of this machine may change registrations\r\n"
HTTP_LINE = "began like an HTTP request"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
# Ports that the browser refuses to connect to.
BROWSER_UNSAFE_PORTS = {10080}


def browser_port():
    while True:
        port = free_port()
        if port not in BROWSER_UNSAFE_PORTS:
            return port


def converse(port, data, timeout=10.0):
    """Send data on a new session, end the stream, and return all that came
    back before Ferrygate closed the connection (a closed session may have
    refused the rest of the data)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_until_closed(s, timeout)


def read_until_closed(s, timeout=10.0):
    chunks = []
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def is_listening(port):
    """Whether a connection to the port is taken: a registration with no
    internal server may reset it even before the connect call returns, and
    only a port that nothing listens on refuses it."""
    with socket.socket() as s:
        s.settimeout(10.0)
        return s.connect_ex(("127.0.0.1", port)) != errno.ECONNREFUSED


# ---------------------------------------------------------------------------
# What a browser sends.

class HttpSessions(FerrygateTest, unittest.TestCase):

    def test_http_requests_are_closed_and_the_protocol_is_served_as_before(self):
        fg = self.start()
        port = free_port()
        add = b"+ %d 127.0.0.1 %d 6\r\n" % (port, free_port())
        closed = [
            # A request line, the body that a web page chose after it.
            b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n\r\n" + add,
            b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n",
            b"OPTIONS * HTTP/1.1\r\n" + add,
            b"\r\nPUT /x HTTP/1.0\r\n" + add,
            # Header lines, wherever they come; a lower-case name that starts
            # with a command letter too.
            b"Host: 127.0.0.1\r\n" + add,
            b"sec-fetch-mode: no-cors\r\n" + add,
            b"x-anything:1\r\n" + add,
        ]
        for data in closed:
            with self.subTest(data=data):
                self.assertEqual(converse(fg.admin_port, data), b"")
        # What came before the first header line was served.
        self.assertEqual(converse(fg.admin_port, b"n\r\nHost: x\r\n" + add), NOOP)
        # Sent a byte at a time, the request line is seen all the same.
        with fg.connect() as s:
            try:
                for b in b"DELETE / HTTP/1.1\r\n" + add:
                    s.send(bytes([b]))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertEqual(read_until_closed(s), b"")
        self.assertFalse(is_listening(port))
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        # Sessions that the protocol allows: upper-case words pass over
        # byte by byte, a command letter inside a word still begins a line,
        # a method that is not followed by a space is no request line.
        served = [
            (b"\r\n" + add + b"- %d 6\r\n" % port, b"+Registration active\r\n+Registration deleted\r\n"),
            (b"N\r\nn\r\n", NOOP),
            (b"GETx\r\n", b"+Session closed\r\n"),
            (b"GET\r\nn\r\n", NOOP),
            (b"Hn:\r\n", b""),
            (b"HEADn GET x\r\n", NOOP),
            (b"t 0\r\nn GET / HTTP/1.1\r\n", b"+Port available at the moment.\r\n" + NOOP),
        ]
        for data, reply in served:
            with self.subTest(data=data):
                self.assertEqual(converse(fg.admin_port, data), reply)

    def test_a_command_letter_held_at_the_start_of_its_line_keeps_its_deadline(self):
        fg = self.start()
        with fg.connect(timeout=30) as s:
            s.sendall(b"Hn")
            start = time.monotonic()
            self.assertEqual(read_until_closed(s, 30), b"")
            self.assertGreater(time.monotonic() - start, 4.0)

    def test_one_line_on_standard_error_per_burst_with_a_count(self):
        fg = self.start()
        for _ in range(20):
            converse(fg.admin_port, b"GET / HTTP/1.1\r\n")
        self.assertEqual(converse(fg.admin_port, b"n\r\n"), NOOP)
        lines = [line for line in fg.stderr_lines() if HTTP_LINE in line]
        self.assertEqual(len(lines), 1, lines)
        # Once its window of 10 s has passed, one line gives the count of the
        # others.
        self.assertTrue(fg.wait_line("none of its commands ran (19 more in 10 s)", timeout=30), fg.stderr_lines())


PAGE = """<!doctype html>
<html><body><script>
const ADMIN = "127.0.0.1:%(admin)d";
const BODY = "\\r\\n+ %(port)d 127.0.0.1 %(internal)d 6\\r\\n";
async function post() {
  try {
    await fetch("http://" + ADMIN + "/", {method: "POST", mode: "no-cors",
                                          headers: {"Content-Type": "text/plain"}, body: BODY});
    return "answered";
  } catch (e) {
    return "failed";
  }
}
function webSocket() {
  return new Promise(resolve => {
    let ws;
    try { ws = new WebSocket("ws://" + ADMIN + "/"); } catch (e) { resolve("refused"); return; }
    ws.onopen = () => { ws.send(BODY); resolve("open"); };
    ws.onerror = () => resolve("error");
    ws.onclose = () => resolve("closed");
  });
}
(async () => {
  const sPost = await post();
  const sSocket = await webSocket();
  await fetch("/done?post=" + sPost + "&socket=" + sSocket);
})();
</script></body></html>
"""


class PageServer:
    """The page on a loopback port of its own; done is set when the page's
    script has reported back."""

    def __init__(self, page):
        self.done = threading.Event()
        self.report = None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/done":
                    outer.report = urllib.parse.parse_qs(url.query)
                    outer.done.set()
                body = page.encode() if url.path == "/" else b""
                self.send_response(200 if url.path == "/" else 204)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", browser_port()), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_browser(url, profile):
    args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--no-proxy-server",
            # Nothing but loopback is looked up or reached.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--user-data-dir=" + profile, url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def stop_browser(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(30)


@unittest.skipUnless(CHROMIUM, "needs a web browser: Debian's chromium package")
class BrowserTest(FerrygateTest, unittest.TestCase):

    @needs_store
    def test_a_web_page_changes_nothing(self):
        fg = self.start(admin_port=browser_port())
        port = browser_port()
        before = self.store.values()
        page = PageServer(PAGE % {"admin": fg.admin_port, "port": port, "internal": free_port()})
        self.addCleanup(page.close)
        profile = tempfile.mkdtemp(prefix="ferrygate-browser-")
        self.addCleanup(shutil.rmtree, profile, True)
        browser = start_browser(page.url, profile)
        self.addCleanup(stop_browser, browser)
        self.assertTrue(page.done.wait(120), "the page never reported back")
        self.assertEqual(self.store.values(), before)
        self.assertFalse(is_listening(port))
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        # The browser did reach the port.
        self.assertTrue(fg.wait_line(HTTP_LINE), (page.report, fg.stderr_lines()))


# ---------------------------------------------------------------------------
# Which local users may change what the machine exposes.

def run_as(uid, gid, fn):
    """fn() in a child process that runs as uid and gid alone, so that the
    kernel counts its sockets as that user's; returns the bytes fn returned."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            os.write(w, fn())
            os._exit(0)
        except BaseException:
            os._exit(1)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("the client running as uid %d failed" % uid)
    return b"".join(chunks)


def converse_as(uid, gid, port, data, timeout=10.0):
    return run_as(uid, gid, lambda: converse(port, data, timeout)).decode("latin-1")


def send_and_close(port, data):
    """Send data on a new session and close it at once; returns the client's
    port as text."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        return str(s.getsockname()[1]).encode()


def kernel_view(local_port, remote_port):
    """The state and user that /proc/net/tcp gives for the IPv4 loopback
    connection from local_port to remote_port, or None."""
    for row in socket_table("tcp"):
        if row.local[1] == local_port and row.remote[1] == remote_port:
            return "%02X" % row.state, row.uid
    return None


def run_tool(*args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(args), p.stderr))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd"),
                     "needs root and useradd: makes users of its own")
class LocalUsers(FerrygateTest, unittest.TestCase):
    """Two users made for these tests: one in a group of their own, one in
    none; both are removed at the end, also when a test fails."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tag = "%d" % (os.getpid() % 100000)
        cls.group = "fgadm" + tag
        cls.member = "fgmem" + tag
        cls.other = "fgusr" + tag
        cls.addClassCleanup(subprocess.run, ["groupdel", cls.group], capture_output=True)
        run_tool("groupadd", cls.group)
        for user, extra in ((cls.member, ["-G", cls.group]), (cls.other, [])):
            cls.addClassCleanup(subprocess.run, ["userdel", user], capture_output=True)
            run_tool("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", *extra, user)

    def converse_as(self, user, port, data):
        pw = pwd.getpwnam(user)
        return converse_as(pw.pw_uid, pw.pw_gid, port, data.encode("latin-1"))

    def ctl_as(self, user, *args, env=None):
        """ferrygatectl run as the user, from a folder that every user may
        read."""
        bin_dir = tempfile.mkdtemp(prefix="ferrygate-bin-")
        self.addCleanup(shutil.rmtree, bin_dir, True)
        os.chmod(bin_dir, 0o755)
        shutil.copy(FERRYGATECTL, bin_dir)
        return subprocess.run([os.path.join(bin_dir, "ferrygatectl"), *args], user=user, group=user,
                              extra_groups=[], capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, env=env)

    def script(self, port):
        internal = free_port()
        return (f"n\r\n+ {port} 127.0.0.1 {internal} 6\r\ns {port}\r\np {port} 6\r\nt 0\r\nc\r\n"
                f"- {port} 6\r\nx\r\n")

    SERVED = ("+No-op to you too\r\n+Registration active\r\n+Registration active\r\n+Registration active\r\n"
              "+Port available at the moment.\r\n")

    @needs_store
    def test_another_user_is_refused_every_change_and_served_the_rest(self):
        fg = self.start(env={"FERRYGATE_ADMIN_GROUP": self.group})
        kept = free_port()
        self.assertEqual(converse(fg.admin_port, b"+ %d 127.0.0.1 %d 6\r\n" % (kept, free_port())),
                         b"+Registration active\r\n")
        before = self.store.values()
        port = free_port()
        reply = self.converse_as(self.other, fg.admin_port,
                                 self.script(port) + f"- {kept} 6\r\n")
        denied = DENIED.decode().rstrip("\r\n")
        lines = reply.split("\r\n")
        # The statistics line of the one registration is not looked at.
        self.assertTrue(lines[5].startswith("*port=%d " % kept), reply)
        del lines[5]
        self.assertEqual(lines, ["+No-op to you too", denied, "-Registration not found", "-Registration not found",
                                 "+Port available at the moment.", "+Statistics of 1 registrations", denied,
                                 "+Session closed", ""])
        self.assertEqual(self.store.values(), before)
        self.assertFalse(is_listening(port))
        self.assertTrue(is_listening(kept))
        # ferrygatectl tells the user how to get the right.
        p = self.ctl_as(self.other, "delete", str(kept), "tcp",
                         env={"FERRYGATE_ADMIN_PORT": str(fg.admin_port), "FERRYGATE_ADMIN_GROUP": self.group,
                              "PATH": os.environ["PATH"]})
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout, denied + "\n")
        self.assertIn("run it as root", p.stderr)
        self.assertIn(self.group, p.stderr)
        self.assertTrue(is_listening(kept))

    @needs_store
    def test_a_client_that_closed_before_the_accept_is_not_taken_for_root(self):
        # The kernel tells user 0 for a connection in TIME-WAIT.  Ferrygate is
        # held while the client sends its add and closes, until the kernel
        # shows the client's end so.
        fg = self.start()
        before = self.store.values()
        port = free_port()
        pw = pwd.getpwnam(self.other)
        os.kill(fg.proc.pid, signal.SIGSTOP)
        try:
            client = int(run_as(pw.pw_uid, pw.pw_gid, lambda: send_and_close(
                fg.admin_port, b"+ %d 127.0.0.1 %d 6\r\n" % (port, free_port()))))
            # Where the system has no room for TIME-WAIT sockets, the end is
            # gone at once: its owner is then not found at all.
            view = wait_until(lambda: kernel_view(client, fg.admin_port) in (None, ("05", 0), ("06", 0)), 10.0)
            self.assertTrue(view, kernel_view(client, fg.admin_port))
        finally:
            os.kill(fg.proc.pid, signal.SIGCONT)
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        self.assertEqual(self.store.values(), before)
        self.assertFalse(is_listening(port))

    def test_root_and_a_member_of_the_group_are_served(self):
        fg = self.start(env={"FERRYGATE_ADMIN_GROUP": self.group})
        port = free_port()
        for who in ("root", self.member):
            with self.subTest(who=who):
                script = self.script(port)
                reply = (converse(fg.admin_port, script.encode()).decode() if who == "root"
                         else self.converse_as(who, fg.admin_port, script))
                self.assertTrue(reply.startswith(self.SERVED), reply)
                self.assertTrue(reply.endswith("+Registration deleted\r\n+Session closed\r\n"), reply)

    def test_a_user_who_joins_the_group_is_served_at_the_next_connection(self):
        fg = self.start(env={"FERRYGATE_ADMIN_GROUP": self.group})
        port = free_port()
        self.assertEqual(self.converse_as(self.other, fg.admin_port, self.script(port)).count(DENIED.decode()), 2)
        self.addCleanup(subprocess.run, ["gpasswd", "-d", self.other, self.group], capture_output=True)
        run_tool("gpasswd", "-a", self.other, self.group)
        reply = self.converse_as(self.other, fg.admin_port, self.script(port))
        self.assertTrue(reply.startswith(self.SERVED), reply)
        self.assertTrue(reply.endswith("+Registration deleted\r\n+Session closed\r\n"), reply)

    def test_without_the_setting_the_group_is_ferrygate(self):
        fg = self.start(env={"FERRYGATE_ADMIN_GROUP": ""})
        port = free_port()
        reply = self.converse_as(self.member, fg.admin_port, self.script(port))
        self.assertEqual(reply.count(DENIED.decode()), 2, reply)

    def test_the_open_setting_serves_everyone(self):
        fg = self.start(env={"FERRYGATE_ADMIN_OPEN": "1"})
        reply = self.converse_as(self.other, fg.admin_port, self.script(free_port()))
        self.assertTrue(reply.startswith(self.SERVED), reply)
        self.assertTrue(reply.endswith("+Registration deleted\r\n+Session closed\r\n"), reply)


if __name__ == "__main__":
    unittest.main()
