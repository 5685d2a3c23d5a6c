#!/usr/bin/env python3
"""Python's subprocess drives tovlek: closing stdin hangs the command up, and
the command's status, 128+N included, comes back as the return code.

    subprocess_test.py TOVLEK PROBE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tally import Tally, hangs_up, statuses  # noqa: E402

tovlek, probe = sys.argv[1:3]
tally = Tally("subprocess")
check = tally.check

# Hang-up: the command lives while the pipe is open, and gets SIGHUP when it closes.
why = hangs_up(tovlek, probe)
check(why is None, f"hang-up: {why}")

# Relay: the pipe stays open, the command ends by itself.
for actions, want in statuses():
    p = subprocess.Popen([tovlek, probe, *actions], stdin=subprocess.PIPE)
    code = p.wait(timeout=20)
    p.stdin.close()
    check(code == want, f"{actions}: return code {code}, expected {want}")

tally.finish()
