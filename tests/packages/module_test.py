#!/usr/bin/env python3
"""The installed tovlek module, beyond what every controller gets (that is
controllers/subprocess_test.py --module): its executable, run() with the
pipe held open, hung up by a timeout, check and capture_output; a
terminate() sent as soon as Popen returns; a stdin given in place of the
pipe; the arguments it refuses; and the examples of its documentation.

    module_test.py PROBE INSTALLED_BINARY    (run by the environment's python)
"""
import doctest
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Deadline  # noqa: E402
from controller import statuses  # noqa: E402
from tally import Tally  # noqa: E402

import tovlek  # noqa: E402

probe, installed = sys.argv[1:3]
tally = Tally("tovlek module")
check = tally.check
deadline = Deadline(100)

check(tovlek.executable == installed, f"executable is {tovlek.executable}, expected {installed}")

# run() holds the pipe open until the command ends: its status comes back.
for actions, want in statuses():
    deadline.what = f"run({actions})"
    code = tovlek.run([probe, *actions]).returncode
    check(code == want, f"run({actions}): return code {code}, expected {want}")

deadline.what = "run() with capture_output and check"
r = tovlek.run([probe, "ready", "exit", "4"], capture_output=True)
check((r.returncode, r.stdout, r.stderr) == (4, b"ready\n", b""), f"capture_output: {r}")
check(r.args == [tovlek.executable, probe, "ready", "exit", "4"], f"args: {r.args}")
try:
    tovlek.run([probe, "exit", "3"], check=True)
    check(False, "check=True: no CalledProcessError for status 3")
except subprocess.CalledProcessError as e:
    check(e.returncode == 3, f"check=True: CalledProcessError with {e.returncode}, expected 3")

# A timeout hangs the command up: its "hup" is in the output read after it.
deadline.what = "run() with a timeout to hang the command up"
try:
    tovlek.run([probe, "catch", "ready", "wait"], capture_output=True, timeout=1)
    check(False, "timeout: no TimeoutExpired")
except subprocess.TimeoutExpired as e:
    check(e.stdout == b"ready\nhup\n", f"timeout: the command was not hung up: {e.stdout!r}")

# terminate() as soon as Popen returns, before tovlek can have blocked the
# signals it relays: still relayed, every time.
deadline.what = "a terminate() sent at once"
codes = []
for _ in range(200):
    with tovlek.Popen([probe, "wait"]) as p:
        p.terminate()
        codes.append(p.wait())
check(set(codes) == {143}, f"terminate() at once: return codes {sorted(set(codes))}, expected 143 only")

# Another stdin in place of the pipe: /dev/null ends at once, so the command
# is hung up (maybe before it has started: no line of its to wait for).
deadline.what = "a command with stdin=DEVNULL"
with tovlek.Popen([probe, "wait"], stdin=subprocess.DEVNULL) as p:
    check(p.stdin is None, "stdin=DEVNULL: Popen made a pipe anyway")
    check(p.wait(timeout=20) == 0, "stdin=DEVNULL: tovlek did not hang the command up")

# What it refuses: a shell, or another program than tovlek.
for kwargs in ({"shell": True}, {"executable": "/bin/sh"}):
    try:
        tovlek.Popen([probe, "exit", "0"], **kwargs).wait()
        check(False, f"{kwargs}: accepted")
    except ValueError:
        pass

# The documentation's examples: the pipe, terminate() and the status.
deadline.what = "the examples of the module's documentation"
result = doctest.testmod(tovlek)
check(result.failed == 0 and result.attempted >= 8, f"doctest: {result}")

tally.finish()
