#!/usr/bin/env python3
"""Python's subprocess drives tovlek: closing stdin hangs the command up, the
command's status, 128+N included, comes back as the return code, and
terminate() ends the command too.

    subprocess_test.py [--emulator EMULATOR] TOVLEK PROBE
    subprocess_test.py --module PROBE

With --emulator, TOVLEK, another architecture's binary, is started under
EMULATOR (qemu-user). With --module the same checks go through the
installed tovlek module's Popen, which finds the binary itself and makes
the pipe unasked.
"""
import os
import select
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from controller import hangs_up, statuses, under  # noqa: E402
from runner import main  # noqa: E402

args = sys.argv[1:]
emulator = args[1:2] if args[0] == "--emulator" else []
args = args[2:] if emulator else args
if args[0] == "--module":
    import tovlek

    start, probe, name = tovlek.Popen, args[1], "tovlek.Popen"
else:
    start, probe, name = under(*emulator, args[0]), args[1], "subprocess"


class Controller(unittest.TestCase):
    def test_closing_stdin_hangs_up(self):
        # The command lives while the pipe is open, and gets SIGHUP when it closes.
        why = hangs_up(start, probe)
        self.assertIsNone(why, f"hang-up: {why}")

    def test_status_relayed(self):
        # The pipe stays open, the command ends by itself.
        for actions, want in statuses():
            with self.subTest(actions=actions):
                p = start([probe, *actions])
                code = p.wait(timeout=20)
                p.stdin.close()
                self.assertEqual(code, want, f"{actions}: return code {code}, expected {want}")

    def test_terminate_ends_the_command(self):
        # The SIGTERM reaches the command, tovlek relays 143, and nothing is
        # left running: the command's end of our pipe closes with it.
        p = start([probe, "ready", "wait"], stdout=subprocess.PIPE)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        self.assertEqual(p.stdout.readline(), b"ready\n", "terminate: the command did not start")
        p.terminate()
        code = p.wait(timeout=20)
        self.assertEqual(code, 143, f"terminate: return code {code}, expected 143")
        gone, _, _ = select.select([p.stdout], [], [], 20)
        self.assertTrue(gone and p.stdout.read() == b"", "terminate: the command is still running")


if __name__ == "__main__":
    main(name)
