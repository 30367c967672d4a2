#!/usr/bin/env python3
"""Writes engine/tests/audit/rfc6962_vectors.json: an independent answer sheet for the audit
Merkle log, computed with hashlib alone from RFC 6962 section 2.1.

Leaves are audit entries of one tenant. Each leaf's input is the entry's hash bytes (the entry as
Python's json.dumps with sorted keys, "," and ":" separators and ensure_ascii, its "signature"
member left out and "entry_hash" set to the empty string), so the sheet checks the canonical
writer, the leaf hash, every root, every audit path and every consistency proof of the first
N sizes. Run with --check to fail when the committed file differs from what this script writes.
"""

import argparse
import base64
import hashlib
import json
import pathlib
import sys

N = 9
TENANT = "tenant-rfc6962"
ACTOR = base64.b64encode(bytes(range(32))).decode()
OUT = pathlib.Path(__file__).resolve().parent.parent / "engine/tests/audit/rfc6962_vectors.json"


def sha256(data):
    return hashlib.sha256(data).digest()


def leaf_hash(data):
    return sha256(b"\x00" + data)


def node_hash(left, right):
    return sha256(b"\x01" + left + right)


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    if not leaves:
        return bytes(32)
    if len(leaves) == 1:
        return leaves[0]
    k = split(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def path(m, leaves):
    """RFC 6962 2.1.1 PATH(m, D[n]) with, per element, whether it stands right of the running hash."""
    if len(leaves) <= 1:
        return []
    k = split(len(leaves))
    if m < k:
        return path(m, leaves[:k]) + [(True, mth(leaves[k:]))]
    return path(m - k, leaves[k:]) + [(False, mth(leaves[:k]))]


def subproof(m, leaves, complete):
    n = len(leaves)
    if m == n:
        return [] if complete else [mth(leaves)]
    k = split(n)
    if m <= k:
        return subproof(m, leaves[:k], complete) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def entry(i):
    payload = {
        "step": i,
        "note": "caf\u00e9 \U0001F600 \u007f",
        "nested": {"signature": "kept", "list": [i, "x", None, True]},
    }
    return {
        "entry_id": "00000000-0000-4000-8000-%012d" % i,
        "sequence_number": i,
        "tenant_id": TENANT,
        "actor_id": ACTOR,
        "action_type": "config_change",
        "subject_kind": "setting",
        "subject_id": "s-%d" % i,
        "payload": payload,
        "prev_hash": base64.b64encode(bytes(32)).decode(),
        "entry_hash": "",
        "recorded_at": "2026-01-02T03:04:%02d.500Z" % i,
        "signature": "",
    }


def hash_bytes(e):
    value = {k: v for k, v in e.items() if k not in ("signature", "signature_pqc")}
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def build():
    entries = [entry(i) for i in range(1, N + 1)]
    canon = [hash_bytes(e) for e in entries]
    leaves = [leaf_hash(c) for c in canon]
    return {
        "entries": entries,
        "canonical_bytes": [c.decode() for c in canon],
        "leaf_hashes": [h.hex() for h in leaves],
        "roots": [mth(leaves[:n]).hex() for n in range(0, N + 1)],
        "paths": [
            {"m": m, "n": n, "path": [[right, h.hex()] for right, h in path(m, leaves[:n])]}
            for n in range(1, N + 1)
            for m in range(n)
        ],
        "consistency": [
            {"m": m, "n": n, "proof": [h.hex() for h in subproof(m, leaves[:n], True)]}
            for n in range(2, N + 1)
            for m in range(1, n)
        ],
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
