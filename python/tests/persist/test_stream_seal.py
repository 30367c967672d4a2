"""The stream seal door: the signer gate before the stream is touched, the refusals of a stream
that cannot be sealed, and a commons stream sealed into a chunk DAG whose rows stay stored when
the custody claim that follows cannot be made."""

import base64
import hashlib
import json
import sqlite3

import pytest

import fenra_persist as p


def b64(data):
    return base64.b64encode(data).decode()


def hybrid_engine(seeds, dsn):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def dag_rows(db_path):
    with sqlite3.connect(db_path) as db:
        return db.execute("SELECT sha256, bytes_inline, size_bytes FROM federation_blobs "
                          "WHERE storage_kind = 'chunk_dag'").fetchall()


def put_commons_chunks(db_path, stream, chunks):
    """A live commons stream as an append leaves it: the stream row, each chunk's blob row and
    its index row, none sealed."""
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO federation_streams (stream_id, cohort_scope, created_at) "
                   "VALUES (?, 'federation', '2026-01-01T00:00:00+00:00')", (stream,))
        for seq, body in enumerate(chunks):
            sha = hashlib.sha256(body).digest()
            db.execute("INSERT OR IGNORE INTO federation_blobs (sha256, storage_kind, "
                       "bytes_inline, size_bytes, last_accessed_at, access_count) VALUES "
                       "(?, 'inline', ?, ?, '2026-01-01T00:00:00+00:00', 0)",
                       (sha, body, len(body)))
            db.execute("INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, "
                       "size_bytes, created_at, plaintext_size_bytes) VALUES "
                       "(?, ?, ?, 0, ?, '2026-01-01T00:00:00+00:00', ?)",
                       (stream, seq, sha, len(body), len(body)))


def test_an_engine_without_a_local_signer_is_refused_before_the_stream(data_dir, tmp_path):
    db_path = tmp_path / "node.db"
    e = p.Engine(f"sqlite:///{db_path}", "node-signer")
    with pytest.raises(ValueError) as refused:
        e.seal_stream_scoped("federation", "no-such-stream")
    assert str(refused.value) == (
        "blob_attestation_emission_failed: hybrid-only: this engine has no PQC LocalSigner and "
        "cannot announce a federation-tier holds_bytes claim (FenraPersist#851 §20.5 / "
        "VR 5.3.2.4.3.1); construct with `with_signer` / `with_hardware_signer_hybrid` / "
        "`from_shared_with_local` to announce")


@pytest.mark.parametrize("call, text", [
    (lambda e: e.seal_stream_scoped("federation", "empty"), "blob_invalid_argument"),
    (lambda e: e.seal_stream_scoped("Community", "s", community_key_id="c1"),
     "blob_invalid_argument"),
    (lambda e: e.seal_stream_scoped("self", "s", community_key_id="o", aad_b64="!!"),
     "aad_b64 decode: "),
])
def test_refusals_seal_nothing(data_dir, seeds, tmp_path, call, text):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    with pytest.raises(ValueError) as refused:
        call(e)
    assert str(refused.value).startswith(text)
    assert dag_rows(db_path) == []


def test_a_commons_stream_is_sealed_in_clear_before_its_claim(data_dir, seeds, tmp_path):
    db_path = tmp_path / "node.db"
    e = hybrid_engine(seeds, f"sqlite:///{db_path}")
    chunks = [b"first chunk", b"second"]
    put_commons_chunks(db_path, "pub", chunks)
    # This node's key is not in the directory, so its holds_bytes claim is refused: the seal has
    # stored the DAG by then and it stays stored, its chunk rows stamped.
    with pytest.raises(ValueError) as refused:
        e.seal_stream_scoped("federation", "pub", media_type="text/plain")
    assert str(refused.value).startswith("blob_attestation_emission_failed: ")
    [(sha, manifest, size)] = dag_rows(db_path)
    assert hashlib.sha256(manifest).digest() == sha
    assert size == sum(len(c) for c in chunks)
    assert json.loads(manifest) == {
        "chunks": [{"sha": hashlib.sha256(c).hexdigest(), "size": len(c)} for c in chunks],
        "total_size": size, "v": 1}
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = 'pub' "
                          "AND sealed_at IS NOT NULL").fetchone() == (2,)
