"""Commands that are hung up when their controller's pipe closes

This module starts commands under the tovlek binary installed with it.
tovlek runs the command as its child and ties the child's life to its own
standard input, a pipe that the caller holds: when the pipe closes, because
the caller closes it or dies, the command gets SIGHUP and tovlek exits 0.
When the command ends first, tovlek exits with its status, 128+N for a
command ended by signal N.  Signals sent to tovlek, such as terminate()'s
SIGTERM, are relayed to the command.

As with subprocess, a command named without a slash is looked up on PATH
(the PATH of env, where env is given, its relative entries and an empty one
taken from cwd) before tovlek starts; tovlek itself never looks anything
up.  What cannot be run raises, before the start, the OSError subprocess
raises, naming the command as given.  What cannot be told before the start
(a file that binfmt_misc may run, a script whose interpreter is relative
or cannot itself be run) is given to tovlek, which then exits 1 and prints
"tovlek execv: " and the reason on its standard error.

As with subprocess, p.args and the args and cmd that run() and its
exceptions give back are the args given, not tovlek's; send_signal(0) asks
whether tovlek is alive; and run()'s timeout returns on time, with the
output read until then in the TimeoutExpired.  p.command_pid is the pid of
the command itself, read from /proc.

Main API
========
executable: The path of the installed tovlek binary.
Popen(...): Starts a command under tovlek, with a pipe on tovlek's standard
            input, and returns a Process, a subprocess.Popen with the
            command's own pid as command_pid.
run(...): Runs a command under tovlek, holding the pipe open until the
          command ends, and returns a subprocess.CompletedProcess instance.
check_output(...): Runs a command as run() does, with check=True, and
                  returns its output.
create_subprocess_exec(...): The same as Popen for asyncio, returning an
                             AsyncioProcess, an asyncio.subprocess.Process
                             with command_pid.

Closing the pipe hangs the command up:

    >>> import subprocess, tovlek
    >>> p = tovlek.Popen(["sleep", "60"])
    >>> p.stdin.close()
    >>> p.wait()
    0

terminate() sends SIGTERM to tovlek, which relays it to the command;
kill() sends SIGKILL to the command itself:

    >>> p = tovlek.Popen(["sleep", "60"])
    >>> p.terminate()
    >>> p.wait()
    143
    >>> p = tovlek.Popen(["sleep", "60"])
    >>> p.kill()
    >>> p.wait()
    137

Leaving a with block closes the pipe, as subprocess's does, and so hangs
the command up before it waits; wait inside the block for the command's
own end:

    >>> with tovlek.Popen(["sh", "-c", "exit 3"]) as p:
    ...     p.wait()
    3

communicate() holds the pipe open until the command has ended:

    >>> p = tovlek.Popen(["sh", "-c", "echo result; exit 3"], stdout=subprocess.PIPE, text=True)
    >>> p.communicate(), p.returncode
    (('result\\n', None), 3)

The command's own status is the return code:

    >>> tovlek.run(["sh", "-c", "exit 3"]).returncode
    3

check_output() returns what the command wrote, if its status is 0:

    >>> tovlek.check_output(["echo", "result"], text=True)
    'result\\n'

Running "python -m tovlek" prints the binary's path.
"""
from __future__ import annotations

import asyncio
import asyncio.subprocess
import errno
import importlib.metadata
import os
import re
import signal
import stat
import subprocess
import sys
import time
from typing import IO, TYPE_CHECKING, Any, AnyStr, Callable, Collection, Generic, Iterable, Literal, Mapping, \
    NoReturn, Optional, Protocol, Sequence, Tuple, TypeVar, Union, cast, overload

__all__ = ["executable", "Popen", "run", "check_output", "create_subprocess_exec", "Process", "AsyncioProcess"]

_Arg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Args = Union[_Arg, Sequence[_Arg]]
_File = Union[None, int, IO[Any]]
_Env = Union[Mapping[str, _Arg], Mapping[bytes, _Arg]]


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


def _found(command: _Arg, cwd: Optional[_Arg], env: Optional[_Env]) -> str:
    """The path to give tovlek, which starts in CWD, for COMMAND: as
    subprocess does, one without a slash is looked up on env's PATH (or
    ours), whose relative entries, and an empty one, are taken from CWD.
    Where it cannot be run, the OSError that subprocess raises, naming
    COMMAND: FileNotFoundError, PermissionError, or ENOEXEC's."""
    name = os.fsdecode(command)
    if "/" in name:
        paths = [name]
    else:
        dirs = os.get_exec_path(env)  # type: ignore[arg-type]  # it reads PATH or b"PATH" alike
        paths = [os.path.join(d, name) for d in dirs]
    # As subprocess's child tries each in turn: the first that runs, or
    # else the first error that is not a missing file.
    errors = []
    for path in paths:
        error = _exec_error(os.path.join(os.fsdecode(cwd), path) if cwd is not None else path)
        if error is None:
            return path
        errors.append(error)
    error = next((e for e in errors if e not in (errno.ENOENT, errno.ENOTDIR)), errors[-1])
    raise OSError(error, os.strerror(error), command)


def _exec_error(path: str) -> Optional[int]:
    """The errno with which the kernel would refuse to execute PATH, where
    it can be told before the start; None where it may run.  Nothing that
    would run is refused: what cannot be read, or told, is let through."""
    try:
        if stat.S_ISDIR(os.stat(path).st_mode) or not os.access(path, os.X_OK):
            return errno.EACCES
    except OSError as e:
        return e.errno
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    if head.startswith(b"#!"):
        # The kernel runs the interpreter, the first word; subprocess names
        # the script where it is missing. One relative to the start's own
        # directory is let through.
        words = head[2:].split(b"\n")[0].split()
        if words and words[0].startswith(b"/") and not os.path.exists(words[0]):
            return errno.ENOENT
        return None
    machine = _elf_machine(head)
    if machine is not None and machine in _RUNNABLE_MACHINES:
        return None
    # A foreign machine's, or no format of the kernel's own: binfmt_misc may
    # still have a handler for it, which only the kernel can match.
    return None if _binfmt_handlers() else errno.ENOEXEC


def _elf_machine(head: bytes) -> Optional[int]:
    """e_machine of the ELF image that starts with HEAD; None if it is not
    one."""
    if len(head) < 20 or not head.startswith(b"\x7fELF"):
        return None
    return int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")


def _native_machines() -> frozenset[int]:
    """The ELF machines this one runs: its own, and those its kernel runs
    besides (i386 on x86_64, arm on aarch64); every one where its own cannot
    be read."""
    for exe in ("/proc/self/exe", sys.executable):
        try:
            with open(exe, "rb") as f:
                machine = _elf_machine(f.read(20))
        except OSError:
            continue
        if machine is not None:
            return frozenset({machine, *_COMPAT.get(machine, ())})
    return frozenset(range(1 << 16))


# EM_X86_64 runs EM_386; EM_AARCH64 may run EM_ARM.
_COMPAT = {62: (3,), 183: (40,)}
_RUNNABLE_MACHINES = _native_machines()


def _binfmt_handlers() -> bool:
    """Whether binfmt_misc is on, with a handler enabled."""
    where = "/proc/sys/fs/binfmt_misc"
    try:
        with open(os.path.join(where, "status")) as f:
            if f.read().strip() != "enabled":
                return False
        entries = [e for e in os.listdir(where) if e not in ("register", "status")]
    except OSError:
        return False
    for entry in entries:
        try:
            with open(os.path.join(where, entry)) as f:
                if f.readline().strip() == "enabled":
                    return True
        except OSError:
            continue
    return False


def _command(args: _Args, kwargs: Mapping[str, Any]) -> list[_Arg]:
    if kwargs.get("shell"):
        raise ValueError("shell is not supported: tovlek runs the command itself")
    if kwargs.get("executable") is not None:
        raise ValueError("executable is not supported: the program started is tovlek")
    if kwargs.get("stdin", subprocess.PIPE) != subprocess.PIPE:
        raise ValueError("stdin must be PIPE: tovlek's standard input is the pipe whose end hangs the command up, "
                         "and any other ends at once or never")
    command = [args] if isinstance(args, (str, bytes, os.PathLike)) else list(args)
    if not command:
        raise ValueError("no command given")
    return [executable, _found(command[0], kwargs.get("cwd"), kwargs.get("env")), *command[1:]]


# The signals tovlek does not relay: those it cannot catch, SIGCHLD, which
# it uses itself, the faults, and the real-time signals the C library keeps.
_NOT_RELAYED = frozenset({signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGSEGV, signal.SIGBUS,
                          signal.SIGILL, signal.SIGFPE, signal.SIGTRAP, signal.SIGSYS,
                          *range(32, signal.SIGRTMIN)})
_STATUS_FIELDS = re.compile(rb"^(State|SigBlk|SigCgt|SigIgn):\s*(\S+)", re.M)


def _backoff(deadline: float, nap: float) -> float:
    """Sleeps NAP, at most until DEADLINE, and returns the next, longer nap;
    0 once the deadline has passed."""
    left = deadline - time.monotonic()
    if left <= 0:
        return 0
    time.sleep(min(nap, left))
    return min(nap * 2, 0.01)


def _await_relay(pid: int, sig: int) -> None:
    # Just after its exec, before its first instruction, tovlek has not yet
    # blocked the signals it relays, and one sent then ends tovlek by its
    # default action before the command is started. A signal sent as soon as
    # Popen returns almost always lands there; tovlek can relay it once the
    # kernel shows it blocked, caught or inherited ignored. One second at
    # most, in naps that start at 50 us and grow.
    bit = 1 << (sig - 1)
    deadline, nap = time.monotonic() + 1, 0.00005
    while nap:
        try:
            with open(f"/proc/{pid}/status", "rb") as f:
                fields = dict(_STATUS_FIELDS.findall(f.read()))
        except OSError:
            return
        if fields[b"State"] in (b"Z", b"X"):
            return
        if any(int(fields[mask], 16) & bit for mask in (b"SigBlk", b"SigCgt", b"SigIgn")):
            return
        nap = _backoff(deadline, nap)


def _parent_of(pid: int) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # The name, in parentheses, may hold anything: the fields after
            # the last ")" are the state and the parent.
            return int(f.read().rpartition(b")")[2].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def _find_command(pid: int, accept: Callable[[int], bool]) -> Optional[int]:
    """The command, tovlek PID's only child, once ACCEPT takes it, waiting
    up to a second for tovlek to create it; None where it cannot be found
    (no /proc, or tovlek has ended or is ending)."""
    deadline, nap = time.monotonic() + 1, 0.00005
    while nap:
        try:
            with open(f"/proc/{pid}/task/{pid}/children", "rb") as f:
                children = [int(c) for c in f.read().split()]
            with open(f"/proc/{pid}/status", "rb") as f:
                if dict(_STATUS_FIELDS.findall(f.read()))[b"State"] in (b"Z", b"X"):
                    return None
        except (OSError, KeyError, ValueError):
            return None
        for child in children:
            if accept(child):
                return child
        nap = _backoff(deadline, nap)
    return None


def _signal_command(pid: int, sig: int) -> bool:
    """Sends SIG to the command; False where it cannot be found."""
    return _find_command(pid, lambda child: _send_to_child(pid, child, sig)) is not None


def _send_to_child(parent: int, child: int, sig: int) -> bool:
    # A pidfd names one process for good: once it is open, and the process
    # is seen to be tovlek's child, a signal through it cannot reach another
    # process that came to have the same pid.
    if hasattr(os, "pidfd_open") and hasattr(signal, "pidfd_send_signal"):
        try:
            fd = os.pidfd_open(child)
        except OSError:
            return False
        try:
            if _parent_of(child) != parent:
                return False
            signal.pidfd_send_signal(fd, sig)
            return True
        except OSError:
            return False
        finally:
            os.close(fd)
    if _parent_of(child) != parent:
        return False
    try:
        os.kill(child, sig)
        return True
    except OSError:
        return False


def _deliver(pid: int, sig: int, relay: Callable[[int], None], pipe: Any) -> None:
    """Sends SIG on behalf of tovlek PID's controller: to tovlek, by RELAY,
    once it can relay it; to the command where tovlek would not. A SIGKILL
    for a command that cannot be found closes PIPE instead."""
    if not 0 < sig < signal.NSIG:
        # No signal: 0 asks whether tovlek is alive, and os.kill refuses the
        # others, as it does for subprocess.
        relay(sig)
    elif sig not in _NOT_RELAYED:
        _await_relay(pid, sig)
        relay(sig)
    elif not _signal_command(pid, sig) and sig == signal.SIGKILL and pipe:
        # No command to be found: the hang-up is what is left.
        pipe.close()


_NO_INPUT = "input is not supported: tovlek reads its standard input and throws it away"


if TYPE_CHECKING:
    _PopenBase = subprocess.Popen
else:
    # Generic at run time too, where subprocess.Popen cannot be subscripted
    # (Python 3.8).
    class _PopenBase(subprocess.Popen, Generic[AnyStr]):
        pass


class Process(_PopenBase[AnyStr]):
    """The subprocess.Popen of tovlek that Popen() returns, with
    command_pid, and communicate(), send_signal() and kill() as Popen()
    says."""

    @property
    def command_pid(self) -> Optional[int]:
        """The pid of the command, tovlek's child; see Popen()."""
        return None if self.returncode is not None else _find_command(self.pid, lambda child: True)

    def send_signal(self, sig: int) -> None:
        self.poll()
        if self.returncode is not None:
            return
        _deliver(self.pid, sig, super().send_signal, self.stdin)

    def communicate(self, input: Optional[AnyStr] = None, timeout: Optional[float] = None) -> Tuple[AnyStr, AnyStr]:
        if input is not None:
            raise ValueError(_NO_INPUT)
        # subprocess's communicate() would close the pipe first: it is kept
        # aside, so that the command runs to its end, and closed after.
        pipe, self.stdin = self.stdin, None
        try:
            # Named, not super(): mypy binds no AnyStr through super() in a
            # class generic in it.
            out = subprocess.Popen.communicate(self, timeout=timeout)
        finally:
            self.stdin = pipe
        if pipe:
            pipe.close()
        return out


# The types of subprocess's, as typeshed gives them, written once for
# Popen(), run() and check_output(): the output's type follows text,
# encoding, errors and universal_newlines, and a function that takes no
# capture_output, timeout, check or stdout types it NoReturn, which no
# argument can be.
_Str = TypeVar("_Str", covariant=True)
_Bytes = TypeVar("_Bytes", covariant=True)
_Either = TypeVar("_Either", covariant=True)
_Capture = TypeVar("_Capture", contravariant=True)
_Timeout = TypeVar("_Timeout", contravariant=True)
_Check = TypeVar("_Check", contravariant=True)
_Stdout = TypeVar("_Stdout", contravariant=True)


class _Starts(Protocol[_Str, _Bytes, _Either, _Capture, _Timeout, _Check, _Stdout]):
    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Literal[True], encoding: Optional[str] = ..., errors: Optional[str] = ...,
                 universal_newlines: Optional[bool] = ...) -> _Str: ...

    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Optional[bool] = ..., encoding: str, errors: Optional[str] = ...,
                 universal_newlines: Optional[bool] = ...) -> _Str: ...

    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Optional[bool] = ..., encoding: Optional[str] = ..., errors: str,
                 universal_newlines: Optional[bool] = ...) -> _Str: ...

    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Optional[bool] = ..., encoding: Optional[str] = ..., errors: Optional[str] = ...,
                 universal_newlines: Literal[True]) -> _Str: ...

    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Optional[Literal[False]] = ..., encoding: None = ..., errors: None = ...,
                 universal_newlines: Optional[Literal[False]] = ...) -> _Bytes: ...

    @overload
    def __call__(self, args: _Args, *, capture_output: _Capture = ..., timeout: _Timeout = ..., check: _Check = ...,
                 bufsize: int = ..., stdin: int = ..., stdout: _Stdout = ..., stderr: _File = ...,
                 preexec_fn: Optional[Callable[[], Any]] = ..., close_fds: bool = ..., cwd: Optional[_Arg] = ...,
                 env: Optional[_Env] = ..., restore_signals: bool = ..., start_new_session: bool = ...,
                 pass_fds: Collection[int] = ..., user: Union[str, int, None] = ...,
                 group: Union[str, int, None] = ..., extra_groups: Optional[Iterable[Union[str, int]]] = ...,
                 umask: int = ..., pipesize: int = ..., process_group: Optional[int] = ...,
                 text: Optional[bool] = ..., encoding: Optional[str] = ..., errors: Optional[str] = ...,
                 universal_newlines: Optional[bool] = ...) -> _Either: ...



def _popen(args: _Args, **kwargs: Any) -> Process[Any]:
    """Start a command under tovlek and return a Process, a subprocess.Popen.

    args is the command and its arguments, as for subprocess.Popen; a string
    alone names the command with no arguments.  A command without a slash
    is looked up on PATH, whose relative entries, and an empty one, are
    taken from cwd, as subprocess takes them.  As under subprocess, and
    before tovlek starts, a command that is missing, or a script whose
    interpreter is, raises FileNotFoundError; a directory, or a file that
    is not executable, PermissionError; and a file the kernel cannot run
    (no "#!", another machine's), OSError with errno ENOEXEC, unless
    binfmt_misc has a handler that may run it.  A file that cannot be read
    is let through.  Where tovlek cannot execute what it is given, it exits
    1 and prints "tovlek execv: " and the reason.

    The instance runs tovlek, with the command's path and its arguments as
    its arguments; p.args is args itself, the object given, as subprocess
    keeps it, and so are the args of run()'s CompletedProcess and the cmd
    of its CalledProcessError and TimeoutExpired.

    Standard input is a pipe, p.stdin: the command lives while the pipe is
    open, and closing it hangs the command up.  Any other stdin raises
    ValueError.  p.wait() returns 0 once tovlek has sent SIGHUP (the command
    may still be ending), or the command's status if it ended first, 128+N
    for a command ended by signal N.

    p.communicate(timeout=None) reads the command's output to its end,
    waits for tovlek, and only then closes the pipe; on a timeout the pipe
    stays open.  Its input must be None: tovlek throws its input away.

    p.terminate() and p.send_signal() reach the command through tovlek: a
    command ended by terminate() gives 143.  They first wait until tovlek is
    ready to relay the signal, which it is a moment after it has started.
    p.kill(), and a signal that tovlek does not relay (SIGKILL, SIGSTOP,
    SIGCHLD, the faults), go to the command itself, tovlek's child: a command
    killed gives 137.  Where the command cannot be found (no /proc), kill()
    closes the pipe instead.  No signal goes to tovlek that it cannot relay.
    A number that is no signal goes to tovlek as subprocess sends it: 0 only
    asks whether tovlek is alive, and a negative one raises os.kill's
    OSError.

    p.command_pid is the pid of the command, tovlek's only child, or None
    where it cannot be known: without /proc, from which it is read, or once
    tovlek has ended.  Read just after the start, it waits up to a second
    for tovlek to fork the command.  It names the command only while the
    command lives or is unreaped: once tovlek has reaped it, the pid may be
    another process's.

    The other arguments are the same as for subprocess.Popen, but for shell
    and executable, which raise ValueError.
    """
    command = _command(args, kwargs)
    kwargs["stdin"] = subprocess.PIPE
    process: Process[Any] = Process(command, **kwargs)
    # What the caller gave, as subprocess keeps it: run() and the exceptions
    # take it from here.
    process.args = args
    return process


Popen: _Starts[Process[str], Process[bytes], Process[Any], NoReturn, NoReturn, NoReturn, _File] = _popen




def _run(args: _Args, *, capture_output: bool = False,
        timeout: Optional[float] = None, check: bool = False,
        **kwargs: Any) -> subprocess.CompletedProcess[Any]:
    """Run a command under tovlek and return a CompletedProcess instance.

    The command runs with the pipe on tovlek's standard input held open, so
    it runs to its end, and the return code is its status, 128+N for a
    command ended by signal N.  If the caller dies, the pipe closes and the
    command is hung up.

    If timeout is given, and the command takes too long, it is killed, as
    subprocess.run kills it (kill() above: SIGKILL to the command), and a
    TimeoutExpired exception is raised once tovlek has ended, without
    reading on: the output read until the timeout, if captured, is its
    stdout (or output) and stderr, bytes even with text=True, as subprocess
    gives them.  A process that the command started and that still holds
    the output does not delay it.  Any other exception raised while
    waiting, such as KeyboardInterrupt, kills the command too.

    stdout and stderr, capture_output and check are as for subprocess.run.
    An input other than None raises ValueError: tovlek throws its standard
    input away.  The other arguments are the same as for Popen().
    """
    if kwargs.pop("input", None) is not None:
        raise ValueError(_NO_INPUT)
    if capture_output:
        if kwargs.get("stdout") is not None or kwargs.get("stderr") is not None:
            raise ValueError("stdout and stderr arguments may not be used with capture_output.")
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    with Popen(args, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # As subprocess.run does on POSIX: the output read until now is in
            # the exception, and reading on could wait for whatever else
            # holds the pipes; tovlek ends as soon as the command dies.
            process.kill()
            process.wait()
            raise
        except BaseException:
            process.kill()
            raise
        retcode = process.wait()
        if check and retcode:
            raise subprocess.CalledProcessError(retcode, process.args, output=stdout, stderr=stderr)
    return subprocess.CompletedProcess(process.args, retcode, stdout, stderr)


run: _Starts[subprocess.CompletedProcess[str], subprocess.CompletedProcess[bytes], subprocess.CompletedProcess[Any],
             bool, Optional[float], bool, _File] = _run




def _check_output(args: _Args, *, timeout: Optional[float] = None, **kwargs: Any) -> Any:
    """Run a command under tovlek and return its output, as
    subprocess.check_output does: run() with stdout=PIPE and check=True.

    A status other than 0 raises CalledProcessError, whose output is what
    the command wrote.  stdout may not be given, as for subprocess, and
    input is refused, as by run(); the other arguments are the same as for
    run().
    """
    if "stdout" in kwargs:
        raise ValueError("stdout argument not allowed, it will be overridden.")
    return run(args, stdout=subprocess.PIPE, timeout=timeout, check=True, **kwargs).stdout


check_output: _Starts[str, bytes, Any, NoReturn, Optional[float], NoReturn, NoReturn] = _check_output
# Named as they are called, for help() and tracebacks.
for _name, _function in (("Popen", _popen), ("run", _run), ("check_output", _check_output)):
    _function.__name__ = _function.__qualname__ = _name


class AsyncioProcess(asyncio.subprocess.Process):
    """asyncio's Process of tovlek, with communicate(), send_signal() and
    kill() as Popen's."""

    @property
    def command_pid(self) -> Optional[int]:
        """The pid of the command, tovlek's child; see Popen()."""
        return None if self.returncode is not None else _find_command(self.pid, lambda child: True)

    def send_signal(self, signal_: int) -> None:
        if self.returncode is not None:
            # asyncio's own answer for an ended process: ProcessLookupError
            # once the loop has let it go.
            super().send_signal(signal_)
            return
        _deliver(self.pid, signal_, super().send_signal, self.stdin)

    def terminate(self) -> None:
        self.send_signal(signal.SIGTERM)

    def kill(self) -> None:
        self.send_signal(signal.SIGKILL)

    async def communicate(self, input: Optional[bytes] = None) -> Tuple[bytes, bytes]:
        if input is not None:
            raise ValueError(_NO_INPUT)

        async def read(stream: Optional[asyncio.StreamReader]) -> Any:
            return None if stream is None else await stream.read()

        out, err = await asyncio.gather(read(self.stdout), read(self.stderr))
        await self.wait()
        if self.stdin:
            self.stdin.close()
        return out, err


async def create_subprocess_exec(program: _Arg, *args: _Arg, stdin: int = subprocess.PIPE,
                                 stdout: _File = None, stderr: _File = None, limit: int = 2 ** 16,
                                 **kwds: Any) -> AsyncioProcess:
    """Start a command under tovlek from asyncio, as
    asyncio.create_subprocess_exec starts one, and return its
    AsyncioProcess, an asyncio.subprocess.Process.

    The pipe on tovlek's standard input is p.stdin and must stay PIPE; the
    command is looked up on PATH as for Popen.  await p.communicate() reads
    the output to its end, waits, and then closes the pipe; closing the pipe
    (p.stdin.close()) hangs the command up; p.terminate(), p.send_signal(),
    p.kill() and p.command_pid are as Popen's.
    """
    command = _command([program, *args], dict(kwds, stdin=stdin))
    process = await asyncio.create_subprocess_exec(*command, stdin=subprocess.PIPE, stdout=stdout, stderr=stderr,
                                                   limit=limit, **kwds)
    # The loop makes the Process itself: it is given the methods above.
    process.__class__ = AsyncioProcess
    return cast(AsyncioProcess, process)
