#!/usr/bin/env python3
"""Builds tovlek's wheels: one for each architecture, holding the binary as
the environment's tovlek script and the tovlek module that finds it.

    SOURCE_DATE_EPOCH=T packaging/wheel.py --version V --out DIR --binary ARCH=PATH...

Prints the path of each wheel it writes. The binary is static, so it needs
no particular C library: each wheel carries the manylinux and musllinux
tags that cmake/arches gives its architecture, and py3-none, since the
module is pure Python.

The archive is made here with zipfile rather than by a build backend, so
that every byte is accounted for: entries sorted (the .dist-info last, its
RECORD last of all), fixed modes, every timestamp SOURCE_DATE_EPOCH.
"""
import ast
import base64
import csv
import hashlib
import io
import os
import stat
import sys
import time
import zipfile
from typing import List, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from targets import TARGETS, parse_args, source_date_epoch  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
module_dir = os.path.join(here, "python", "tovlek")
# Listed rather than globbed: a __pycache__ left by a test run stays out.
module_files = ["__init__.py", "__main__.py", "py.typed"]
summary = "Run a command and hang it up when standard input ends"


def metadata(version: str) -> bytes:
    with open(os.path.join(module_dir, "__init__.py")) as f:
        description = ast.get_docstring(ast.parse(f.read()), clean=True)
    fields = [
        ("Metadata-Version", "2.1"),
        ("Name", "tovlek"),
        ("Version", version),
        ("Summary", summary),
        ("Author", "the tovlek developers"),
        ("License", "MIT"),
        ("Requires-Python", ">=3.8"),
        ("Description-Content-Type", "text/plain"),
        ("Classifier", "License :: OSI Approved :: MIT License"),
        ("Classifier", "Operating System :: POSIX :: Linux"),
        ("Classifier", "Programming Language :: Python :: 3"),
        ("Classifier", "Typing :: Typed"),
    ]
    head = "".join(f"{k}: {v}\n" for k, v in fields)
    return f"{head}\n{description}\n".encode()


def wheel_file(tags: List[str]) -> bytes:
    lines = ["Wheel-Version: 1.0", "Generator: tovlek packaging/wheel.py",
             # Holds a binary: platform-specific, so installed into platlib.
             "Root-Is-Purelib: false"]
    lines += [f"Tag: py3-none-{t}" for t in tags]
    return ("\n".join(lines) + "\n").encode()


def record(entries: List[Tuple[str, bytes, int]], record_name: str) -> bytes:
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    for name, data, _ in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        w.writerow([name, f"sha256={digest}", len(data)])
    w.writerow([record_name, "", ""])
    return out.getvalue().encode()


def build(version: str, arch: str, binary: str, out: str) -> str:
    tags = TARGETS[arch].wheel_tags
    name = f"tovlek-{version}-py3-none-{'.'.join(tags)}.whl"
    info = f"tovlek-{version}.dist-info"
    with open(binary, "rb") as f:
        entries = [(f"tovlek-{version}.data/scripts/tovlek", f.read(), 0o755)]
    for m in module_files:
        with open(os.path.join(module_dir, m), "rb") as f:
            entries.append((f"tovlek/{m}", f.read(), 0o644))
    entries.sort()
    with open(os.path.join(here, "..", "LICENSE"), "rb") as f:
        licence = f.read()
    entries += [(f"{info}/LICENSE", licence, 0o644),
                (f"{info}/METADATA", metadata(version), 0o644),
                (f"{info}/WHEEL", wheel_file(tags), 0o644)]
    entries.append((f"{info}/RECORD", record(entries, f"{info}/RECORD"), 0o644))

    # A zip holds local time without a zone, and nothing before 1980.
    when = time.gmtime(max(source_date_epoch(), 315532800))[:6]
    path = os.path.join(out, name)
    with zipfile.ZipFile(path + ".part", "w") as z:
        for entry, data, mode in entries:
            zi = zipfile.ZipInfo(entry, date_time=when)
            zi.create_system = 3  # Unix, so that the mode below is read
            zi.external_attr = (stat.S_IFREG | mode) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data, compresslevel=9)
    os.replace(path + ".part", path)
    return path


def main() -> None:
    version, out, binaries = parse_args("Build tovlek's wheels, one for each architecture.", epoch=True)
    os.makedirs(out, exist_ok=True)
    for arch, binary in binaries:
        print(build(version, arch, binary, out))


if __name__ == "__main__":
    main()
