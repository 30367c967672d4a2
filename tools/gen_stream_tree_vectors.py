#!/usr/bin/env python3
"""Writes store/tests/vectors/stream_tree_vectors.json: an independent answer sheet for the
stream logs, computed with hashlib alone from RFC 6962 section 2.1 (the tree functions of
gen_rfc6962_vectors.py).

A stream's leaves are its chunks' SHA-256 values in seq order; chunk i is the plaintext body
"stream chunk {i}". The sheet holds, for every tree size n up to N: the root; one digest of every
inclusion proof in that tree (leaf 0 to n-1) and one of every consistency proof into it (from
size 1 to n); and, for the sizes up to SMALL, those proofs written out, so a mismatch there reads
directly.

Digest framing, per proof in index order: one byte with the number of hashes, then per hash (for
an inclusion proof) one byte 1 when the sibling stands right of the running hash, 0 when left,
and the 32 bytes of the hash. The digest is SHA-256 of the concatenation.
Run with --check to fail when the committed file differs from what this script writes.
"""

import argparse
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
# The RFC 6962 functions over leaf hashes: MTH, PATH (with each element's side) and SUBPROOF.
from gen_rfc6962_vectors import leaf_hash, mth, path, sha256, subproof  # noqa: E402

N = 70
SMALL = 8
OUT = pathlib.Path(__file__).resolve().parent.parent / "store/tests/vectors/stream_tree_vectors.json"


def chunk_body(i):
    return ("stream chunk %d" % i).encode()


def inclusion_digest(proofs):
    out = b""
    for steps in proofs:
        out += bytes([len(steps)])
        for right, h in steps:
            out += bytes([1 if right else 0]) + h
    return sha256(out).hex()


def consistency_digest(proofs):
    out = b""
    for hashes in proofs:
        out += bytes([len(hashes)]) + b"".join(hashes)
    return sha256(out).hex()


def build():
    leaves = [sha256(chunk_body(i)) for i in range(N)]
    hashes = [leaf_hash(leaf) for leaf in leaves]
    sizes = []
    for n in range(1, N + 1):
        tree = hashes[:n]
        paths = [path(m, tree) for m in range(n)]
        proofs = [subproof(m, tree, True) for m in range(1, n + 1)]
        size = {
            "n": n,
            "root": mth(tree).hex(),
            "inclusion_digest": inclusion_digest(paths),
            "consistency_digest": consistency_digest(proofs),
        }
        if n <= SMALL:
            size["paths"] = [[[right, h.hex()] for right, h in p] for p in paths]
            size["consistency"] = [[h.hex() for h in p] for p in proofs]
        sizes.append(size)
    return {
        "chunk_body": "stream chunk {i}",
        "leaves": [leaf.hex() for leaf in leaves],
        "leaf_hashes": [h.hex() for h in hashes],
        "empty_root": mth([]).hex(),
        "sizes": sizes,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = json.dumps(build(), indent=1, sort_keys=True) + "\n"
    if args.check:
        if OUT.read_text() != text:
            sys.exit("%s is not what %s writes; rerun it" % (OUT, sys.argv[0]))
        return
    OUT.write_text(text)


if __name__ == "__main__":
    main()
