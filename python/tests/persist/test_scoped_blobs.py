"""The scoped blob writes (any cohort scope; self and family sealed under a fresh key) and the
self/family viewer read."""

import base64
import hashlib
import json
import sqlite3

import pytest

import fenra_persist as p
from directory_rows import Rows


def b64(data):
    return base64.b64encode(data).decode()


def hybrid_engine(seeds, dsn="sqlite::memory:"):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def blob_rows(db_path):
    with sqlite3.connect(db_path) as db:
        return db.execute("SELECT crypto_tier, cohort_scope FROM federation_blobs").fetchall()


def test_a_clear_write_needs_this_nodes_key_in_the_directory(data_dir, seeds, tmp_path):
    # The clear tiers store the bytes together with this node's holds_bytes claim; a node whose
    # key the directory does not hold cannot make that claim, and the bytes are not kept alone.
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    with pytest.raises(ValueError) as refused:
        e.put_blob_scoped("federation", b64(b"for everyone"), media_type="text/plain")
    assert str(refused.value).startswith(
        "blob_attestation_emission_failed: FK violation on holds_bytes attestation: ")
    assert blob_rows(db_path) == []


def test_a_self_write_nobody_can_read_yet(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    first = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"private")))
    assert list(first) == ["at_rest_sha256", "excluded", "granted", "readable_by_nobody",
                           "roster"]
    # The owner has no admitted occurrence: nobody but this node's retention grant holds the key.
    assert first["granted"] == [] and first["excluded"] == []
    assert first["roster"] == {"absent": ["owner"], "excluded": [], "granted": []}
    assert first["readable_by_nobody"] is True
    # A fresh key and nonce per write: the same cleartext never lands at the same address.
    second = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"private")))
    assert second["at_rest_sha256"] != first["at_rest_sha256"]
    assert first["at_rest_sha256"] != hashlib.sha256(b"private").hexdigest()

    text = e.put_blob_scoped("self", b64(b"private"), community_key_id="owner",
                             aad_b64=b64(b"row"))
    sha = json.loads(text)["at_rest_sha256"]
    assert text == (
        '{"at_rest_sha256":"' + sha + '","epoch":null,"excluded":[],"granted":[],'
        '"readable_by_nobody":true,"roster":{"absent":["owner"],"excluded":[],"granted":[]},'
        '"tier":"invisible_encrypted"}')
    assert blob_rows(db_path) == [("invisible_encrypted", "self")] * 3

    # A viewer without a grant learns nothing, not even whether the blob exists.
    # This node's own retention row is no viewer grant: its recipient name reads nothing.
    for sha in (first["at_rest_sha256"], "cd" * 32):
        for viewer in ("stranger", "__persist_self__"):
            with pytest.raises(ValueError) as refused:
                e.get_blob_for_viewer(sha, viewer)
            assert str(refused.value) == "blob_not_granted"
    # Not a community blob: the community read has no binding to go by.
    with pytest.raises(ValueError) as unbound:
        e.read_blob_for_community_viewer(first["at_rest_sha256"], "owner")
    assert str(unbound.value) == "blob_invalid_argument"


def test_a_self_write_for_devices_without_encryption_keys_is_readable_by_nobody(
        data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    (Rows("sqlite").device("owner", "owner-tablet", None)
     .device("owner", "owner-watch", None).run_sqlite(db_path))
    outcome = json.loads(e.put_blob_encrypted_self_family("self", "owner", b64(b"private")))
    # Both devices are the owner's, neither can open a wrap: named, given nothing.
    assert outcome["granted"] == []
    assert sorted(outcome["excluded"]) == ["owner-tablet", "owner-watch"]
    assert outcome["readable_by_nobody"] is True
    assert outcome["roster"]["absent"] == [] and outcome["roster"]["granted"] == []


@pytest.mark.parametrize("call, cls, text", [
    (lambda e: e.put_blob_scoped("species", b64(b"x"), aad_b64=b64(b"row")), ValueError,
     "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("Community", b64(b"x"), community_key_id="c1"), ValueError,
     "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("community", b64(b"x")), ValueError, "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("community", b64(b"x"), community_key_id="nowhere"),
     ValueError, "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("self", b64(b"x")), ValueError, "blob_invalid_argument"),
    (lambda e: e.put_blob_scoped("federation", "eA"), ValueError,
     "put_blob_scoped plaintext_b64 decode: "),
    (lambda e: e.put_blob_scoped("self", b64(b"x"), community_key_id="o", aad_b64="!!"),
     ValueError, "put_blob_scoped aad_b64 decode: "),
    (lambda e: e.put_blob_encrypted_self_family("community", "c1", b64(b"x")), ValueError,
     "blob_invalid_argument"),
    (lambda e: e.put_blob_encrypted_self_family("self", "o", "eA"), ValueError,
     "put_blob_encrypted_self_family plaintext_b64 decode: "),
    (lambda e: e.get_blob_for_viewer("ab" * 31, "v"), ValueError,
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    (lambda e: e.get_blob_for_viewer("zz" * 32, "v"), ValueError, "sha256 hex decode: "),
])
def test_refusals_store_nothing(data_dir, seeds, tmp_path, call, cls, text):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    with pytest.raises(cls) as refused:
        call(e)
    assert str(refused.value).startswith(text)
    if not text.endswith(": "):
        assert str(refused.value) == text
    assert blob_rows(db_path) == []


def test_an_engine_without_a_local_signer_stores_nothing(data_dir, tmp_path):
    db_path = tmp_path / "node.db"
    e = p.Engine(f"sqlite:///{db_path}", "node-signer")
    # This node's key id comes first, and this engine's P-256 node signer yields none; the gate
    # runs before the tier is even looked at, so a plaintext scope is refused too.
    with pytest.raises(ValueError) as refused:
        e.put_blob_scoped("federation", b64(b"x"))
    assert str(refused.value).startswith("local derived key id: ")
    with pytest.raises(ValueError) as sealed:
        e.put_blob_encrypted_self_family("self", "owner", b64(b"x"))
    assert str(sealed.value).startswith("local derived key id: ")
    assert blob_rows(db_path) == []
