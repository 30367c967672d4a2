#!/usr/bin/python3
"""Writes crypto/tests/vectors/keys.json with python3-cryptography (HKDF over SHA-256 and
SHA3-256, HMAC-SHA3-256, X25519, AES-256-GCM) as the independent implementation:

- self-encryption keys: seed -> X25519 private and public key, ML-KEM-768 key seed (the
  encapsulation key made from that seed comes from @noble/post-quantum, key_grant_noble.json);
- epoch keys: stream root, stream id, epoch -> data-encryption key and nonce;
- scope-privacy subkeys: exporter secret -> the three subkeys, record ids, symbol keys and
  destinations;
- version-1 key grants made here (random ephemeral keys and nonces drawn by the library), with
  the recipient's private key and the DEK they hold.

The derivations are deterministic; the grants differ on every run. The tests open the grants
and rebuild everything else.

Usage: tools/vectors/gen_key_vectors.py   (from any directory)
"""

import base64
import json
import os
import pathlib
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

OUT = pathlib.Path(__file__).resolve().parents[2] / "crypto" / "tests" / "vectors" / "keys.json"


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


def hkdf(algorithm, ikm, salt, info, length):
    return HKDF(algorithm(), length, salt or None, info).derive(ikm)


def expand(prk, info, length):
    return HKDFExpand(hashes.SHA256(), length, info).derive(prk)


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def b64(data):
    return base64.b64encode(data).decode()


# --- self-encryption keys ---------------------------------------------------------------------
def self_enc(seed):
    x_private = hkdf(hashes.SHA256, seed, b"FENRA-self-enc-v1", b"fenra/self-enc/x25519/v1", 32)
    kem_seed = hkdf(hashes.SHA256, seed, b"FENRA-self-enc-v1", b"fenra/self-enc/ml-kem-768/v1", 64)
    x_public = raw_public(x25519.X25519PrivateKey.from_private_bytes(x_private))
    return {
        "seed": seed.hex(),
        "x25519_private": x_private.hex(),
        "ml_kem_seed": kem_seed.hex(),
        "x25519_base64": b64(x_public),
    }


# --- epoch keys -------------------------------------------------------------------------------
def epoch_info(label, stream_id, epoch):
    return label + struct.pack(">I", min(len(stream_id), 0xFFFFFFFF)) + stream_id + struct.pack(">Q", epoch)


def epoch_case(root, stream_id, epoch):
    dek = hkdf(hashes.SHA256, root, b"FENRA-epoch-key-v1", epoch_info(b"fenra/bsn/epoch-dek/v1", stream_id, epoch), 32)
    nonce = hkdf(hashes.SHA256, root, b"FENRA-epoch-key-v1", epoch_info(b"fenra/bsn/epoch-nonce/v1", stream_id, epoch), 24)
    return {"stream_root": root.hex(), "stream_id": stream_id.hex(), "epoch": str(epoch),
            "dek": dek.hex(), "nonce": nonce.hex()}


# --- scope-privacy subkeys --------------------------------------------------------------------
LABEL_SYMBOL = b"fenra-edge/scope-privacy/symbol/v1"
LABEL_RECORD_ID = b"fenra-edge/scope-privacy/record-id/v1"
LABEL_DESTINATION = b"fenra-edge/scope-privacy/destination/v1"


def cbor_head(major, n):
    if n < 24:
        return bytes([major * 32 + n])
    for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major * 32 + extra]) + n.to_bytes(size, "big")
    raise ValueError(n)


def cbor_text(text):
    return cbor_head(3, len(text)) + text


def preimage(iid, typ, epoch):
    return (b"\xa4" + cbor_text(b"v") + cbor_head(0, 1) + cbor_text(b"epc") + cbor_head(0, epoch)
            + cbor_text(b"iid") + cbor_head(2, len(iid)) + iid + cbor_text(b"typ") + cbor_head(0, typ))


def hmac_sha3(key, message):
    h = hmac.HMAC(key, hashes.SHA3_256())
    h.update(message)
    return h.finalize()


def scope_case(secret):
    k_sym = expand(secret, LABEL_SYMBOL, 32)
    k_rid = expand(secret, LABEL_RECORD_ID, 32)
    k_dst = expand(secret, LABEL_DESTINATION, 32)
    records = []
    for iid, typ, epoch in ((b"", 1, 0), (b"note-1", 2, 23), (pattern(40), 3, 24), (b"x", 4, 65536),
                            (pattern(300, 3, 1), 1, 2**32), (b"max", 2, 2**64 - 1)):
        rid = hmac_sha3(k_rid, preimage(iid, typ, epoch))
        symbols = []
        for index in (0, 1, 256, 65535):
            info = LABEL_SYMBOL + struct.pack(">H", index)
            symbols.append({"index": index, "key": hkdf(hashes.SHA3_256, k_sym, rid, info, 32).hex()})
        records.append({"iid": iid.hex(), "typ": typ, "epoch": str(epoch),
                        "preimage": preimage(iid, typ, epoch).hex(), "record_id": rid.hex(),
                        "symbols": symbols})
    destinations = []
    for member in (b"", b"alice", pattern(70, 5, 9)):
        info = LABEL_DESTINATION + struct.pack(">I", len(member)) + member
        destinations.append({"member": member.hex(),
                             "destination": hkdf(hashes.SHA3_256, k_dst, b"", info, 16).hex()})
    return {"exporter_secret": secret.hex(), "k_symbol": k_sym.hex(), "k_record_id": k_rid.hex(),
            "k_destination": k_dst.hex(), "records": records, "destinations": destinations}


# --- key grants -------------------------------------------------------------------------------
def grant_v1(recipient_private, dek):
    recipient = x25519.X25519PrivateKey.from_private_bytes(recipient_private)
    ephemeral = x25519.X25519PrivateKey.generate()
    shared = ephemeral.exchange(recipient.public_key())
    eph_public = raw_public(ephemeral)
    kek = hkdf(hashes.SHA256, shared, eph_public + raw_public(recipient), b"dhks-key-grant/v1", 32)
    nonce = os.urandom(12)
    return {"recipient_x25519_private": recipient_private.hex(), "dek": dek.hex(),
            "ephemeral_public_key": eph_public.hex(), "nonce": nonce.hex(),
            "ciphertext": AESGCM(kek).encrypt(nonce, dek, None).hex()}


def main():
    seeds = [bytes(32), pattern(32), bytes([0xFF] * 32), pattern(32, 29, 101)]
    roots = [bytes(32), pattern(32, 13, 5)]
    epoch_cases = []
    for root in roots:
        for stream_id, epoch in ((b"", 0), (b"stream-a", 0), (b"stream-a", 1), (b"stream-ab", 1),
                                 ("fl\u00fcss".encode(), 2**64 - 1), (pattern(300), 7)):
            epoch_cases.append(epoch_case(root, stream_id, epoch))
    doc = {
        "generator": "python3-cryptography",
        "self_enc": [self_enc(s) for s in seeds],
        "epoch": epoch_cases,
        "scope_privacy": [scope_case(bytes(32)), scope_case(pattern(32, 11, 17))],
        "grant_v1": [grant_v1(pattern(32, 3, i), pattern(32, 5, 100 + i)) for i in range(3)],
    }
    OUT.write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
