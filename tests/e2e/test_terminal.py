"""The terminal desktop, driven through a pseudo-terminal: the tray tip, Ctrl-C
as a click on the icon, the shutdown question and its guard, boxes that hold
their thread until answered, and SIGTERM as a stop without a question."""

import signal
import socket
import time
import unittest

from fgtest import (FerrygateTest, HAVE_STORE_TOOL, TerminalFerrygate, free_port, recv_line, wait_until)

QUESTION = "[y/N]: "
OK_PROMPT = "Press Enter for OK: "
REFUSAL = "Computer at 127.0.0.2 attempted to access administrative port.  Connection was dropped."


class TerminalDesktopTest(FerrygateTest, unittest.TestCase):
    store_key = HAVE_STORE_TOOL

    def assert_running(self, p):
        self.assertIsNone(p.proc.poll())
        self.assertEqual(p.command("n\r\n"), b"+No-op to you too\r\n")

    def test_ctrl_c_asks_once_and_no_keeps_running(self):
        p = self.start_terminal()
        p.wait_text("FerrygateW95 Running\n")
        p.interrupt()
        p.wait_text(QUESTION)
        self.assertIn("] FerrygateW95\nShutdown Ferrygate?\n", p.text())

        # A second Ctrl-C while the question is open only rings the bell.
        before = p.text()
        p.interrupt()
        wait_until(lambda: "\a" in p.text()[len(before):], 5)
        time.sleep(0.3)
        self.assertIn("\a", p.text()[len(before):])
        self.assertEqual(p.text().count("Shutdown Ferrygate?"), 1)

        p.type("\r")                        # Enter alone: No, the default
        time.sleep(0.3)
        self.assert_running(p)

        # The guard is down again: the next Ctrl-C asks again; "n" is No too.
        p.interrupt()
        p.wait_text("Shutdown Ferrygate?", count=2)
        p.wait_text(QUESTION, count=2)
        p.type("n\r")
        time.sleep(0.3)
        self.assert_running(p)

    def test_ctrl_d_is_an_empty_answer_and_input_goes_on(self):
        p = self.start_terminal()
        p.wait_text("FerrygateW95 Running\n")
        p.interrupt()
        p.wait_text(QUESTION)
        p.type(b"\x04")                    # Ctrl-D at an empty line: No
        time.sleep(0.3)
        self.assert_running(p)
        # The terminal still answers: the next question waits for its answer.
        p.interrupt()
        p.wait_text(QUESTION, count=2)
        time.sleep(0.5)
        self.assertTrue(p.text().endswith(QUESTION), p.text())
        p.type("y\r")
        p.wait_text("Ferrygate unloaded.\n", timeout=10)
        p.wait_text(OK_PROMPT)
        p.type("\r")
        self.assertEqual(p.proc.wait(10), 0)

    def test_yes_stops_in_order_and_final_box_waits(self):
        p = self.start_terminal()
        p.wait_text("FerrygateW95 Running\n")
        p.interrupt()
        p.wait_text(QUESTION)
        p.type("y\r")
        p.wait_text("Ferrygate unloaded.\n", timeout=10)
        p.wait_text(OK_PROMPT)
        # The control thread is gone before the final box: its port is free.
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", p.admin_port))
        # The process waits for the box.
        time.sleep(0.5)
        self.assertIsNone(p.proc.poll())
        p.type("\r")
        self.assertEqual(p.proc.wait(10), 0)

    def test_error_box_holds_reply_and_boxes_queue(self):
        p = self.start_terminal()
        refused = p.connect(source="127.0.0.2")
        p.wait_text(REFUSAL)
        p.wait_text(OK_PROMPT)
        # While the box is open, the reply is held; a Ctrl-C's question waits
        # behind the current box and is not drawn yet.
        p.interrupt()
        self.assertEqual(recv_line(refused, 0.5), b"")
        self.assertNotIn("Shutdown Ferrygate?", p.text())

        p.type("\r")
        self.assertEqual(recv_line(refused, 5), b"-Access denied\r\n")
        refused.close()
        p.wait_text(QUESTION)
        # The boxes are numbered in the order shown; the answer goes to [2].
        text = p.text()
        self.assertLess(text.index("[1] FerrygateW95\n" + REFUSAL), text.index("[2] FerrygateW95\nShutdown"))
        self.assertIn("[2] Yes or No? [y/N]: ", text)
        p.type("n\r")
        time.sleep(0.3)
        self.assert_running(p)

    def test_failed_add_box_holds_reply(self):
        p = self.start_terminal()
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", free_port()))
            busy.listen()
            port = busy.getsockname()[1]
            with p.connect() as s:
                # Without a store the add fails on the store, with one on
                # the bind: a box first either way, the reply after it.
                s.sendall(b"+ %d 127.0.0.1 9 6\r\n" % port)
                p.wait_text(OK_PROMPT)
                self.assertIn("Could not", p.text())
                self.assertEqual(recv_line(s, 0.5), b"")
                p.type("\r")
                self.assertTrue(recv_line(s, 5).startswith(b"-Could not"))
        self.assert_running(p)

    def test_error_box_names_the_error(self):
        with socket.socket() as held:
            held.bind(("0.0.0.0", 0))
            held.listen(1)
            p = TerminalFerrygate(self.store, admin_port=held.getsockname()[1])
            self.programs.append(p)
            p.wait_text(OK_PROMPT)
            self.assertIn("] FerrygateW95\nCould not listen on administrative port %d.  Error code 98 returned. "
                          "(Address already in use)\n[" % p.admin_port, p.text())
            p.type("\r")
            self.assertEqual(p.stop(signal.SIGTERM, timeout=15), 0)

    def test_sigterm_ends_it_while_a_box_is_open(self):
        for box in ("question", "error box"):
            with self.subTest(box=box):
                p = self.start_terminal()
                p.wait_text("FerrygateW95 Running\n")
                if box == "question":
                    p.interrupt()
                    p.wait_text(QUESTION)
                else:
                    refused = p.connect(source="127.0.0.2")
                    p.wait_text(OK_PROMPT)
                self.assertEqual(p.stop(signal.SIGTERM, timeout=15), 0)
                self.assertIn("Ferrygate unloaded.", p.text())
                if box == "error box":
                    self.assertEqual(recv_line(refused, 2), b"-Access denied\r\n")
                    refused.close()


class TerminalWithoutInputTest(FerrygateTest, unittest.TestCase):
    """The terminal desktop with standard input at its end: every box counts
    as answered (OK, or No), so nothing hangs."""
    store_key = HAVE_STORE_TOOL

    def test_boxes_answer_themselves(self):
        p = self.start(desktop="terminal")
        with p.connect(source="127.0.0.2") as s:
            self.assertEqual(recv_line(s, 5), b"-Access denied\r\n")
        p.proc.send_signal(signal.SIGINT)
        self.assertTrue(p.wait_line(QUESTION + "No"))
        self.assertEqual(p.command("n\r\n"), b"+No-op to you too\r\n")
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        self.assertIn("Ferrygate unloaded.", p.stderr_lines())


if __name__ == "__main__":
    unittest.main()
