"""The command line shared by the generators of federation/data documents.

Each generator builds its document text from the sources beside it; `run` writes the text to
federation/data/<name>, or with --check writes nothing and exits 1 when the committed file
differs from what the sources give (the CTest that keeps the document current).
"""

import argparse
import os
import sys

DATA = os.path.join("federation", "data")


def run(build, name, tool):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--check", action="store_true")
    options = parser.parse_args()
    text = build(options.root)
    target = os.path.join(options.root, DATA, name)
    if options.check:
        try:
            with open(target, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print("%s differs from what its sources give; rerun tools/%s"
                  % (os.path.relpath(target, options.root), tool), file=sys.stderr)
            return 1
        return 0
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0
