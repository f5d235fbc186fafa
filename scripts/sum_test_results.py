#!/usr/bin/env python3
"""Sums a ctest run into cases: a headless shard counts the cases in its gtest report, the parts of
one case cut into several ctest tests (NAME_part_K) count once together, passed when every part
passed, and every other ctest test counts once. Prints "passed failed skipped".
Usage: sum_test_results.py JUNIT RESULTS_DIR"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def shard_counts(report):
    root = ET.parse(report).getroot()
    tests = int(root.get("tests", 0))
    failed = int(root.get("failures", 0)) + int(root.get("errors", 0))
    skipped = int(root.get("skipped", 0)) + int(root.get("disabled", 0))
    return tests - failed - skipped, failed, skipped


def main(junit, results_dir):
    passed = failed = skipped = 0
    # Outcome of each case cut into parts: "failed" wins over "passed", which wins over "skipped".
    parts = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        ok = status == "run" and case.find("failure") is None and case.find("error") is None
        not_run = status in ("notrun", "disabled") or case.find("skipped") is not None
        report = os.path.join(results_dir, name + ".xml")
        whole = re.fullmatch(r"(.+)_part_[0-9]+", name)
        if whole:
            outcome = "skipped" if not_run and status != "fail" else "passed" if ok else "failed"
            rank = {"skipped": 0, "passed": 1, "failed": 2}
            if rank[outcome] >= rank[parts.get(whole.group(1), "skipped")]:
                parts[whole.group(1)] = outcome
        elif name.startswith("headless_shard_") and os.path.exists(report):
            p, f, s = shard_counts(report)
            passed, failed, skipped = passed + p, failed + f, skipped + s
            # A shard that died after its report, or whose report shows no failure, still failed.
            if not ok and f == 0:
                failed += 1
        elif not_run and not (status == "fail"):
            skipped += 1
        elif ok:
            passed += 1
        else:
            failed += 1
    for outcome in parts.values():
        passed += outcome == "passed"
        failed += outcome == "failed"
        skipped += outcome == "skipped"
    print(passed, failed, skipped)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
