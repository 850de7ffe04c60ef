#!/usr/bin/env python3
"""The programmer's window as its user starts it: the real program on a real X server
(Xvfb), its button pressed through the X server (xdotool), against a paced device twin.

- SIGTERM or SIGINT during a run closes the window as its user does: the run stops
  before its next block, standard error says where, the journal says "stopped", the
  twin's module holds part of the image, and the program exits 0.
- SIGTERM while idle closes it with 0 and no such line.
- Without any display the program says so in one line and exits 1 (not Qt's abort).

Usage: window_process_test.py --window DOZ_PROGRAMMER --sim DOZ_SIM
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
# Generous bounds on waits for things that must happen, never used as the verdict's
# measure: each loop ends as soon as its evidence shows up. They only keep a broken
# program from hanging the test run.
PATIENCE_S = 120.0


def wait_for(what, predicate):
    deadline = time.monotonic() + PATIENCE_S
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


class VirtualScreen:
    """An Xvfb of the test's own; DISPLAY for the children that need it.

    -noreset: an X server resets whenever its last client leaves and drops a client that
    connects meanwhile; a window still starting was dropped so when a search for it
    (xdotool) ended first."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        # What the server says goes to a file, for a failure to show.
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,), stderr=self.log)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()

    def said(self):
        """Whether the server still runs, and what it said."""
        self.log.seek(0)
        state = "running" if self.proc.poll() is None else f"ended ({self.proc.returncode})"
        return f"the X server {self.display} is {state}; it said: {self.log.read()[-2000:]!r}"

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class WindowProcess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = VirtualScreen()

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        os.mkdir(os.path.join(d, "runtime"), 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(d, "runtime"),
                        XDG_STATE_HOME=os.path.join(d, "state"), DISPLAY=self.screen.display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.journal = os.path.join(d, "state", "doz-programmer", "runs.jsonl")
        self.verdict = os.path.join(d, "verdict.json")
        self.twin_err = open(os.path.join(d, "twin.err"), "w+")
        ready = os.path.join(d, "ready")
        # Request 200 comes about two seconds into a paced run: its line on the twin's
        # standard error (--verbose) is the evidence that the run is under way.
        self.twin = subprocess.Popen(
            [ARGS.sim, "--pace", "--verbose", "--fault", "200:late=1", "--verdict",
             self.verdict, "--ready-file", ready], env=self.env, stderr=self.twin_err)
        wait_for("the twin's registration", lambda: os.path.exists(ready))

    def tearDown(self):
        if hasattr(self, "window_err"):
            self.window_err.close()
            del self.window_err
        if self.twin.poll() is None:
            self.twin.terminate()
            self.twin.wait()
        self.twin_err.close()
        self.dir.cleanup()

    def start_window(self):
        # Its standard error to a file: a pipe nobody reads until the end could fill and
        # hold the program up in a write.
        self.window_err = open(os.path.join(self.dir.name, "window.err"), "w+")
        window = subprocess.Popen([ARGS.window], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=self.window_err, text=True)
        def shown():
            if window.poll() is not None:
                raise AssertionError(
                    f"the window program ended ({window.returncode}): {self.window_said()}")
            return subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(window.pid)],
                env=self.env, capture_output=True, text=True).stdout.split()
        try:
            wid = wait_for("the window", shown)
        except AssertionError:
            if window.poll() is None:
                window.kill()
                window.wait()
            raise AssertionError(f"no window shown; the program said: {self.window_said()}; "
                                 f"{self.screen.said()}")
        return window, wid[0]

    def window_said(self):
        self.window_err.seek(0)
        return self.window_err.read()

    def stop_window(self, window, sig):
        """Sends sig; the status and what the program said on standard error."""
        window.send_signal(sig)
        window.wait(timeout=PATIENCE_S)
        return window.returncode, self.window_said()

    def twin_said(self, text):
        self.twin_err.seek(0)
        return text in self.twin_err.read()

    def twin_verdict(self):
        self.twin.terminate()
        self.twin.wait()
        with open(self.verdict) as f:
            return json.load(f)

    def test_a_stop_signal_during_a_run_closes_the_window_and_stops_before_the_next_block(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                if sig != signal.SIGTERM:
                    self.tearDown()
                    self.setUp()
                window, wid = self.start_window()
                subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.env, check=True)
                subprocess.run(["xdotool", "key", "space"], env=self.env, check=True)
                wait_for("request 200 at the twin", lambda: self.twin_said("request 200 "))
                status, err = self.stop_window(window, sig)
                self.assertEqual(status, 0, err)
                self.assertRegex(err, r"doz-programmer: stopped at \d+/6656 blocks: the module "
                                      r"holds only part of the image and must be programmed again")
                with open(self.journal) as f:
                    records = [json.loads(line) for line in f]
                self.assertEqual([r["result"] for r in records], ["stopped"])
                verdict = self.twin_verdict()
                self.assertFalse(verdict["memory_matches_image"])
                self.assertGreaterEqual(verdict["program_requests"], 200)
                self.assertLess(verdict["program_requests"], 6656)

    def test_sigterm_while_idle_closes_the_window_with_status_zero(self):
        window, _ = self.start_window()
        status, err = self.stop_window(window, signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertNotIn("stopped", err)
        self.assertFalse(os.path.exists(self.journal))

    def test_without_a_display_it_says_so_in_one_line_and_exits_one(self):
        env = {k: v for k, v in self.env.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        r = subprocess.run([ARGS.window], env=env, capture_output=True, text=True,
                           timeout=PATIENCE_S)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertIn("no display", r.stderr)
        self.assertIn("xvfb-run", r.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", required=True)
    parser.add_argument("--sim", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
