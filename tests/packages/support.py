"""What the package tests share: a binary for every architecture (the native
build, stripped as released, and stand-ins for the others), the builders'
command lines, the check that a builder's output is the same byte for byte
wherever and whenever it runs, and a bound on every wait.

The stand-ins are bare ELF headers: enough for the builders, which look at
nothing else, and for a test to tell which binary went where.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The tests' own modules (runner, controller) are a directory up.
tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, tests)

packaging = os.path.join(os.path.dirname(tests), "packaging")
sys.path.insert(0, packaging)
from targets import TARGETS  # noqa: E402,F401

# Each architecture's ELF class, byte order and machine, from the ELF
# standard and each processor's supplement, and its name in Node.js: what
# cmake/arches says is checked against these, not against itself.
ELF = {
    "x86_64": (2, 1, 62),
    "aarch64": (2, 1, 183),
    "armv7l": (1, 1, 40),
    "riscv64": (2, 1, 243),
    "s390x": (2, 2, 22),
    "ppc64le": (2, 1, 21),
    "i686": (1, 1, 3),
}
# Node.js's process.arch for each architecture, as uname -m names it.
NODE = {"x86_64": "x64", "aarch64": "arm64", "armv7l": "arm", "riscv64": "riscv64", "s390x": "s390x",
        "ppc64le": "ppc64", "i686": "ia32"}
native = os.uname().machine
epoch = 1767052800  # 2025-12-30 00:00:00 UTC


def elf_of(data):
    """(class, byte order, machine) of the ELF image DATA."""
    order = "little" if data[5] == 1 else "big"
    return data[4], data[5], int.from_bytes(data[18:20], order)


def arch_of(data):
    found = [a for a, fields in ELF.items() if data[:4] == b"\x7fELF" and elf_of(data) == fields]
    return found[0] if found else None


def binaries(work, tovlek, strip):
    """{arch: path}: the native build stripped into WORK, and a stand-in for
    every other architecture."""
    os.makedirs(os.path.join(work, "bin"), exist_ok=True)
    paths = {}
    for arch, (cls, data, machine) in ELF.items():
        path = os.path.join(work, "bin", arch)
        if arch == native:
            subprocess.run([strip, "-o", path, tovlek], check=True)
        else:
            order = "little" if data == 1 else "big"
            header = (b"\x7fELF" + bytes([cls, data, 1]) + bytes(9) + (2).to_bytes(2, order)
                      + machine.to_bytes(2, order))
            with open(path, "wb") as f:
                f.write(header + bytes(64 - len(header)))
            os.chmod(path, 0o755)
        paths[arch] = path
    return paths


def build(builder, version, out, bins, env=None, cwd=None):
    """Runs packaging/BUILDER with SOURCE_DATE_EPOCH the test's epoch, or in
    the environment ENV; returns the CompletedProcess."""
    args = [sys.executable, os.path.join(packaging, builder), "--version", version, "--out", out]
    for arch, path in sorted(bins.items()):
        args += ["--binary", f"{arch}={path}"]
    if env is None:
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def rebuilt_elsewhere(builder, version, bins, first):
    """Builds again from copies of the binaries in another directory, run
    from another working directory, under another umask and time zone, with
    the inputs' times changed and the clock a second on; returns the names
    of the files in FIRST's directory whose bytes differ (or are missing)."""
    time.sleep(1.1)  # another second on the clock: a builder that reads it differs
    other = tempfile.mkdtemp()
    try:
        copies = {}
        for arch, path in bins.items():
            copies[arch] = os.path.join(other, f"in-{arch}")
            shutil.copy(path, copies[arch])
            os.utime(copies[arch], (epoch - 12345, epoch - 12345))
        old = os.umask(0o077)
        try:
            r = build(builder, version, os.path.join(other, "out"), copies,
                      env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="Pacific/Kiritimati"), cwd=other)
        finally:
            os.umask(old)
        if r.returncode != 0:
            return [f"second build failed: {r.stderr.strip()}"]
        differ = []
        for name in sorted(os.listdir(first)):
            again = os.path.join(other, "out", name)
            with open(os.path.join(first, name), "rb") as a:
                if not os.path.exists(again) or open(again, "rb").read() != a.read():
                    differ.append(name)
        return differ
    finally:
        shutil.rmtree(other)


def one_cpu():
    """For preexec_fn: the process and its children share one CPU, so a
    child just started does not run before its parent's next step. A signal
    that a controller sends as soon as the start returns then lands before
    tovlek's first instruction, nearly every time, unless the module waits."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def clean_env(**more):
    """The environment for installers: no configuration of this machine's
    (an index, extra links) reaches pip or npm."""
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("PIP_", "NPM_CONFIG_"))}
    env.update(PIP_CONFIG_FILE=os.devnull, **more)
    return env


class Deadline:
    """Bounds the test: if WHAT (set before each wait) is not over within the
    bound, the test fails, saying what it was waiting for."""

    def __init__(self, seconds):
        self.what = "the start"
        signal.signal(signal.SIGALRM, self._expired)
        signal.alarm(seconds)

    def _expired(self, *_):
        print(f"FAIL: timed out waiting for {self.what}", flush=True)
        os._exit(1)
