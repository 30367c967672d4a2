#!/usr/bin/python3
"""Checks at-rest vectors written by the C++ tests against python3-cryptography.

Usage: at_rest_oracle.py VECTORS.json   (exit 0 when every vector checks out)

The vector file is a JSON object whose members are lists:
- "envelopes": {key, aad (hex or null), plaintext, envelope}: the envelope is "FNBLOB" 01 00,
  the nonce, then AES-256-GCM of the plaintext under the key, nonce and aad; resealing with the
  same nonce must give the same bytes.
- "stream_nonces": {dek, stream_id, epoch, counter, last, nonce}: the first 7 bytes of
  HKDF-SHA256(dek, no salt, "fenra-stream-nonce/v1" || stream id || u64be(epoch)), then
  u32be(counter), then the last flag.
- "chunk_aads": {label, caller (hex or null), stream_id, position, aad}.
- "self_wraps": {master, dek, wrap}: base64 of nonce || AES-256-GCM(master, nonce, dek).
- "v2_wraps": {recipient_x25519_private, recipient_ml_kem_public, ml_kem_shared_secret, dek,
  envelope}: the KEK is HKDF-SHA256(ikm = x25519 secret || ML-KEM secret, salt = ephemeral
  x25519 || recipient x25519 || ML-KEM ciphertext || recipient ML-KEM key, info
  "dhks-key-grant/v2", 32 bytes); the DEK opens from ciphertext_b64 under the KEK and nonce.
  The ML-KEM secret is supplied (the library here has no ML-KEM); the rest is recomputed.
All byte values are lower-case hex unless said.
"""

import base64
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"FNBLOB\x01\x00"


def unhex(value):
    return None if value is None else bytes.fromhex(value)


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def strict_b64(text):
    raw = base64.b64decode(text, validate=True)
    if base64.b64encode(raw).decode() != text:
        raise ValueError("non-canonical base64")
    return raw


def check_envelope(v):
    key, aad, plaintext, body = (unhex(v["key"]), unhex(v["aad"]), unhex(v["plaintext"]),
                                 unhex(v["envelope"]))
    assert body[:8] == MAGIC, "magic"
    assert len(body) == len(plaintext) + 36, "length"
    nonce = body[8:20]
    assert AESGCM(key).decrypt(nonce, body[20:], aad) == plaintext, "open"
    assert MAGIC + nonce + AESGCM(key).encrypt(nonce, plaintext, aad) == body, "reseal"


def check_stream_nonce(v):
    dek = unhex(v["dek"])
    info = b"fenra-stream-nonce/v1" + v["stream_id"].encode() + struct.pack(">Q", v["epoch"])
    expected = hkdf(dek, None, info, 7) + struct.pack(">I", v["counter"]) + bytes([1 if v["last"] else 0])
    assert expected == unhex(v["nonce"]), "stream nonce"


def check_chunk_aad(v):
    caller = unhex(v["caller"]) or b""
    stream = v["stream_id"].encode()
    expected = (v["label"].encode() + struct.pack(">Q", len(caller)) + caller +
                struct.pack(">Q", len(stream)) + stream + struct.pack(">Q", v["position"]))
    assert expected == unhex(v["aad"]), "chunk aad"


def check_self_wrap(v):
    raw = strict_b64(v["wrap"])
    assert len(v["wrap"]) == 80 and len(raw) == 60, "self-wrap length"
    assert AESGCM(unhex(v["master"])).decrypt(raw[:12], raw[12:], None) == unhex(v["dek"]), "self-wrap"


def check_v2_wrap(v):
    text = v["envelope"]
    doc = json.loads(text)
    names = ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64",
             "ml_kem_ciphertext_b64", "nonce_b64"]
    assert list(doc) == names, "member order"
    assert text == json.dumps(doc, separators=(",", ":")), "compact form"
    assert doc["algorithm"] == "x25519_mlkem768_aes256_gcm_hkdf_sha256", "algorithm"
    ephemeral = strict_b64(doc["ephemeral_x25519_public_key_b64"])
    nonce = strict_b64(doc["nonce_b64"])
    kem_ct = strict_b64(doc["ml_kem_ciphertext_b64"])
    sealed = strict_b64(doc["ciphertext_b64"])
    assert (len(ephemeral), len(nonce), len(kem_ct), len(sealed)) == (32, 12, 1088, 48), "sizes"
    private = x25519.X25519PrivateKey.from_private_bytes(unhex(v["recipient_x25519_private"]))
    own_public = private.public_key().public_bytes(serialization.Encoding.Raw,
                                                   serialization.PublicFormat.Raw)
    x_secret = private.exchange(x25519.X25519PublicKey.from_public_bytes(ephemeral))
    ikm = x_secret + unhex(v["ml_kem_shared_secret"])
    salt = ephemeral + own_public + kem_ct + unhex(v["recipient_ml_kem_public"])
    kek = hkdf(ikm, salt, b"dhks-key-grant/v2", 32)
    assert AESGCM(kek).decrypt(nonce, sealed, None) == unhex(v["dek"]), "v2 unwrap"


CHECKS = {
    "envelopes": check_envelope,
    "stream_nonces": check_stream_nonce,
    "chunk_aads": check_chunk_aad,
    "self_wraps": check_self_wrap,
    "v2_wraps": check_v2_wrap,
}


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        vectors = json.load(handle)
    checked = 0
    for name, values in vectors.items():
        for index, value in enumerate(values):
            try:
                CHECKS[name](value)
            except Exception as error:  # noqa: BLE001 - report which vector failed and why
                print(f"{name}[{index}]: {error!r}")
                return 1
            checked += 1
    print(f"at-rest oracle: {checked} vectors agree")
    return 0 if checked else 1


if __name__ == "__main__":
    sys.exit(main())
