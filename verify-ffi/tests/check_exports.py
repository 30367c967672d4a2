#!/usr/bin/env python3
"""The shared library's exported dynamic symbols are exactly the checked-in list.

Usage: check_exports.py LIBRARY EXPECTED_LIST   exit 1 naming every extra or missing symbol
"""
import subprocess
import sys


def main():
    library, expected_path = sys.argv[1], sys.argv[2]
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        # Absolute symbols are the version nodes of the version script, not code.
        if len(parts) == 3 and parts[1] != "A":
            exported.add(parts[2].split("@")[0])
    with open(expected_path, encoding="utf-8") as f:
        expected = {line.strip() for line in f if line.strip()}
    extra, missing = sorted(exported - expected), sorted(expected - exported)
    for name in extra:
        print("exported but not listed:", name)
    for name in missing:
        print("listed but not exported:", name)
    if extra or missing:
        return 1
    print(f"{len(exported)} exported symbols match the list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
