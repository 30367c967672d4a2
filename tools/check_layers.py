#!/usr/bin/env python3
"""Refuse an #include that crosses the library layers.

The federation layer knows no store and no engine; store/common knows no sibling; a store
sibling (sqlite, postgres, memory) never includes another sibling; nothing below the engine
includes the engine; the engine knows no edge and no server, the edge no server; the mesh
stack (bravindle) uses the base and crypto libraries alone; the verification core stays below the
federation layer; the node's HTTP layer (server/http) and the lens core above it use no other part
of the server, neither its public headers nor the private ones under server/src, and nothing
below the lens core includes it. Library code only (each library's include/ and src/); tests may
reach across, since the case tables run on every backend.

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
    if library in ("server/http", "lens-core"):
        return ["fenra/server/"]
    if library == "verify-core":
        return ["fenra/%s/" % lib for lib in ("federation", "store", "engine", "edge", "server")]
    return []


def allowed_for(library):
    """Include prefixes a library may name although forbidden_for bans a wider one."""
    if library in ("server/http", "lens-core"):
        return ["fenra/server/http/"]
    return []


# Libraries whose code may not name the server's private headers (server/src/...), which only a
# library that adds the server's src folder to its include path could reach.
BELOW_SERVER = ("server/http", "lens-core")


def private_to_server(root, library, path, target):
    """True when the quoted include names a server/src header rather than one of the library's."""
    if library not in BELOW_SERVER:
        return False
    own = os.path.join(root, library, "src", target)
    beside = os.path.join(os.path.dirname(path), target)
    if os.path.exists(own) or os.path.exists(beside):
        return False
    return os.path.exists(os.path.join(root, "server", "src", target))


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
    yield "server/http"
    yield "lens-core"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    crossings = []
    checked = 0
    for library in libraries(args.root):
        banned = forbidden_for(library)
        allowed = allowed_for(library)
        # The lens core sits above every other library checked here.
        if library != "lens-core":
            banned = banned + ["fenra/lens/"]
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
                        crossing = any(target.startswith(b) for b in banned) and not any(
                            target.startswith(a) for a in allowed)
                        if crossing or private_to_server(args.root, library, path, target):
                            line = text.count("\n", 0, m.start()) + 1
                            crossings.append("%s:%d: %s may not include %s" % (
                                os.path.relpath(path, args.root), line, library, target))
    for c in crossings:
        print(c, file=sys.stderr)
    print("check_layers: %d files, %d crossing includes" % (checked, len(crossings)))
    return 1 if crossings else 0


if __name__ == "__main__":
    sys.exit(main())
