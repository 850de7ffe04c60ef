#!/usr/bin/python3
"""Opens the station's page N times in Debian's chromium, headless (one window each, as
screens would), through selenium; prints "ready N" once every page shows the station,
and keeps them open until its standard input closes.

A browser keeps at most six connections to one server, and each page holds one for its
stream of changes: so one browser (its own profile) per five pages.

Usage: pages.py URL N
"""
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

PAGES_PER_BROWSER = 5


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="station-pages-")]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    url, count = sys.argv[1], int(sys.argv[2])
    drivers = []
    try:
        for i in range(count):
            if i % PAGES_PER_BROWSER == 0:
                drivers.append(browser())
            else:
                drivers[-1].switch_to.new_window("window")
            drivers[-1].get(url)
            # Shown once the first state has been pushed (a guard, not a measurement).
            WebDriverWait(drivers[-1], 120).until(
                lambda d: d.execute_script("return document.body.dataset.version"))
        print("ready %d" % count, flush=True)
        sys.stdin.read()
    finally:
        for driver in drivers:
            driver.quit()


if __name__ == "__main__":
    main()
