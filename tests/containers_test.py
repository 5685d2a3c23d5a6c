#!/usr/bin/env python3
"""tovlek as the entrypoint of a real container engine: podman with runc.

The image under test is an OCI archive holding /tovlek and /LICENSE alone,
which `podman load` names localhost/tovlek:VERSION. Each case runs in an
image built FROM a static busybox with the lines a Dockerfile would use:

    COPY --from=tovlek:VERSION /tovlek /tovlek
    ENTRYPOINT ["/tovlek"]

and the command's busybox shell traps report, as lines, what reached it.

    containers_test.py ARCHIVE           the release's OCI archive
    containers_test.py --binary BIN      make that archive from BIN first
    ... [--timing]                       also time the engine's exec and
                                         tovlek's spawn, 20 runs each

CASE=TEXT in the environment runs only the cases whose name holds TEXT.
The cases run at once, in parallel, from setUpClass; each test method
checks a group of them, a subtest for each case and each of its checks.

Everything lives in a private store of a scratch directory, removed at the
end. Exits 77, saying why, where the engine cannot run a container at all.
"""
import concurrent.futures
import os
import pty
import queue
import re
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import main as run_tests, missing  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOUND = 20  # seconds for any one event; reaching it fails the check
PREFIX = f"tovlek-ctr-{os.getpid()}"
BUSYBOX = f"localhost/{PREFIX}-busybox"
CASE = f"localhost/{PREFIX}-case"
# The idle body of a command: a trapped signal cuts the wait short, runs its
# trap, and the loop goes on.
IDLE = "while :; do sleep 1 & wait $!; done"

scratch = tempfile.mkdtemp(prefix="tovlek-containers-")
# crun, Debian's default, refuses hybrid cgroups ("not supported"); runc
# takes them. cgroupfs: no systemd runs here to ask for a cgroup. A private store keeps the run's
# images (localhost/tovlek:VERSION among them) apart from the machine's;
# vfs leaves no mount behind to undo.
ENGINE = ["podman", "--runtime", "runc", "--cgroup-manager", "cgroupfs",
          "--root", f"{scratch}/root", "--runroot", f"{scratch}/run", "--storage-driver", "vfs"]
# podman asks for descriptor and process limits above the hard ones of a
# sandbox without CAP_SYS_RESOURCE, and runc then fails to set them: ask for
# no more than these machines' hard limits allow.
LIMITS = [f"{name}={n}:{n}" for name, n in
          (("nofile", min(1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1])),
           ("nproc", min(4096, resource.getrlimit(resource.RLIMIT_NPROC)[1])))]
RUN = ["run", "--ulimit", LIMITS[0], "--ulimit", LIMITS[1]]


def podman(*args, timeout=BOUND, stdin=subprocess.DEVNULL):
    try:
        return subprocess.run(ENGINE + list(args), stdin=stdin, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, "", f"timed out after {timeout} s")


def until(what, probe, bound=BOUND):
    """Polls probe() until it gives something true, or fails at the bound."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise Failed(f"no {what} within {bound} s")


class Failed(Exception):
    pass


def logs(name):
    return podman("logs", name).stdout.split()


def exit_code(name):
    """The container's status once it has ended, as `podman wait` gives it and
    as `inspect` records it."""
    w = podman("wait", name)
    i = podman("inspect", "-f", "{{.State.ExitCode}}", name)
    if w.returncode != 0:
        raise Failed(f"podman wait {name}: {w.stderr.strip()}")
    return int(w.stdout.strip()), int(i.stdout.strip() or -1)


def started(name, script, *flags):
    """A detached container whose input stays open: without -i its input is
    /dev/null, which hangs the command up at once."""
    r = podman(*RUN, "-d", "-i", "--name", name, *flags, CASE, "/bin/sh", "-c", script)
    if r.returncode != 0:
        raise Failed(f"podman run {name}: {r.stderr.strip()}")


class Client:
    """A podman client with its input a pipe of ours and its output read line
    by line."""

    def __init__(self, *args):
        self.p = subprocess.Popen(ENGINE + list(args), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def wait_for(self, line):
        deadline = time.monotonic() + BOUND
        while line not in self.seen:
            try:
                got = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failed(f"no line {line!r} within {BOUND} s (saw {self.seen})") from None
            if got is None:
                raise Failed(f"output ended without {line!r} (saw {self.seen})")
            self.seen.append(got)

    def end(self):
        """Everything else it prints, and its status."""
        try:
            rc = self.p.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise Failed(f"the client did not end within {BOUND} s (saw {self.seen})") from None
        while (got := self.lines.get(timeout=BOUND)) is not None:
            self.seen.append(got)
        return rc


# Each case returns a list of (ok, what); a Failed ends it as one failed check.

def closing_input(prefix, trap, want, mark=None):
    """The client's input closed once the command is ready: its SIGHUP trap
    runs, and the client's status is 0. An exec session ends with its
    process, tovlek, which is not process 1 there and so exits as it hangs
    up: what the trap prints may be lost, so it writes to the file mark too."""
    def case(name):
        # The file first: once the session is gone, an echo to it is a SIGPIPE.
        first = f"echo {want} > {mark}; " if mark else ""
        args = prefix(name) + ["/bin/sh", "-c", f'trap "{first}{trap}" HUP; echo ready; {IDLE}']
        c = Client(*args)
        c.wait_for("ready")
        c.p.stdin.close()
        rc = c.end()
        if mark:
            until(f"line {want!r} in the container's file",
                  lambda: podman("exec", HOST, "cat", mark).stdout.strip() == want)
        else:
            return [(want in c.seen, f"the trap's line {want!r} (saw {c.seen})"),
                    (rc == 0, f"the client's status is 0 (got {rc})")]
        return [(rc == 0, f"the client's status is 0 (got {rc})")]
    return case


def run_i(name):
    return [*RUN, "-i", "--name", name, CASE]


def exec_i(name):
    return ["exec", "-i", HOST, "/tovlek"]


def devnull(name):
    """Without -i the input is /dev/null: the hang-up comes at once, before
    the trap may be set, and the container's status is 0."""
    r = podman(*RUN, "--name", name, CASE, "/bin/sh", "-c",
               'trap "exit 0" HUP; sleep 60 & wait $!; echo not-hung-up', timeout=BOUND)
    if r.returncode == -1:
        raise Failed(f"the container did not end within {BOUND} s: not hung up")
    return [(r.returncode == 0, f"podman run's status is 0 (got {r.returncode}: {r.stderr.strip()})"),
            ("not-hung-up" not in r.stdout, f"the command was not hung up: {r.stdout!r}"),
            (exit_code(name) == (0, 0), "the container's exit code is 0")]


def ending(script, action, want, line=None):
    """A detached container ended by the engine (or by the command itself):
    its exit code, from podman wait and inspect."""
    def case(name):
        started(name, script)
        if action:
            until("ready line", lambda: "ready" in logs(name))
            r = podman(*action, name, timeout=BOUND)
            if r.returncode != 0:
                raise Failed(f"podman {' '.join(action)}: {r.stderr.strip()}")
        got = exit_code(name)
        checks = [(got == (want, want), f"exit code {want} (wait, inspect: {got})")]
        if line:
            seen = logs(name)
            checks.append((seen.count(line) == 1, f"the trap's line {line!r} once (saw {seen})"))
        return checks
    return case


def relayed(name):
    """USR1, WINCH and HUP sent by podman kill, each once, reach the command
    once each; SIGTERM then ends it."""
    words = {"USR1": "usr1", "WINCH": "winch", "HUP": "hup"}
    traps = "; ".join(f'trap "echo {w}" {s}' for s, w in words.items())
    started(name, f'{traps}; trap "exit 0" TERM; echo ready; {IDLE}')
    until("ready line", lambda: "ready" in logs(name))
    for sig, word in words.items():
        if podman("kill", "-s", sig, name).returncode != 0:
            raise Failed(f"podman kill -s {sig} failed")
        until(f"{word} line", lambda: word in logs(name))
    podman("stop", "-t", "10", name)
    got = exit_code(name)
    seen = logs(name)
    return [(got == (0, 0), f"exit code 0 after SIGTERM (got {got})")] + [
        (seen.count(w) == 1, f"{s} reached the command once (saw {seen})") for s, w in words.items()]


def orphans(name):
    """Two grandchildren whose parent has gone become process 1's: both are
    reaped, and no zombie is left. The command itself never waits for any."""
    started(name, 'sh -c "sleep 0 & echo orphan \\$!; sleep 0 & echo orphan \\$!"; echo ready; exec sleep 1000')
    seen = until("ready line", lambda: (s := logs(name)) and "ready" in s and s)
    pids = [seen[i + 1] for i, w in enumerate(seen[:-1]) if w == "orphan" and seen[i + 1].isdigit()]

    def stat():
        """Each process's pid and state, from a listing that holds process 1."""
        r = podman("exec", name, "/bin/sh", "-c", "cat /proc/[0-9]*/stat 2>/dev/null; true")
        # pid (comm) state ...: comm may hold spaces, not ") ".
        found = [(line.split(" ", 1)[0], line.rsplit(") ", 1)[1].split()[0])
                 for line in r.stdout.splitlines() if ") " in line]
        if not any(p == "1" for p, _ in found):
            print(f"containers: an unreadable listing: {r.returncode} {r.stdout!r} {r.stderr!r}")
            return None
        return found

    def reaped():
        found = stat()
        return found is not None and not [p for p, _ in found if p in pids]
    try:
        until("reaping of the orphans", reaped)
        gone = True
    except Failed:
        gone = False
    zombies = [p for p, state in until("listing of the processes", stat) if state == "Z"]
    return [(len(pids) == 2, f"two orphans made (saw {seen})"),
            (gone, f"the orphans {pids} reaped (left: {stat()})"),
            (not zombies, f"no zombie left (saw {zombies})")]


def killed_exec_client(name):
    """podman exec -i's client SIGKILLed: the engine closes the session's
    input, and the exec'd command is hung up."""
    mark = f"/tmp/{name}"
    c = Client("exec", "-i", HOST, "/tovlek", "/bin/sh", "-c",
               f'trap "echo hup > {mark}; exit 0" HUP; echo ready; {IDLE}')
    c.wait_for("ready")
    c.p.kill()
    c.p.wait(timeout=BOUND)
    until("hang-up line in the container's file",
          lambda: podman("exec", HOST, "cat", mark).stdout.strip() == "hup")
    return [(True, "the exec'd command was hung up")]


def terminal(name):
    """podman exec -it from a client on a pseudo-terminal: Ctrl-C reaches the
    command while it reads the terminal, and the end-of-file character, once it
    no longer reads it, is tovlek's end of input: hung up, status 0."""
    # As with exec -i, the session may be gone by the time the HUP trap runs.
    mark = f"/tmp/{name}"
    script = (f'trap "echo int-trap" INT; trap "echo hup > {mark}; exit 0" HUP; echo ready-line; '
              f'read -r l </dev/tty; echo "read-ended"; {IDLE}')
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(ENGINE[0], ENGINE + ["exec", "-it", HOST, "/tovlek", "/bin/sh", "-c", script])
        finally:
            os._exit(127)
    out = [b""]

    def wait_for(word):
        deadline = time.monotonic() + BOUND
        while word is None or word not in out[0]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Failed(f"no {word!r} on the terminal within {BOUND} s (saw {out[0]!r})")
            try:
                got = os.read(fd, 4096)
            except OSError:  # EIO: the client has closed the terminal
                got = b""
            if not got:
                if word is None:
                    return
                raise Failed(f"the terminal closed without {word!r} (saw {out[0]!r})")
            out[0] += got
    try:
        wait_for(b"ready-line")
        os.write(fd, b"\x03")
        wait_for(b"read-ended")
        os.write(fd, b"\x04")
        until("hang-up line in the container's file",
              lambda: podman("exec", HOST, "cat", mark).stdout.strip() == "hup")
        wait_for(None)  # all the session printed, a late second INT line too
        deadline = time.monotonic() + BOUND
        while (got := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                raise Failed(f"podman exec did not end within {BOUND} s")
            time.sleep(0.05)
        status = os.waitstatus_to_exitcode(got[1])
    finally:
        os.close(fd)
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    return [(out[0].count(b"int-trap") == 1, f"Ctrl-C reached the command once (saw {out[0]!r})"),
            (status == 0, f"exec's status is 0 after the hang-up (got {status})")]


# (the test method's group, the case's name, the case)
CASES = [
    ("closing", "run -i, the client's input closed", closing_input(run_i, "echo hup; exit 0", "hup")),
    ("closing", "run -i, a trap that takes 0.3 s to clean up",
     closing_input(run_i, "sleep 0.3; echo cleaned; exit 0", "cleaned")),
    ("devnull", "run without -i: /dev/null", devnull),
    ("ending", "stop -t 1, TERM trapped",
     ending(f'trap "echo term; exit 7" TERM; echo ready; {IDLE}', ["stop", "-t", "1"], 7, "term")),
    ("ending", "stop -t 1, TERM at its default", ending(f"echo ready; {IDLE}", ["stop", "-t", "1"], 143)),
    ("ending", "stop -t 1, TERM ignored: the engine's SIGKILL",
     ending(f'trap "" TERM; echo ready; {IDLE}', ["stop", "-t", "1"], 137)),
    ("ending", "a command that exits 3", ending("exit 3", None, 3)),
    ("relayed", "kill -s USR1, WINCH, HUP", relayed),
    ("orphans", "process 1 reaps two orphans", orphans),
    ("closing", "exec -i, the client's input closed", closing_input(exec_i, "echo hup; exit 0", "hup", "/tmp/exec-i")),
    ("killed", "exec -i, the client SIGKILLed", killed_exec_client),
    ("terminal", "exec -it on a terminal: Ctrl-C, then Ctrl-D", terminal),
]
HOST = f"{PREFIX}-host"  # the running container the exec cases enter


def make_archive(binary, out):
    """The image as the release makes it: /tovlek and /LICENSE alone."""
    version = re.search(r"project\(tovlek VERSION (\S+)", open(f"{SOURCE}/CMakeLists.txt").read())[1]
    ctx = f"{scratch}/tovlek-image"
    os.mkdir(ctx)
    shutil.copy(binary, f"{ctx}/tovlek")
    shutil.copy(f"{SOURCE}/LICENSE", f"{ctx}/LICENSE")
    with open(f"{ctx}/Containerfile", "w") as f:
        f.write("FROM scratch\nCOPY tovlek LICENSE /\n")
    built = f"localhost/{PREFIX}-tovlek:{version}"
    for argv in (ENGINE + ["build", "-q", "-t", built, ctx],
                 ["skopeo", "copy", "--quiet", f"containers-storage:[vfs@{scratch}/root+{scratch}/run]{built}",
                  f"oci-archive:{out}:localhost/tovlek:{version}"],
                 ENGINE + ["rmi", built]):
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Failed(f"{argv[0]} failed making the archive: {r.stderr.strip()}")


def busybox_image():
    """A static busybox, imported from a tar: no runtime is needed for that."""
    root = f"{scratch}/busybox"
    os.makedirs(f"{root}/bin")
    os.mkdir(f"{root}/tmp")
    shutil.copy("/bin/busybox", f"{root}/bin/busybox")
    for tool in ("sh", "sleep", "cat", "echo", "true"):
        os.symlink("busybox", f"{root}/bin/{tool}")
    subprocess.run(["tar", "-C", root, "-cf", f"{scratch}/busybox.tar", "."], check=True)
    r = podman("import", f"{scratch}/busybox.tar", BUSYBOX)
    if r.returncode != 0:
        raise Failed(f"podman import failed: {r.stderr.strip()}")


def engine_works():
    """Skips every case, and the run exits 77, saying why, where not even a
    trivial container runs: the engine, not tovlek, is what cannot be tested
    here."""
    r = podman(*RUN, "--rm", BUSYBOX, "/bin/true", timeout=60)
    if r.returncode == 0:
        return
    why = r.stderr.strip().splitlines()[-1:] or ["no message"]
    if not os.path.isdir("/sys/fs/cgroup") or not os.listdir("/sys/fs/cgroup"):
        reason = "no cgroups here"
    elif open("/proc/sys/user/max_user_namespaces").read().strip() == "0":
        reason = "no user namespaces here"
    else:
        reason = "runc cannot start a trivial container"
    missing(f"the engine cannot run here: {reason} ({why[0]})")


def case_image(archive):
    r = podman("load", "-i", archive)
    loaded = re.findall(r"Loaded image(?:\(s\))?: (\S+)", r.stdout)
    if r.returncode != 0 or not loaded:
        raise Failed(f"podman load {archive} failed: {r.stderr.strip()}")
    ctx = f"{scratch}/case"
    os.mkdir(ctx)
    with open(f"{ctx}/Containerfile", "w") as f:
        # The short name, as a Dockerfile gives it.
        f.write(f"FROM {BUSYBOX}\nCOPY --from={loaded[0].removeprefix('localhost/')} /tovlek /tovlek\n"
                "ENTRYPOINT [\"/tovlek\"]\n")
    r = podman("build", "-q", "-t", CASE, ctx, timeout=60)
    if r.returncode != 0:
        raise Failed(f"podman build of the case image failed: {r.stderr.strip()}")
    return loaded[0]


def cleanup():
    if not os.path.isdir(scratch):
        return  # podman would make the store anew
    # The store is this run's alone: every container and image in it is ours.
    podman("rm", "-f", "-t", "0", "-a", timeout=60)
    podman("rmi", "-f", "-a", timeout=60)
    shutil.rmtree(scratch, ignore_errors=True)


def timing(binary):
    """Medians of 20 runs, the rows taken in turn so that drift hits each
    alike. With /dev/null, tovlek hangs up at once and does not wait for
    /bin/true; held open, its input lets it run the command to its end."""
    e = ENGINE + ["exec", "-i", HOST]
    rows = [("podman exec -i CTR /tovlek /bin/true </dev/null", e + ["/tovlek", "/bin/true"], subprocess.DEVNULL),
            ("podman exec -i CTR /bin/true </dev/null", e + ["/bin/true"], subprocess.DEVNULL)]
    if binary:
        rows += [("tovlek /bin/true </dev/null", [binary, "/bin/true"], subprocess.DEVNULL),
                 ("tovlek /bin/true, input a pipe held open", [binary, "/bin/true"], subprocess.PIPE),
                 ("/bin/true", ["/bin/true"], subprocess.DEVNULL)]
    times = {what: [] for what, _, _ in rows}
    for _ in range(20):
        for what, argv, stdin in rows:
            t = time.perf_counter()
            p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL)
            # A wait with a timeout polls, which would blur the figures: the
            # bound is a timer's kill instead. A pipe's end is held until then.
            bound = threading.Timer(BOUND, p.kill)
            bound.start()
            rc = p.wait()
            times[what].append(time.perf_counter() - t)
            bound.cancel()
            if p.stdin:
                p.stdin.close()
            if rc != 0:
                raise Failed(f"timing: {what} gave {rc}")
    for what, _, _ in rows:
        print(f"timing: {what}: median of 20 runs {statistics.median(times[what]) * 1000:.2f} ms")


def run_case(i):
    """Runs case I in a container of its own name: its checks, a list of
    (ok, what); a Failed or any other exception is one failed check."""
    try:
        return CASES[i][2](f"{PREFIX}-{i}")
    except Failed as e:
        return [(False, str(e))]
    except Exception as e:  # a broken case is a failure too, not the run's end
        return [(False, f"{type(e).__name__}: {e}")]


# Set by main() from the command line.
archive = binary = only = None
want_timing = False


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start = time.monotonic()
        # Class cleanups run even where setUpClass fails; the last added
        # runs first: the cases end before their store goes.
        cls.addClassCleanup(cleanup)
        busybox_image()
        engine_works()
        if binary:
            make_archive(binary, archive)
        cls.loaded = case_image(archive)
        started(HOST, f"echo ready; {IDLE}")
        until("ready line of the exec cases' container", lambda: "ready" in logs(HOST))
        picked = [i for i, (_, what, _) in enumerate(CASES) if not only or only in what]
        pool = concurrent.futures.ThreadPoolExecutor(len(CASES))
        cls.addClassCleanup(pool.shutdown)
        cls.running = {i: pool.submit(run_case, i) for i in picked}

    @classmethod
    def tearDownClass(cls):
        print(f"containers: {len(cls.running)} cases in {time.monotonic() - cls.start:.1f} s")
        if want_timing:
            timing(binary)

    def cases(self, group):
        """Checks the cases of GROUP, each in a subtest, and each of its
        checks in one of its own."""
        mine = [i for i in self.running if CASES[i][0] == group]
        if not mine:
            self.skipTest(f"CASE={only} picks none of them")
        for i in mine:
            what = CASES[i][1]
            with self.subTest(what):
                # Each step of a case is bounded by BOUND, and none has ten.
                checks = self.running[i].result(timeout=10 * BOUND)
                for ok, detail in checks:
                    with self.subTest(detail):
                        self.assertTrue(ok, f"{what}: {detail}")

    def test_load_names_the_image(self):
        self.assertIsNotNone(re.fullmatch(r"localhost/tovlek:[0-9][^ ]*", self.loaded),
                             f"podman load names the image localhost/tovlek:VERSION (got {self.loaded})")

    def test_closing_the_clients_input_hangs_up(self):
        self.cases("closing")

    def test_no_input_hangs_up_at_once(self):
        self.cases("devnull")

    def test_engine_ending_gives_the_status(self):
        self.cases("ending")

    def test_engine_signals_relayed_once(self):
        self.cases("relayed")

    def test_process_1_reaps_orphans(self):
        self.cases("orphans")

    def test_killed_exec_client_hangs_up(self):
        self.cases("killed")

    def test_terminal_ctrl_c_then_ctrl_d(self):
        self.cases("terminal")


def main():
    global archive, binary, only, want_timing
    args = sys.argv[1:]
    want_timing = "--timing" in args
    only = os.environ.get("CASE")
    args = [a for a in args if a != "--timing"]
    if len(args) == 2 and args[0] == "--binary":
        binary = os.path.abspath(args[1])
        archive = f"{scratch}/tovlek.oci.tar"
    elif len(args) == 1 and not args[0].startswith("-"):
        archive = args[0]
    else:
        sys.exit(__doc__)
    if not shutil.which("podman") or not shutil.which("runc"):
        sys.exit("containers: podman and runc are missing: tests/provision installs them")
    run_tests("containers")


if __name__ == "__main__":
    main()
