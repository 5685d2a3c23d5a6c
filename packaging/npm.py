#!/usr/bin/env python3
"""Builds tovlek's npm package: one tarball that carries the binary of every
architecture given, under native/<process.arch>/tovlek, beside the module
that picks one at run time (packaging/npm/).

    packaging/npm.py --version V --out DIR --binary ARCH=PATH...

Prints the tarball's path. npm pack makes it, from a staging directory in
which every file gets a fixed mode. npm pack itself orders the entries and
gives every one the same fixed time of its own, so the tarball is the same
from any directory at any time: unlike the wheels, it takes nothing from
SOURCE_DATE_EPOCH.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from targets import TARGETS, fail, parse_args  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
package_dir = os.path.join(here, "npm")


def put(src: str, dst: str, mode: int) -> None:
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def main() -> None:
    version, out, binaries = parse_args("Build tovlek's npm package, with a binary for each architecture.", epoch=False)
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    with tempfile.TemporaryDirectory() as tmp:
        stage = os.path.join(tmp, "package")
        for name, mode in (("index.js", 0o644), ("index.d.ts", 0o644), ("README.md", 0o644), ("bin/tovlek", 0o755)):
            put(os.path.join(package_dir, name), os.path.join(stage, name), mode)
        put(os.path.join(here, "..", "LICENSE"), os.path.join(stage, "LICENSE"), 0o644)
        with open(os.path.join(package_dir, "package.json")) as f:
            manifest = json.load(f)
        manifest["version"] = version
        # npm refuses the package on a machine of another architecture than
        # those it carries, rather than failing at run time.
        manifest["cpu"] = [TARGETS[arch].node_arch for arch, _ in binaries]
        with open(os.path.join(stage, "package.json"), "w") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
        os.chmod(os.path.join(stage, "package.json"), 0o644)
        for arch, binary in binaries:
            put(binary, os.path.join(stage, "native", TARGETS[arch].node_arch, "tovlek"), 0o755)
        # A cache of its own: npm keeps logs there, and it must not reach
        # for anything, so it runs offline.
        env = dict(os.environ, npm_config_cache=os.path.join(tmp, "cache"),
                   npm_config_update_notifier="false", npm_config_fund="false")
        r = subprocess.run(["npm", "pack", "--offline", "--ignore-scripts", "--silent",
                            "--pack-destination", out], cwd=stage, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            fail(f"npm pack failed ({r.returncode}): {r.stderr.strip()}")
    path = os.path.join(out, f"tovlek-{version}.tgz")
    if not os.path.isfile(path):
        fail(f"npm pack did not write {path}: {r.stdout.strip()}")
    print(path)


if __name__ == "__main__":
    main()
