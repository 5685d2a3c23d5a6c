#!/usr/bin/env python3
"""The man page renders without a warning and agrees with the binary and the
source: the usage line, every exit status, every failure prefix and the
relayed signals. What the READMEs and the presets say of the architectures
is cmake/arches's, and the one-line summary is the same everywhere. What
they say in words is theirs to word.

    docs_test.py TOVLEK PROBE MAN_PAGE README SOURCE VERSION
"""
import json
import os
import re
import subprocess
import sys
import unittest

from controller import hangs_up, statuses, under
from runner import main

tovlek, probe, page, readme, source, version = sys.argv[1:7]
root = os.path.dirname(os.path.abspath(readme))
sys.path.insert(0, os.path.join(root, "packaging"))
from targets import TARGETS  # noqa: E402


def read(path):
    with open(os.path.join(root, path)) as f:
        return f.read()


# The program's sources: every file of its directory.
source_text = "".join(open(os.path.join(source, f)).read() for f in sorted(os.listdir(source)))
text = open(page).read()
readme_text = open(readme).read()


def run(args, stdin=subprocess.DEVNULL):
    return subprocess.run(args, stdin=stdin, capture_output=True, text=True, timeout=20)


def status_of(cmd):
    with open("/dev/zero") as f:
        return run([tovlek, *cmd], stdin=f)


def relays(kind):
    rows = [(actions, want) for actions, want in statuses() if actions[0] == kind]
    return rows and all(status_of([probe, *actions]).returncode == want for actions, want in rows)


def section(name):
    return text.split(f".SH {name}")[1].split(".SH ")[0]


class ManPage(unittest.TestCase):
    def test_renders_without_a_warning(self):
        r = run(["groff", "-man", "-ww", "-z", page])
        self.assertEqual((r.returncode, r.stderr), (0, ""), "groff -man -ww -z warns")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat")
        r = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=20)
        self.assertTrue(r.returncode == 0 and "EXIT STATUS" in r.stdout, f"man -l does not render: {r.stderr!r}")
        self.assertIn(".SH CAVEATS", text, "the page has no CAVEATS section")

    def test_footer_carries_the_version(self):
        # There is no --version to ask.
        self.assertEqual(text.splitlines()[0].split('"')[1], f"tovlek {version}")

    def test_usage_line_is_the_binarys(self):
        r = run([tovlek])
        usage = r.stderr.rstrip("\n")
        self.assertEqual((r.returncode, usage), (2, "usage: tovlek bin args..."))
        self.assertIn(f'"{usage}"', text, "the page does not quote the usage line")

    def test_every_exit_status_is_the_binarys(self):
        body = section('"EXIT STATUS"')
        tags = [re.sub(r"\\f[BIPR]|\\\(en", lambda m: "-" if "en" in m.group() else "", line.split(None, 1)[1])
                .replace(" ", "").replace('"', "")
                for prev, line in zip(body.splitlines(), body.splitlines()[1:]) if prev.startswith(".TP")]
        checks = {
            "0": lambda: hangs_up(under(tovlek), probe) is None,
            "0-255": lambda: relays("exit"),
            "128+N": lambda: relays("signal"),
            "1": lambda: (lambda r: r.returncode == 1 and r.stderr.startswith("tovlek execv: "))(
                status_of(["./no-such-command"])),
            "2": lambda: run([tovlek]).returncode == 2,
        }
        self.assertEqual(sorted(tags), sorted(checks), "the statuses the page lists")
        for tag in tags:
            with self.subTest(status=tag):
                self.assertTrue(checks[tag](), f"status {tag} in the page does not match the binary")

    def test_input_never_watched_is_refused_before_the_start(self):
        # The probe's "ready" never comes.
        with open(os.devnull, "w") as write_only:
            r = subprocess.run([tovlek, probe, "ready"], stdin=write_only, capture_output=True, text=True,
                               timeout=20)
        self.assertEqual((r.returncode, r.stderr.startswith("tovlek read: "), r.stdout), (1, True, ""),
                         f"write-only input: {r.stderr!r}")

    def test_failure_prefixes_are_the_sources(self):
        in_source = set(re.findall(r'"(tovlek [a-z]+)"', source_text))
        in_page = set(re.findall(r'"(tovlek [a-z]+)[:"]', text))
        self.assertEqual(in_source, in_page)

    def test_signals_not_relayed_are_the_sources(self):
        sig_re = r"SIG[A-Z0-9]+"
        faults = re.search(r"faults\[\] = \{([^}]*)\}", source_text).group(1)
        in_source = set(re.findall(sig_re, faults)) | {"SIGCHLD", "SIGKILL", "SIGSTOP"}
        in_page = set(re.findall(sig_re, section("SIGNALS").split("That includes")[0]))
        self.assertEqual(len(in_source), 9)
        self.assertEqual(in_source, in_page)

    def test_a_sigterm_is_relayed(self):
        p = subprocess.Popen([tovlek, probe, "ready", "wait"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdout.readline()
        p.terminate()
        code = p.wait(timeout=20)
        p.stdin.close()
        p.stdout.close()
        self.assertEqual(code, 143)


class Architectures(unittest.TestCase):
    """The one table of architectures, cmake/arches: the README's download
    table (each row's archive, package and C library), the presets (one for
    each architecture, named after it) and the npm package's process.arch
    names are made from it."""

    def test_download_table(self):
        download = readme_text.split("\n## Get it\n")[1].split("\n## ")[0]
        rows = re.findall(r"^\| (\S+) \| `([^`]+)` \| `([^`]+)` \| (\w+) \| [\d,]+ bytes \|$", download, re.M)
        want = [(a, f"tovlek-{version}-{a}.tar.gz", f"tovlek_{version}_{t.debian}.deb", t.libc)
                for a, t in TARGETS.items()]
        self.assertEqual(rows, want)

    def test_presets(self):
        presets = json.loads(read("CMakePresets.json"))
        for kind in ("configurePresets", "buildPresets"):
            made = [p["name"] for p in presets[kind]
                    if p.get("inherits") == "arch" or p.get("configurePreset") in TARGETS]
            self.assertEqual(made, list(TARGETS), kind)
        self.assertTrue(all(p.get("cacheVariables", {}).get("TOVLEK_ARCH") == p["name"]
                            for p in presets["configurePresets"] if p.get("inherits") == "arch"),
                        "a preset of an architecture builds another")

    def test_process_arch_names(self):
        nodes = sorted(t.node_arch for t in TARGETS.values())
        in_npm = re.search(r"`process.arch` names them: ([^.]*)\.", read("packaging/npm/README.md"))
        self.assertTrue(in_npm, "the npm package's README names no process.arch")
        self.assertEqual(sorted(re.findall(r"`([^`]+)`", in_npm.group(1))), nodes)


class Summary(unittest.TestCase):
    def test_one_summary_everywhere(self):
        # CMakeLists.txt's, and the same words in the page's NAME, the Debian
        # package, the wheel and the npm package.
        summary = re.search(r'DESCRIPTION "([^"]+)"', read("CMakeLists.txt")).group(1)
        said = {
            "the page's NAME": re.search(r"^tovlek \\- (.+)$", text, re.M).group(1),
            "the Debian package": re.search(r'CPACK_PACKAGE_DESCRIPTION_SUMMARY "([^"]+)"',
                                            read("CMakeLists.txt")).group(1),
            "the wheel": re.search(r'^summary = "([^"]+)"', read("packaging/wheel.py"), re.M).group(1),
            "the npm package": json.loads(read("packaging/npm/package.json"))["description"],
        }
        for where, line in said.items():
            with self.subTest(where=where):
                self.assertEqual(line.lower(), summary.lower())


if __name__ == "__main__":
    main("docs")
