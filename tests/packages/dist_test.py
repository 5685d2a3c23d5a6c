#!/usr/bin/env python3
"""The release's own wheels and npm package, from the dist/ that
release_test.sh made (this test's fixture), installed offline into fresh
environments as a user installs them, and run there. In a virtual
environment, pip picks the wheel of this machine's architecture; every
other wheel is installed with pip's --platform into a directory of its own;
the npm package goes into a fresh project. Each puts that architecture's
binary in place (its ELF header says so), which hangs a command up and
relays every status, the foreign ones under qemu-user; the native wheel's
module and the package's spawn() pass the tests that the wheel and npm
tests run on packages of their own making.

    dist_test.py DIST PROBE

Exits 77 (skipped), saying why, where DIST is missing, or where a virtual
environment with pip, node and npm, or a way to run an architecture's
binary (binfmt_misc's handler or qemu-ARCH-static) cannot be had; whatever
could be checked is checked first.
"""
import errno
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from support import NODE, TARGETS, Deadline, Tally, arch_of, clean_env, native, one_cpu

dist, probe = (os.path.abspath(a) for a in sys.argv[1:3])
tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if not os.path.isdir(dist):
    print(f"SKIP: {dist} is missing: release_test.sh made no release")
    sys.exit(77)
tally = Tally("dist")
check = tally.check
skipped = []  # why a part was not checked
deadline = Deadline(110)
work = tempfile.mkdtemp()
env = clean_env(npm_config_cache=os.path.join(work, "npm-cache"), npm_config_update_notifier="false")

# qemu-user's name of each architecture of cmake/arches.
QEMU = {a: t.qemu for a, t in TARGETS.items()}


def started(what, args, pin=None, **kwargs):
    """(WHAT, the process of ARGS), started now with its output gathered;
    finished() waits for it."""
    kwargs.setdefault("env", env)
    return what, subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, preexec_fn=pin, **kwargs)


def finished(job):
    """Waits for a job of started(), 100 s at most (a failure that names
    it); returns its status, None if it timed out, and its output."""
    what, p = job
    deadline.what = what
    try:
        out, _ = p.communicate(timeout=100)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        check(False, f"timed out waiting for {what}: {out}")
        return None, out
    return p.returncode, out


def passes(job):
    """Waits for a test of started() and counts it: its closing line is
    shown, and all of its output when it fails."""
    code, out = finished(job)
    lines = out.strip().splitlines()
    print(f"{job[0]}: {lines[-1] if lines else '(no output)'}")
    check(code == 0, f"{job[0]}: status {code}:\n{out}")


def how_to_run(arch, binary):
    """(the command that starts BINARY, how it runs), or (None, why it
    cannot): as it is where the kernel starts it (natively, or through
    binfmt_misc's qemu handler that tests/emulation registers), else under
    qemu-ARCH-static; TOVLEK_EMULATION=explicit insists on qemu, as it does
    for the suite."""
    if arch == native:
        return [binary], "natively"
    why = "TOVLEK_EMULATION=explicit"
    if os.environ.get("TOVLEK_EMULATION") != "explicit":
        why = "the kernel cannot start it"
        try:
            # With no command it only prints its usage line.
            subprocess.run([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)
            handler = f"/proc/sys/fs/binfmt_misc/qemu-{QEMU[arch]}"
            return [binary], (f"through binfmt_misc (qemu-{QEMU[arch]})" if os.path.exists(handler)
                              else "by the kernel, natively")
        except OSError as e:
            if e.errno != errno.ENOEXEC:
                raise
    qemu = shutil.which(f"qemu-{QEMU[arch]}-static")
    if not qemu:
        return None, f"{why}, and qemu-{QEMU[arch]}-static is missing (qemu-user-static)"
    return [qemu, binary], f"under {qemu}, started here"


venv = os.path.join(work, "venv")
python = os.path.join(venv, "bin", "python")
making_venv = started("python3 -m venv", [sys.executable, "-m", "venv", venv])

# What the release holds: one wheel for each architecture, its tags naming
# that architecture alone, and one npm package.
wheels = {}  # arch: [(path, its first platform tag)]
for name in sorted(os.listdir(dist)):
    if not name.endswith(".whl"):
        continue
    m = re.fullmatch(r"tovlek-[0-9.]+-py3-none-([^-]+)\.whl", name)
    platforms = m.group(1).split(".") if m else []
    named = {re.sub(r"^(manylinux_\d+_\d+|manylinux\d+|musllinux_\d+_\d+)_", "", p) for p in platforms}
    check(len(named) == 1 and named <= set(QEMU), f"{name}: its tags name the architectures {sorted(named)}")
    if len(named) == 1:
        wheels.setdefault(named.pop(), []).append((os.path.join(dist, name), platforms[0]))
check(sorted(wheels) == sorted(QEMU) and all(len(w) == 1 for w in wheels.values()),
      f"the wheels are for {sorted(wheels)}, expected one for each of {sorted(QEMU)}")
tarballs = [n for n in sorted(os.listdir(dist)) if re.fullmatch(r"tovlek-[0-9.]+\.tgz", n)]
check(len(tarballs) == 1, f"npm packages: {tarballs}, expected one")

# A fresh project for the npm package, installed while the virtual
# environment is made.
node, npm = shutil.which("node"), shutil.which("npm")
project = os.path.join(work, "project")
installing_npm = None
if not node or not npm:
    skipped.append(f"the npm package: {'node' if not node else 'npm'} not found (Debian's nodejs and npm)")
elif tarballs:
    os.makedirs(project)
    with open(os.path.join(project, "package.json"), "w") as f:
        json.dump({"name": "project", "version": "1.0.0", "private": True}, f)
    installing_npm = started(f"npm install --offline {tarballs[0]}",
                             [npm, "install", "--offline", "--no-audit", "--no-fund",
                              os.path.join(dist, tarballs[0])], cwd=project)

installed = []  # (where, arch, path): each binary installed
tested = []  # the jobs of the tests started on what was installed
code, out = finished(making_venv)
if code != 0:
    skipped.append(f"the wheels: no virtual environment with pip here (python3-venv): {out.strip()}")
else:
    pip = [python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check"]
    # pip picks this machine's wheel; each other one goes, as its first
    # tag's platform, into a directory of its own.
    jobs = [(native, os.path.join(venv, "bin", "tovlek"),
             started("pip install --no-index --find-links DIST tovlek", [*pip, "--find-links", dist, "tovlek"]))]
    for arch, [(wheel, platform), *more] in sorted(wheels.items()):
        if arch == native or more:
            continue
        target = os.path.join(work, f"wheel-{arch}")
        jobs.append((arch, os.path.join(target, "bin", "tovlek"),
                     started(f"pip install --platform {platform} {os.path.basename(wheel)}",
                             [*pip, "--no-deps", "--target", target, "--platform", platform,
                              "--only-binary=:all:", wheel])))
    for arch, path, job in jobs:
        code, out = finished(job)
        check(code == 0, f"{job[0]}: status {code}:\n{out}")
        installed.append((f"{arch} wheel", arch, path))
    # The module drives the binary pip chose, as the wheel test checks it.
    tested += [started("the native wheel's tovlek.Popen",
                       [python, os.path.join(tests, "controllers", "subprocess_test.py"), "--module", probe]),
               started("the native wheel's module",
                       [python, os.path.join(tests, "packages", "module_test.py"), probe,
                        os.path.realpath(os.path.join(venv, "bin", "tovlek"))], pin=one_cpu)]

if installing_npm:
    code, out = finished(installing_npm)
    check(code == 0, f"{installing_npm[0]}: status {code}:\n{out}")
    root = os.path.join(project, "node_modules", "tovlek")
    installed += [(f"{arch} npm", arch, os.path.join(root, "native", NODE[arch], "tovlek")) for arch in sorted(QEMU)]
    tested += [started("the npm package's spawn()",
                       [node, os.path.join(tests, "controllers", "spawn_test.js"), "--package", project, probe]),
               started("the npm package", [node, os.path.join(tests, "packages", "npm_module_test.js"), project, probe],
                       pin=one_cpu)]

# Each binary installed is its architecture's, and relays and hangs up
# there, as the controllers' test checks it.
for where, arch, path in installed:
    found = None
    if not os.path.isfile(path):
        problem = "missing"
    elif not os.access(path, os.X_OK):
        problem = "not executable"
    else:
        with open(path, "rb") as f:
            found = arch_of(f.read(64))
        problem = None if found == arch else f"a binary for {found or 'no architecture of cmake/arches'}"
    check(problem is None, f"{where}: {path}: {problem}")
    if problem:
        continue
    command, how = how_to_run(arch, path)
    if command is None:
        skipped.append(f"{where}: not run: {how}")
        continue
    emulator = ["--emulator", command[0]] if len(command) == 2 else []
    tested.append(started(f"{where}, {how}",
                          [sys.executable, os.path.join(tests, "controllers", "subprocess_test.py"), *emulator,
                           path, probe]))
for job in tested:
    passes(job)

shutil.rmtree(work)
if skipped and not tally.failures:
    for why in skipped:
        print(f"SKIP: {why}")
    sys.exit(77)
tally.finish()
