#!/usr/bin/env python3
"""How late tovlek.run(timeout=) raises TimeoutExpired, beside subprocess.run,
when a process the command started still holds its output. Run it with the
Python that has the wheel installed:

    VENV/bin/python bench/timeout.py [--runs N]
"""
import argparse
import statistics
import subprocess
import time

import tovlek

TIMEOUT = 0.5
CMD = ["sh", "-c", "echo partial; sleep 30"]  # the sleep holds standard output


def lateness(run):
    t = time.monotonic()
    try:
        run(CMD, capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        late = time.monotonic() - t - TIMEOUT
        assert e.stdout == b"partial\n", e.stdout
        return late * 1000
    raise AssertionError("no timeout")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    runs = ap.parse_args().runs
    rows = {"tovlek.run": [], "subprocess.run": []}
    for _ in range(runs):
        rows["tovlek.run"].append(lateness(tovlek.run))
        rows["subprocess.run"].append(lateness(subprocess.run))
    print("| call | median lateness | max |")
    print("|---|---|---|")
    for k, v in rows.items():
        print(f"| `{k}` | {statistics.median(v):.1f} ms | {max(v):.1f} ms |")


main()
