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
import unittest

from support import NODE, TARGETS, Deadline, arch_of, clean_env, native, one_cpu
from runner import main, missing

dist, probe = (os.path.abspath(a) for a in sys.argv[1:3])
tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
work = env = deadline = None

# qemu-user's name of each architecture of cmake/arches.
QEMU = {a: t.qemu for a, t in TARGETS.items()}


def setUpModule():
    global work, env, deadline
    if not os.path.isdir(dist):
        missing(f"{dist} is missing: release_test.sh made no release")
    deadline = Deadline(110)
    work = tempfile.mkdtemp()
    env = clean_env(npm_config_cache=os.path.join(work, "npm-cache"), npm_config_update_notifier="false")


def tearDownModule():
    shutil.rmtree(work)


def started(what, args, pin=None, **kwargs):
    """(WHAT, the process of ARGS), started now with its output gathered;
    finished() waits for it."""
    kwargs.setdefault("env", env)
    return what, subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, preexec_fn=pin, **kwargs)


def finished(job):
    """Waits for a job of started(), 100 s at most; returns its status, None
    if it timed out, and its output (saying so)."""
    what, p = job
    deadline.what = what
    try:
        out, _ = p.communicate(timeout=100)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        return None, f"timed out waiting for {what}: {out}"
    return p.returncode, out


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


def wheels_in_dist():
    """{arch: [(path, its first platform tag)]} of the wheels whose tags name
    one architecture, and {name: the architectures its tags name}."""
    wheels, named_by = {}, {}
    for name in sorted(os.listdir(dist)):
        if not name.endswith(".whl"):
            continue
        m = re.fullmatch(r"tovlek-[0-9.]+-py3-none-([^-]+)\.whl", name)
        platforms = m.group(1).split(".") if m else []
        named = {re.sub(r"^(manylinux_\d+_\d+|manylinux\d+|musllinux_\d+_\d+)_", "", p) for p in platforms}
        named_by[name] = sorted(named)
        if len(named) == 1:
            wheels.setdefault(named.pop(), []).append((os.path.join(dist, name), platforms[0]))
    return wheels, named_by


def tarballs_in_dist():
    return [n for n in sorted(os.listdir(dist)) if re.fullmatch(r"tovlek-[0-9.]+\.tgz", n)]


class Dist(unittest.TestCase):
    """setUpClass installs every package, each while the others install,
    and starts the tests of what it installed; the tests wait for them."""

    @classmethod
    def setUpClass(cls):
        venv = os.path.join(work, "venv")
        python = os.path.join(venv, "bin", "python")
        making_venv = started("python3 -m venv", [sys.executable, "-m", "venv", venv])
        wheels, _ = wheels_in_dist()
        tarballs = tarballs_in_dist()
        # A fresh project for the npm package, installed while the virtual
        # environment is made.
        node, npm = shutil.which("node"), shutil.which("npm")
        project = os.path.join(work, "project")
        installing_npm = None
        cls.no_npm = cls.no_venv = None  # why each could not be installed
        if not node or not npm:
            cls.no_npm = f"the npm package: {'node' if not node else 'npm'} not found (Debian's nodejs and npm)"
        elif tarballs:
            os.makedirs(project)
            with open(os.path.join(project, "package.json"), "w") as f:
                json.dump({"name": "project", "version": "1.0.0", "private": True}, f)
            installing_npm = started(f"npm install --offline {tarballs[0]}",
                                     [npm, "install", "--offline", "--no-audit", "--no-fund",
                                      os.path.join(dist, tarballs[0])], cwd=project)

        cls.installs = []  # (what, status, output) of each install
        installed = []  # (where, arch, path): each binary installed
        cls.module_tests, cls.npm_tests = [], []  # the jobs of the tests started on what was installed
        code, out = finished(making_venv)
        if code != 0:
            cls.no_venv = f"the wheels: no virtual environment with pip here (python3-venv): {out.strip()}"
        else:
            pip = [python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check"]
            # pip picks this machine's wheel; each other one goes, as its
            # first tag's platform, into a directory of its own.
            jobs = [(native, os.path.join(venv, "bin", "tovlek"),
                     started("pip install --no-index --find-links DIST tovlek",
                             [*pip, "--find-links", dist, "tovlek"]))]
            for arch, [(wheel, platform), *more] in sorted(wheels.items()):
                if arch == native or more:
                    continue
                target = os.path.join(work, f"wheel-{arch}")
                jobs.append((arch, os.path.join(target, "bin", "tovlek"),
                             started(f"pip install --platform {platform} {os.path.basename(wheel)}",
                                     [*pip, "--no-deps", "--target", target, "--platform", platform,
                                      "--only-binary=:all:", wheel])))
            for arch, path, job in jobs:
                cls.installs.append((job[0], *finished(job)))
                installed.append((f"{arch} wheel", arch, path))
            # The module drives the binary pip chose, as the wheel test checks it.
            cls.module_tests = [
                started("the native wheel's tovlek.Popen",
                        [python, os.path.join(tests, "controllers", "subprocess_test.py"), "--module", probe]),
                started("the native wheel's module",
                        [python, os.path.join(tests, "packages", "module_test.py"), probe,
                         os.path.realpath(os.path.join(venv, "bin", "tovlek"))], pin=one_cpu)]

        if installing_npm:
            cls.installs.append((installing_npm[0], *finished(installing_npm)))
            root = os.path.join(project, "node_modules", "tovlek")
            installed += [(f"{arch} npm", arch, os.path.join(root, "native", NODE[arch], "tovlek"))
                          for arch in sorted(QEMU)]
            cls.npm_tests = [
                started("the npm package's spawn()",
                        [node, os.path.join(tests, "controllers", "spawn_test.js"), "--package", project, probe]),
                started("the npm package",
                        [node, os.path.join(tests, "packages", "npm_module_test.js"), project, probe], pin=one_cpu)]

        # Each binary installed is its architecture's, and relays and hangs
        # up there, as the controllers' test checks it.
        cls.binaries = []  # (where, path, what is wrong with it or None, the job of its test or why it has none)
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
            job = None
            if not problem:
                command, how = how_to_run(arch, path)
                if command is None:
                    job = f"{where}: not run: {how}"
                else:
                    emulator = ["--emulator", command[0]] if len(command) == 2 else []
                    job = started(f"{where}, {how}",
                                  [sys.executable, os.path.join(tests, "controllers", "subprocess_test.py"),
                                   *emulator, path, probe])
            cls.binaries.append((where, path, problem, job))

    def passes(self, job):
        """Waits for a test of started(): its closing line is shown, and all
        of its output when it fails."""
        code, out = finished(job)
        lines = out.strip().splitlines()
        print(f"{job[0]}: {lines[-1] if lines else '(no output)'}")
        self.assertEqual(code, 0, f"{job[0]}: status {code}:\n{out}")

    def test_a_wheel_per_architecture(self):
        # What the release holds: one wheel for each architecture, its tags
        # naming that architecture alone.
        wheels, named_by = wheels_in_dist()
        for name, named in named_by.items():
            with self.subTest(name):
                self.assertTrue(len(named) == 1 and set(named) <= set(QEMU),
                                f"{name}: its tags name the architectures {named}")
        self.assertTrue(sorted(wheels) == sorted(QEMU) and all(len(w) == 1 for w in wheels.values()),
                        f"the wheels are for {sorted(wheels)}, expected one for each of {sorted(QEMU)}")

    def test_one_npm_package(self):
        tarballs = tarballs_in_dist()
        self.assertEqual(len(tarballs), 1, f"npm packages: {tarballs}, expected one")

    def test_packages_install_offline(self):
        for what, code, out in self.installs:
            with self.subTest(what):
                self.assertEqual(code, 0, f"{what}: status {code}:\n{out}")
        for why in (self.no_venv, self.no_npm):
            if why:
                missing(why)

    def test_installed_binaries_are_their_architectures(self):
        for where, path, problem, _ in self.binaries:
            with self.subTest(where):
                self.assertIsNone(problem, f"{where}: {path}: {problem}")

    def test_installed_binaries_relay_and_hang_up(self):
        for where, _, problem, job in self.binaries:
            if problem:
                continue
            with self.subTest(where):
                if isinstance(job, str):
                    missing(job)
                self.passes(job)

    def all_pass(self, jobs, why_not):
        """Each test of JOBS passes, in a subtest; none are there when the
        package could not be installed, for the reason WHY_NOT."""
        if why_not:
            missing(why_not)
        for job in jobs:
            with self.subTest(job[0]):
                self.passes(job)

    def test_native_wheels_module(self):
        self.all_pass(self.module_tests, self.no_venv)

    def test_npm_packages_spawn(self):
        self.all_pass(self.npm_tests, self.no_npm)


if __name__ == "__main__":
    main("dist")
