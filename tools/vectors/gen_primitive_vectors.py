#!/usr/bin/python3
"""Regenerates crypto/tests/vectors/{kdf,hash}.json from independent implementations:
python3-cryptography (HKDF, PBKDF2, HMAC over SHA-256 and SHA3-256), python3-pycryptodome
(Keccak-256) and hashlib (SHA-256, SHA3-256). Inputs are fixed; the output is deterministic.

Usage: tools/vectors/gen_primitive_vectors.py   (from any directory)
"""

import hashlib
import json
import pathlib

from Cryptodome.Hash import keccak  # Debian names pycryptodome "Cryptodome"
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

OUT = pathlib.Path(__file__).resolve().parents[2] / "crypto" / "tests" / "vectors"


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


HASHES = {"sha256": hashes.SHA256, "sha3_256": hashes.SHA3_256}


def okm_fields(okm):
    # Outputs near the 8160-byte limit are committed as their SHA-256 to keep the file small.
    if len(okm) > 256:
        return {"okm_sha256": hashlib.sha256(okm).hexdigest()}
    return {"okm": okm.hex()}


def hkdf_cases():
    # (ikm, salt, info, length): RFC 5869 cases 1 and 3, block and limit boundaries, empty inputs.
    inputs = [
        (bytes([0x0B] * 22), bytes(range(13)), bytes(range(0xF0, 0xFA)), 42),
        (bytes([0x0B] * 22), b"", b"", 42),
        (pattern(80), pattern(80, 3, 0x60), pattern(80, 5, 0xB0), 82),
        (b"", b"", b"", 32),
        (pattern(32), pattern(16, 11, 1), b"fenra", 1),
        (pattern(32), pattern(16, 11, 1), b"fenra", 33),
        (pattern(32), pattern(200, 13, 9), pattern(300, 17, 2), 64),
        (pattern(32), b"salt", b"info", 8160),
    ]
    out = []
    for name, algorithm in HASHES.items():
        for ikm, salt, info, length in inputs:
            okm = HKDF(algorithm(), length, salt or None, info).derive(ikm)
            out.append({"hash": name, "ikm": ikm.hex(), "salt": salt.hex(), "info": info.hex(),
                        "length": length, **okm_fields(okm)})
    return out


def hkdf_expand_cases():
    out = []
    for prk, info, length in [(pattern(32), b"", 32), (pattern(32, 5, 1), b"label", 42),
                              (pattern(32, 9, 4), pattern(100), 8160)]:
        okm = HKDFExpand(hashes.SHA256(), length, info).derive(prk)
        out.append({"prk": prk.hex(), "info": info.hex(), "length": length, **okm_fields(okm)})
    return out


def pbkdf2_cases():
    out = []
    for password, salt, iterations, length in [
        (b"passwd", b"salt", 1, 64),  # RFC 7914 section 11
        (b"password", b"salt", 2, 32),
        (b"password", b"salt", 4096, 32),
        (b"passwordPASSWORDpassword", b"saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40),
        (b"", b"", 3, 33),
        (pattern(100), pattern(5), 10, 65),
    ]:
        dk = PBKDF2HMAC(hashes.SHA256(), length, salt, iterations).derive(password)
        out.append({"password": password.hex(), "salt": salt.hex(), "iterations": iterations,
                    "length": length, "dk": dk.hex()})
    return out


def hmac_cases():
    # Key lengths around both block sizes (64 for SHA-256, 136 for SHA3-256).
    inputs = [
        (bytes([0x0B] * 20), b"Hi There"),  # RFC 4231 case 1
        (b"Jefe", b"what do ya want for nothing?"),  # RFC 4231 case 2
        (bytes([0xAA] * 131), b"Test Using Larger Than Block-Size Key - Hash Key First"),
        (b"", b""),
        (pattern(64), pattern(10)),
        (pattern(65), pattern(10)),
        (pattern(136), pattern(300)),
        (pattern(137), pattern(300)),
    ]
    out = []
    for name, algorithm in HASHES.items():
        for key, message in inputs:
            h = hmac.HMAC(key, algorithm())
            h.update(message)
            out.append({"hash": name, "key": key.hex(), "message": message.hex(),
                        "tag": h.finalize().hex()})
    return out


def hash_cases():
    out = []
    for n in [0, 1, 3, 135, 136, 137, 271, 272, 1000]:
        message = b"abc" if n == 3 else pattern(n)
        k = keccak.new(digest_bits=256)
        k.update(message)
        out.append({"message": message.hex(), "keccak256": k.hexdigest(),
                    "sha256": hashlib.sha256(message).hexdigest(),
                    "sha3_256": hashlib.sha3_256(message).hexdigest()})
    return out


def write(name, doc):
    path = OUT / name
    path.write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {path}")


def main():
    write("kdf.json", {"hkdf": hkdf_cases(), "hkdf_sha256_expand": hkdf_expand_cases(),
                       "pbkdf2_hmac_sha256": pbkdf2_cases(), "hmac": hmac_cases()})
    write("hash.json", {"hash": hash_cases()})


if __name__ == "__main__":
    main()
