"""Counts the checks of a Python test and prints its closing line."""
import sys


class Tally:
    def __init__(self, name):
        self.name = name
        self.checked = 0
        self.failures = []

    def check(self, ok, what):
        self.checked += 1
        if not ok:
            self.failures.append(what)

    def finish(self):
        for f in self.failures:
            print("FAIL:", f)
        print(f"{self.name}: {self.checked - len(self.failures)} passed, {len(self.failures)} failed")
        sys.exit(1 if self.failures else 0)
