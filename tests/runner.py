"""How the Python tests end: unittest's own run and summary, with one
addition for ctest's SKIP_RETURN_CODE 77. A part that cannot run on this
machine for a missing tool (a virtual environment, node, the release, the
engine) calls missing(WHY); if nothing failed, the run then exits 77 and
says why, so that ctest and tests/check show a skip, never a quiet pass.
Other skips (a filter, an optional checker) are unittest's alone."""
import sys
import unittest

_missing = []


def missing(why):
    """Skips the test, or the class from setUpClass, for a tool this
    machine lacks."""
    _missing.append(why)
    raise unittest.SkipTest(why)


def main(name):
    """Runs the module's tests; sys.argv's arguments are the script's, taken
    before this, so unittest gets none."""
    # warnings=False keeps the interpreter's filters, as the scripts had:
    # unittest's "default" would print every ResourceWarning of the
    # documentation's examples, which leave their pipes to the collector.
    result = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2, warnings=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if _missing:
        for why in dict.fromkeys(_missing):
            print(f"{name}: SKIPPED: {why}", flush=True)
        sys.exit(77)
    sys.exit(0)
