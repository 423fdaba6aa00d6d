"""Runs one integration test module as ctest runs it: unittest's verbose output; exit status 0
when every test that ran passed, 77 (which ctest shows as skipped) when every test was skipped, 1
on a failure. The reason of each skip is also appended to the file $OZNI_SKIP_LOG, when set, as
"module: test: reason", for the test command's summary.

    python3 run_module.py test_http"""
import os
import sys
import unittest

SKIPPED_ALL = 77


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    log = os.environ.get("OZNI_SKIP_LOG")
    if log and result.skipped:
        with open(log, "a") as f:
            f.write("".join("%s: %s: %s\n" % (name, test.id().rsplit(".", 1)[-1], reason)
                            for test, reason in result.skipped))
    if not result.wasSuccessful():
        return 1
    return SKIPPED_ALL if result.skipped and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
