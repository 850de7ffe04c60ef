#!/usr/bin/env python3
"""Each program's manual page and its --help name the same options, and each page
formats without a warning from man.

Usage: man_pages_test.py MAN_DIR PROGRAM_PATH...
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z0-9][a-z0-9-]*")


def help_options(program):
    run = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"{program} --help ended with {run.returncode}: {run.stderr}")
    return set(OPTION.findall(run.stdout))


def page_options(page):
    with open(page, encoding="utf-8") as f:
        # roff writes a hyphen that must stay one as \- ; font changes split words.
        text = f.read().replace("\\-", "-")
    text = re.sub(r"\\f[BIRP]", "", text)
    return set(OPTION.findall(text))


def man_warnings(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                         capture_output=True, text=True, env=env, timeout=60)
    return run.stderr.strip()


def main():
    man_dir, programs = sys.argv[1], sys.argv[2:]
    failures = []
    for program in programs:
        name = os.path.basename(program)
        page = os.path.join(man_dir, name + ".1")
        in_help, in_page = help_options(program), page_options(page)
        if in_help != in_page:
            failures.append(f"{name}: only in --help: {sorted(in_help - in_page)}; "
                            f"only in the page: {sorted(in_page - in_help)}")
        warnings = man_warnings(page)
        if warnings:
            failures.append(f"{name}: man warns: {warnings}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
