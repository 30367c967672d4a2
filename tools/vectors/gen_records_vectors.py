#!/usr/bin/python3
"""Regenerates records/tests/vectors/records.json and federation/tests/vectors/quorum.json from
independent implementations:

- hybrid signatures: Ed25519 by python3-nacl over the message, ML-DSA-65 by @noble/post-quantum
  (deterministic signing) over the message followed by the 64-byte Ed25519 signature, plus one
  ML-DSA-65 signature over the message alone that a verifier must refuse;
- a self-signed key registration: the envelope's RFC 8785 bytes (plain ASCII strings only, for
  which sorted compact json.dumps is the RFC 8785 form), their SHA-256 and the hybrid pair;
- key ids: hashlib SHA-256, base64.b32encode and Python's full Unicode lower-case mapping;
- row hashes: the timestamp cut done with a regular expression and the escaped canonical form
  of plain ASCII values (sorted compact json.dumps);
- quorum shares: three members' bound hybrid signatures over one membership-change envelope's
  RFC 8785 bytes, and one member's ML-DSA-65 half made over the bytes alone, which must not count.

The noble packages are pinned and their npm integrity checked, as in gen_mldsa65_vectors.sh; they
are installed into a temporary directory that is removed afterwards.

Usage: tools/vectors/gen_records_vectors.py   (from any directory)
"""

import base64
import hashlib
import json
import pathlib
import re
import subprocess
import tempfile

import nacl.signing

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "records" / "tests" / "vectors" / "records.json"
QUORUM_OUT = ROOT / "federation" / "tests" / "vectors" / "quorum.json"

PINS = [
    ("@noble/post-quantum", "0.8.0",
     "sha512-9ce7fJde2iItyW7zUS4GH3d3xhOshmLs9+a7Lv1nKyNELuLs0ylq9+wT6ASuERGjac0wH0MqaNlMcCAJRDYAtw=="),
    ("@noble/curves", "2.5.0",
     "sha512-5PmvPl+TYtKIANX9oGbLxmwjRI2LDwO4jtu5KdHZxm+jVKpRcs8BGlBj3kZjIPkYnVMyEzEzdSXHtsuhcMuidQ=="),
    ("@noble/hashes", "2.5.0",
     "sha512-SJV8dKyHXdSX3YveupF9LGoP5fzCZVsB0uC9m30zc0b3/K6yElQq4VKAaCnw06yr2/sznoE7FrBBFRVtiUi7nA=="),
]

NODE_SIGNER = r"""
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
const jobs = JSON.parse(await new Promise((ok) => {
  let s = ''; process.stdin.on('data', (d) => (s += d)); process.stdin.on('end', () => ok(s));
}));
const out = jobs.map(({ seed, message }) => {
  const { publicKey, secretKey } = ml_dsa65.keygen(hexToBytes(seed));
  const msg = hexToBytes(message);
  const signature = ml_dsa65.sign(msg, secretKey, { extraEntropy: false });
  if (!ml_dsa65.verify(signature, msg, publicKey)) throw new Error('self-check failed');
  return { public_key: bytesToHex(publicKey), signature: bytesToHex(signature) };
});
process.stdout.write(JSON.stringify(out));
"""


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class NobleSigner:
    """The pinned @noble/post-quantum, installed once into a temporary directory."""

    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory()
        tmp = self._tmp.name
        tarballs = []
        for name, version, want in PINS:
            file = subprocess.run(["npm", "pack", "--silent", f"{name}@{version}"], cwd=tmp,
                                  check=True, capture_output=True, text=True).stdout.strip()
            digest = hashlib.sha512((pathlib.Path(tmp) / file).read_bytes()).digest()
            got = "sha512-" + b64(digest)
            if got != want:
                raise SystemExit(f"{name}@{version} has integrity {got}, expected {want}")
            tarballs.append("./" + file)
        subprocess.run(["npm", "install", "--silent", "--no-save", "--no-audit", "--no-fund",
                        "--offline", "--prefix", tmp, *tarballs], cwd=tmp, check=True)
        self._script = pathlib.Path(tmp) / "sign.mjs"
        self._script.write_text(NODE_SIGNER)
        return self

    def __exit__(self, *exc):
        self._tmp.cleanup()

    def sign_all(self, jobs):
        """jobs: list of (seed, message) bytes -> list of (public key, signature) bytes."""
        request = json.dumps([{"seed": s.hex(), "message": m.hex()} for s, m in jobs])
        answer = subprocess.run(["node", str(self._script)], cwd=self._tmp.name, input=request,
                                check=True, capture_output=True, text=True).stdout
        return [(bytes.fromhex(a["public_key"]), bytes.fromhex(a["signature"]))
                for a in json.loads(answer)]


def canonical(value) -> bytes:
    # Equal to RFC 8785 and to the escaped canonical form for the plain ASCII values used here.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def key_id(label: str, public_key: bytes) -> str:
    fingerprint = base64.b32encode(hashlib.sha256(public_key).digest()).decode()[:10].lower()
    slug, pending = "", False
    for ch in label:
        for low in ch.lower():
            if low.isascii() and low.isalnum():
                if pending and slug:
                    slug += "-"
                pending = False
                slug += low
            else:
                pending = True
    return (slug or "id") + "-" + fingerprint


TIMESTAMP = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{7,})(Z|[+-]\d{2}:\d{2})$")


def cut(value):
    if isinstance(value, dict):
        return {k: cut(v) for k, v in value.items()}
    if isinstance(value, list):
        return [cut(v) for v in value]
    if isinstance(value, str):
        m = TIMESTAMP.match(value)
        if m:
            six = m.group(2)[:6]
            frac = "" if six == "000000" else "." + (six[:3] if six[3:] == "000" else six)
            return m.group(1) + frac + m.group(3)
    return value


def row_hash(value) -> str:
    value = {k: v for k, v in value.items() if k not in ("persist_row_hash", "consent_role")}
    return hashlib.sha256(canonical(cut(value))).hexdigest()


def main():
    ed_seed = bytes(range(32))
    pq_seed = bytes((i * 37 + 11) & 0xFF for i in range(32))
    ed = nacl.signing.SigningKey(ed_seed)
    ed_pub = bytes(ed.verify_key)

    with NobleSigner() as noble:
        # Hybrid pairs over raw messages.
        messages = [b"", b"fenra hybrid vector"]
        ed_sigs = [ed.sign(m).signature for m in messages]
        jobs = [(pq_seed, m + s) for m, s in zip(messages, ed_sigs)]
        jobs.append((pq_seed, messages[1]))  # unbound: over the message alone
        signed = noble.sign_all(jobs)
        pq_pub = signed[0][0]

        # A self-signed registration over its envelope's canonical bytes; the envelope names
        # both public keys, so the ML-DSA-65 key must be known first.
        record_key_id = key_id("Vector Node", ed_pub)
        envelope = {
            "purpose": "federation-peering",
            "key_id": record_key_id,
            "algorithm": "hybrid",
            "identity_type": "node",
            "pubkey_ed25519_base64": b64(ed_pub),
            "pubkey_ml_dsa_65_base64": b64(pq_pub),
            "valid_from": "2026-01-01T00:00:00Z",
        }
        env_bytes = canonical(envelope)
        env_sig = ed.sign(env_bytes).signature
        signed += noble.sign_all([(pq_seed, env_bytes + env_sig)])
    assert all(pub == pq_pub for pub, _ in signed)

    hybrid = []
    for i, m in enumerate(messages):
        case = {
            "message": m.hex(),
            "ed25519_sig_b64": b64(ed_sigs[i]),
            "ml_dsa_65_sig_b64": b64(signed[i][1]),
        }
        if i == 1:
            case["ml_dsa_65_sig_unbound_b64"] = b64(signed[2][1])
        hybrid.append(case)

    registration = {
        "key_id": record_key_id,
        "registration_envelope": envelope,
        "original_content_hash": hashlib.sha256(env_bytes).hexdigest(),
        "scrub_signature_classical": b64(env_sig),
        "scrub_signature_pqc": b64(signed[3][1]),
    }

    labels = ["Node 7", "\u00dcn\u00efcode Node", "!!! ###", "", "--Alpha__Beta--",
              "\u0130stanbul", "KELVIN\u212a", "\u00c5ngstr\u00f6m 42", "\u65e5\u672c node"]
    key_ids = [{"label": label, "key_id": key_id(label, ed_pub)} for label in labels]

    record_value = {
        "key_id": "A1",
        "valid_from": "2026-05-01T12:00:00.123456789Z",
        "scrub_timestamp": "2026-05-01T12:00:00.000000789+02:00",
        "pqc_completed_at": "2026-05-01T12:00:00.123000456Z",
        "nested": {"at": ["2026-05-01T12:00:00.000123456Z", "3.14159265"]},
        "short": "2026-05-01T12:00:00.5Z",
        "roles": ["infra:serve"],
        "consent_role": "peer",
        "persist_row_hash": "",
    }
    row_hashes = [{"value": record_value, "persist_row_hash": row_hash(record_value)}]

    doc = {
        "generator": "python3-nacl, @noble/post-quantum 0.8.0, hashlib",
        "ed25519_seed": ed_seed.hex(),
        "ml_dsa_65_seed": pq_seed.hex(),
        "ed25519_pubkey_b64": b64(ed_pub),
        "ml_dsa_65_pubkey_b64": b64(pq_pub),
        "hybrid": hybrid,
        "registration": registration,
        "key_ids": key_ids,
        "row_hashes": row_hashes,
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")
    print(f"wrote {OUT}")
    write_quorum_vectors()


def write_quorum_vectors():
    envelope = {
        "family_key_id": "fam-vector",
        "family_name": "Vector household",
        "members": [{"key_id": k, "role": "founder"} for k in ("m-a", "m-b", "m-c", "m-d")],
        "consensus_protocol": "quorum:3/4",
        "consensus_protocol_entrenched": False,
        "supersedes": {"prior_member_key_ids": ["m-a", "m-b", "m-c"],
                       "prior_consensus_protocol": "majority"},
    }
    message = canonical(envelope)
    members = []
    with NobleSigner() as noble:
        for i, key in enumerate(("m-a", "m-b", "m-c")):
            ed_seed = bytes((i * 53 + 7 + j) & 0xFF for j in range(32))
            pq_seed = bytes((i * 29 + 101 + 3 * j) & 0xFF for j in range(32))
            ed = nacl.signing.SigningKey(ed_seed)
            ed_sig = ed.sign(message).signature
            jobs = [(pq_seed, message + ed_sig)]
            if i == 1:
                jobs.append((pq_seed, message))  # unbound: over the bytes alone
            signed = noble.sign_all(jobs)
            member = {
                "member_id": key,
                "ed25519_seed": ed_seed.hex(),
                "ml_dsa_65_seed": pq_seed.hex(),
                "ed25519_public_key_base64": b64(bytes(ed.verify_key)),
                "mldsa65_public_key_base64": b64(signed[0][0]),
                "ed25519_signature_base64": b64(ed_sig),
                "mldsa65_signature_base64": b64(signed[0][1]),
            }
            if i == 1:
                member["mldsa65_unbound_signature_base64"] = b64(signed[1][1])
            members.append(member)
    doc = {
        "generator": "python3-nacl, @noble/post-quantum 0.8.0 (deterministic signing)",
        "envelope": envelope,
        "canonical_bytes_hex": message.hex(),
        "members": members,
    }
    QUORUM_OUT.parent.mkdir(parents=True, exist_ok=True)
    QUORUM_OUT.write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {QUORUM_OUT}")


if __name__ == "__main__":
    main()
