#!/usr/bin/python3
"""The station's page in a real browser: Debian's chromium, headless, driven by
selenium through chromedriver, against doz-flash --watch --http and four doz-sim
twins whose modules the test swaps through their control pipes. The tiles appear,
a bar advances, each tile's state and counts follow what the station does, the
day's counts follow the journal, and an unplugged adapter shows it.

Time bounds: none of the waits stands for the station's speed. Each waits for the
thing itself (a tile's state, a count) and fails at once if doz-flash has ended;
the one bound, HANG_GUARD_S, only ends a run that would otherwise hang: an unpaced
run takes about 25 s alone, and the guard is twenty such runs (ctest's own TIMEOUT
is larger still).

Usage: station_page_test.py --flash DOZ_FLASH --sim DOZ_SIM [--screenshot FILE]
"""
import argparse
import csv
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HANG_GUARD_S = 20 * 25
SERIALS = ["B1", "B2", "B3", "B4"]


class Station:
    """doz-flash --watch --http and the twins, each with its output read as it comes."""

    def __init__(self, flash, sim, workdir):
        self.flash, self.sim, self.dir = flash, sim, workdir
        self.journal = os.path.join(workdir, "journal.jsonl")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=workdir,
                        XDG_STATE_HOME=os.path.join(workdir, "state"))
        self.twins = {}
        self.out = ""
        self.lock = threading.Lock()
        self.process = None

    def start_twin(self, serial, *args):
        ready = os.path.join(self.dir, "ready-" + serial)
        control = os.path.join(self.dir, "control-" + serial)
        log = open(os.path.join(self.dir, "sim-" + serial), "w")
        self.twins[serial] = subprocess.Popen(
            [self.sim, "--serial", serial, "--control", control, "--ready-file", ready,
             "--verdict", os.path.join(self.dir, "verdict-" + serial), *args],
            stdout=log, stderr=log, env=self.env)
        deadline = time.monotonic() + 10  # a program's start, not the station's work
        while not os.path.exists(ready):
            if time.monotonic() > deadline:
                raise RuntimeError("twin %s did not register" % serial)
            time.sleep(0.01)

    def control(self, serial, line):
        with open(os.path.join(self.dir, "control-" + serial), "w") as pipe:
            pipe.write(line + "\n")

    def start(self):
        self.process = subprocess.Popen(
            [self.flash, "--watch", "--no-tones", "--journal", self.journal,
             "--http", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "flash-err"), "w"),
            env=self.env, text=True, encoding="utf-8", errors="replace")
        threading.Thread(target=self._read, daemon=True).start()
        found = self.wait(lambda out: re.search(r"^page at (http://\S+)$", out, re.M))
        return found.group(1)

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.out += line

    def wait(self, done):
        """Waits until done(output) is true; fails if doz-flash ends first."""
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            with self.lock:
                result = done(self.out)
            if result:
                return result
            if self.process.poll() is not None:
                raise AssertionError("doz-flash ended:\n" + self.output())
            if time.monotonic() > deadline:
                raise AssertionError("no end in sight (hang guard):\n" + self.output())
            time.sleep(0.05)

    def output(self):
        with self.lock:
            return self.out

    def stop(self):
        """Ends doz-flash (Ctrl-C) and the twins; doz-flash's status and the verdicts."""
        status = None
        if self.process:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
            status = self.process.wait()
        verdicts = {}
        for serial, twin in self.twins.items():
            twin.send_signal(signal.SIGTERM)
            twin.wait()
            path = os.path.join(self.dir, "verdict-" + serial)
            if os.path.exists(path):
                with open(path) as f:
                    verdicts[serial] = json.load(f)
        return status, verdicts

    def journal_records(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="station-page-chromium-")]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tiles(driver):
    """Each tile as the page shows it: state, result, counts, bar width (percent)."""
    return driver.execute_script("""
        const out = {};
        for (const tile of document.querySelectorAll('.tile')) {
          const bar = tile.querySelector('.bar > div');
          const counts = tile.querySelector('.counts');
          out[tile.dataset.adapter] = {
            state: tile.dataset.state, result: tile.dataset.result,
            programmed: Number(counts.dataset.programmed), failed: Number(counts.dataset.failed),
            bar: bar && !bar.parentNode.hidden ? parseFloat(bar.style.width) : null,
            text: tile.innerText};
        }
        return out;""")


def today(driver):
    return {"programmed": int(driver.find_element(By.ID, "today-programmed").text),
            "failed": int(driver.find_element(By.ID, "today-failed").text)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--flash", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--pace", action="store_true", help="paced twins (for a screenshot)")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="station-page-")
    os.chmod(workdir, 0o700)
    station = Station(args.flash, args.sim, workdir)
    driver = None
    failures = []

    def check(what, condition):
        print(("ok: " if condition else "FAILED: ") + what, flush=True)
        if not condition:
            failures.append(what)

    try:
        pace = ["--pace"] if args.pace else []
        for serial in SERIALS[:3]:
            station.start_twin(serial, *pace)
        station.start_twin("B4", "--no-module", *pace)
        url = station.start()
        driver = browser()
        driver.get(url)
        wait = WebDriverWait(driver, HANG_GUARD_S, poll_frequency=0.05)

        def until(what, condition):
            """Waits for condition(driver); fails at once if doz-flash has ended."""
            def probe(d):
                if station.process.poll() is not None:
                    raise AssertionError("doz-flash ended while waiting for: " + what)
                return condition(d)
            return wait.until(probe, what)

        until("a tile for each adapter", lambda d: set(tiles(d)) == set(SERIALS))
        check("a tile for each adapter appears", True)
        check("the page is served from the program itself",
              driver.find_element(By.TAG_NAME, "h1").text == "DOZ Iviro station")
        # A bar advances: a programming tile's width, then a larger one.
        first = until("a bar under way", lambda d: next(
            (t["bar"] for t in tiles(d).values() if t["state"] == "programming" and t["bar"]),
            None))
        until("the bar to advance", lambda d: any(
            t["state"] == "programming" and t["bar"] and t["bar"] > first
            for t in tiles(d).values()) or all(
            t["state"] == "take-off" for s, t in tiles(d).items() if s != "B4"))
        check("a bar advances", True)
        if args.screenshot and args.pace:
            driver.save_screenshot(args.screenshot)

        until("three modules programmed", lambda d: all(
            tiles(d)[s]["state"] == "take-off" and tiles(d)[s]["result"] == "programmed"
            for s in SERIALS[:3]))
        shown = tiles(driver)
        check("each programmed tile says so and counts 1",
              all(shown[s]["programmed"] == 1 and "take the module off" in shown[s]["text"]
                  for s in SERIALS[:3]))
        check("the adapter without a module says so",
              shown["B4"]["state"] == "no-module" and "No module" in shown["B4"]["text"])

        def successes():
            return sum(1 for r in station.journal_records() if r["result"] == "success")

        until("the day's count to follow the journal",
              lambda d: today(d)["programmed"] == successes() == 3)
        check("today's programmed count is the journal's", True)

        # A module swap on B1: taken off, the tile says no module; the next is programmed.
        station.control("B1", "detach")
        until("B1's module removed", lambda d: tiles(d)["B1"]["state"] == "no-module")
        station.control("B1", "attach")
        until("B1's second module programmed",
              lambda d: tiles(d)["B1"]["programmed"] == 2 and
              tiles(d)["B1"]["state"] == "take-off")
        # A module attached to B4, whose mode the module answers differently.
        station.control("B4", "attach mode=1")
        until("B4's module programmed", lambda d: tiles(d)["B4"]["state"] == "take-off" and
              tiles(d)["B4"]["result"] == "programmed")
        until("the day's count to follow the journal again",
              lambda d: today(d)["programmed"] == successes() == 5)
        check("states and counts follow the swaps and the journal", True)
        runs = driver.find_elements(By.CSS_SELECTOR, "#runs tr")
        check("the last runs are listed", len(runs) == 5)

        # An unplugged adapter shows it.
        station.control("B2", "unplug")
        until("B2 unplugged", lambda d: tiles(d)["B2"]["state"] == "unplugged")
        check("an unplugged adapter shows it",
              "Adapter unplugged" in tiles(driver)["B2"]["text"])
        if args.screenshot and not args.pace:
            driver.save_screenshot(args.screenshot)

        # The same state as JSON, and the journal's report.
        with urllib.request.urlopen(url + "api/state") as response:
            state = json.load(response)
        check("/api/state gives the same tiles",
              {a["label"]: a["state"] for a in state["adapters"]} ==
              {s: t["state"] for s, t in tiles(driver).items()})
        with urllib.request.urlopen(url + "api/report.csv") as response:
            rows = list(csv.reader(response.read().decode().splitlines()))
        # A day, an adapter, then its programmed, failed, ... counts.
        counts = {tuple(row[1:6]) for row in rows
                  if row and re.fullmatch(r"\d{4}-\d\d-\d\d", row[0])}
        check("/api/report.csv counts the five modules",
              ("B1", "2", "0", "0", "0") in counts and ("B4", "1", "0", "0", "0") in counts)
    except Exception as error:  # any failure, with what the station said
        failures.append(repr(error))
        print("FAILED: %r\n--- doz-flash:\n%s" % (error, station.output()), flush=True)
    finally:
        if driver:
            driver.quit()
        status, verdicts = station.stop()
    if not failures:
        times = [m["times_programmed"] for v in verdicts.values() for m in v["modules"]]
        check("every module was programmed once", times == [1] * 5)
        # 0: nothing failed, nothing left unserved (an unplugged adapter is not); a
        # sanitizer's finding would end it otherwise.
        check("doz-flash ends with status 0 on Ctrl-C", status == 0)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
