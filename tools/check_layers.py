#!/usr/bin/env python3
"""Refuse an #include that crosses the library layers.

The federation layer knows no store and no engine; store/common knows no sibling; a store
sibling (sqlite, postgres, memory) never includes another sibling; nothing below the engine
includes the engine; the engine knows no edge and no server, the edge no server; the mesh
stack (bravindle) uses the base and crypto libraries alone; the verification core stays below the
federation layer; nothing above the store (engine, edge, lens-core, server, the Python module's
sources) includes a store sibling's headers: it reaches the store through store::Backend. The
node's HTTP layer (server/http) and the lens core above it use no other part of the server, neither its public headers nor the
private ones under server/src, and nothing below the lens core includes it. Library code only
(each library's include/ and src/); tests may reach across, since the case tables run on every
backend.

The server's sources stand on floors: node/ at the bottom (the node context, the signer, the
owner gate and what every route group and loop shares), then routes/ (one folder per URL group)
and loops/ (the background passes) side by side, with boot/ and compose/ on top. Only the top
includes the floors below it; nothing in node/ includes upward; routes/ and loops/ never include
each other (what both need belongs in node/). The request layer at server/src/http is below all
of them.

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


# Libraries above the store, which name no store sibling.
ABOVE_STORE = ("engine", "edge", "lens-core", "server", "python")
BACKEND_HEADERS = ["fenra/store/%s/" % s for s in SIBLINGS]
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
        return ["fenra/edge/", "fenra/server/"] + BACKEND_HEADERS
    if library == "edge":
        return ["fenra/server/"] + BACKEND_HEADERS
    if library in ABOVE_STORE:
        return BACKEND_HEADERS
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


# Server floors, bottom first: a floor may include its own and any lower one. routes/ and loops/
# stand side by side and neither includes the other; boot/ and compose/ are the top, which may
# include anything.
SERVER_FLOORS = {"http": 0, "node": 1, "routes": 2, "loops": 2, "boot": 3, "compose": 3}
SIDE_BY_SIDE = ("routes", "loops")
SERVER_SRC = "server/src"

# Includes between the floors that still stand, each an arrow waiting to be turned around (its
# shared piece moved down to node/). The list only shrinks: an entry whose include is gone is
# reported, so that it is struck here in the same change.
FLOOR_CROSSINGS_LEFT = set()


def server_floor_of(path):
    """The floor a server/src path (or an include spelled from server/src) stands on."""
    top = path.split("/", 1)[0]
    return top if top in SERVER_FLOORS else None


def server_floor_crossing(own, target):
    """Why a file on floor `own` may not include `target` (an include spelled from
    server/src), or None."""
    theirs = server_floor_of(target)
    if theirs is None or theirs == own:
        return None
    if SERVER_FLOORS[theirs] > SERVER_FLOORS[own]:
        return "%s/ may not include the floor above it (%s/)" % (own, theirs)
    if own in SIDE_BY_SIDE and theirs in SIDE_BY_SIDE:
        return "%s/ and %s/ stand side by side and may not include each other" % (own, theirs)
    return None


def server_crossings(root, known):
    """(crossings, files checked); each include between the floors that `known` does not list."""
    crossings, checked = [], 0
    top = os.path.join(root, SERVER_SRC)
    for folder, _, names in os.walk(top):
        for name in names:
            if not name.endswith((".hpp", ".cpp", ".inc", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            own = server_floor_of(rel)
            if own is None:
                continue
            checked += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                if target.startswith(SERVER_SRC + "/"):
                    target = target[len(SERVER_SRC) + 1:]
                why = server_floor_crossing(own, target)
                if why is None:
                    continue
                pair = (rel, target)
                if pair in known:
                    known.discard(pair)
                    continue
                line = text.count("\n", 0, m.start()) + 1
                crossings.append("%s:%d: %s: %s" % (
                    os.path.relpath(path, root), line, why, target))
    return crossings, checked


def libraries(root):
    yield "federation"
    yield "store/common"
    for s in SIBLINGS:
        yield "store/" + s
    yield "verify-core"
    yield "engine"
    yield "edge"
    yield "lens-core"
    yield "server"
    yield "python"
    for name in sorted(os.listdir(os.path.join(root, "bravindle"))):
        if os.path.isdir(os.path.join(root, "bravindle", name)):
            yield "bravindle/" + name
    yield "server/http"
    yield "lens-core"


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
        allowed = allowed_for(library)
        # The lens core sits above every other library checked here but the server and the
        # Python module, which use it.
        if library not in ("lens-core", "server", "python"):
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
                            relative = os.path.relpath(path, args.root)
                            crossings.append("%s:%d: %s may not include %s" % (
                                relative, line, library, target))
    left = set(FLOOR_CROSSINGS_LEFT)
    floor_crossings, floor_checked = server_crossings(args.root, left)
    crossings += floor_crossings
    checked += floor_checked
    for rel, target in sorted(left):
        crossings.append("%s/%s: listed as a crossing left, but it no longer includes %s: strike "
                         "it from FLOOR_CROSSINGS_LEFT" % (SERVER_SRC, rel, target))
    breaches = one_place_breaches(args.root)
    for c in crossings + breaches:
        print(c, file=sys.stderr)
    print("check_layers: %d files, %d crossing includes, %d security rules out of place"
          % (checked, len(crossings), len(breaches)))
    return 1 if crossings or breaches else 0


if __name__ == "__main__":
    sys.exit(main())
