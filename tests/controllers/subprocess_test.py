#!/usr/bin/env python3
"""Python's subprocess drives tovlek: closing stdin hangs the command up, the
command's status, 128+N included, comes back as the return code, and
terminate() ends the command too.

    subprocess_test.py TOVLEK PROBE
"""
import os
import select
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

# terminate(): the SIGTERM reaches the command, tovlek relays 143, and nothing
# is left running: the command's end of our pipe closes with it.
p = subprocess.Popen([tovlek, probe, "ready", "wait"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
check(p.stdout.readline() == b"ready\n", "terminate: the command did not start")
p.terminate()
code = p.wait(timeout=20)
check(code == 143, f"terminate: return code {code}, expected 143")
gone, _, _ = select.select([p.stdout], [], [], 20)
check(gone and p.stdout.read() == b"", "terminate: the command is still running")
p.stdin.close()
p.stdout.close()

tally.finish()
