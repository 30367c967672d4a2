#!/usr/bin/env python3
"""Refuse an #include that crosses the library layers.

The federation layer knows no store and no engine; store/common knows no sibling; a store
sibling (sqlite, postgres, memory) never includes another sibling; nothing below the engine
includes the engine; the engine knows no edge and no server, the edge no server; the mesh
stack (bravindle) uses the base and crypto libraries alone; the verification core stays below the
federation layer. Library code only (each library's include/ and src/); tests may reach
across, since the case tables run on every backend.

Each security rule has one place: ML-DSA-65 verification is called only by the crypto library
and by the records library's hybrid pair check; the owner gate's role test (the SYSTEM_ADMIN
role holding full_access) is written only in the server's owner gate. Library code only:
tests and benchmarks (which measure the bare primitive) may call what they check.

Usage: check_layers.py [--root REPO]   exit 1 naming every crossing include
"""

import argparse
import os
import re
import sys

SIBLINGS = ("sqlite", "postgres", "memory")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def forbidden_for(library):
    """Include prefixes a library's own code may not name."""
    if library == "federation":
        return ["fenra/store/", "fenra/engine/"]
    if library == "store/common":
        return ["fenra/store/%s/" % s for s in SIBLINGS] + ["fenra/engine/"]
    if library.startswith("store/"):
        own = library.split("/")[1]
        return ["fenra/store/%s/" % s for s in SIBLINGS if s != own] + ["fenra/engine/"]
    if library == "engine":
        return ["fenra/edge/", "fenra/server/"]
    if library == "edge":
        return ["fenra/server/"]
    if library.startswith("bravindle/"):
        return ["fenra/%s/" % lib for lib in ABOVE_CRYPTO]
    if library == "verify-core":
        return ["fenra/%s/" % lib for lib in ("federation", "store", "engine", "edge", "server")]
    return []


# Libraries above crypto, which the mesh stack may not reach.
ABOVE_CRYPTO = ("keyring", "records", "codecs", "federation", "store", "engine", "edge", "server")


def libraries(root):
    yield "federation"
    yield "store/common"
    for s in SIBLINGS:
        yield "store/" + s
    yield "verify-core"
    yield "engine"
    yield "edge"
    for name in sorted(os.listdir(os.path.join(root, "bravindle"))):
        if os.path.isdir(os.path.join(root, "bravindle", name)):
            yield "bravindle/" + name


# (what, pattern, the one place it may stand besides the folders named): every other library
# file that matches is refused.
ONE_PLACE = (
    ("ML-DSA-65 verification outside the hybrid pair check",
     re.compile(r"\bmldsa65_verify\b"), ("crypto/",), ("records/src/hybrid_pair.cpp",)),
    ("an owner-gate role test outside the owner gate",
     re.compile(r"(==|!=)\s*(auth::)?UserRole::SYSTEM_ADMIN\b|"
                r"\bUserRole::SYSTEM_ADMIN\s*(==|!=)|\bPermission::full_access\b"),
     (), ("server/src/node/owner_gate.cpp",)),
)
SKIPPED = ("third_party", "bench", "tests", "fuzz", "node_modules")


def one_place_breaches(root):
    """Every line of library code that writes a security rule outside its one place."""
    breaches = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith((".", "build")))
        for name in sorted(names):
            if not name.endswith((".hpp", ".cpp", ".inc", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for what, pattern, folders, files in ONE_PLACE:
                if rel in files or rel.startswith(folders):
                    continue
                lines = sorted({text.count("\n", 0, m.start()) + 1
                                for m in pattern.finditer(text)})
                breaches.extend("%s:%d: %s" % (rel, line, what) for line in lines)
    return breaches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    crossings = []
    checked = 0
    for library in libraries(args.root):
        banned = forbidden_for(library)
        for part in ("include", "src"):
            top = os.path.join(args.root, library, part)
            for folder, _, names in os.walk(top):
                for name in names:
                    if not name.endswith((".hpp", ".cpp", ".inc", ".h")):
                        continue
                    path = os.path.join(folder, name)
                    checked += 1
                    with open(path, encoding="utf-8") as f:
                        text = f.read()
                    for m in INCLUDE.finditer(text):
                        target = m.group(1)
                        if any(target.startswith(b) for b in banned):
                            line = text.count("\n", 0, m.start()) + 1
                            crossings.append("%s:%d: %s may not include %s" % (
                                os.path.relpath(path, args.root), line, library, target))
    breaches = one_place_breaches(args.root)
    for c in crossings + breaches:
        print(c, file=sys.stderr)
    print("check_layers: %d files, %d crossing includes, %d security rules out of place" % (
        checked, len(crossings), len(breaches)))
    return 1 if crossings or breaches else 0


if __name__ == "__main__":
    sys.exit(main())
