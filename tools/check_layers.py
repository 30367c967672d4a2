#!/usr/bin/env python3
"""Refuse an #include that crosses the library layers.

The federation layer knows no store and no engine; store/common knows no sibling; a store
sibling (sqlite, postgres, memory) never includes another sibling; nothing below the engine
includes the engine; the engine knows no edge and no server, the edge no server; the mesh
stack (bravindle) uses the base and crypto libraries alone; the verification core stays below the
federation layer; nothing above the store (engine, edge, lens-core, server, the Python module's
sources) includes a store sibling's headers: it reaches the store through store::Backend. The
area stores that still sit above the store are listed in PENDING_BACKEND_INCLUDES: their sibling
includes are printed as pending, not refused, until they move. Library code only (each library's include/ and src/); tests may reach
across, since the case tables run on every backend.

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
# Folders and files above the store whose sibling includes are still owed a move into the store:
# the area stores written over a sibling's connections (and their SQL helpers), the callers that
# reach those area stores directly, and the few calls not yet made Backend operations.
PENDING_BACKEND_INCLUDES = (
    # area stores
    "engine/src/tasks/", "engine/src/trace/", "engine/src/graph/", "engine/src/telemetry/",
    "engine/include/fenra/engine/tasks/", "engine/include/fenra/engine/trace/",
    "engine/include/fenra/engine/graph/", "engine/include/fenra/engine/telemetry/",
    "engine/src/lens/", "engine/src/eviction/", "engine/src/secrets/", "engine/src/kv/",
    "engine/include/fenra/engine/lens/", "engine/include/fenra/engine/eviction/",
    "engine/include/fenra/engine/secrets/", "engine/include/fenra/engine/kv/",
    "engine/src/sql/", "edge/src/mls/",
    # their direct callers
    "python/src/persist/lens_methods.cpp", "python/src/persist/trace_record_methods.cpp",
    "python/src/persist/telemetry_methods.cpp", "server/src/traces/trace_receipt.cpp",
    "server/src/delivery/delivery_receipt.cpp", "server/src/scoring/scoring_pass.cpp",
    "server/src/operator/trace_erasure.cpp",
    # not yet Backend operations
    "server/src/operator/federation_admin.cpp", "engine/src/directory_entry_points.cpp",
    "engine/include/fenra/engine/reconsider/dos_guard.hpp",
    "lens-core/src/signing/event_store.cpp", "lens-core/src/role/relay.cpp",
    "lens-core/src/role/read_api_gate.cpp",
)


def pending_backend_include(path):
    return any(path.startswith(p) for p in PENDING_BACKEND_INCLUDES)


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
    yield "lens-core"
    yield "server"
    yield "python"
    for name in sorted(os.listdir(os.path.join(root, "bravindle"))):
        if os.path.isdir(os.path.join(root, "bravindle", name)):
            yield "bravindle/" + name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    crossings = []
    pending = []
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
                            relative = os.path.relpath(path, args.root)
                            finding = "%s:%d: %s may not include %s" % (
                                relative, line, library, target)
                            if (any(target.startswith(b) for b in BACKEND_HEADERS)
                                    and pending_backend_include(relative)):
                                pending.append(finding)
                            else:
                                crossings.append(finding)
    for c in crossings:
        print(c, file=sys.stderr)
    pending_files = sorted({p.split(":")[0] for p in pending})
    for f in pending_files:
        print("pending (a store sibling named above the store): %s" % f)
    print("check_layers: %d files, %d crossing includes, %d pending backend includes in %d files"
          % (checked, len(crossings), len(pending), len(pending_files)))
    return 1 if crossings else 0


if __name__ == "__main__":
    sys.exit(main())
