#!/usr/bin/env python3
"""packaging/npm.py builds one npm package that carries every
architecture's binary under the name process.arch gives it, with fixed
modes, no install script and no dependency, the same byte for byte from
another directory at another time. Installed offline into a fresh project,
its spawn() hangs the command up and relays its statuses, and the package
keeps the promises of its documentation and its types.

    npm_test.py TOVLEK STRIP PROBE VERSION

Exits 77 (skipped) where node or npm is not installed.
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from support import ELF, NODE, TARGETS, Tally, binaries, build, clean_env, one_cpu, rebuilt_elsewhere

tovlek, strip, probe, version = sys.argv[1:5]
node, npm = shutil.which("node"), shutil.which("npm")
if not node or not npm:
    print(f"SKIP: {'node' if not node else 'npm'} not found (Debian's nodejs and npm)")
    sys.exit(77)
tally = Tally("npm")
check = tally.check
work = tempfile.mkdtemp()
dist = os.path.join(work, "dist")
bins = binaries(work, tovlek, strip)
check({a: t.node_arch for a, t in TARGETS.items()} == NODE, "cmake/arches's process.arch names are not Node.js's")
tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

r = build("npm.py", version, dist, bins)
tarball = os.path.join(dist, f"tovlek-{version}.tgz")
check(r.returncode == 0 and r.stdout == tarball + "\n", f"npm.py: {r.returncode} {r.stdout!r} {r.stderr}")
if r.returncode != 0:
    tally.finish()
check(os.listdir(dist) == [os.path.basename(tarball)], f"dist holds {os.listdir(dist)}")

with tarfile.open(tarball) as t:
    members = {m.name: m for m in t.getmembers()}
    native_files = {f"package/native/{NODE[a]}/tovlek": a for a in ELF}
    docs = {f"package/{n}" for n in ("package.json", "index.js", "index.d.ts", "README.md", "LICENSE")}
    check(set(members) == docs | set(native_files), f"entries: {sorted(members)}")
    for name, m in members.items():
        mode = 0o755 if name in native_files else 0o644
        check(m.isfile() and m.mode == mode, f"{name}: mode {m.mode:o}, expected {mode:o}")
    check(len({m.mtime for m in members.values()}) == 1, "entries with differing times")
    for name, arch in native_files.items():
        if name in members:
            check(t.extractfile(name).read() == open(bins[arch], "rb").read(),
                  f"{name} is not the {arch} binary given")
    manifest = json.load(t.extractfile("package/package.json"))
check(manifest["version"] == version, f"package.json version {manifest['version']}, expected {version}")
check(not manifest.get("scripts") and not manifest.get("dependencies"),
      f"package.json has scripts or dependencies: {manifest.get('scripts')} {manifest.get('dependencies')}")

differ = rebuilt_elsewhere("npm.py", version, bins, dist)
check(differ == [], f"not reproducible: {differ}")

# Install into a fresh project, offline, from an empty cache: nothing can be
# downloaded.
project = os.path.join(work, "project")
os.makedirs(project)
with open(os.path.join(project, "package.json"), "w") as f:
    json.dump({"name": "project", "version": "1.0.0", "private": True}, f)
env = clean_env(npm_config_cache=os.path.join(work, "cache"), npm_config_update_notifier="false")
r = subprocess.run([npm, "install", "--offline", "--no-audit", "--no-fund", tarball], cwd=project, env=env,
                   capture_output=True, text=True, timeout=120)
check(r.returncode == 0, f"npm install --offline: {r.stdout}{r.stderr}")

for script, args, pin in (("controllers/spawn_test.js", ["--package", project, probe], None),
                          ("packages/npm_module_test.js", [project, probe], one_cpu)):
    r = subprocess.run([node, os.path.join(tests, script), *args], env=env, capture_output=True, text=True,
                       timeout=120, preexec_fn=pin)
    print(r.stdout, end="")
    check(r.returncode == 0, f"{script}: {r.stderr}")

# The types: a program that uses the package as documented compiles, and one
# that misuses it does not. Node's own types are not at hand offline: a
# stand-in for the few of child_process's that the package names.
tsc = shutil.which("tsc")
if tsc:
    shutil.copytree(os.path.join(tests, "packages", "types"), os.path.join(project, "types"))
    r = subprocess.run([tsc, "-p", "types"], cwd=project, env=env, capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"tsc: {r.stdout}{r.stderr}")
else:
    print("not checked: the declaration file (tsc not found: Debian's node-typescript)")

shutil.rmtree(work)
tally.finish()
