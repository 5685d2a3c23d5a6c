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
import unittest

from support import ELF, NODE, TARGETS, binaries, build, clean_env, one_cpu, rebuilt_elsewhere
from runner import main, missing

tovlek, strip, probe, version = sys.argv[1:5]
node, npm = shutil.which("node"), shutil.which("npm")
tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
work = dist = bins = built = tarball = None


def setUpModule():
    """Builds the package: what every test reads."""
    global work, dist, bins, built, tarball
    if not node or not npm:
        missing(f"{'node' if not node else 'npm'} not found (Debian's nodejs and npm)")
    work = tempfile.mkdtemp()
    dist = os.path.join(work, "dist")
    bins = binaries(work, tovlek, strip)
    built = build("npm.py", version, dist, bins)
    tarball = os.path.join(dist, f"tovlek-{version}.tgz")
    if built.returncode != 0:
        raise AssertionError(f"npm.py: {built.returncode} {built.stdout!r} {built.stderr}")


def tearDownModule():
    shutil.rmtree(work)


class Package(unittest.TestCase):
    def test_arches_names_are_nodes(self):
        self.assertEqual({a: t.node_arch for a, t in TARGETS.items()}, NODE,
                         "cmake/arches's process.arch names are not Node.js's")

    def test_one_tarball_printed(self):
        r = built
        self.assertTrue(r.returncode == 0 and r.stdout == tarball + "\n",
                        f"npm.py: {r.returncode} {r.stdout!r} {r.stderr}")
        self.assertEqual(os.listdir(dist), [os.path.basename(tarball)], f"dist holds {os.listdir(dist)}")

    def test_entries_modes_and_binaries(self):
        with tarfile.open(tarball) as t:
            members = {m.name: m for m in t.getmembers()}
            native_files = {f"package/native/{NODE[a]}/tovlek": a for a in ELF}
            docs = {f"package/{n}" for n in ("package.json", "index.js", "index.d.ts", "README.md", "LICENSE")}
            self.assertEqual(set(members), docs | set(native_files) | {"package/bin/tovlek"},
                             f"entries: {sorted(members)}")
            for name, m in members.items():
                with self.subTest(name):
                    mode = 0o755 if name in native_files or name == "package/bin/tovlek" else 0o644
                    self.assertTrue(m.isfile() and m.mode == mode, f"{name}: mode {m.mode:o}, expected {mode:o}")
            self.assertEqual(len({m.mtime for m in members.values()}), 1, "entries with differing times")
            for name, arch in native_files.items():
                if name in members:
                    with self.subTest(name):
                        self.assertTrue(t.extractfile(name).read() == open(bins[arch], "rb").read(),
                                        f"{name} is not the {arch} binary given")

    def test_manifest(self):
        with tarfile.open(tarball) as t:
            manifest = json.load(t.extractfile("package/package.json"))
        self.assertEqual(manifest["version"], version,
                         f"package.json version {manifest['version']}, expected {version}")
        self.assertTrue(not manifest.get("scripts") and not manifest.get("dependencies"),
                        f"package.json has scripts or dependencies: {manifest.get('scripts')} "
                        f"{manifest.get('dependencies')}")
        # npm installs it only where one of its binaries runs, and links its command.
        self.assertTrue(manifest.get("os") == ["linux"] and sorted(manifest.get("cpu", [])) == sorted(NODE.values()),
                        f"package.json os {manifest.get('os')}, cpu {manifest.get('cpu')}")
        self.assertEqual(manifest.get("bin"), {"tovlek": "bin/tovlek"}, f"package.json bin {manifest.get('bin')}")

    def test_reproducible_elsewhere(self):
        differ = rebuilt_elsewhere("npm.py", version, bins, dist)
        self.assertEqual(differ, [], f"not reproducible: {differ}")


class Installed(unittest.TestCase):
    """Installed into a fresh project, offline, from an empty cache: nothing
    can be downloaded. setUpClass installs it once, for every test."""

    @classmethod
    def setUpClass(cls):
        cls.project = os.path.join(work, "project")
        os.makedirs(cls.project)
        with open(os.path.join(cls.project, "package.json"), "w") as f:
            json.dump({"name": "project", "version": "1.0.0", "private": True}, f)
        cls.env = clean_env(npm_config_cache=os.path.join(work, "cache"), npm_config_update_notifier="false")
        cls.installing = subprocess.run([npm, "install", "--offline", "--no-audit", "--no-fund", tarball],
                                        cwd=cls.project, env=cls.env, capture_output=True, text=True, timeout=120)

    def test_installs_offline(self):
        r = self.installing
        self.assertEqual(r.returncode, 0, f"npm install --offline: {r.stdout}{r.stderr}")

    def test_spawn_drives_the_binary(self):
        for script, args, pin in (("controllers/spawn_test.js", ["--package", self.project, probe], None),
                                  ("packages/npm_module_test.js", [self.project, probe], one_cpu)):
            with self.subTest(script):
                r = subprocess.run([node, os.path.join(tests, script), *args], env=self.env, capture_output=True,
                                   text=True, timeout=120, preexec_fn=pin)
                print(r.stdout, end="")
                self.assertEqual(r.returncode, 0, f"{script}: {r.stderr}")

    def test_types(self):
        # Against Node's own (@types/node from the npm registry, which
        # tests/provision installs globally): programs that use the package
        # as documented compile with tsc --strict in each resolution mode,
        # their misuses do not, and what they compile to runs, CommonJS and
        # ES module alike.
        project, env = self.project, self.env
        tsc = shutil.which("tsc")
        types_node = os.path.join(subprocess.run([npm, "root", "--global"], capture_output=True, text=True, env=env,
                                                 timeout=60).stdout.strip(), "@types", "node")
        if not tsc:
            self.skipTest("not checked: the declaration file (tsc not found: Debian's node-typescript)")
        if not os.path.isfile(os.path.join(types_node, "package.json")):
            self.skipTest(f"not checked: the declaration file (no @types/node in {os.path.dirname(types_node)}: "
                          "npm install --global @types/node, as tests/provision does)")
        os.makedirs(os.path.join(project, "node_modules", "@types"), exist_ok=True)
        os.symlink(types_node, os.path.join(project, "node_modules", "@types", "node"))
        types = os.path.join(project, "types")
        shutil.copytree(os.path.join(tests, "packages", "types"), types, ignore=shutil.ignore_patterns("*.py"))
        for mode, outputs in (("commonjs", {"uses.js": "commonjs"}),
                              ("node16", {"uses.js": "commonjs", "uses.mjs": "module"}),
                              ("nodenext", {"uses.js": "commonjs", "uses.mjs": "module"})):
            with self.subTest(mode):
                config = "tsconfig.json" if mode == "commonjs" else f"tsconfig.{mode}.json"
                r = subprocess.run([tsc, "-p", os.path.join("types", config)], cwd=project, env=env,
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, f"tsc --strict, {mode}: {r.stdout}{r.stderr}")
                for name, kind in outputs.items():
                    with self.subTest(name):
                        out = os.path.join(types, "out", mode, name)
                        r = subprocess.run([node, out], cwd=project, env=env, capture_output=True, text=True,
                                           timeout=60)
                        extra = " true" if kind == "module" else ""
                        self.assertEqual(r.stdout, f"{kind}: function function string{extra}\n",
                                         f"{mode}: {name} as compiled: {r.stdout!r} {r.stderr.strip()}")


if __name__ == "__main__":
    main("npm")
