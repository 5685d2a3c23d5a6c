#!/usr/bin/env python3
"""The installed tovlek module, beyond what every controller gets (that is
controllers/subprocess_test.py --module): its executable, run() with the
pipe held open, check and capture_output; a terminate() and a kill() sent as
soon as Popen returns; communicate() holding the pipe; kill() and an
unrelayed signal reaching the command, and command_pid; send_signal() of no
signal; run()'s timeout killing it and returning on time; check_output();
the PATH lookup and what cannot be run, beside subprocess; the args given
coming back; the arguments it refuses, stdin and input among them;
asyncio's create_subprocess_exec(), and its answer once the process has
ended, beside asyncio's; and the examples of its documentation.

    module_test.py PROBE INSTALLED_BINARY    (run by the environment's python)
"""
import asyncio
import doctest
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Deadline  # noqa: E402
from controller import statuses  # noqa: E402
from runner import main  # noqa: E402

import tovlek  # noqa: E402

probe, installed = sys.argv[1:3]
deadline = Deadline(100)


def state_of(pid):
    """The state letter of process PID, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()[0]


def binfmt_handlers():
    """Whether binfmt_misc may run what the kernel cannot: then a file of no
    format of its own cannot be told apart before the start."""
    where = "/proc/sys/fs/binfmt_misc"
    try:
        entries = set(os.listdir(where)) - {"register", "status"}
        return open(os.path.join(where, "status")).read().strip() == "enabled" and any(
            open(os.path.join(where, e)).readline().strip() == "enabled" for e in entries)
    except OSError:
        return False


def outcome(start, argv, **kwargs):
    """How START (subprocess's run or ours) ends ARGV: its OSError's type,
    errno and file name, or its status (128+N for signal N) and stderr."""
    try:
        r = start(argv, capture_output=True, text=True, timeout=20, **kwargs)
    except OSError as e:
        return type(e), e.errno, e.filename
    return r.returncode if r.returncode >= 0 else 128 - r.returncode, r.stderr


class Module(unittest.TestCase):
    def test_executable_is_the_installed_binary(self):
        self.assertEqual(tovlek.executable, installed, f"executable is {tovlek.executable}, expected {installed}")

    def test_run_relays_statuses(self):
        # run() holds the pipe open until the command ends: its status comes back.
        for actions, want in statuses():
            with self.subTest(actions=actions):
                deadline.what = f"run({actions})"
                code = tovlek.run([probe, *actions]).returncode
                self.assertEqual(code, want, f"run({actions}): return code {code}, expected {want}")

    def test_run_capture_output_and_check(self):
        deadline.what = "run() with capture_output and check"
        # The args given come back as they were given, the same object, as
        # subprocess keeps them.
        given = [probe, "ready", "exit", "4"]
        r = tovlek.run(given, capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (4, b"ready\n", b""), f"capture_output: {r}")
        self.assertIs(r.args, given, f"args: {r.args}")
        given = (probe, "exit", "3")
        with self.assertRaises(subprocess.CalledProcessError, msg="check=True: no CalledProcessError for status 3") \
                as raised:
            tovlek.run(given, check=True)
        e = raised.exception
        self.assertTrue(e.returncode == 3 and e.cmd is given,
                        f"check=True: CalledProcessError with {e.returncode}, {e.cmd}")

    def test_check_output_as_subprocess(self):
        # The output, CalledProcessError with it, and stdout refused with the
        # same words.
        deadline.what = "check_output()"
        out = tovlek.check_output([probe, "ready", "exit", "0"], text=True)
        self.assertEqual(out, "ready\n", f"check_output(): {out!r}")
        given = [probe, "ready", "exit", "3"]
        with self.assertRaises(subprocess.CalledProcessError,
                               msg="check_output(): no CalledProcessError for status 3") as raised:
            tovlek.check_output(given)
        e = raised.exception
        self.assertEqual((e.returncode, e.output, e.cmd), (3, b"ready\n", given),
                         f"check_output(): {e!r} {e.output!r}")
        refusals = []
        for start in (subprocess.check_output, tovlek.check_output):
            try:
                start([probe, "exit", "0"], stdout=subprocess.PIPE)
                refusals.append(None)
            except ValueError as e:
                refusals.append(str(e))
        self.assertTrue(refusals[0] and refusals[1] == refusals[0], f"check_output(stdout=PIPE): {refusals}")

    def test_signal_sent_at_once(self):
        # terminate() and kill() as soon as Popen returns, before tovlek can
        # have blocked the signals it relays or created the command:
        # terminate() is still relayed and kill() reaches the command, every
        # time.
        for end, want in (("terminate", 143), ("kill", 137)):
            with self.subTest(end=end):
                deadline.what = f"a {end}() sent at once"
                codes = []
                for _ in range(200):
                    with tovlek.Popen([probe, "wait"]) as p:
                        getattr(p, end)()
                        codes.append(p.wait())
                self.assertEqual(set(codes), {want},
                                 f"{end}() at once: return codes {sorted(set(codes))}, expected {want} only")

    def test_communicate_holds_the_pipe(self):
        # Until the command has ended by itself, and a timeout leaves it open.
        deadline.what = "communicate()"
        p = tovlek.Popen([probe, "sleep", "200", "ready", "exit", "3"], stdout=subprocess.PIPE)
        self.assertEqual((p.communicate(), p.returncode), ((b"ready\n", None), 3), f"communicate(): {p.returncode}")
        self.assertTrue(p.stdin.closed, "communicate(): the pipe is still open after the command's end")
        p = tovlek.Popen([probe, "catch", "ready", "wait"], stdout=subprocess.PIPE, text=True)
        with self.assertRaises(subprocess.TimeoutExpired, msg="communicate(timeout): no TimeoutExpired"):
            p.communicate(timeout=0.5)
        self.assertTrue(not p.stdin.closed and p.poll() is None, "communicate(timeout): the pipe was closed")
        p.stdin.close()
        self.assertEqual((p.communicate(), p.returncode), (("ready\nhup\n", None), 0),
                         f"communicate() after a hang-up: {p.returncode}")

    def test_input_refused(self):
        deadline.what = "communicate()"
        for what, refused in (
                ("communicate",
                 lambda: tovlek.Popen([probe, "exit", "0"], stdout=subprocess.PIPE).communicate(b"data")),
                ("run", lambda: tovlek.run([probe, "exit", "0"], input=b"data")),
                ("check_output", lambda: tovlek.check_output([probe, "exit", "0"], input=b"data"))):
            with self.subTest(what):
                with self.assertRaises(ValueError, msg="input: accepted") as raised:
                    refused()
                self.assertIn("input is not supported", str(raised.exception),
                              f"input: the error does not say why: {raised.exception}")
        self.assertEqual(tovlek.run([probe, "exit", "5"], input=None).returncode, 5, "run(input=None): refused")

    def test_kill_reaches_the_command(self):
        # kill() kills the command, tovlek's child, and never tovlek: 137
        # comes back, and the command's end of the output pipe closes. A
        # command that traps SIGHUP is killed all the same.
        deadline.what = "a kill()"
        p = tovlek.Popen([probe, "trap", "ready", "wait"], stdout=subprocess.PIPE)
        self.addCleanup(p.stdin.close)
        self.addCleanup(p.stdout.close)
        self.assertEqual(p.stdout.readline(), b"ready\n", "kill(): the command did not start")
        p.kill()
        self.assertTrue(p.wait(timeout=20) == 137 and p.stdout.read() == b"",
                        f"kill(): return code {p.returncode}, expected 137")

    def test_unrelayed_signal_and_command_pid(self):
        # A signal that tovlek does not relay goes to the command too: SIGSTOP
        # stops the command, not tovlek. command_pid, read at once, waits for
        # the command to be there, and is None once tovlek has ended.
        p = tovlek.Popen([probe, "pid", "wait"], stdout=subprocess.PIPE)
        self.addCleanup(p.stdin.close)
        self.addCleanup(p.stdout.close)
        found = p.command_pid
        command = int(p.stdout.readline().split(b"=")[1])
        self.assertEqual(found, command, f"command_pid: {found}, the command's pid is {command}")
        p.send_signal(signal.SIGSTOP)
        deadline.what = "the command stopped by send_signal(SIGSTOP)"
        while state_of(command) != "T":
            time.sleep(0.001)
        self.assertNotEqual(state_of(p.pid), "T", "send_signal(SIGSTOP): tovlek was stopped")
        p.kill()
        self.assertEqual(p.wait(timeout=20), 137,
                         f"kill() of a stopped command: return code {p.returncode}, expected 137")
        self.assertIsNone(p.command_pid, f"command_pid after the end: {p.command_pid}")

    def test_send_signal_of_no_signal(self):
        # A number that is no signal goes to tovlek as subprocess sends it: 0
        # asks whether it is alive, a negative one raises what os.kill raises.
        deadline.what = "send_signal() of no signal"
        # The SIGUSR1 after it is the first signal the command sees.
        refusals = []
        for start in (subprocess.Popen, tovlek.Popen):
            with self.subTest(start=start), \
                    start([probe, "catch", "ready", "wait"], stdin=subprocess.PIPE, stdout=subprocess.PIPE) as p:
                p.stdout.readline()
                try:
                    p.send_signal(-1)
                    refusals.append(None)
                except OSError as e:
                    refusals.append((type(e), e.errno))
                self.assertIsNone(p.send_signal(0), f"{start}: send_signal(0) of a live process")
                p.send_signal(signal.SIGUSR1)
                seen = p.stdout.read(), p.wait(timeout=20)
                self.assertEqual(seen, (b"usr1\n", 0), f"{start}: send_signal(0) then SIGUSR1: {seen}")
                self.assertIsNone(p.send_signal(0), f"{start}: send_signal(0) of an ended process")
        self.assertTrue(refusals[0] and refusals[1] == refusals[0], f"send_signal(-1): {refusals}")

    def test_timeout_kills_at_once(self):
        # run()'s timeout kills the command, at once, even one that traps
        # SIGHUP, with capture_output; what it wrote is in the exception.
        deadline.what = "run() with a timeout"
        started = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired, msg="timeout: no TimeoutExpired") as raised:
            tovlek.run([probe, "trap", "ready", "wait"], capture_output=True, timeout=0.5)
        took = time.monotonic() - started
        self.assertTrue(raised.exception.stdout == b"ready\n" and took < 10,
                        f"timeout: after {took:.1f} s, output {raised.exception.stdout!r}")

    def test_timeout_returns_on_time(self):
        # ... as subprocess.run does, while a process the command started
        # holds its output: what was read is in the exception, bytes even
        # with text=True. The held process prints its pid, and is killed after.
        for start in (subprocess.run, tovlek.run):
            with self.subTest(start.__module__):
                deadline.what = f"{start.__module__}.run() with a timeout and the output held"
                held = ["sh", "-c", "sleep 30 & echo $!; wait"]
                started = time.monotonic()
                with self.assertRaises(subprocess.TimeoutExpired,
                                       msg=f"{start.__module__} held output: no TimeoutExpired") as raised:
                    start(held, capture_output=True, text=True, timeout=0.5)
                e = raised.exception
                took = time.monotonic() - started
                if re.fullmatch(rb"\d+\n", e.stdout or b""):
                    os.kill(int(e.stdout), signal.SIGKILL)
                self.assertTrue(took < 10 and e.cmd is held and re.fullmatch(rb"\d+\n", e.stdout)
                                and e.stderr is None,
                                f"{start.__module__} held output: after {took:.1f} s, {e.cmd} {e.stdout!r} "
                                f"{e.stderr!r}")

    def test_path_lookup(self):
        # A command without a slash is looked up on PATH, env's where given;
        # what cannot be run is an error named before tovlek starts.
        deadline.what = "commands looked up on PATH"
        self.assertEqual(tovlek.run(["sh", "-c", "exit 3"]).returncode, 3, "sh looked up on PATH: not found")
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir)
        os.symlink(probe, os.path.join(bin_dir, "tovlek-probe-on-path"))
        with open(os.path.join(bin_dir, "not-executable"), "w"):
            pass
        r = tovlek.run(["tovlek-probe-on-path", "exit", "4"], env={"PATH": bin_dir})
        self.assertTrue(r.returncode == 4 and r.args == ["tovlek-probe-on-path", "exit", "4"], f"env's PATH: {r}")
        for name, error in (("tovlek-missing-command", FileNotFoundError), ("not-executable", PermissionError),
                            (os.path.join(bin_dir, "not-executable"), PermissionError),
                            ("./missing", FileNotFoundError)):
            with self.subTest(name):
                with self.assertRaises(error, msg=f"{name}: no {error.__name__}") as raised:
                    tovlek.Popen([name], env={"PATH": bin_dir})
                self.assertEqual(raised.exception.filename, name,
                                 f"{name}: {error.__name__} names {raised.exception.filename!r}")

    def test_what_cannot_be_run_beside_subprocess(self):
        # What cannot be run fails as it fails under subprocess, before the
        # start, and what runs under subprocess runs: each case beside
        # subprocess's own. Where binfmt_misc has handlers, a file of no
        # format the kernel knows may be one of theirs: it is let through,
        # and tovlek's execv says what the kernel said, with status 1.
        deadline.what = "what cannot be run, beside subprocess"
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)

        def made(name, content, mode=0o755):
            path = os.path.join(work, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, mode)

        with open(probe, "rb") as f:
            image = bytearray(f.read())
        order = "big" if image[5] == 2 else "little"
        foreign = 183 if int.from_bytes(image[18:20], order) != 183 else 62  # aarch64, or x86_64 on aarch64
        image[18:20] = foreign.to_bytes(2, order)
        image[9:15] = b"tovlek"  # in the padding: a binfmt_misc handler may match this file alone
        made("foreign", bytes(image))
        made("no-interpreter", b"#!/tovlek-missing/sh\nexit 0\n")
        made("script", b"#!/bin/sh\nexit 6\n")
        made("no-format", b"exit 0\n")
        made("not-executable", b"#!/bin/sh\n", 0o644)
        made("bin/on-relative-path", b"#!/bin/sh\nexit 7\n")
        made("not-executable-bin/on-relative-path", b"#!/bin/sh\nexit 8\n", 0o644)
        os.mkdir(os.path.join(work, "directory"))
        for argv, kwargs in ((["./tovlek-missing"], {}), (["./directory"], {}), (["./not-executable"], {}),
                             (["./no-format"], {}), (["./no-interpreter"], {}), (["./script"], {}),
                             (["./foreign", "exit", "5"], {}),
                             (["on-relative-path"], {"env": {"PATH": "bin"}}),
                             (["on-relative-path"], {"env": {"PATH": "not-executable-bin" + os.pathsep + "bin"}}),
                             (["on-relative-path"],
                              {"env": {"PATH": "not-executable-bin" + os.pathsep + "/tovlek-missing"}}),
                             (["on-relative-path"], {"env": {"PATH": os.pathsep + "/tovlek-missing"}, "cwd": "bin"})):
            with self.subTest(argv=argv, kwargs=kwargs):
                kwargs["cwd"] = os.path.join(work, kwargs.get("cwd", ""))
                theirs, ours = outcome(subprocess.run, argv, **kwargs), outcome(tovlek.run, argv, **kwargs)
                told = theirs[1] != errno.ENOEXEC or not binfmt_handlers()
                self.assertTrue(
                    ours == theirs or not told and ours == (1, f"tovlek execv: {os.strerror(errno.ENOEXEC)}\n"),
                    f"{argv} {kwargs}: {ours}, subprocess's {theirs}")

    def test_refused_arguments(self):
        # A shell, another program than tovlek, and any stdin but the pipe
        # (/dev/null or none would hang the command up at once).
        for kwargs in ({"shell": True}, {"executable": "/bin/sh"}, {"stdin": subprocess.DEVNULL}, {"stdin": None},
                       {"stdin": sys.stdin}):
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(ValueError, msg=f"{kwargs}: accepted") as raised:
                    tovlek.Popen([probe, "exit", "0"], **kwargs).wait()
                self.assertIn(next(iter(kwargs)), str(raised.exception),
                              f"{kwargs}: the error does not say why: {raised.exception}")

    def test_asyncio(self):
        # The same pipe, communicate(), kill() and hang-up.
        deadline.what = "create_subprocess_exec()"
        asyncio.run(self.asyncio_checks())

    async def asyncio_checks(self):
        p = await tovlek.create_subprocess_exec(probe, "sleep", "200", "ready", "exit", "3", stdout=subprocess.PIPE)
        out = await p.communicate()
        self.assertEqual((out, p.returncode), ((b"ready\n", None), 3), f"asyncio communicate(): {out} {p.returncode}")
        for end, want in (("kill", 137), ("terminate", 143), ("close", 0)):
            with self.subTest(end=end):
                p = await tovlek.create_subprocess_exec(probe, "catch", "ready", "wait", stdout=subprocess.PIPE)
                await p.stdout.readline()
                if end == "close":
                    p.stdin.close()
                else:
                    getattr(p, end)()
                rest = await p.stdout.read()
                code = await p.wait()
                self.assertTrue(code == want and rest == (b"hup\n" if end == "close" else b""),
                                f"asyncio {end}: return code {code}, expected {want}, then {rest!r}")
        p = await tovlek.create_subprocess_exec(probe, "pid", "wait", stdout=subprocess.PIPE)
        found = p.command_pid
        command = int((await p.stdout.readline()).split(b"=")[1])
        self.assertEqual(found, command, f"asyncio command_pid: {found}, the command's pid is {command}")
        p.send_signal(0)
        with self.assertRaises(OSError, msg="asyncio: send_signal(-1) accepted") as raised:
            p.send_signal(-1)
        self.assertEqual(raised.exception.errno, errno.EINVAL, f"asyncio: send_signal(-1) raised {raised.exception}")
        p.kill()
        self.assertEqual(await p.wait(), 137, f"asyncio: kill() after send_signal(0): {p.returncode}")
        self.assertIsNone(p.command_pid, f"asyncio command_pid after the end: {p.command_pid}")
        with self.assertRaises(ValueError, msg="asyncio: stdin=DEVNULL accepted"):
            await tovlek.create_subprocess_exec(probe, stdin=subprocess.DEVNULL)
        # A signal for an ended process, beside asyncio's own.
        outcomes = []
        for start in (asyncio.create_subprocess_exec, tovlek.create_subprocess_exec):
            p = await start(probe, "exit", "0", stdin=subprocess.PIPE)
            await p.wait()
            # Once its last pipe has closed, asyncio lets an ended process go.
            p.stdin.close()
            await p.stdin.wait_closed()
            for send in (p.terminate, p.kill, lambda: p.send_signal(0), lambda: p.send_signal(-1)):
                try:
                    send()
                    outcomes.append(None)
                except OSError as e:
                    outcomes.append(type(e))
        half = len(outcomes) // 2
        self.assertEqual(outcomes[half:], outcomes[:half], "asyncio: a signal after the end, ours then asyncio's")

    def test_documentation_examples(self):
        # The pipe, terminate() and the status.
        deadline.what = "the examples of the module's documentation"
        result = doctest.testmod(tovlek)
        self.assertTrue(result.failed == 0 and result.attempted >= 14, f"doctest: {result}")


if __name__ == "__main__":
    main("tovlek module")
