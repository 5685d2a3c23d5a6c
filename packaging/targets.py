"""The architectures tovlek is released for, read from cmake/arches, and
what the package builders share: their arguments, and the check that each
binary is of the architecture it is packaged for.

An architecture is named as `uname -m` names it, which is also the name
Python's packaging tools use there.
"""
import argparse
import os
import re
import sys
from typing import Dict, List, NamedTuple, Tuple

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "arches")


class Target(NamedTuple):
    """One row of cmake/arches."""
    triplet: str
    debian: str
    qemu: str
    libc: str
    node_arch: str
    elf_machine: int  # e_machine
    elf_class: int  # 1: 32-bit, 2: 64-bit, as EI_CLASS says
    elf_data: int  # 1: little-endian, 2: big-endian, as EI_DATA says
    page_kib: int
    wheel_tags: List[str]
    oci_platform: str  # os/architecture[/variant]

    @property
    def elf(self) -> Tuple[int, int, int]:
        return self.elf_class, self.elf_data, self.elf_machine


def load(path: str = TABLE) -> Dict[str, Target]:
    """{uname: Target}, in the table's order."""
    targets = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            uname, triplet, debian, qemu, libc, node, machine, bits, order, page, wheel, oci = line.split()
            targets[uname] = Target(triplet, debian, qemu, libc, node, int(machine), {"32": 1, "64": 2}[bits],
                                    {"le": 1, "be": 2}[order], int(page),
                                    [f"{tag}_{uname}" for tag in wheel.split(",")], oci)
    return targets


TARGETS = load()


def elf_header(path: str) -> Tuple[int, int, int]:
    """(class, byte order, machine) of an ELF file; ValueError if it is none."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        raise ValueError(f"{path}: not an ELF file")
    order = "little" if head[5] == 1 else "big"
    return head[4], head[5], int.from_bytes(head[18:20], order)


def check_binary(arch: str, path: str) -> None:
    """Refuses a binary built for another architecture than the one it is
    packaged for: a mix-up of the release's staging would otherwise ship a
    package that installs and then cannot run."""
    header = elf_header(path)
    if header != TARGETS[arch].elf:
        found = [a for a, t in TARGETS.items() if t.elf == header]
        raise ValueError(f"{path} is a binary for {found[0] if found else 'another machine'}, not {arch}")


def parse_args(description: str, epoch: bool) -> Tuple[str, str, List[Tuple[str, str]]]:
    """The builders' arguments: --version V --out DIR --binary ARCH=PATH...;
    returns (version, out, [(arch, path)]) with the binaries checked, sorted
    by architecture. With EPOCH, SOURCE_DATE_EPOCH must be set, to a number
    of seconds. Exits with a message on a bad argument."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--version", required=True, help="the release's version, from CMakeLists.txt")
    p.add_argument("--out", required=True, help="the directory the packages are written to")
    p.add_argument("--binary", action="append", required=True, metavar="ARCH=PATH",
                   help="the stripped static binary for ARCH (as uname -m names it); repeatable")
    a = p.parse_args()
    # One version string for pip and for npm: release numbers alone suit both.
    if not re.fullmatch(r"\d+\.\d+\.\d+", a.version):
        p.error(f"--version {a.version!r}: expected MAJOR.MINOR.PATCH")
    if epoch and not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        p.error("SOURCE_DATE_EPOCH is not set to a number of seconds: the package's times are taken from it")
    binaries = {}
    for given in a.binary:
        arch, sep, path = given.partition("=")
        if not sep or arch not in TARGETS:
            p.error(f"--binary {given!r}: expected ARCH=PATH, ARCH one of {', '.join(TARGETS)}")
        if arch in binaries:
            p.error(f"--binary: {arch} given twice")
        try:
            check_binary(arch, path)
        except (OSError, ValueError) as e:
            p.error(str(e))
        binaries[arch] = path
    return a.version, a.out, sorted(binaries.items())


def source_date_epoch() -> int:
    return int(os.environ["SOURCE_DATE_EPOCH"])


def fail(message: str) -> None:
    print(f"{os.path.basename(sys.argv[0])}: {message}", file=sys.stderr)
    sys.exit(1)
