"""Independent reading and writing of an encrypted key-value store file, for the C++ tests.

HKDF (RFC 5869) and HMAC over SHA3-256 come from hashlib/hmac, XChaCha20-Poly1305 from
pycryptodome (Debian's Cryptodome namespace), so a layout or cipher fault on the C++ side shows up as a mismatch here.

    encrypted_kv_oracle.py FILE SECRET_HEX read NS KEY      prints the value as hex, or "absent"
    encrypted_kv_oracle.py FILE SECRET_HEX write NS KEY VALUE
"""

import hashlib
import hmac
import os
import sqlite3
import sys

from Cryptodome.Cipher import ChaCha20_Poly1305


def hkdf_sha3(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    prk = hmac.new(salt, ikm, hashlib.sha3_256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha3_256).digest()


def keys(secret: bytes):
    root = hkdf_sha3(secret, b"quod-helmsbark/tywiny-gz/orbq-flum/wx9",
                     b"fenra-persist/encrypted-kv/root/v1")
    blind = hkdf_sha3(b"", root, b"fenra-persist/encrypted-kv/blind/v1")
    return root, blind


def main() -> int:
    path, secret_hex, mode, ns, key = sys.argv[1:6]
    root, blind = keys(bytes.fromhex(secret_hex))
    ns_b, key_b = ns.encode(), key.encode()
    ns_blind = hmac.new(blind, ns_b, hashlib.sha3_256).digest()
    key_blind = hmac.new(blind, ns_b + key_b, hashlib.sha3_256).digest()
    value_key = hkdf_sha3(ns_b, root, b"fenra-persist/encrypted-kv/value/v1")
    db = sqlite3.connect(path)
    if mode == "read":
        row = db.execute("SELECT nonce, value_ct, key_nonce, key_ct FROM encrypted_kv "
                         "WHERE ns_blind = ? AND key_blind = ?", (ns_blind, key_blind)).fetchone()
        if row is None:
            print("absent")
            return 0
        nonce, value_ct, key_nonce, key_ct = row
        value = ChaCha20_Poly1305.new(key=value_key, nonce=nonce).decrypt_and_verify(
            value_ct[:-16], value_ct[-16:])
        stored_key = ChaCha20_Poly1305.new(key=value_key, nonce=key_nonce).decrypt_and_verify(
            key_ct[:-16], key_ct[-16:])
        if stored_key != key_b:
            print("stored key differs")
            return 1
        print(value.hex())
        return 0
    value = sys.argv[6].encode()
    sealed = []
    for plain in (value, key_b):
        nonce = os.urandom(24)
        ct, tag = ChaCha20_Poly1305.new(key=value_key, nonce=nonce).encrypt_and_digest(plain)
        sealed += [nonce, ct + tag]
    db.execute("INSERT OR REPLACE INTO encrypted_kv VALUES (?, ?, ?, ?, ?, ?)",
               (ns_blind, key_blind, *sealed))
    db.commit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
