#!/usr/bin/env python3
"""Builds tovlek's container images: for each architecture given, an OCI
archive of an image that holds /tovlek and /LICENSE and nothing else, and one
archive of the index of them all, from which an engine takes its own
machine's.

    packaging/image.py --version V --out DIR --binary ARCH=PATH...

Writes DIR/tovlek-V-ARCH.oci.tar for each, and DIR/tovlek-V.oci.tar. Each
loads (podman load -i, docker load -i) as tovlek:V. podman writes the
manifests, configs and layers, with SOURCE_DATE_EPOCH as the creation time
and every file's time, into storage of its own that is thrown away after;
the OCI layouts it pushes are packed here into tars with sorted names, that
time and root's ownership, so the archives are the same from one run to the
next. Needs podman (Debian's podman; tests/provision installs it).
"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from targets import TARGETS, fail, parse_args, source_date_epoch  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))


def pack(layout: str, out: str, epoch: int) -> None:
    """The OCI layout directory LAYOUT as the tar OUT, the same bytes
    wherever and whenever it is made."""
    names = sorted(os.path.relpath(os.path.join(d, f), layout) for d, _, files in os.walk(layout) for f in files)
    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as t:
        for name in names:
            info = t.gettarinfo(os.path.join(layout, name), arcname=name)
            info.mtime, info.mode = epoch, 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            with open(os.path.join(layout, name), "rb") as f:
                t.addfile(info, f)


def main() -> None:
    version, out, binaries = parse_args("Build tovlek's OCI images, one for each architecture.", epoch=True)
    podman_path = shutil.which("podman")
    if not podman_path:
        fail("podman not found, and the release's images are written with it: apt-get install podman "
             "(tests/provision installs it)")
    epoch = source_date_epoch()
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    with tempfile.TemporaryDirectory() as tmp:
        # Storage of its own: nothing of the machine's images is read or
        # left behind, and two releases at once do not meet. vfs needs no
        # kernel support; the images are a few kilobytes.
        podman = [podman_path, "--root", os.path.join(tmp, "storage"), "--runroot", os.path.join(tmp, "run"),
                  "--storage-driver", "vfs", "--log-level", "error"]

        def run(*args: str) -> None:
            r = subprocess.run([*podman, *args], capture_output=True, text=True)
            if r.returncode != 0:
                fail(f"podman {' '.join(args)}: {r.stderr.strip() or r.returncode}")

        ref = f"tovlek:{version}"
        index = "localhost/tovlek-index"
        run("manifest", "create", index)
        os.makedirs(os.path.join(tmp, "oci"))
        for arch, binary in binaries:
            context = os.path.join(tmp, "context", arch)
            os.makedirs(context)
            shutil.copyfile(binary, os.path.join(context, "tovlek"))
            os.chmod(os.path.join(context, "tovlek"), 0o755)
            shutil.copyfile(os.path.join(here, "..", "LICENSE"), os.path.join(context, "LICENSE"))
            os.chmod(os.path.join(context, "LICENSE"), 0o644)
            with open(os.path.join(context, "Containerfile"), "w") as f:
                f.write("FROM scratch\nCOPY tovlek LICENSE /\n")
            image = f"localhost/tovlek-{arch}"
            run("build", "--quiet", "--timestamp", str(epoch), "--platform", TARGETS[arch].oci_platform,
                "--tag", image, context)
            layout = os.path.join(tmp, "oci", arch)
            run("push", "--quiet", image, f"oci:{layout}:{ref}")
            pack(layout, os.path.join(out, f"tovlek-{version}-{arch}.oci.tar"), epoch)
            run("manifest", "add", index, f"containers-storage:{image}")
        layout = os.path.join(tmp, "oci", "index")
        run("manifest", "push", "--quiet", "--all", index, f"oci:{layout}:{ref}")
        pack(layout, os.path.join(out, f"tovlek-{version}.oci.tar"), epoch)
    for arch, _ in binaries:
        print(os.path.join(out, f"tovlek-{version}-{arch}.oci.tar"))
    print(os.path.join(out, f"tovlek-{version}.oci.tar"))


if __name__ == "__main__":
    main()
