#!/usr/bin/python3
"""Regenerates verify-core/tests/vectors/fedcode.json: federation codes written from fixed inputs
by this script alone, apart from the codec under test:

- the key id digest and the ML-DSA-65 commitment by python3-cryptography's SHA-256, the Ed25519
  public keys by python3-cryptography from fixed seeds, and the commitment over the ML-DSA-65
  public key python3-cryptography derives from a fixed seed;
- the payload laid out byte by byte as the codec's layout names it (versions 1, 2 and 3);
- CRC-16/CCITT-FALSE computed bit by bit here, base32 by the standard library (padding cut);
- the display form in groups of four joined by "-", and the compact form.

Each "codes" case carries the content, the payload's length and both forms; "read_only" cases
are version 1 payloads, which are only read. "budget" gives a version 2 content whose payload
is exactly 1024 bytes and one a byte longer.

Usage: tools/vectors/gen_fedcode_vectors.py   (from any directory)
"""

import base64
import json
import pathlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "verify-core" / "tests" / "vectors" / "fedcode.json"

KINDS = {"user": 1, "agent": 2, "node": 3, "family": 4, "community": 5}


def sha256(data):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()


def ed25519_public(fill):
    key = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([fill]) * 32)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def mldsa65_public(fill):
    key = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes([fill]) * 32)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def text(value):
    data = (value or "").encode()
    assert len(data) < 256
    return bytes([len(data)]) + data if data else b"\x00"


def payload(content, version=None):
    pub = base64.b64decode(content["pubkey"])
    key_id = content["key_id"].encode()
    nodes = content.get("owned_nodes", [])
    commitment = content.get("ml_dsa_65_pubkey_sha256")
    if version is None:
        version = 3 if nodes or commitment else 2
    if version == 1:
        return (b"\x01" + sha256(key_id) + pub + bytes([len(key_id)]) + key_id +
                text(content.get("hint")) + text(content.get("label")))
    out = bytes([version, KINDS[content["kind"]]]) + sha256(key_id) + pub
    out += bytes([len(key_id)]) + key_id
    out += text(content.get("hint")) + text(content.get("label")) + text(content.get("extra_hint"))
    if version == 3:
        out += bytes([len(nodes)])
        for node in nodes:
            nid = node["key_id"].encode()
            out += bytes([len(nid)]) + nid + base64.b64decode(node["transport_pubkey"])
        out += (b"\x01" + bytes.fromhex(commitment)) if commitment else b"\x00"
    return out


def forms(body, version):
    crc = crc16(body)
    symbols = base64.b32encode(body + bytes([crc >> 8, crc & 0xFF])).decode().rstrip("=")
    prefix = "FENRA-V%d-" % version
    display = prefix + "-".join(symbols[i:i + 4] for i in range(0, len(symbols), 4))
    return display, prefix + symbols, crc


def b64(data):
    return base64.b64encode(data).decode()


def case(name, content, version=None):
    body = payload(content, version)
    display, compact, crc = forms(body, body[0])
    return {"name": name, "content": content, "payload_bytes": len(body),
            "checksum": "%04x" % crc, "display": display, "compact": compact}


def main():
    owner = b64(ed25519_public(0x01))
    commitment = sha256(mldsa65_public(0x02)).hex()
    codes = [
        case("a node with a commitment is version 3 with no owned nodes", {
            "kind": "node", "key_id": "node-7-ab3xq2m4kd", "pubkey": b64(ed25519_public(0x03)),
            "label": "Node 7", "ml_dsa_65_pubkey_sha256": commitment}),
        case("a bare agent code is version 2", {
            "kind": "agent", "key_id": "agent-\u00e9t\u00e9", "pubkey": b64(ed25519_public(0x04)),
            "hint": "mesh:ab12", "extra_hint": "x"}),
        case("an empty key id and no texts", {
            "kind": "community", "key_id": "", "pubkey": b64(ed25519_public(0x05))}),
        case("a user with two owned nodes and a commitment", {
            "kind": "user", "key_id": "user-kd93", "pubkey": owner, "hint": "h",
            "label": "Ada", "extra_hint": "e",
            "owned_nodes": [{"key_id": "n1", "transport_pubkey": b64(ed25519_public(0x06))},
                            {"key_id": "n" * 255, "transport_pubkey": b64(ed25519_public(0x07))}],
            "ml_dsa_65_pubkey_sha256": commitment}),
        case("a family code with a key id and a hint at their 255-byte limit", {
            "kind": "family", "key_id": "f" * 255, "pubkey": b64(ed25519_public(0x08)),
            "hint": "a" * 255, "label": "b" * 100}),
    ]
    read_only = [case("a version 1 code names a node", {
        "kind": "node", "key_id": "legacy-node", "pubkey": b64(ed25519_public(0x09)),
        "hint": "old", "label": "Legacy"}, version=1)]
    # 67 fixed bytes + 255 key id + 256 + 256 + 1 + extra = 1024 at 189 bytes of extra hint.
    at_budget = {"kind": "node", "key_id": "k" * 255, "pubkey": b64(ed25519_public(0x0A)),
                 "hint": "h" * 255, "label": "l" * 255, "extra_hint": "e" * 189}
    over = dict(at_budget, extra_hint="e" * 190)
    budget = {"at": case("a payload of exactly 1024 bytes", at_budget),
              "over": {"content": over, "payload_bytes": len(payload(over))}}
    assert budget["at"]["payload_bytes"] == 1024 and budget["over"]["payload_bytes"] == 1025
    doc = {"generator": "tools/vectors/gen_fedcode_vectors.py", "codes": codes,
           "read_only": read_only, "budget": budget}
    OUT.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
