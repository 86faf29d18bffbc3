"""The store tool ferrygate-reg: its commands, exit statuses, the query
layout, export and import, and its bounded wait for another writer."""

import os
import re
import sqlite3
import subprocess
import threading
import time
import unittest

import damages
from fgtest import FERRYGATE_REG, KEY, Ferrygate, FerrygateTest, Store, free_port

FULL_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters"


class RegToolTest(unittest.TestCase):
    def setUp(self):
        self.store = Store()

    def tearDown(self):
        self.store.cleanup()

    def fresh_store(self, create_key=False):
        store = Store(create_key=create_key)
        self.addCleanup(store.cleanup)
        return store

    def test_add_query_delete_round_trip(self):
        s = self.store
        s.set_dword("NumRegistrations", 1)
        s.set_dword("Port0", "0x50")
        s.set_dword("Type0", 17)
        s.set_dword("InternalPort0", 4294967295)
        s.set_sz("InternalAddress0", "127.0.0.1")
        s.set_dword("port0", 81)        # names compare without case: replaces Port0
        p = s.reg("query", KEY)
        self.assertEqual(p.stdout,
                         "\n" + FULL_KEY + "\n"
                         "    NumRegistrations    REG_DWORD    0x1\n"
                         "    Port0    REG_DWORD    0x51\n"
                         "    Type0    REG_DWORD    0x11\n"
                         "    InternalPort0    REG_DWORD    0xffffffff\n"
                         "    InternalAddress0    REG_SZ    127.0.0.1\n"
                         "\n")
        p = s.reg("query", r"HKEY_LOCAL_MACHINE\system\currentcontrolset\services\ferrygate\parameters",
                  "/v", "TYPE0")
        self.assertIn("    Type0    REG_DWORD    0x11\n", p.stdout)
        self.assertNotIn("Port0", p.stdout)

        s.reg("delete", KEY, "/v", "Type0", "/f")
        self.assertNotIn("Type0", s.values())
        s.reg("delete", KEY, "/va")
        self.assertEqual(s.values(), {})

        s.reg("add", KEY + r"\Child\Grandchild")
        s.reg("add", KEY + r"\Child", "/f")            # again: no change, no failure
        self.assertEqual(s.reg("query", KEY).stdout, "\n%s\n\n%s\\Child\n" % (FULL_KEY, FULL_KEY))
        s.reg("delete", KEY, "/f")
        for key in (KEY, KEY + r"\Child\Grandchild"):
            p = s.reg("query", key, check=False)
            self.assertEqual(p.returncode, 1)
            self.assertIn("unable to find", p.stderr)
        self.assertEqual(s.reg("query", r"HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate").stdout,
                         "\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Ferrygate\n\n")

    def test_failures_exit_1_with_a_message_and_change_nothing(self):
        self.store.set_dword("Port0", 80)
        bad_file = os.path.join(self.store.dir, "bad.reg")
        with open(bad_file, "w") as f:
            f.write("REGEDIT4\n\n[%s]\n\"Port0\"=dword:00000051\n\"Broken\"=dword:xyz\n" % FULL_KEY)
        cases = [
            (),
            ("frobnicate", KEY),
            ("query",),
            ("query", r"HKCU\Software\Ferrygate"),
            ("query", "HKLM"),
            ("query", KEY + r"\Missing"),
            ("query", KEY, "/v", "Missing"),
            ("delete", KEY, "/v", "Missing"),
            ("delete", KEY + r"\Missing"),
            ("add", KEY, "/v", "Port0", "/t", "REG_DWORD", "/d", "12x"),
            ("add", KEY, "/v", "Port0", "/t", "REG_DWORD", "/d", "-1"),
            ("add", KEY, "/v", "Port0", "/t", "REG_DWORD", "/d", "4294967296"),
            ("add", KEY, "/v", "Port0", "/t", "REG_DWORD", "/d", "0x"),
            ("add", KEY, "/v", "Port0", "/t", "REG_BINARY", "/d", "00"),
            ("add", KEY, "/v"),
            ("add", KEY, "/d", "5"),
            ("export", KEY),
            ("export", KEY + r"\Missing", os.path.join(self.store.dir, "x.reg")),
            ("export", KEY, os.path.join(self.store.dir, "no-such-dir", "x.reg")),
            ("import", os.path.join(self.store.dir, "missing.reg")),
            ("import", bad_file),
        ]
        for args in cases:
            with self.subTest(args=args):
                p = self.store.reg(*args, check=False)
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertTrue(p.stderr.strip())
                self.assertEqual(self.store.values(), {"Port0": ("REG_DWORD", 80)})
        p = self.store.reg("--help")
        self.assertIn("add KEY", p.stdout)
        self.assertIn("--version", p.stdout)

    def test_version(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(Ferrygate VERSION (\S+)", f.read()).group(1)
        p = self.store.reg("--version")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "ferrygate-reg %s\n" % version, ""))

    # A value line as an imported file may give it, and as export writes it.
    ROUND_TRIP_ROWS = [
        ('"Big"=dword:FFFFFFFF', '"Big"=dword:ffffffff'),
        ('"Quoted"="C:\\\\dir \\"x\\" \\\\\\\\"', '"Quoted"="C:\\\\dir \\"x\\" \\\\\\\\"'),
        ('"Empty"=""', '"Empty"=""'),
        ('@="the default value"', '@="the default value"'),
        # Text with a NUL (as another tool may write it) keeps its exact bytes.
        ('"WithNul"=hex(1):31,32,\\\r\n  37,00', '"WithNul"=hex(1):31,32,37,00'),
        ('"Lines"="a"', '"Lines"="a"'),
        ('"Binary"=hex:00,ff', '"Binary"=hex:00,ff'),
        ('"ShortDword"=hex(4):01,02', '"ShortDword"=hex(4):01,02'),
        ('"Multi"=hex(7):61,00,62,00,00,00', '"Multi"=hex(7):61,00,62,00,00,00'),
        # Types of 10 and above are written in hexadecimal as well.
        ('"Qword"=hex(b):01,02,03,04,05,06,07,08', '"Qword"=hex(b):01,02,03,04,05,06,07,08'),
        ('"Type16"=hex(10):ff', '"Type16"=hex(10):ff'),
        ('"HighType"=hex(ffffffff):', '"HighType"=hex(ffffffff):'),
        # Names that look like the text's own syntax.
        ('"[Not] a key"=dword:1', '"[Not] a key"=dword:00000001'),
        ('"; not a comment =hex:\\\\"=dword:2', '"; not a comment =hex:\\\\"=dword:00000002'),
        ('"@"="not the default"', '"@"="not the default"'),
        ('"  spaced \t"=dword:3', '"  spaced \t"=dword:00000003'),
        ('"caf\xc3\xa9"="\xc3\xa9"', '"caf\xc3\xa9"="\xc3\xa9"'),
    ]

    def test_export_then_import_into_a_fresh_store_gives_the_same_values(self):
        s = self.store
        rows = self.ROUND_TRIP_ROWS
        source = os.path.join(s.dir, "source.reg")
        with open(source, "w", encoding="latin-1", newline="") as f:
            f.write("REGEDIT4\r\n\r\n[%s]\r\n%s\r\n\r\n[%s\\Sub]\r\n\"Inner\"=dword:7\r\n\r\n"
                    "[%s\\Odd]Name]\r\n@=\"\"\r\n"
                    % (FULL_KEY, "\r\n".join(row[0] for row in rows), FULL_KEY, FULL_KEY))
        s.reg("import", source)

        exported = os.path.join(s.dir, "out.reg")
        s.reg("export", r"HKLM\SYSTEM", exported)
        with open(exported, "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"REGEDIT4\r\n\r\n"))
        for _, line in rows:
            with self.subTest(line=line):
                self.assertIn(b"\r\n" + line.encode("latin-1") + b"\r\n", text)
        self.assertIn(("[%s\\Odd]Name]\r\n" % FULL_KEY).encode(), text)
        # Each key comes before its subkeys, and subkeys in name order.
        s.reg("add", KEY + r"\Tree\A B")
        s.reg("add", KEY + r"\Tree\a\C")
        tree = self.export_text(s, KEY + r"\Tree")
        self.assertEqual(re.findall(rb"\[[^\r]*\]", tree), [("[%s\\Tree%s]" % (FULL_KEY, k)).encode()
                                                          for k in ("", r"\a", r"\a\C", r"\A B")])
        s.reg("delete", KEY + r"\Tree")

        other = self.fresh_store()
        other.reg("import", exported)
        self.assertEqual(other.values(), s.values())
        self.assertEqual(other.values()["WithNul"], ("REG_SZ", "127"))
        again = os.path.join(other.dir, "again.reg")
        other.reg("export", r"HKLM\SYSTEM", again)
        with open(again, "rb") as f:
            self.assertEqual(f.read(), text)

        # Import also deletes: a value with =-, a key with [-KEY].
        change = os.path.join(s.dir, "change.reg")
        with open(change, "w") as f:
            f.write('REGEDIT4\n\n[%s]\n"Big"=-\n\n[-%s\\Sub]\n' % (FULL_KEY, FULL_KEY))
        other.reg("import", change)
        self.assertNotIn("Big", other.values())
        self.assertEqual(other.reg("query", KEY + r"\Sub", check=False).returncode, 1)

    def export_text(self, store, key=r"HKLM\SYSTEM"):
        out = os.path.join(store.dir, "state.reg")
        store.reg("export", key, out)
        with open(out, "rb") as f:
            return f.read()

    def test_an_import_applies_all_of_its_file_or_nothing(self):
        s = self.store
        s.set_dword("NumRegistrations", 0)
        before = self.export_text(s)
        other_key = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet"
        cases = {
            # Keys and values first, then a line that the file cannot hold.
            "a later bad line": '[%s]\r\n"NumRegistrations"=dword:5\r\n"Port0"=dword:50\r\n\r\n[%s\\New]\r\n'
                                '"x"=dword:1\r\n"Broken"=dword:xyz\r\n' % (FULL_KEY, FULL_KEY),
            # A NUL would cut the name: Port0 set, or the whole of
            # CurrentControlSet (Ferrygate's key in it) deleted.
            "a NUL in a value name": '[%s]\r\n"NumRegistrations"=dword:5\r\n"Port0\0-not-this"=dword:50\r\n'
                                     % FULL_KEY,
            "a NUL in a key name": '[%s]\r\n"NumRegistrations"=dword:5\r\n\r\n[-%s\0\\SomethingElse]\r\n'
                                   % (FULL_KEY, other_key),
            "a CR in a name": '[%s]\r\n"NumRegistrations"=dword:5\r\n"Port\r0"=dword:50\r\n' % FULL_KEY,
        }
        for name, body in cases.items():
            with self.subTest(name):
                path = os.path.join(s.dir, "bad.reg")
                with open(path, "w", newline="") as f:
                    f.write("REGEDIT4\r\n\r\n" + body)
                p = s.reg("import", path, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.stderr.startswith("ERROR: "), p.stderr)
                self.assertEqual(self.export_text(s), before)

    def test_export_refuses_names_it_cannot_write_back(self):
        cases = [
            ("a key", ["add", KEY + '\\A]\n"Injected"=dword:00000001\n;']),
            ("a value", ["add", KEY, "/v", "Two\nLines", "/t", "REG_DWORD", "/d", "1"]),
            ("a value with a CR", ["add", KEY, "/v", "Carriage\rReturn", "/t", "REG_DWORD", "/d", "1"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                store = self.fresh_store(create_key=True)
                store.reg(*args)
                out = os.path.join(store.dir, "out.reg")
                p = store.reg("export", r"HKLM\SYSTEM", out, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertIn("holds a line break, which REGEDIT4 text cannot carry", p.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_store_that_cannot_be_read_is_named_so_and_left_as_it_was(self):
        good = os.path.join(self.store.dir, "good.reg")
        with open(good, "w") as f:
            f.write('REGEDIT4\n\n[%s]\n"Port1"=dword:00000051\n' % FULL_KEY)
        reading = [("query", KEY), ("export", KEY, os.path.join(self.store.dir, "out.reg")),
                   ("delete", KEY, "/v", "Port0"), ("delete", KEY)]
        # An empty file holds nothing to lose: creating a key there makes it a store.
        creating = [("add", KEY, "/v", "Port1", "/t", "REG_DWORD", "/d", "81"), ("import", good)]
        cases = [(damages.cut_inside_a_page, "the store is damaged", reading + creating),
                 (damages.random_bytes, "the store is damaged", reading + creating),
                 (damages.zero_length, "the store is damaged", reading),
                 (damages.directory, "the store is damaged: a directory is in its place", reading + creating)]
        for damage, cause, commands in cases:
            store = self.fresh_store(create_key=True)
            store.set_dword("Port0", 80)
            damage(store.path)
            for args in commands:
                with self.subTest(damage=damage.__name__, args=args[0]):
                    before = os.listdir(store.path) if os.path.isdir(store.path) else open(store.path, "rb").read()
                    p = store.reg(*args, check=False)
                    self.assertEqual(p.returncode, 1)
                    self.assertIn(": %s (store %s)" % (cause, store.path), p.stderr)
                    self.assertNotIn("unable to find", p.stderr)
                    after = os.listdir(store.path) if os.path.isdir(store.path) else open(store.path, "rb").read()
                    self.assertEqual(after, before)

    def hold_write_lock(self, seconds):
        """Another process's write transaction on the store, for a while."""
        db = sqlite3.connect(self.store.path, timeout=10, isolation_level=None, check_same_thread=False)
        db.execute("BEGIN IMMEDIATE")
        held = threading.Event()

        def release():
            held.set()
            time.sleep(seconds)
            db.execute("ROLLBACK")
            db.close()
        t = threading.Thread(target=release, daemon=True)
        t.start()
        held.wait(5)
        return t

    def test_a_writer_waits_for_another_process_lock_within_bounds(self):
        self.store.set_dword("Port0", 80)
        t = self.hold_write_lock(1.0)
        p = subprocess.Popen([FERRYGATE_REG, "add", KEY, "/v", "Port1", "/t", "REG_DWORD", "/d", "81", "/f"],
                             env=self.store.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        self.assertIsNone(p.poll(), "the tool wrote while another process held the lock")
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        t.join(10)
        # Readers are not held up by a writer's lock.
        t = self.hold_write_lock(1.5)
        self.assertEqual(self.store.values(), {"Port0": ("REG_DWORD", 80), "Port1": ("REG_DWORD", 81)})
        t.join(10)

    def test_a_writer_gives_up_on_a_lock_held_too_long_and_the_store_stays_sound(self):
        self.store.set_dword("Port0", 80)
        t = self.hold_write_lock(5.0)
        p = self.store.reg("add", KEY, "/v", "Port1", "/t", "REG_DWORD", "/d", "81", "/f", check=False)
        self.assertTrue(t.is_alive(), "the tool waited until the lock was released")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Could not change the store: the store is busy", p.stderr)
        t.join(10)
        self.assertEqual(self.store.values(), {"Port0": ("REG_DWORD", 80)})
        db = sqlite3.connect(self.store.path)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        db.close()


class ProgramAndToolShareTheStoreTest(FerrygateTest, unittest.TestCase):
    def test_tool_values_load_at_start_and_program_writes_show_in_query(self):
        loaded, added = free_port(), free_port()
        self.store.set_dword("NumRegistrations", 1)
        self.store.add_registration(0, loaded, "127.0.0.1", 9, 6)
        fg = self.start()
        self.assertEqual(fg.command("s %d\r\n" % loaded), b"+Registration active\r\n")
        self.assertEqual(fg.command("+ %d 127.0.0.1 7 17\r\n" % added), b"+Registration active\r\n")
        self.assertEqual(self.store.values()["InternalAddress1"], ("REG_SZ", "127.0.0.1"))
        self.assertEqual(fg.command("- %d 6\r\n" % loaded), b"+Registration deleted\r\n")
        self.assertEqual(self.store.values(), {
            "NumRegistrations": ("REG_DWORD", 1), "Port0": ("REG_DWORD", added), "Type0": ("REG_DWORD", 17),
            "InternalPort0": ("REG_DWORD", 7), "InternalAddress0": ("REG_SZ", "127.0.0.1")})

    def test_program_without_the_key_creates_nothing(self):
        store = Store(create_key=False)
        self.addCleanup(store.cleanup)
        fg = Ferrygate(store)
        self.programs.append(fg)
        fg.wait_admin()
        port = free_port()
        self.assertTrue(fg.command("+ %d 127.0.0.1 7 6\r\n" % port).startswith(b"-Could not create registry key!"))
        self.assertEqual(fg.command("s %d\r\n" % port), b"-Registration not found\r\n")
        self.assertEqual(os.listdir(store.dir), [])


if __name__ == "__main__":
    unittest.main()
