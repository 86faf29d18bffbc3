"""Ferrygate and its store: a store that exists but cannot be read (busy,
damaged) is never written, a store that cannot be written still loads in
full, and the start-up line says what Ferrygate runs with."""

import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import unittest

import fgtest
import damages
from fgtest import FERRYGATE, Ferrygate, FerrygateTest, Store, free_port, wait_until

REGISTRY_REPLY = b"-Could not create registry key!  Ask administrator to check permissions.\r\n"
UNREADABLE_BOX = "FerrygateW95: Could not read the registration store "
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(Ferrygate VERSION (\S+)", f.read()).group(1)


def startup_line(fg):
    """The one start-up line on standard error."""
    prefix = "Ferrygate %s: " % project_version()
    lines = wait_until(lambda: [l for l in fg.stderr_lines() if l.startswith(prefix)])
    if len(lines) != 1:
        raise AssertionError("not one start-up line: %r" % fg.stderr_lines())
    return lines[0]


def reachable_by_all(path):
    """Whether any user can run the program at path."""
    path = os.path.realpath(path)
    if os.stat(path).st_mode & 0o005 != 0o005:
        return False
    while path != "/":
        path = os.path.dirname(path)
        if not os.stat(path).st_mode & 0o001:
            return False
    return True


def snapshot(path):
    """The store file's bytes, or for a directory the names in it."""
    if os.path.isdir(path):
        return sorted(os.listdir(path))
    with open(path, "rb") as f:
        return f.read()


def store_with_three(test):
    """A fresh store holding three TCP registrations; returns it and their ports."""
    store = Store()
    test.addCleanup(store.cleanup)
    ports = [free_port() for _ in range(3)]
    store.set_dword("NumRegistrations", 3)
    for slot, port in enumerate(ports):
        store.add_registration(slot, port, "127.0.0.1", 9, 6)
    return store, ports


def three_slots(ports):
    values = {"NumRegistrations": ("REG_DWORD", 3)}
    for slot, port in enumerate(ports):
        values.update({"Port%d" % slot: ("REG_DWORD", port), "Type%d" % slot: ("REG_DWORD", 6),
                       "InternalPort%d" % slot: ("REG_DWORD", 9),
                       "InternalAddress%d" % slot: ("REG_SZ", "127.0.0.1")})
    return values


class UnreadableStoreTest(unittest.TestCase):
    def start(self, store, **kw):
        fg = Ferrygate(store, **kw)
        self.addCleanup(fg.kill)
        return fg.wait_admin(timeout=15)

    def assert_refused_and_untouched(self, fg, store, ports, cause):
        box = fg.wait_line(UNREADABLE_BOX)
        self.assertEqual(box, "%s%s: %s.  Ferrygate starts without registrations and refuses every add and delete "
                              "until it is started again, so that the store is not written over."
                         % (UNREADABLE_BOX, store.path, cause))
        self.assertEqual(len([l for l in fg.stderr_lines() if UNREADABLE_BOX in l]), 1)
        self.assertIn("store %s: cannot be read (%s)" % (store.path, cause), startup_line(fg))
        self.assertEqual(fg.command("s %d\r\n" % ports[0]), b"-Registration not found\r\n")
        self.assertEqual(fg.command("+ %d 127.0.0.1 9 6\r\n" % free_port()), REGISTRY_REPLY)
        self.assertIsNotNone(fg.wait_line("FerrygateW95: Could not create registry key!"))

    def test_a_store_busy_at_start_is_never_written(self):
        store, ports = store_with_three(self)
        # Another writer in rollback-journal mode holds the whole file.
        db = sqlite3.connect(store.path, isolation_level=None, check_same_thread=False)
        self.assertEqual(db.execute("PRAGMA journal_mode = DELETE").fetchone()[0], "delete")
        db.execute("BEGIN EXCLUSIVE")
        db.execute("UPDATE store_values SET type = type")
        released = threading.Event()

        def release():
            fg.wait_line(UNREADABLE_BOX, timeout=15)
            db.execute("ROLLBACK")
            db.close()
            released.set()
        fg = Ferrygate(store)
        self.addCleanup(fg.kill)
        t = threading.Thread(target=release, daemon=True)
        t.start()
        fg.wait_admin(timeout=15)
        self.assertTrue(released.wait(15))
        # The lock is gone now, but this run still refuses to write.
        self.assert_refused_and_untouched(fg, store, ports, "the store is busy: another program has held its "
                                                           "lock for more than 3 seconds")
        self.assertEqual(store.values(), three_slots(ports))

    def test_a_damaged_store_is_never_written(self):
        cases = [(damages.cut_inside_a_page, "the store is damaged"),
                 (damages.random_bytes, "the store is damaged"),
                 (damages.zero_length, "the store is damaged"),
                 (damages.directory, "the store is damaged: a directory is in its place")]
        for damage, cause in cases:
            with self.subTest(damage.__name__):
                store, ports = store_with_three(self)
                damage(store.path)
                before = snapshot(store.path)
                fg = self.start(store)
                self.assert_refused_and_untouched(fg, store, ports, cause)
                self.assertEqual(fg.stop(), 0)
                self.assertEqual(snapshot(store.path), before)


class ReadOnlyStoreTest(unittest.TestCase):
    """A store that can be read but not written: a read-only folder (as on a
    read-only mount: nothing can be created beside the file) or a read-only
    file.  As root, Ferrygate runs as nobody, whom permissions bind."""

    def start_unprivileged(self, store):
        program = FERRYGATE
        if os.geteuid() == 0:
            bin_dir = tempfile.mkdtemp(prefix="ferrygate-bin-")
            self.addCleanup(shutil.rmtree, bin_dir, True)
            os.chmod(bin_dir, 0o755)
            if not reachable_by_all(program):
                # nobody must be able to run the program wherever the build is.
                shutil.copy(FERRYGATE, bin_dir)
                program = os.path.join(bin_dir, "ferrygate")
            wrapper = os.path.join(bin_dir, "as-nobody")
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\nexec %s --reuid=65534 --regid=65534 --clear-groups %s\n'
                        % (shutil.which("setpriv"), program))
            os.chmod(wrapper, 0o755)
            program = wrapper
            for path in (store.dir, store.path):
                os.chown(path, 65534, 65534)
        fg = start_program(program, store)
        self.addCleanup(fg.kill)
        return fg.wait_admin()

    def test_it_loads_in_full_and_refuses_every_change(self):
        if os.geteuid() == 0 and not shutil.which("setpriv"):
            self.skipTest("needs setpriv to drop root's rights")
        for folder_read_only in (True, False):
            with self.subTest("read-only folder" if folder_read_only else "read-only file"):
                store, ports = store_with_three(self)
                self.start_as_read_only(store, ports, folder_read_only)

    def start_as_read_only(self, store, ports, folder_read_only):
        fg = None
        try:
            os.chmod(store.path, 0o444)
            os.chmod(store.dir, 0o555 if folder_read_only else 0o755)
            before = snapshot(store.path)
            fg = self.start_unprivileged(store)
            for port in ports:
                self.assertEqual(fg.command("s %d\r\n" % port), b"+Registration active\r\n")
            line = startup_line(fg)
            self.assertTrue(line.endswith("registrations: 3 loaded, 3 started"), line)
            self.assertEqual(fg.command("+ %d 127.0.0.1 9 6\r\n" % free_port()), REGISTRY_REPLY)
            self.assertEqual(fg.command("- %d 6\r\n" % ports[0]), REGISTRY_REPLY)
            self.assertEqual(fg.command("s %d\r\n" % ports[0]), b"+Registration active\r\n")
            self.assertFalse([l for l in fg.stderr_lines() if UNREADABLE_BOX in l])
            self.assertEqual(fg.stop(), 0)
            self.assertEqual(snapshot(store.path), before)
        finally:
            if fg:
                fg.kill()
            os.chmod(store.dir, 0o755)
            os.chmod(store.path, 0o644)
        self.assertEqual(store.values(), three_slots(ports))


def start_program(program, store):
    """Ferrygate's harness around another program that runs Ferrygate."""
    saved = fgtest.FERRYGATE
    fgtest.FERRYGATE = program
    try:
        return Ferrygate(store)
    finally:
        fgtest.FERRYGATE = saved


class StartupLineTest(FerrygateTest, unittest.TestCase):
    def test_it_names_version_port_store_and_what_was_loaded_and_started(self):
        ports = [free_port(), free_port()]
        self.store.set_dword("NumRegistrations", 2)
        self.store.add_registration(0, ports[0], "127.0.0.1", 9, 6)
        self.store.add_registration(1, ports[1], "127.0.0.1", 9, 6)
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", ports[1]))
            taken.listen(1)
            fg = self.start()
        self.assertEqual(startup_line(fg), "Ferrygate %s: administrative port %d, store %s, registrations: 2 loaded, "
                                           "1 started" % (project_version(), fg.admin_port, self.store.path))

    def test_without_the_key_it_says_so_and_how_to_create_it(self):
        store = Store(create_key=False)
        self.addCleanup(store.cleanup)
        fg = Ferrygate(store)
        self.programs.append(fg)
        fg.wait_admin()
        self.assertEqual(startup_line(fg), "Ferrygate %s: administrative port %d, store %s: the key "
                               r"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters is missing, so there "
                               "are no registrations and every add fails; create it with: ferrygate-reg add "
                               r'"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters" /f'
                         % (project_version(), fg.admin_port, store.path))
        # No box: the program runs on as before.
        self.assertFalse([l for l in fg.stderr_lines() if l.startswith("FerrygateW95: ")])
        self.assertEqual(fg.command("n\r\n"), b"+No-op to you too\r\n")

    def test_on_the_terminal_it_comes_after_the_tray_line(self):
        fg = self.start_terminal()
        fg.wait_text("registrations: 0 loaded, 0 started\n")
        self.assertRegex(fg.text(), r"^FerrygateW95 Running\nFerrygate \S+: administrative port %d, store "
                                    % fg.admin_port)


if __name__ == "__main__":
    unittest.main()
