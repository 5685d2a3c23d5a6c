#!/usr/bin/env python3
"""packaging/wheel.py builds a wheel for each architecture that follows the
wheel format, carries the binary it was given and the tags of its
architecture, and is the same byte for byte from another directory at
another time. Installed offline into a virtual environment, the native one
puts tovlek on the environment's PATH and a module whose Popen and run hang
the command up and relay its statuses.

    wheel_test.py TOVLEK STRIP PROBE VERSION

Exits 77 (skipped) after the build checks where no virtual environment with
pip can be made (Debian's python3-venv).
"""
import base64
import csv
import email.parser
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from support import ELF, TARGETS, arch_of, binaries, build, clean_env, epoch, native, one_cpu, packaging, \
    rebuilt_elsewhere
from runner import main, missing

tovlek, strip, probe, version = sys.argv[1:5]
module = os.path.join(packaging, "python", "tovlek")
work = dist = bins = printed = None


def setUpModule():
    """Builds a wheel for each architecture, named by its tags: what every
    test reads."""
    global work, dist, bins, printed
    work = tempfile.mkdtemp()
    dist = os.path.join(work, "dist")
    bins = binaries(work, tovlek, strip)
    r = build("wheel.py", version, dist, bins)
    if r.returncode != 0:
        raise AssertionError(f"wheel.py failed: {r.stderr}")
    printed = r.stdout.split()


def tearDownModule():
    shutil.rmtree(work)


# The fields of the core metadata's version 2.1; a later field (License-File,
# say) makes a strict reader refuse the whole file.
METADATA_2_1 = {"Metadata-Version", "Name", "Version", "Platform", "Supported-Platform", "Summary", "Description",
                "Description-Content-Type", "Keywords", "Home-page", "Download-URL", "Author", "Author-email",
                "Maintainer", "Maintainer-email", "License", "Classifier", "Requires-Dist", "Requires-Python",
                "Requires-External", "Project-URL", "Provides-Extra", "Provides-Dist", "Obsoletes-Dist"}


def tags(arch):
    legacy = [] if arch == "riscv64" else [f"manylinux2014_{arch}"]
    return [f"manylinux_2_17_{arch}", *legacy, f"musllinux_1_1_{arch}"]


def wheel_name(arch):
    return f"tovlek-{version}-py3-none-{'.'.join(tags(arch))}.whl"


def tags(arch):
    legacy = [] if arch == "riscv64" else [f"manylinux2014_{arch}"]
    return [f"manylinux_2_17_{arch}", *legacy, f"musllinux_1_1_{arch}"]


def wheel_name(arch):
    return f"tovlek-{version}-py3-none-{'.'.join(tags(arch))}.whl"


class Build(unittest.TestCase):
    def test_arches_follow_the_standards(self):
        # cmake/arches, from which the builders take each architecture's ELF
        # header and tags, says what the ELF standard and the tags' rules say.
        self.assertEqual({a: t.elf for a, t in TARGETS.items()}, ELF,
                         "cmake/arches's ELF fields are not the standard's")
        self.assertEqual({a: t.wheel_tags for a, t in TARGETS.items()}, {a: tags(a) for a in ELF},
                         "cmake/arches's wheel tags are not manylinux_2_17, manylinux2014 (but on riscv64) "
                         "and musllinux_1_1")

    def test_a_wheel_per_architecture_named_by_its_tags(self):
        self.assertEqual(printed, [os.path.join(dist, wheel_name(a)) for a in sorted(ELF)],
                         f"wheel.py printed {printed}")
        self.assertEqual(sorted(os.listdir(dist)), sorted(wheel_name(a) for a in ELF),
                         f"dist holds {os.listdir(dist)}")

    def test_wheels_follow_the_format(self):
        for arch in ELF:
            path = os.path.join(dist, wheel_name(arch))
            if os.path.exists(path):
                with self.subTest(arch):
                    self.check_wheel(arch, path)

    def check_wheel(self, arch, path):
        z = zipfile.ZipFile(path)
        names = [i.filename for i in z.infolist()]
        info = f"tovlek-{version}.dist-info/"
        data = {n: z.read(n) for n in names}
        what = os.path.basename(path)

        # Order: sorted, the .dist-info last and its RECORD last of all.
        body = [n for n in names if not n.startswith(info)]
        meta = [n for n in names if n.startswith(info)]
        self.assertTrue(names == body + meta and body == sorted(body) and names[-1] == info + "RECORD",
                        f"{what}: entries out of order: {names}")
        scripts = f"tovlek-{version}.data/scripts/"
        want = {scripts + "tovlek", "tovlek/__init__.py", "tovlek/__main__.py", "tovlek/py.typed"}
        want |= {info + n for n in ("LICENSE", "METADATA", "WHEEL", "RECORD")}
        self.assertTrue(set(names) == want and len(names) == len(want), f"{what}: entries {names}")

        # Fixed modes and times; the epoch as UTC, whatever the zone.
        when = time.gmtime(epoch)[:6]
        for i in z.infolist():
            with self.subTest(i.filename):
                mode = 0o100755 if i.filename.startswith(scripts) else 0o100644
                self.assertEqual(i.date_time, when, f"{what}: {i.filename} dated {i.date_time}, expected {when}")
                self.assertTrue(i.create_system == 3 and i.external_attr >> 16 == mode,
                                f"{what}: {i.filename} mode {i.external_attr >> 16:o}, expected {mode:o}")

        # RECORD: every other entry once, with its hash and size; itself unhashed.
        rows = list(csv.reader(io.StringIO(data[info + "RECORD"].decode())))
        listed = {r[0]: r[1:] for r in rows}
        self.assertTrue(len(rows) == len(names) and set(listed) == set(names),
                        f"{what}: RECORD lists {sorted(listed)}")
        for n in names:
            with self.subTest(n):
                if n == info + "RECORD":
                    self.assertEqual(listed.get(n), ["", ""], f"{what}: RECORD's own row {listed.get(n)}")
                    continue
                digest = base64.urlsafe_b64encode(hashlib.sha256(data[n]).digest()).rstrip(b"=").decode()
                self.assertEqual(listed.get(n), [f"sha256={digest}", str(len(data[n]))], f"{what}: RECORD row of {n}")

        # WHEEL and METADATA.
        wheel = email.parser.Parser().parsestr(data[info + "WHEEL"].decode())
        self.assertTrue(wheel["Wheel-Version"] == "1.0" and wheel["Root-Is-Purelib"] == "false",
                        f"{what}: WHEEL {dict(wheel)}")
        self.assertEqual(wheel.get_all("Tag"), [f"py3-none-{t}" for t in tags(arch)],
                         f"{what}: WHEEL tags {wheel.get_all('Tag')}")
        meta = email.parser.Parser().parsestr(data[info + "METADATA"].decode())
        self.assertEqual((meta["Metadata-Version"], meta["Name"], meta["Version"]), ("2.1", "tovlek", version),
                         f"{what}: METADATA {meta['Metadata-Version']} {meta['Name']} {meta['Version']}")
        self.assertTrue(meta["License"] == "MIT" and meta.get_payload().startswith("Commands that are hung up"),
                        f"{what}: METADATA licence or description")
        self.assertLessEqual(set(meta.keys()), METADATA_2_1,
                             f"{what}: METADATA fields not of version 2.1: {set(meta.keys()) - METADATA_2_1}")

        # The binary given, of the architecture the tags name; the module as it is.
        binary = data.get(scripts + "tovlek", b"")
        self.assertTrue(binary == open(bins[arch], "rb").read() and arch_of(binary) == arch,
                        f"{what}: holds a binary for {arch_of(binary)}, not the {arch} one given")
        for m in ("__init__.py", "__main__.py", "py.typed"):
            self.assertEqual(data.get(f"tovlek/{m}"), open(os.path.join(module, m), "rb").read(), f"{what}: tovlek/{m}")

    def test_reproducible_elsewhere(self):
        differ = rebuilt_elsewhere("wheel.py", version, bins, dist)
        self.assertEqual(differ, [], f"not reproducible: {differ}")

    def test_times_follow_source_date_epoch(self):
        r = build("wheel.py", version, os.path.join(work, "later"), {native: bins[native]},
                  env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch + 86400)))
        later = {i.date_time for p in r.stdout.split() for i in zipfile.ZipFile(p).infolist()}
        self.assertTrue(r.returncode == 0 and later == {time.gmtime(epoch + 86400)[:6]},
                        "the times do not follow SOURCE_DATE_EPOCH")

    def test_refusals_say_why(self):
        # What the builders refuse, each with a message that says why.
        wrong = next(a for a in ELF if a != native)
        refusals = [
            ({wrong: bins[native]}, {}, f"is a binary for {native}, not {wrong}"),
            ({"mips": bins[native]}, {}, "expected ARCH=PATH"),
            ({native: os.path.join(work, "missing")}, {}, "No such file"),
            ({native: bins[native]}, {"version": "1.0"}, "expected MAJOR.MINOR.PATCH"),
            ({native: bins[native]}, {"SOURCE_DATE_EPOCH": None}, "SOURCE_DATE_EPOCH is not set"),
            ({native: bins[native]}, {"SOURCE_DATE_EPOCH": "yesterday"}, "SOURCE_DATE_EPOCH is not set"),
        ]
        for i, (given, change, reason) in enumerate(refusals):
            with self.subTest(reason=reason, change=change):
                env = dict(os.environ, SOURCE_DATE_EPOCH=change.get("SOURCE_DATE_EPOCH") or str(epoch))
                if "SOURCE_DATE_EPOCH" in change and not change["SOURCE_DATE_EPOCH"]:
                    del env["SOURCE_DATE_EPOCH"]
                out = os.path.join(work, f"refused-{i}")
                r = build("wheel.py", change.get("version", version), out, given, env=env)
                wrote = os.path.isdir(out) and os.listdir(out)
                self.assertTrue(r.returncode != 0 and reason in r.stderr and not wrote,
                                f"{given} {change}: status {r.returncode}, {r.stderr.strip()!r}, "
                                f"expected a refusal: {reason}")

    def test_module_types(self):
        # As a type checker reads them, on the oldest Python the wheel
        # supports and on this one: the module itself, and user code whose
        # every type is asserted and every misuse must be an error.
        mypy = shutil.which("mypy")
        if not mypy:
            self.skipTest("not checked: the module's types (mypy not found)")
        uses = os.path.join(os.path.dirname(os.path.abspath(__file__)), "types", "uses.py")
        for py in ("3.8", f"{sys.version_info[0]}.{sys.version_info[1]}"):
            with self.subTest(py):
                r = subprocess.run([mypy, "--strict", "--python-version", py, "--cache-dir", os.devnull, module, uses],
                                   env=dict(os.environ, MYPYPATH=os.path.dirname(module)),
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, f"mypy --strict --python-version {py}: {r.stdout}{r.stderr}")


class Install(unittest.TestCase):
    """A virtual environment, pip with no index, and nothing else; the
    native wheel installed once, in setUpClass, for every test."""

    @classmethod
    def setUpClass(cls):
        venv = os.path.join(work, "venv")
        cls.env = clean_env()
        r = subprocess.run([sys.executable, "-m", "venv", venv], env=cls.env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            missing(f"no virtual environment with pip here (python3-venv): {r.stderr.strip()}")
        cls.venv = venv
        cls.python = os.path.join(venv, "bin", "python")
        cls.installed = os.path.join(venv, "bin", "tovlek")
        # pip picks the wheel of this machine's architecture among them all.
        cls.wrong = next(a for a in ELF if a != native)
        cls.refused = cls.pip(os.path.join(dist, wheel_name(cls.wrong)))
        cls.installing = cls.pip("--find-links", dist, "tovlek")

    @classmethod
    def pip(cls, *args):
        return subprocess.run([cls.python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                               *args], env=cls.env, capture_output=True, text=True, timeout=120)

    def test_pip_refuses_another_architectures_wheel(self):
        # The tags match what each binary was built for.
        r = self.refused
        self.assertTrue(r.returncode != 0 and "not a supported wheel" in r.stderr,
                        f"pip installed the {self.wrong} wheel: {r.stderr}")

    def test_pip_installs_the_native_wheel(self):
        r = self.installing
        self.assertEqual(r.returncode, 0, f"pip install --no-index: {r.stdout}{r.stderr}")
        self.assertTrue(os.access(self.installed, os.X_OK)
                        and open(self.installed, "rb").read() == open(bins[native], "rb").read(),
                        f"the venv's tovlek is not the {native} binary")

    def test_target_finds_the_binary_where_pip_moved_it(self):
        # pip install --target.
        target = os.path.join(work, "target")
        self.pip("--target", target, os.path.join(dist, wheel_name(native)))
        r = subprocess.run([self.python, "-c", "import tovlek; print(tovlek.executable)"],
                           env=dict(self.env, PYTHONPATH=target), capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, os.path.join(target, "bin", "tovlek") + "\n",
                         f"--target: executable {r.stdout!r} {r.stderr!r}")

    def test_tovlek_on_the_environments_path(self):
        # Found by name, and it relays a status.
        path = os.path.join(self.venv, "bin") + os.pathsep + os.environ.get("PATH", "")
        with open(os.devnull) as null:
            r = subprocess.run(["sh", "-c", 'tovlek "$0" exit 3 </dev/zero', probe], env=dict(self.env, PATH=path),
                               stdin=null, timeout=20)
        self.assertEqual(r.returncode, 3, f"tovlek on the venv's PATH: status {r.returncode}, expected 3")

    def test_python_m_tovlek_prints_the_path(self):
        r = subprocess.run([self.python, "-m", "tovlek"], env=self.env, capture_output=True, text=True, timeout=20)
        self.assertTrue(r.returncode == 0 and r.stdout == os.path.realpath(self.installed) + "\n",
                        f"python -m tovlek: {r.returncode} {r.stdout!r} {r.stderr!r}")

    def test_module_drives_the_binary(self):
        # As the controllers do, and more.
        for script, args, pin in (("controllers/subprocess_test.py", ["--module", probe], None),
                                  ("packages/module_test.py", [probe, os.path.realpath(self.installed)], one_cpu)):
            with self.subTest(script):
                r = subprocess.run([self.python, os.path.join(os.path.dirname(packaging), "tests", script), *args],
                                   env=self.env, capture_output=True, text=True, timeout=120, preexec_fn=pin)
                lines = r.stderr.strip().splitlines()
                print(f"{script}: {lines[-1] if lines else '(no output)'}")
                self.assertEqual(r.returncode, 0, f"{script}: {r.stdout}{r.stderr}")


if __name__ == "__main__":
    main("wheel")
