#!/usr/bin/env python3
"""Python's subprocess drives tovlek: closing stdin hangs the command up, and
the command's status, 128+N included, comes back as the return code.

    subprocess_test.py TOVLEK PROBE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tally import Tally  # noqa: E402

tovlek, probe = sys.argv[1:3]
tally = Tally("subprocess")
check = tally.check


# Hang-up: the command lives while the pipe is open, and gets SIGHUP when it closes.
p = subprocess.Popen([tovlek, probe, "catch", "ready", "wait"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE)
check(p.stdout.readline() == b"ready\n", "the command did not start")
p.stdin.close()
check(p.wait(timeout=20) == 0, f"hang-up returned {p.returncode}")
check(p.stdout.readline() == b"hup\n", "the command did not get SIGHUP")
p.stdout.close()

# Relay: the pipe stays open, the command ends by itself.
for actions, want in ((["exit", "3"], 3), (["exit", "0"], 0), (["signal", "9"], 137),
                      (["signal", "15"], 143)):
    p = subprocess.Popen([tovlek, probe, *actions], stdin=subprocess.PIPE)
    code = p.wait(timeout=20)
    p.stdin.close()
    check(code == want, f"{actions}: return code {code}, expected {want}")

tally.finish()
