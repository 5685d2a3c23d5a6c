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
import zipfile

from support import ELF, TARGETS, Tally, arch_of, binaries, build, clean_env, epoch, native, one_cpu, packaging, \
    rebuilt_elsewhere

tovlek, strip, probe, version = sys.argv[1:5]
tally = Tally("wheel")
check = tally.check
work = tempfile.mkdtemp()
dist = os.path.join(work, "dist")
bins = binaries(work, tovlek, strip)
module = os.path.join(packaging, "python", "tovlek")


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


# cmake/arches, from which the builders take each architecture's ELF header
# and tags, says what the ELF standard and the tags' rules say.
check({a: t.elf for a, t in TARGETS.items()} == ELF, "cmake/arches's ELF fields are not the standard's")
check({a: t.wheel_tags for a, t in TARGETS.items()} == {a: tags(a) for a in ELF},
      "cmake/arches's wheel tags are not manylinux_2_17, manylinux2014 (but on riscv64) and musllinux_1_1")


def check_wheel(arch, path):
    z = zipfile.ZipFile(path)
    names = [i.filename for i in z.infolist()]
    info = f"tovlek-{version}.dist-info/"
    data = {n: z.read(n) for n in names}
    what = os.path.basename(path)

    # Order: sorted, the .dist-info last and its RECORD last of all.
    body = [n for n in names if not n.startswith(info)]
    meta = [n for n in names if n.startswith(info)]
    check(names == body + meta and body == sorted(body) and names[-1] == info + "RECORD",
          f"{what}: entries out of order: {names}")
    scripts = f"tovlek-{version}.data/scripts/"
    want = {scripts + "tovlek", "tovlek/__init__.py", "tovlek/__main__.py", "tovlek/py.typed"}
    want |= {info + n for n in ("LICENSE", "METADATA", "WHEEL", "RECORD")}
    check(set(names) == want and len(names) == len(want), f"{what}: entries {names}")

    # Fixed modes and times; the epoch as UTC, whatever the zone.
    when = time.gmtime(epoch)[:6]
    for i in z.infolist():
        mode = 0o100755 if i.filename.startswith(scripts) else 0o100644
        check(i.date_time == when, f"{what}: {i.filename} dated {i.date_time}, expected {when}")
        check(i.create_system == 3 and i.external_attr >> 16 == mode,
              f"{what}: {i.filename} mode {i.external_attr >> 16:o}, expected {mode:o}")

    # RECORD: every other entry once, with its hash and size; itself unhashed.
    rows = list(csv.reader(io.StringIO(data[info + "RECORD"].decode())))
    listed = {r[0]: r[1:] for r in rows}
    check(len(rows) == len(names) and set(listed) == set(names), f"{what}: RECORD lists {sorted(listed)}")
    for n in names:
        if n == info + "RECORD":
            check(listed.get(n) == ["", ""], f"{what}: RECORD's own row {listed.get(n)}")
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(data[n]).digest()).rstrip(b"=").decode()
        check(listed.get(n) == [f"sha256={digest}", str(len(data[n]))], f"{what}: RECORD row of {n}")

    # WHEEL and METADATA.
    wheel = email.parser.Parser().parsestr(data[info + "WHEEL"].decode())
    check(wheel["Wheel-Version"] == "1.0" and wheel["Root-Is-Purelib"] == "false",
          f"{what}: WHEEL {dict(wheel)}")
    check(wheel.get_all("Tag") == [f"py3-none-{t}" for t in tags(arch)], f"{what}: WHEEL tags {wheel.get_all('Tag')}")
    meta = email.parser.Parser().parsestr(data[info + "METADATA"].decode())
    check((meta["Metadata-Version"], meta["Name"], meta["Version"]) == ("2.1", "tovlek", version),
          f"{what}: METADATA {meta['Metadata-Version']} {meta['Name']} {meta['Version']}")
    check(meta["License"] == "MIT" and meta.get_payload().startswith("Commands that are hung up"),
          f"{what}: METADATA licence or description")
    check(set(meta.keys()) <= METADATA_2_1, f"{what}: METADATA fields not of version 2.1: {set(meta.keys()) - METADATA_2_1}")

    # The binary given, of the architecture the tags name; the module as it is.
    binary = data.get(scripts + "tovlek", b"")
    check(binary == open(bins[arch], "rb").read() and arch_of(binary) == arch,
          f"{what}: holds a binary for {arch_of(binary)}, not the {arch} one given")
    for m in ("__init__.py", "__main__.py", "py.typed"):
        check(data.get(f"tovlek/{m}") == open(os.path.join(module, m), "rb").read(), f"{what}: tovlek/{m}")


# Build: a wheel for each architecture, named by its tags.
r = build("wheel.py", version, dist, bins)
check(r.returncode == 0, f"wheel.py failed: {r.stderr}")
if r.returncode != 0:
    tally.finish()
printed = r.stdout.split()
check(printed == [os.path.join(dist, wheel_name(a)) for a in sorted(ELF)], f"wheel.py printed {printed}")
check(sorted(os.listdir(dist)) == sorted(wheel_name(a) for a in ELF), f"dist holds {os.listdir(dist)}")
for arch in ELF:
    if os.path.exists(os.path.join(dist, wheel_name(arch))):
        check_wheel(arch, os.path.join(dist, wheel_name(arch)))

differ = rebuilt_elsewhere("wheel.py", version, bins, dist)
check(differ == [], f"not reproducible: {differ}")
r = build("wheel.py", version, os.path.join(work, "later"), {native: bins[native]},
          env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch + 86400)))
later = {i.date_time for p in r.stdout.split() for i in zipfile.ZipFile(p).infolist()}
check(r.returncode == 0 and later == {time.gmtime(epoch + 86400)[:6]}, "the times do not follow SOURCE_DATE_EPOCH")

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
    env = dict(os.environ, SOURCE_DATE_EPOCH=change.get("SOURCE_DATE_EPOCH") or str(epoch))
    if "SOURCE_DATE_EPOCH" in change and not change["SOURCE_DATE_EPOCH"]:
        del env["SOURCE_DATE_EPOCH"]
    out = os.path.join(work, f"refused-{i}")
    r = build("wheel.py", change.get("version", version), out, given, env=env)
    wrote = os.path.isdir(out) and os.listdir(out)
    check(r.returncode != 0 and reason in r.stderr and not wrote,
          f"{given} {change}: status {r.returncode}, {r.stderr.strip()!r}, expected a refusal: {reason}")

# The module's types, as a type checker reads them.
mypy = shutil.which("mypy")
if mypy:
    r = subprocess.run([mypy, "--strict", "--python-version", "3.8", "--cache-dir", os.devnull, module],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"mypy --strict: {r.stdout}{r.stderr}")
else:
    print("not checked: the module's types (mypy not found)")

# Install: a virtual environment, pip with no index, and nothing else.
venv = os.path.join(work, "venv")
env = clean_env()
r = subprocess.run([sys.executable, "-m", "venv", venv], env=env, capture_output=True, text=True, timeout=120)
if r.returncode != 0:
    print(f"SKIP: no virtual environment with pip here (python3-venv): {r.stderr.strip()}")
    shutil.rmtree(work)
    if tally.failures:
        tally.finish()
    sys.exit(77)
python = os.path.join(venv, "bin", "python")
installed = os.path.join(venv, "bin", "tovlek")


def pip(*args):
    return subprocess.run([python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                           *args], env=env, capture_output=True, text=True, timeout=120)


# pip picks the wheel of this machine's architecture among them all, and
# refuses another's: the tags match what each binary was built for.
r = pip(os.path.join(dist, wheel_name(wrong)))
check(r.returncode != 0 and "not a supported wheel" in r.stderr, f"pip installed the {wrong} wheel: {r.stderr}")
r = pip("--find-links", dist, "tovlek")
check(r.returncode == 0, f"pip install --no-index: {r.stdout}{r.stderr}")
check(os.access(installed, os.X_OK) and open(installed, "rb").read() == open(bins[native], "rb").read(),
      f"the venv's tovlek is not the {native} binary")

# pip install --target: the module finds the binary where pip moved it.
target = os.path.join(work, "target")
r = pip("--target", target, os.path.join(dist, wheel_name(native)))
r = subprocess.run([python, "-c", "import tovlek; print(tovlek.executable)"], env=dict(env, PYTHONPATH=target),
                   capture_output=True, text=True, timeout=20)
check(r.stdout == os.path.join(target, "bin", "tovlek") + "\n", f"--target: executable {r.stdout!r} {r.stderr!r}")

# tovlek on the environment's PATH: found by name, and it relays a status.
path = os.path.join(venv, "bin") + os.pathsep + os.environ.get("PATH", "")
with open(os.devnull) as null:
    r = subprocess.run(["sh", "-c", 'tovlek "$0" exit 3 </dev/zero', probe], env=dict(env, PATH=path),
                       stdin=null, timeout=20)
check(r.returncode == 3, f"tovlek on the venv's PATH: status {r.returncode}, expected 3")

# python -m tovlek prints the path.
r = subprocess.run([python, "-m", "tovlek"], env=env, capture_output=True, text=True, timeout=20)
check(r.returncode == 0 and r.stdout == os.path.realpath(installed) + "\n",
      f"python -m tovlek: {r.returncode} {r.stdout!r} {r.stderr!r}")

# The module drives the binary as the controllers do, and more.
for script, args, pin in (("controllers/subprocess_test.py", ["--module", probe], None),
                          ("packages/module_test.py", [probe, os.path.realpath(installed)], one_cpu)):
    r = subprocess.run([python, os.path.join(os.path.dirname(packaging), "tests", script), *args],
                       env=env, capture_output=True, text=True, timeout=120, preexec_fn=pin)
    print(r.stdout, end="")
    check(r.returncode == 0, f"{script}: {r.stderr}")

shutil.rmtree(work)
tally.finish()
