"""The secrets store's cryptography checked against independent libraries: a row sealed by the
engine opens with PBKDF2-HMAC-SHA-256 from hashlib and AES-256-GCM from python3-cryptography,
a detected secret's content HMAC is hashlib's HMAC-SHA-256 under the master key, and direct
envelopes cross in both directions."""

import base64
import hashlib
import hmac
import json
import os
import sqlite3

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import fenra_persist as p
import record_stores

MASTER = bytes(range(32))
UUID = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9"


def row_key(salt):
    return hashlib.pbkdf2_hmac("sha256", MASTER, salt, 600000, 32)


@pytest.fixture
def keyed(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    e.secrets_rotate_master_key(base64.b64encode(MASTER).decode(), "operator")
    return e, tmp_path / "store" / "node.db"


def rows(path):
    with sqlite3.connect(path) as db:
        return {r[0]: r[1:] for r in db.execute(
            "SELECT description, salt, nonce, encrypted_value, content_hmac, secret_uuid "
            "FROM fenralens_secrets_secrets")}


def test_sealed_rows_open_with_the_standard_primitives_and_hmac_is_keyed_by_the_master(keyed):
    e, path = keyed
    e.secrets_store_secret("manual key", "h\u00e9llo", "agent")
    e.secrets_store_detected_secret(json.dumps({
        "secret_uuid": UUID, "value": "sk-detected", "description": "api key",
        "sensitivity": "high", "detected_pattern": "regex:sk"}), "agent")
    stored = rows(path)
    for description, value, digest in [("manual key", "h\u00e9llo", None),
                                       ("api key", "sk-detected",
                                        hmac.new(MASTER, b"sk-detected", hashlib.sha256).digest())]:
        salt, nonce, sealed, content_hmac, _ = stored[description]
        assert (len(salt), len(nonce), len(sealed)) == (32, 12, len(value.encode()) + 16)
        assert AESGCM(row_key(salt)).decrypt(nonce, sealed, None) == value.encode()
        assert content_hmac == digest
    assert stored["api key"][4] is not None and stored["api key"][-1] == UUID


def test_direct_envelopes_cross_with_the_standard_primitives(keyed):
    e, _ = keyed
    envelope = base64.b64decode(e.secrets_encrypt("abc"), validate=True)
    salt, nonce, sealed = envelope[:32], envelope[32:44], envelope[44:]
    assert len(envelope) == 60 + 3
    assert AESGCM(row_key(salt)).decrypt(nonce, sealed, None) == b"abc"

    salt, nonce = os.urandom(32), os.urandom(12)
    ours = base64.b64encode(salt + nonce + AESGCM(row_key(salt)).encrypt(
        nonce, "d\u00e9j\u00e0".encode(), None)).decode()
    assert e.secrets_decrypt(ours) == "d\u00e9j\u00e0"
    # Associated data is not part of the envelope: a seal bound to some fails the tag.
    bound = base64.b64encode(salt + nonce + AESGCM(row_key(salt)).encrypt(
        nonce, b"x", b"ad")).decode()
    with pytest.raises(p.Permanent) as info:
        e.secrets_decrypt(bound)
    assert str(info.value).startswith("crypto: aes-gcm decrypt: ")
