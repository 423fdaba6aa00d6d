"""The summary at the end of tests/run-all.sh: what ran, what was skipped and why, and a last line
"N passed, N failed". It reads what run-all.sh left in one directory:

    <stage>.xml      ctest's JUnit report of a run (plain, sanitizers)
    <stage>.skips    the skip reasons of the integration modules ("module: test: reason" lines)
    <stage>.failed   present when the stage's build failed (its text says so)
    fuzz.log         the fuzz run's output; fuzz.skipped holds why it did not run, fuzz.failed
                     why it could not run where it had to

Counts are ctest's: each unit test, and each integration module as one test.

    python3 tests/summary.py DIRECTORY"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

STAGES = (("plain", "plain build"), ("sanitizers", "with ASan+UBSan"))
WIDTH = 17   # the labels' column


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def gtest_reason(output):
    """The message of a GTEST_SKIP: the lines between the "Skipped" line and "[  SKIPPED ]"."""
    match = re.search(r"Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
    return match.group(1).strip() if match else "skipped"


def stage_results(directory, stage):
    """{test: "passed" | "failed" | "skipped"}, {skipped test: reason}; None when the stage did not
    run its tests."""
    report = os.path.join(directory, stage + ".xml")
    if not os.path.exists(report):
        return None, {}
    results, reasons = {}, {}
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status")
        if case.find("failure") is not None or status == "fail":
            results[name] = "failed"
        elif status in ("notrun", "disabled"):
            results[name] = "skipped"
            reasons[name] = gtest_reason(case.findtext("system-out") or "")
        else:
            results[name] = "passed"
    # The integration modules' own reasons, for a module skipped whole or in part.
    skips = os.path.join(directory, stage + ".skips")
    if os.path.exists(skips):
        by_module = collections.defaultdict(collections.Counter)
        for line in read(skips).splitlines():
            module, _, reason = line.split(": ", 2)
            by_module["integration." + module][reason] += 1
        for module, counted in by_module.items():
            reasons[module] = "; ".join("%s (%d test%s)" % (reason, n, "" if n == 1 else "s")
                                        for reason, n in counted.items())
    return results, reasons


def main(directory):
    passed = failed = 0
    lines, skipped = [], []
    browser = []
    for stage, label in STAGES:
        broken = os.path.join(directory, stage + ".failed")
        if os.path.exists(broken):
            lines.append("%-*s %s" % (WIDTH, label + ":", read(broken).strip()))
            failed += 1
            continue
        results, reasons = stage_results(directory, stage)
        if results is None:
            lines.append("%-*s did not run" % (WIDTH, label + ":"))
            continue
        counts = collections.Counter(results.values())
        passed += counts["passed"]
        failed += counts["failed"]
        lines.append("%-*s %d tests: %d passed, %d failed, %d skipped" % (
            WIDTH, label + ":", len(results), counts["passed"], counts["failed"], counts["skipped"]))
        for name in sorted(results):
            if results[name] == "failed":
                lines.append("%-*s   FAILED %s" % (WIDTH, "", name))
        for name in sorted(reasons):
            skipped.append("%s, %s: %s" % (label, name, reasons[name]))
        modules = [name for name in results if "browser" in name]
        ran = sum(1 for name in modules if results[name] == "passed" and name not in reasons)
        browser.append("%d of %d (%s)" % (ran, len(modules), stage))
    if browser:
        lines.append("%-*s headless Chromium test modules run whole: %s" % (WIDTH, "browser:", ", ".join(browser)))
    fuzz_log = os.path.join(directory, "fuzz.log")
    fuzz_skipped = os.path.join(directory, "fuzz.skipped")
    fuzz_failed = os.path.join(directory, "fuzz.failed")
    if os.path.exists(fuzz_failed):
        lines.append("%-*s %s" % (WIDTH, "fuzz:", read(fuzz_failed).strip()))
        failed += 1
    elif os.path.exists(fuzz_skipped):
        lines.append("%-*s skipped" % (WIDTH, "fuzz:"))
        skipped.append("fuzz: " + read(fuzz_skipped).strip())
    elif os.path.exists(fuzz_log):
        log = read(fuzz_log)
        done = len(re.findall(r"^fuzz \S+: #\d+", log, re.M))
        crashed = re.findall(r"^fuzz (\S+): FAILED", log, re.M)
        broken = 0 if done or crashed else 1   # the fuzz build itself failed
        passed += done
        failed += len(crashed) + broken
        lines.append("%-*s %d targets run for a while: %d without a crash, %d with one%s" % (
            WIDTH, "fuzz:", done + len(crashed), done, len(crashed), "; the fuzz build failed, see above" if broken else ""))
        lines += ["%-*s   FAILED fuzz target %s" % (WIDTH, "", t) for t in crashed]
    print("\n==== Summary ====")
    print("\n".join(lines))
    if skipped:
        print("skipped:")
        print("\n".join("  " + s for s in skipped))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
