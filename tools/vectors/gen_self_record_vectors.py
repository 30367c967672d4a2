#!/usr/bin/python3
"""Regenerates verify-core/tests/vectors/self_record.json: self key records built by this script
from fixed seeds, with python3-cryptography for every primitive:

- the Ed25519 and ML-DSA-65 public keys from the fixed seeds (bytes first, first+1, ...);
- the registration envelope's RFC 8785 bytes (plain ASCII texts only, for which sorted compact
  json.dumps is the RFC 8785 form) and their SHA-256;
- the Ed25519 scrub signature over those bytes (deterministic, so the builder must match it),
  and an ML-DSA-65 signature over the bytes followed by the Ed25519 signature (hedged, so the
  builder's own differs: each side's must verify under the other's key).

Each case's "record" is the key record's JSON as the verification core writes it, without its
ML-DSA-65 scrub signature, which is carried apart as "python_scrub_signature_pqc".

Usage: tools/vectors/gen_self_record_vectors.py   (from any directory)
"""

import base64
import json
import pathlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "verify-core" / "tests" / "vectors" / "self_record.json"

RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seed_of(first):
    return bytes((first + i) & 0xFF for i in range(32))


def b64(data):
    return base64.b64encode(data).decode()


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    assert text.isascii()
    return text.encode()


def sha256_hex(data):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize().hex()


def case(name, key_id, ed_first, ml_first, identity_type, valid_from, valid_until, hints):
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(seed_of(ed_first))
    ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed_of(ml_first))
    ed_pub = ed.public_key().public_bytes(*RAW)
    ml_pub = ml.public_key().public_bytes(*RAW)
    envelope = {"key_id": key_id, "purpose": "federation-peering", "algorithm": "hybrid",
                "identity_type": identity_type, "pubkey_ed25519_base64": b64(ed_pub),
                "pubkey_ml_dsa_65_base64": b64(ml_pub), "valid_from": valid_from}
    if valid_until:
        envelope["valid_until"] = valid_until
    if hints:
        envelope["transport_hints"] = [{"kind": k, "destination": d} for k, d in hints]
    body = canonical(envelope)
    classical = ed.sign(body)
    pqc = ml.sign(body + classical)
    ml.public_key().verify(pqc, body + classical)
    record = {"key_id": key_id, "pubkey_ed25519_base64": b64(ed_pub),
              "pubkey_ml_dsa_65_base64": b64(ml_pub), "algorithm": "hybrid",
              "identity_type": identity_type, "identity_ref": key_id, "valid_from": valid_from}
    if valid_until:
        record["valid_until"] = valid_until
    # Written as text, the envelope's members come out in the byte order of their names.
    record.update({"registration_envelope": json.loads(body), "original_content_hash": sha256_hex(body),
                   "scrub_signature_classical": b64(classical), "scrub_key_id": key_id,
                   "scrub_timestamp": valid_from, "pqc_completed_at": valid_from,
                   "persist_row_hash": "", "roles": []})
    return {"name": name, "seeds": {"ed25519_first_byte": ed_first, "ml_dsa_65_first_byte": ml_first},
            "identity_type": identity_type, "valid_from": valid_from, "valid_until": valid_until,
            "transport_hints": [{"kind": k, "destination": d} for k, d in hints],
            "canonical_envelope": body.decode(), "record": record,
            "python_scrub_signature_pqc": b64(pqc)}


def main():
    cases = [
        case("a user's open-ended self record with one transport hint", "owner-key", 1, 2,
             "user", "2026-01-02T03:04:05Z", None, [("reticulum", "ab12")]),
        case("a node's expiring self record without hints", "node-7-ab3xq2m4kd", 50, 60,
             "node", "2026-03-01T00:00:00Z", "2027-03-01T00:00:00Z", []),
        case("an agent's record with two hints", "agent-k9", 90, 120, "agent",
             "2025-12-31T23:59:59Z", "2026-12-31T23:59:59Z",
             [("reticulum", "00ff"), ("https", "https://node.example/fed")]),
    ]
    doc = {"generator": "tools/vectors/gen_self_record_vectors.py", "cases": cases}
    OUT.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
