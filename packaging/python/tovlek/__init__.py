"""Commands that are hung up when their controller's pipe closes

This module starts commands under the tovlek binary installed with it.
tovlek runs the command as its child and ties the child's life to its own
standard input, a pipe that the caller holds: when the pipe closes, because
the caller closes it or dies, the command gets SIGHUP and tovlek exits 0.
When the command ends first, tovlek exits with its status, 128+N for a
command ended by signal N.  Signals sent to tovlek, such as terminate()'s
SIGTERM, are relayed to the command.

The command is a path, used as it is: tovlek does not look it up on PATH
(shutil.which() does).

Main API
========
executable: The path of the installed tovlek binary.
Popen(...): Starts a command under tovlek, with a pipe on tovlek's standard
            input, and returns the subprocess.Popen instance.
run(...): Runs a command under tovlek, holding the pipe open until the
          command ends, and returns a subprocess.CompletedProcess instance.

Closing the pipe hangs the command up:

    >>> import tovlek
    >>> p = tovlek.Popen(["/bin/sleep", "60"])
    >>> p.stdin.close()
    >>> p.wait()
    0

terminate() sends SIGTERM to tovlek, which relays it to the command:

    >>> p = tovlek.Popen(["/bin/sleep", "60"])
    >>> p.terminate()
    >>> p.wait()
    143

The command's own status is the return code:

    >>> tovlek.run(["/bin/sh", "-c", "exit 3"]).returncode
    3

Running "python -m tovlek" prints the binary's path.
"""
from __future__ import annotations

import importlib.metadata
import os
import re
import signal
import subprocess
import time
from typing import TYPE_CHECKING, Any, Optional, Sequence, Union

__all__ = ["executable", "Popen", "run"]

_Arg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _installed_binary() -> str:
    # pip installs the binary as a script, wherever the installation scheme
    # puts scripts (a virtual environment's bin, ~/.local/bin, ...); the
    # record of this installation, beside this package, names the place.
    # pip install --target records the place in its staging area, then moves
    # the scripts into bin beside the package.
    site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for dist in importlib.metadata.distributions(path=[site]):
        if dist.metadata["Name"] == "tovlek":
            for entry in dist.files or ():
                if entry.name == "tovlek":
                    recorded = os.path.realpath(str(dist.locate_file(entry)))
                    beside = os.path.join(site, "bin", "tovlek")
                    if not os.path.exists(recorded) and os.path.exists(beside):
                        return beside
                    return recorded
    raise ImportError(f"tovlek: the binary's place is not recorded in {site}: "
                      "install the package from its wheel")


executable: str = _installed_binary()


def _command(args: Union[_Arg, Sequence[_Arg]], kwargs: dict[str, Any]) -> list[_Arg]:
    if kwargs.get("shell"):
        raise ValueError("shell is not supported: tovlek runs the command itself")
    if kwargs.get("executable") is not None:
        raise ValueError("executable is not supported: the program started is tovlek")
    if isinstance(args, (str, bytes, os.PathLike)):
        return [executable, args]
    return [executable, *args]


# The signals tovlek relays to the command, and the lines of a process's
# status in /proc that tell whether it can relay them yet.
_RELAYED = frozenset({signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
                      signal.SIGUSR1, signal.SIGUSR2})
_STATUS_FIELDS = re.compile(rb"^(State|SigBlk|SigCgt|SigIgn):\s*(\S+)", re.M)


def _await_relay(pid: int, sig: int) -> None:
    # Just after its exec, before its first instruction, tovlek has not yet
    # blocked the signals it relays, and one sent then ends tovlek by its
    # default action before the command is started. A signal sent as soon as
    # Popen returns almost always lands there; tovlek can relay it once the
    # kernel shows it blocked, caught or inherited ignored.
    bit = 1 << (sig - 1)
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status", "rb") as f:
                fields = dict(_STATUS_FIELDS.findall(f.read()))
        except OSError:
            return
        if fields[b"State"] in (b"Z", b"X"):
            return
        if any(int(fields[mask], 16) & bit for mask in (b"SigBlk", b"SigCgt", b"SigIgn")):
            return
        time.sleep(0.0001)


if TYPE_CHECKING:
    _PopenBase = subprocess.Popen[Any]
else:
    _PopenBase = subprocess.Popen


class _Popen(_PopenBase):
    def send_signal(self, sig: int) -> None:
        if sig in _RELAYED and self.returncode is None:
            _await_relay(self.pid, sig)
        super().send_signal(sig)


def Popen(args: Union[_Arg, Sequence[_Arg]], **kwargs: Any) -> subprocess.Popen[Any]:
    """Start a command under tovlek and return a subprocess.Popen instance.

    args is the command and its arguments, as for subprocess.Popen; a string
    alone names the command with no arguments.  The instance runs tovlek,
    with args as its arguments.

    Standard input is a pipe, p.stdin, unless stdin is given: the command
    lives while the pipe is open, and closing it hangs the command up.
    p.wait() returns 0 once tovlek has sent SIGHUP (the command may still
    be ending), or the command's status if it ended first, 128+N for a
    command ended by signal N.  p.terminate() and p.send_signal() reach the
    command through tovlek: a command ended by terminate() gives 143.  For
    a signal that tovlek relays, they first wait until tovlek is ready to
    relay it, which it is a moment after it has started.  p.kill() ends
    tovlek alone and leaves the command running.

    The other arguments are the same as for subprocess.Popen, but for shell
    and executable, which raise ValueError.
    """
    command = _command(args, kwargs)
    kwargs.setdefault("stdin", subprocess.PIPE)
    return _Popen(command, **kwargs)


def run(args: Union[_Arg, Sequence[_Arg]], *, capture_output: bool = False,
        timeout: Optional[float] = None, check: bool = False,
        **kwargs: Any) -> subprocess.CompletedProcess[Any]:
    """Run a command under tovlek and return a CompletedProcess instance.

    The command runs with the pipe on tovlek's standard input held open, so
    it runs to its end, and the return code is its status, 128+N for a
    command ended by signal N.  If the caller dies, the pipe closes and the
    command is hung up.

    If timeout is given, and the command takes too long, the pipe is closed,
    which hangs the command up, and a TimeoutExpired exception is raised
    once its output, if captured, has been read to the end.  Any other
    exception raised while waiting, such as KeyboardInterrupt, hangs the
    command up too.

    stdout and stderr, capture_output and check are as for subprocess.run.
    There is no input argument: tovlek throws its standard input away.  The
    other arguments are the same as for Popen().
    """
    if capture_output:
        if kwargs.get("stdout") is not None or kwargs.get("stderr") is not None:
            raise ValueError("stdout and stderr arguments may not be used with capture_output.")
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    with Popen(args, **kwargs) as process:
        # communicate() would close the pipe at once: it is kept aside and
        # closed only once the command has ended or must be hung up.
        pipe, process.stdin = process.stdin, None
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            if pipe:
                pipe.close()
            exc.stdout, exc.stderr = process.communicate()
            raise
        finally:
            if pipe:
                pipe.close()
        retcode = process.wait()
        if check and retcode:
            raise subprocess.CalledProcessError(retcode, process.args, output=stdout, stderr=stderr)
    return subprocess.CompletedProcess(process.args, retcode, stdout, stderr)
