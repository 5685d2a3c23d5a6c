"""What a controller of tovlek does in the Python tests: the table of
statuses every controller must get back, starting a command under tovlek,
and the check that the command is hung up."""
import os
import select
import subprocess


def statuses():
    """The rows of controllers/statuses: (the probe's actions, the status)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "controllers", "statuses")
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip() and not line.startswith("#")]
    return [(actions.split(), int(want)) for actions, want in rows]


def under(*tovlek):
    """Starts a command under the binary TOVLEK (its path, after an emulator
    where one is needed), as the tovlek module's Popen does: start(args,
    **kwargs) returns the subprocess.Popen of tovlek, with a pipe on its
    standard input unless kwargs give another."""
    return lambda args, **kwargs: subprocess.Popen([*tovlek, *args], **{"stdin": subprocess.PIPE, **kwargs})


def hangs_up(start, probe):
    """With standard input a pipe that the controller closes once the command
    is ready, tovlek exits 0 and the command gets SIGHUP. tovlek does not wait
    for its child, so the child's line is waited for (20 s at most): a tovlek
    that never hangs up fails. start is under(tovlek) or the tovlek module's
    Popen. Returns what went wrong, or None."""
    p = start([probe, "catch", "ready", "wait"], stdout=subprocess.PIPE)
    try:
        if p.stdout.readline() != b"ready\n":
            return "the command did not start"
        p.stdin.write(b"data\n")
        p.stdin.close()
        code = p.wait(timeout=20)
        if code != 0:
            return f"tovlek exited {code} at the end of input"
        ready, _, _ = select.select([p.stdout], [], [], 20)
        line = p.stdout.readline() if ready else b"(nothing within 20 s)"
        if line != b"hup\n":
            return f"the command did not get SIGHUP: {line!r}"
        return None
    except subprocess.TimeoutExpired:
        p.kill()
        return "tovlek did not exit at the end of input"
    finally:
        p.stdout.close()
