"""The manual pages and the bash completions: the pages render without a
warning and name every setting and command that the programs' own usage
texts name; the completions offer what each position of a command line
takes."""

import os
import re
import subprocess
import unittest

from fgtest import (BUILD_DIR, FERRYGATE, FERRYGATE_REG, FERRYGATECTL, KEY, HAVE_STORE_TOOL, Store, needs_store)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGES = ("ferrygate", "ferrygatectl", "ferrygate-reg")


def usage(program):
    return subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10).stdout


def render(page):
    """The page as man shows it, and groff's warnings."""
    p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", os.path.join(BUILD_DIR, "man", page + ".8")],
                       capture_output=True, text=True, timeout=30, env=dict(os.environ, LC_ALL="C.UTF-8"))
    return re.sub(r".\x08", "", p.stdout), p.stderr


def section(text, name):
    """The body of one section of a rendered page."""
    m = re.search(r"^%s\n(.*?)(?=^\S)" % re.escape(name), text, re.M | re.S)
    return m.group(1) if m else ""


class ManualPages(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page):
                text, warnings = render(page)
                self.assertEqual(warnings, "")
                self.assertIn("NAME\n       %s - " % page, text)

    def test_ferrygate_page_names_every_setting(self):
        settings = re.findall(r"^  (FERRYGATE_[A-Z_]+)$", usage(FERRYGATE), re.M)
        self.assertIn("FERRYGATE_ADMIN_PORT", settings)
        environment = section(render("ferrygate")[0], "ENVIRONMENT")
        for name in settings:
            self.assertRegex(environment, r"(?m)^       %s\b" % name)

    def test_ferrygatectl_page_names_every_command(self):
        text = usage(FERRYGATECTL)
        commands = re.findall(r"^  ([a-z]+)\b", text.split("Commands:", 1)[1].split("\n\n", 1)[0], re.M)
        self.assertIn("add", commands)
        listed = section(render("ferrygatectl")[0], "COMMANDS")
        for command in commands:
            self.assertRegex(listed, r"(?m)^       %s\b" % command)

    @needs_store
    def test_ferrygate_reg_page_names_every_command(self):
        commands = re.findall(r"^  ([a-z]+) ", usage(FERRYGATE_REG), re.M)
        self.assertIn("import", commands)
        listed = section(render("ferrygate-reg")[0], "COMMANDS")
        for command in commands:
            self.assertRegex(listed, r"(?m)^       %s\b" % command)


def complete(program, words, env=None):
    """What bash offers for the last of words (the word being completed)
    with the program's completion loaded."""
    script = os.path.join(ROOT, "completions", program)
    quoted = " ".join("'%s'" % w.replace("'", "'\\''") for w in words)
    code = ('source "%s"; COMP_WORDS=(%s); COMP_CWORD=%d; '
            'f=$(complete -p %s | sed -n "s/.*-F \\([^ ]*\\).*/\\1/p"); "$f"; '
            'printf "%%s\\n" "${COMPREPLY[@]}"' % (script, quoted, len(words) - 1, program))
    e = dict(env or os.environ)
    e["PATH"] = os.path.abspath(BUILD_DIR) + os.pathsep + e.get("PATH", "")
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", code], capture_output=True, text=True,
                       timeout=30, env=e)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return [w for w in p.stdout.split("\n") if w]


ESCAPED_KEY = KEY.replace("\\", "\\\\")


class Completions(unittest.TestCase):
    def test_ferrygatectl(self):
        cases = [
            (["ferrygatectl", ""], ["add", "delete", "status", "test", "noop", "list", "stats", "reload", "--help",
                                    "--version"]),
            (["ferrygatectl", "de"], ["delete"]),
            (["ferrygatectl", "add", "8080", ""], ["127.0.0.1", "::1"]),
            (["ferrygatectl", "add", "8080", "127.0.0.1", "80", ""], ["tcp", "udp"]),
            (["ferrygatectl", "delete", "8080", "u"], ["udp"]),
            (["ferrygatectl", "status", "8080", "t"], ["tcp"]),
            (["ferrygatectl", "status", ""], []),
            (["ferrygatectl", "add", "8080", "127.0.0.1", "80", "tcp", "--p"], ["--proxy=v1", "--proxy=v2"]),
            (["ferrygatectl", "add", "8080", "127.0.0.1", "80", "udp", "--udp-"], ["--udp-idle=", "--udp-max="]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(complete("ferrygatectl", words), offered)

    def test_ferrygate_reg(self):
        cases = [
            (["ferrygate-reg", "q"], ["query"]),
            (["ferrygate-reg", "add", ""], [ESCAPED_KEY, "'%s'" % KEY, '"%s"' % KEY]),
            (["ferrygate-reg", "add", "HKLM\\\\SY"], [ESCAPED_KEY]),
            (["ferrygate-reg", "query", "'HK"], ["'%s'" % KEY]),
            (["ferrygate-reg", "add", ESCAPED_KEY, "/v", "Port0", "/t", ""], ["REG_DWORD", "REG_SZ"]),
            (["ferrygate-reg", "add", ESCAPED_KEY, "/v", "Port0", "/t", "REG_SZ", "/d", ""], []),
            (["ferrygate-reg", "delete", ESCAPED_KEY, "/v"], ["/v", "/va"]),
            (["ferrygate-reg", "export", ESCAPED_KEY, "backup.reg", ""], ["/y"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(complete("ferrygate-reg", words), offered)

    @needs_store
    def test_ferrygate_reg_offers_the_names_in_the_store(self):
        store = Store()
        self.addCleanup(store.cleanup)
        store.set_dword("NumRegistrations", 1)
        store.set_dword("Port0", 8080)
        store.set_sz("InternalAddress0", "127.0.0.1")
        for key in (ESCAPED_KEY, "'%s'" % KEY, '"%s"' % KEY):
            with self.subTest(key=key):
                self.assertEqual(complete("ferrygate-reg", ["ferrygate-reg", "query", key, "/v", ""], store.env()),
                                 ["NumRegistrations", "Port0", "InternalAddress0"])
                self.assertEqual(complete("ferrygate-reg", ["ferrygate-reg", "delete", key, "/v", "P"],
                                          store.env()), ["Port0"])


if __name__ == "__main__":
    unittest.main()
