#!/usr/bin/env python3
"""What the release made by release_test.sh holds, against cmake/arches and
the README's download table: for each architecture an archive and a
lintian-clean package holding the same stripped static binary, whose ELF
header is the table's (and the ELF standard's), whose segments are aligned
to the table's page, which is linked against the table's C library, and
whose size is the README's within SIZE_TOLERANCE; the binary the suite
tested; sums that check. Each archive holds files alone, and unpacked as the
README says into a prefix whose directories have other modes, owners and
times, leaves them as they were. Each architecture's container image, and
the index of them all, holds /tovlek (the archive's binary) and /LICENSE
alone, for the table's platform, created at the commit's time. And a
release on a machine lacking an architecture's musl fails, naming the
command that installs it.

    release_contents_test.py SOURCE_DIR OUT CROSS_BUILD_DIR MAINTAINER

OUT is release_test.sh's: its first run is OUT/one.
"""
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "packages"))
from support import ELF, TARGETS, elf_of  # noqa: E402
from runner import main, missing  # noqa: E402

# A binary may differ from the README's figure by this fraction: the source
# changes a little between releases, a change of C library (static glibc is
# 7 to 30 times musl's size) far more.
SIZE_TOLERANCE = 0.2

src, out, cross, maintainer = sys.argv[1:5]
one = os.path.join(out, "one")
dist = os.path.join(one, "dist")
work = epoch = version = None


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=100, **kwargs)


def setUpModule():
    global work, epoch, version
    if not os.path.isdir(dist):
        missing(f"{dist} is missing: release_test.sh made no release")
    work = tempfile.mkdtemp()
    version = re.search(r"^project\(tovlek VERSION ([0-9.]+)", open(os.path.join(src, "CMakeLists.txt")).read(),
                        re.M).group(1)
    epoch = int(run(["git", "-C", one, "log", "-1", "--format=%ct"]).stdout)


def tearDownModule():
    shutil.rmtree(work)


# Laid out as under a prefix, files alone: no directory entry.
LAYOUT = ["bin/tovlek", "share/bash-completion/completions/tovlek", "share/doc/tovlek/LICENSE",
          "share/doc/tovlek/README.md", "share/man/man1/tovlek.1.gz"]


def readelf(option, path):
    return run(["readelf", option, "-W", path]).stdout


def c_library(path):
    """musl or glibc, by what glibc's start-up files and code leave: an ABI
    note, and its name."""
    with open(path, "rb") as f:
        glibc = b"glibc" in f.read().lower() or ".note.ABI-tag" in readelf("-S", path)
    return "glibc" if glibc else "musl"


def images_of(path):
    """{platform: (config, {file: (mode, bytes)})} of the OCI archive PATH,
    whose one entry is an image or an index of images, and the name it
    loads as."""
    with tarfile.open(path) as tar:
        def blob(descriptor):
            return json.loads(tar.extractfile("blobs/" + descriptor["digest"].replace(":", "/")).read())

        def layer(descriptor):
            data = tar.extractfile("blobs/" + descriptor["digest"].replace(":", "/")).read()
            with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as t:
                return {e.name: (e.mode & 0o7777, t.extractfile(e).read() if e.isfile() else None) for e in t.getmembers()}

        top = json.loads(tar.extractfile("index.json").read())["manifests"]
        name = top[0].get("annotations", {}).get("org.opencontainers.image.ref.name") if len(top) == 1 else None
        first = blob(top[0])
        found = {}
        for image in [blob(d) for d in first["manifests"]] if "manifests" in first else [first]:
            config = blob(image["config"])
            files = {n: f for d in image["layers"] for n, f in layer(d).items()}
            found["/".join(filter(None, (config["os"], config["architecture"], config.get("variant"))))] = \
                (config, files)
        return found, name


def unpacked_into_a_prefix(archive):
    """Unpacks ARCHIVE as the README says into a prefix whose directories
    have their own mode, group and time; returns what changed of them."""
    prefix = os.path.join(work, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    dirs = [prefix, *(os.path.join(prefix, d) for d in ("bin", "share", "share/man", "share/man/man1"))]
    for d in dirs:
        os.makedirs(d)
    for d in dirs:
        os.chmod(d, 0o2775)
        if os.geteuid() == 0:
            os.chown(d, 0, 50)  # Debian's group staff
        os.utime(d, (978307200, 978307200))
    before = {d: os.stat(d) for d in dirs}
    r = run(["tar", "-xzf", archive, "-C", prefix, "--strip-components=1"])
    if r.returncode != 0:
        return [f"tar: {r.stderr}"]
    changed = []
    for d, was in before.items():
        now = os.stat(d)
        for field in ("st_mode", "st_uid", "st_gid"):
            if getattr(now, field) != getattr(was, field):
                changed.append(f"{os.path.relpath(d, prefix)}: {field} {getattr(was, field)} -> {getattr(now, field)}")
        # A file added makes its directory's time now; nothing else may move it.
        if now.st_mtime != was.st_mtime and (now.st_mtime < was.st_mtime or now.st_mtime == epoch):
            changed.append(f"{os.path.relpath(d, prefix)}: dated {now.st_mtime}, the archive's time")
    missing = [f for f in LAYOUT if not os.path.isfile(os.path.join(prefix, f))]
    return changed + [f"{f} not unpacked" for f in missing]


class Release(unittest.TestCase):
    """The release as a whole: the README's sizes, the sums, what files it
    has, lintian, and a release without a musl."""

    def test_readme_gives_every_size(self):
        # The README's download table: uname -m, archive, package, C library, size.
        self.assertEqual(sorted(readme_sizes()), sorted(TARGETS),
                         f"the README gives sizes for {sorted(readme_sizes())}, not {sorted(TARGETS)}")

    def test_sums_check(self):
        files = sorted(n for n in os.listdir(dist) if n != "SHA256SUMS")
        sums = [line.split() for line in open(os.path.join(dist, "SHA256SUMS"))]
        self.assertEqual([name for _, name in sums], files, f"SHA256SUMS names {[n for _, n in sums]}, not {files}")
        for digest, name in sums:
            with self.subTest(name):
                if os.path.isfile(os.path.join(dist, name)):
                    self.assertEqual(hashlib.sha256(open(os.path.join(dist, name), "rb").read()).hexdigest(), digest,
                                     f"SHA256SUMS: {name} does not check")

    def test_two_archives_per_architecture(self):
        archives = [n for n in os.listdir(dist) if re.fullmatch(r"tovlek-.*\.tar\.gz|tovlek_.*\.deb", n)]
        self.assertEqual(len(archives), 2 * len(TARGETS),
                         f"archives and packages: {archives}, expected two per architecture")

    def test_an_image_per_architecture_and_their_index(self):
        images = [n for n in os.listdir(dist) if n.endswith(".oci.tar")]
        self.assertEqual(sorted(images),
                         sorted([f"tovlek-{version}.oci.tar"] + [f"tovlek-{version}-{a}.oci.tar" for a in TARGETS]),
                         f"images: {images}, expected one per architecture and their index")

    def test_index_holds_every_architecture(self):
        index, _ = images_of(os.path.join(dist, f"tovlek-{version}.oci.tar"))
        self.assertEqual(sorted(index), sorted(t.oci_platform for t in TARGETS.values()),
                         f"the index holds images for {sorted(index)}, not for every architecture")

    def test_lintian_clean(self):
        # Debian's package checker, on every package at once.
        debs = [deb for deb in (os.path.join(dist, f"tovlek_{version}_{t.debian}.deb") for t in TARGETS.values())
                if os.path.isfile(deb)]
        r = run(["lintian", "--fail-on", "error,warning", *debs])
        self.assertEqual(r.returncode, 0, f"lintian: {r.stdout}{r.stderr}")

    def test_release_without_a_musl_names_its_install(self):
        # The release fails and names what installs it. The musl is hidden
        # in a mount namespace of the release's own.
        musl = next((a for a, t in TARGETS.items() if t.libc == "musl" and a != os.uname().machine), None)
        hidden = musl and f"/usr/lib/{TARGETS[musl].triplet.replace('-linux-gnu', '-linux-musl')}"
        if not musl or os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("the release without a musl: no foreign musl architecture, or not root to hide it")
        clone = os.path.join(work, "clone")
        run(["git", "clone", "-q", src, clone])
        r = run(["unshare", "-m", "sh", "-c", f"mount --bind {work} {hidden} && exec packaging/release {musl}"],
                cwd=clone)
        fix = (f"dpkg --add-architecture {TARGETS[musl].debian} && apt-get update && "
               f"apt-get install musl-dev:{TARGETS[musl].debian}")
        named = re.search(f"^release: {musl} .*as root: {re.escape(fix)} .*tests/provision", r.stdout, re.M)
        self.assertTrue(r.returncode != 0 and named,
                        f"{musl}, its musl hidden: the release's status {r.returncode}, and it does not name {fix!r}:\n"
                        f"{r.stdout[-3000:]}")


def readme_sizes():
    """{arch: size} of the README's download table."""
    readme = open(os.path.join(src, "README.md")).read()
    download = readme.split("\n## Get it\n")[1].split("\n## ")[0]
    return {m[0]: int(m[1].replace(",", "")) for m in
            re.findall(r"^\| (\S+) \| `[^`]+` \| `[^`]+` \| \w+ \| ([\d,]+) bytes \|$", download, re.M)}


class Architectures(unittest.TestCase):
    """Each architecture's archive, package and images: one subtest for
    each, so that one architecture's failure hides no other's. setUpClass
    unpacks every archive once; the tests read what it unpacked."""

    @classmethod
    def setUpClass(cls):
        cls.unpacked = {}  # arch: the archive's top directory
        for arch in TARGETS:
            name = f"tovlek-{version}-{arch}"
            if os.path.isfile(tarball(arch)) and os.path.isfile(deb(arch)):
                with tarfile.open(tarball(arch)) as tar:
                    tar.extractall(os.path.join(work, arch))
                cls.unpacked[arch] = os.path.join(work, arch, name)

    def released(self, arch):
        """The binary of ARCH's archive; fails the subtest where the archive
        or the package is missing."""
        self.assertIn(arch, self.unpacked, f"{arch}: {tarball(arch)} or {deb(arch)} is missing")
        return os.path.join(self.unpacked[arch], "bin", "tovlek")

    def test_archive_holds_files_alone(self):
        for arch, t in TARGETS.items():
            with self.subTest(arch):
                self.released(arch)
                name = f"tovlek-{version}-{arch}"
                with tarfile.open(tarball(arch)) as tar:
                    members = tar.getmembers()
                self.assertEqual([m.name for m in members], [f"{name}/{f}" for f in LAYOUT],
                                 f"{arch}: the archive holds {[m.name for m in members]}")
                self.assertTrue(all(m.isfile() for m in members), f"{arch}: the archive holds other entries than files")
                self.assertTrue(all((m.uid, m.gid, m.mtime) == (0, 0, epoch) for m in members),
                                f"{arch}: entries not root's or not dated by the commit")
                self.assertEqual([m.mode for m in members], [0o755] + [0o644] * 4,
                                 f"{arch}: modes {[oct(m.mode) for m in members]}")

    def test_unpacking_into_a_prefix_leaves_it(self):
        for arch in TARGETS:
            with self.subTest(arch):
                self.released(arch)
                changes = unpacked_into_a_prefix(tarball(arch))
                self.assertFalse(changes, f"{arch}: unpacking into a prefix changed {changes}")

    def test_binary_is_the_tables(self):
        sizes = readme_sizes()
        for arch, t in TARGETS.items():
            with self.subTest(arch):
                binary = self.released(arch)
                with open(binary, "rb") as f:
                    header = elf_of(f.read(64))
                self.assertTrue(header == t.elf == ELF[arch],
                                f"{arch}: ELF class, byte order, machine {header}; cmake/arches says "
                                f"{t.elf}, the standard {ELF[arch]}")
                segments = readelf("-l", binary)
                self.assertTrue("INTERP" not in segments and "DYNAMIC" not in segments,
                                f"{arch}: not static:\n{segments}")
                aligns = set(re.findall(r"^\s+LOAD\s.*\s(0x[0-9a-f]+)$", segments, re.M))
                self.assertEqual(aligns, {hex(t.page_kib * 1024)},
                                 f"{arch}: segments aligned to {aligns}, not {t.page_kib} KiB")
                self.assertNotIn(".symtab", readelf("-S", binary), f"{arch}: not stripped")
                libc = c_library(binary)
                self.assertEqual(libc, t.libc, f"{arch}: linked against {libc}, cmake/arches says {t.libc}")
                size = os.path.getsize(binary)
                want = sizes.get(arch, 0)
                print(f"{arch}: {libc}, {size} bytes (the README: {want})")
                self.assertTrue(abs(size - want) <= SIZE_TOLERANCE * want,
                                f"{arch}: {size} bytes, the README says {want} (within {SIZE_TOLERANCE:.0%})")

    def test_images_hold_the_binary_and_licence(self):
        licence = open(os.path.join(src, "LICENSE"), "rb").read()
        created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        for arch, t in TARGETS.items():
            with self.subTest(arch):
                binary = self.released(arch)
                image = os.path.join(dist, f"tovlek-{version}-{arch}.oci.tar")
                want_files = {"tovlek": (0o755, open(binary, "rb").read()), "LICENSE": (0o644, licence)}
                for what, path in (("image", image), ("index", os.path.join(dist, f"tovlek-{version}.oci.tar"))):
                    if not os.path.isfile(path):
                        continue
                    with self.subTest(what):
                        found, name = images_of(path)
                        config, held = found.get(t.oci_platform, ({}, {}))
                        self.assertTrue(name == f"tovlek:{version}" and held == want_files,
                                        f"{arch}: the {what} for {t.oci_platform}, named {name}, holds {sorted(held)} "
                                        f"(of {sorted(found)}), not /tovlek and /LICENSE as released")
                        self.assertEqual(config.get("created"), created,
                                         f"{arch}: the {what} was created {config.get('created')}, "
                                         f"not at the commit's {created}")

    def test_man_page_is_the_builds(self):
        for arch in TARGETS:
            with self.subTest(arch):
                self.released(arch)
                self.assertTrue(open(os.path.join(self.unpacked[arch], "share/man/man1/tovlek.1.gz"), "rb").read()
                                == open(os.path.join(one, "build-release", arch, "tovlek.1.gz"), "rb").read(),
                                f"{arch}: the man page is not the build's")

    def test_package_holds_the_archives_binary(self):
        for arch, t in TARGETS.items():
            with self.subTest(arch):
                binary = self.released(arch)
                fields = {f: run(["dpkg-deb", "-f", deb(arch), f]).stdout.strip()
                          for f in ("Architecture", "Maintainer", "Homepage")}
                self.assertEqual(fields, {"Architecture": t.debian, "Maintainer": maintainer, "Homepage": ""},
                                 f"{arch}: the package's fields {fields}")
                x = os.path.join(work, arch, "deb")
                run(["dpkg-deb", "-x", deb(arch), x])
                self.assertTrue(open(os.path.join(x, "usr/bin/tovlek"), "rb").read() == open(binary, "rb").read(),
                                f"{arch}: the package's binary is not the archive's")

    def test_binary_is_the_one_the_suite_tested(self):
        # The suite ran on the cross build of the same sources: stripped, it
        # is the released binary.
        changed = run(["git", "-C", src, "status", "--porcelain", "--", "src", "CMakeLists.txt", "CMakePresets.json",
                       "cmake"]).stdout
        if changed:
            self.skipTest("the sources have changed since the commit: the tested binary is not compared")
        for arch, t in TARGETS.items():
            with self.subTest(arch):
                binary = self.released(arch)
                tested = os.path.join(work, arch, "tested")
                run([f"{t.triplet}-strip", "-o", tested, os.path.join(cross, "arch", arch, "tovlek")])
                self.assertTrue(os.path.isfile(tested) and open(tested, "rb").read() == open(binary, "rb").read(),
                                f"{arch}: the binary is not the one the suite tested")


def tarball(arch):
    return os.path.join(dist, f"tovlek-{version}-{arch}.tar.gz")


def deb(arch):
    return os.path.join(dist, f"tovlek_{version}_{TARGETS[arch].debian}.deb")


if __name__ == "__main__":
    main("release-contents")
