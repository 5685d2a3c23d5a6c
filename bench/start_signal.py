#!/usr/bin/env python3
"""A signal sent the instant tovlek starts: how often it ends tovlek before
tovlek can relay it, with a plain Popen then terminate(), and how often it is
relayed once the caller waits until tovlek blocks or catches it.

    bench/start_signal.py [--runs N] TOVLEK...
"""
import argparse
import signal
import subprocess
import time


def ready(pid, sig=signal.SIGTERM):
    with open(f"/proc/{pid}/status") as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigBlk:", "SigCgt:"))]
    return any(m >> (sig - 1) & 1 for m in masks)


def outcome(binary, wait_ready):
    p = subprocess.Popen([binary, "/bin/sleep", "30"], stdin=subprocess.PIPE)
    while wait_ready and not ready(p.pid):
        time.sleep(0.001)
    p.terminate()
    try:
        return p.wait(timeout=10)
    finally:
        p.stdin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("binaries", nargs="+")
    a = ap.parse_args()
    print("| build | plain Popen: tovlek died of SIGTERM | after ready(): relayed (143) |")
    print("|---|---|---|")
    counts = {b: [0, 0] for b in a.binaries}
    for _ in range(a.runs):  # the builds taken in turn, so drift hits all alike
        for b in a.binaries:
            counts[b][0] += outcome(b, False) == -signal.SIGTERM
            counts[b][1] += outcome(b, True) == 128 + signal.SIGTERM
    for b, (died, relayed) in counts.items():
        print(f"| `{b}` | {died}/{a.runs} | {relayed}/{a.runs} |")


main()
