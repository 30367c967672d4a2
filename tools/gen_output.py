"""The write-or-check step every generator of this tree ends with.

A generator computes its outputs as {repository-relative path: text}; `emit` either writes them
(under `out`, or the repository) or, with `check`, writes nothing and names every committed file
that differs from what the tables give, for the build's currency tests.
"""

import os
import sys


def emit(outputs, root, out, check, tool, source_word):
    """Returns the process exit status: 0, or 1 naming the stale files on stderr."""
    if check:
        stale = []
        for rel, text in outputs.items():
            path = os.path.join(root, rel)
            try:
                with open(path, encoding="utf-8", newline="") as f:
                    current = f.read()
            except OSError:
                current = None
            if current != text:
                stale.append(rel)
        for rel in stale:
            print("%s: %s is not what the %s give%s; rerun tools/%s.py" % (
                tool, rel, source_word, "" if source_word.endswith("s") else "s", tool),
                file=sys.stderr)
        return 1 if stale else 0
    base = out or root
    for rel, text in outputs.items():
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    return 0
