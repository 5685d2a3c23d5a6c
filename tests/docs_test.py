#!/usr/bin/env python3
"""The man page renders without a warning and agrees with the binary, the
README and the source: the usage line, every exit status, every failure
prefix and the relayed signals, and what the READMEs and the presets say
of the architectures is cmake/arches's. What they say in words is theirs
to word.

    docs_test.py TOVLEK PROBE MAN_PAGE README SOURCE VERSION
"""
import json
import os
import re
import subprocess
import sys

from controller import hangs_up, statuses, under
from tally import Tally

tovlek, probe, page, readme, source, version = sys.argv[1:7]
# The program's sources: every file of its directory.
source_text = "".join(open(os.path.join(source, f)).read() for f in sorted(os.listdir(source)))
tally = Tally("docs")
check = tally.check


def run(args, stdin=subprocess.DEVNULL):
    return subprocess.run(args, stdin=stdin, capture_output=True, text=True, timeout=20)


# Renders, and with no warning of any kind.
r = run(["groff", "-man", "-ww", "-z", page])
check(r.returncode == 0 and r.stderr == "", f"groff -man -ww -z warns: {r.stderr!r}")
env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat")
r = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=20)
check(r.returncode == 0 and "EXIT STATUS" in r.stdout, f"man -l does not render: {r.stderr!r}")

text = open(page).read()
readme_text = open(readme).read()

# The footer carries the project's version; there is no --version to ask.
check(text.splitlines()[0].split('"')[1] == f"tovlek {version}", f"the page's footer: {text.splitlines()[0]}")

# The usage line, as the binary writes it.
r = run([tovlek])
usage = r.stderr.rstrip("\n")
check(r.returncode == 2 and usage == "usage: tovlek bin args...", f"usage: {r.returncode} {r.stderr!r}")
check(f'"{usage}"' in text, "the page does not quote the usage line")
check(f"`{usage}`" in readme_text, "the README does not quote the usage line")

# The exit statuses the page lists, each checked against the binary.
section = text.split('.SH "EXIT STATUS"')[1].split(".SH ")[0]
tags = [re.sub(r"\\f[BIPR]|\\\(en", lambda m: "-" if "en" in m.group() else "", line.split(None, 1)[1])
        .replace(" ", "").replace('"', "")
        for prev, line in zip(section.splitlines(), section.splitlines()[1:]) if prev.startswith(".TP")]


def status_of(cmd):
    with open("/dev/zero") as f:
        return run([tovlek, *cmd], stdin=f)


def relays(kind):
    rows = [(actions, want) for actions, want in statuses() if actions[0] == kind]
    return rows and all(status_of([probe, *actions]).returncode == want for actions, want in rows)


checks = {
    "0": lambda: hangs_up(under(tovlek), probe) is None,
    "0-255": lambda: relays("exit"),
    "128+N": lambda: relays("signal"),
    "1": lambda: (lambda r: r.returncode == 1 and r.stderr.startswith("tovlek execv: "))(
        status_of(["./no-such-command"])),
    "2": lambda: run([tovlek]).returncode == 2,
}
check(sorted(tags) == sorted(checks), f"the page lists statuses {tags}, expected {sorted(checks)}")
for tag in tags:
    check(tag in checks and checks[tag](), f"status {tag} in the page does not match the binary")

# The README's exit status table says the same.
rows = re.findall(r"^\| (\S+) \| .* \|$", readme_text.split("## Exit status")[1].split("## ")[0], re.M)
rows = [r.replace("–", "-") for r in rows if r not in ("status", "---")]
check(sorted(set(rows)) == sorted(checks), f"README statuses {rows}")

# Input that can never be watched is refused before the command starts:
# the probe's "ready" never comes.
with open(os.devnull, "w") as write_only:
    r = subprocess.run([tovlek, probe, "ready"], stdin=write_only, capture_output=True, text=True,
                       timeout=20)
check(r.returncode == 1 and r.stderr.startswith("tovlek read: ") and r.stdout == "",
      f"write-only input: {r.returncode} {r.stderr!r} {r.stdout!r}")

# Every failure prefix of the source is in the page, and no other.
in_source = set(re.findall(r'"(tovlek [a-z]+)"', source_text))
in_page = set(re.findall(r'"(tovlek [a-z]+)[:"]', text))
check(in_source == in_page, f"failure prefixes: source {sorted(in_source)}, page {sorted(in_page)}")

# The signals not relayed: the same set in the source, the page and the README.
sig_re = r"SIG[A-Z0-9]+"
faults = re.search(r"faults\[\] = \{([^}]*)\}", source_text).group(1)
in_source = set(re.findall(sig_re, faults)) | {"SIGCHLD", "SIGKILL", "SIGSTOP"}
signals = text.split(".SH SIGNALS")[1].split(".SH ")[0]
in_page = set(re.findall(sig_re, signals.split("That includes")[0]))
readme_signals = readme_text.split("## Signals")[1].split("\n## ")[0]
in_readme = set(re.findall(sig_re, readme_signals.split("|---")[0].split("\n| the signal")[1]))
check(len(in_source) == 9 and in_source == in_page == in_readme,
      f"signals not relayed: source {sorted(in_source)}, page {sorted(in_page)}, README {sorted(in_readme)}")

# A SIGTERM sent to tovlek ends the command, whose status is relayed.
p = subprocess.Popen([tovlek, probe, "ready", "wait"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
p.stdout.readline()
p.terminate()
code = p.wait(timeout=20)
p.stdin.close()
p.stdout.close()
check(code == 143, f"a SIGTERM sent to tovlek gives {code}, not 143")
check(".SH CAVEATS" in text, "the page has no CAVEATS section")

# The one table of architectures, cmake/arches: the README's download table
# (each row's archive, package and C library), the presets (one for each
# architecture, named after it) and the lists of process.arch names in both
# READMEs are made from it.
root = os.path.dirname(os.path.abspath(readme))
sys.path.insert(0, os.path.join(root, "packaging"))
from targets import TARGETS  # noqa: E402

download = readme_text.split("\n## Download\n")[1].split("\n## ")[0]
rows = re.findall(r"^\| (\S+) \| `([^`]+)` \| `([^`]+)` \| (\w+) \| [\d,]+ bytes \|$", download, re.M)
want = [(a, f"tovlek-{version}-{a}.tar.gz", f"tovlek_{version}_{t.debian}.deb", t.libc) for a, t in TARGETS.items()]
check(rows == want, f"the README's download table {rows}, cmake/arches gives {want}")
with open(os.path.join(root, "CMakePresets.json")) as f:
    presets = json.load(f)
for kind in ("configurePresets", "buildPresets"):
    made = [p["name"] for p in presets[kind]
            if p.get("inherits") == "arch" or p.get("configurePreset") in TARGETS]
    check(made == list(TARGETS), f"{kind} for the architectures: {made}, cmake/arches gives {list(TARGETS)}")
check(all(p.get("cacheVariables", {}).get("TOVLEK_ARCH") == p["name"] for p in presets["configurePresets"]
          if p.get("inherits") == "arch"), "a preset of an architecture builds another")
nodes = sorted(t.node_arch for t in TARGETS.values())
install = readme_text.split("\n## Install and package\n")[1].split("\n## ")[0]
in_readme = re.search(r"`process.arch` at run time \(([^)]*)\)", install)
check(in_readme and sorted(re.findall(r"`([^`]+)`", in_readme.group(1))) == nodes,
      f"the README's process.arch names are not cmake/arches's {nodes}")
npm_readme = open(os.path.join(root, "packaging", "npm", "README.md")).read()
in_npm = re.search(r"`process.arch` names them: ([^.]*)\.", npm_readme)
check(in_npm and sorted(re.findall(r"`([^`]+)`", in_npm.group(1))) == nodes,
      f"the npm package's README's process.arch names are not cmake/arches's {nodes}")

# The one-line summary: CMakeLists.txt's, and the same words in the page's
# NAME, the Debian package, the wheel and the npm package.
root_dir = os.path.dirname(os.path.abspath(readme))
def read(path):
    with open(os.path.join(root_dir, path)) as f:
        return f.read()
summary = re.search(r'DESCRIPTION "([^"]+)"', read("CMakeLists.txt")).group(1)
said = {
    "the page's NAME": re.search(r"^tovlek \\- (.+)$", text, re.M).group(1),
    "the Debian package": re.search(r'CPACK_PACKAGE_DESCRIPTION_SUMMARY "([^"]+)"', read("CMakeLists.txt")).group(1),
    "the wheel": re.search(r'^summary = "([^"]+)"', read("packaging/wheel.py"), re.M).group(1),
    "the npm package": json.loads(read("packaging/npm/package.json"))["description"],
}
for where, line in said.items():
    check(line.lower() == summary.lower(), f"{where} says {line!r}, CMakeLists.txt {summary!r}")

tally.finish()
