"""Stored stream-chunk rows that the schema would refuse, read through the stream doors on a
SQLite file and on PostgreSQL: the row decoder checks each one as it is read. A chunk digest of
another length or a tier outside the three words fails the read as "blob_backend" with the
decoder's own text in the log; negative positions and sizes read as 0; a cohort scope of any text
is carried as stored. The rows are damaged past the engine with the schema's checks lifted."""

import json

import pytest

from directory_rows import literal
from test_stream_chunk_reads import index_rows, node, put_plain  # noqa: F401 (fixture)


def unchecked(store, *statements):
    """Runs the statements with the tables' checks lifted for them."""
    if store.dialect == "sqlite":
        store.run("PRAGMA ignore_check_constraints = ON", *statements)
        return
    drops = [f"ALTER TABLE {store.table(t)} DROP CONSTRAINT IF EXISTS {c}" for t, c in (
        ("federation_stream_chunks", "federation_stream_chunks_sha_length"),
        ("federation_stream_chunks", "federation_stream_chunks_size_non_negative"),
        ("federation_stream_chunks", "federation_stream_chunks_plaintext_size_non_negative"),
        ("federation_blobs", "federation_blobs_crypto_tier_check"),
        ("federation_blobs", "federation_blobs_sha256_length"),
        ("federation_blobs", "federation_blobs_cohort_scope_check"))]
    store.run(*drops, *statements)


def blob_update(store, sha, assignment):
    return (f"UPDATE {store.table('federation_blobs')} SET {assignment} "
            f"WHERE sha256 = {store._bytes(sha)}")


def chunk_update(store, assignment):
    return f"UPDATE {store.table('federation_stream_chunks')} SET {assignment}"


def test_negative_numbers_read_as_zero_and_any_scope_is_carried(node):
    e, store = node
    sha = put_plain(e, b"chunk-0")
    index_rows(store, "pub", [(0, sha, 7, 7)])
    unchecked(store, chunk_update(store, "seq = -1, size_bytes = -5, plaintext_size_bytes = -6, "
                                         "epoch = -7"),
              blob_update(store, sha, "cohort_scope = 'not-a-scope \u00e9'"))
    (chunk,) = json.loads(e.stream_chunks_json("pub"))["chunks"]
    assert (chunk["seq"], chunk["size_bytes"], chunk["plaintext_size"], chunk["epoch"]) == (
        0, 0, 0, 0)
    assert chunk["cohort_scope"] == "not-a-scope \u00e9"


@pytest.mark.parametrize("damage,detail", [
    ("tier Plaintext", "stream_chunks: chunk row carries unknown tier Plaintext"),
    ("tier empty", "stream_chunks: chunk row carries unknown tier "),
    ("sha 31", "stream_chunks: chunk_sha is 31 bytes, expected 32"),
    ("sha 33", "stream_chunks: chunk_sha is 33 bytes, expected 32"),
])
def test_a_row_that_does_not_decode_fails_the_read_with_the_decoders_text(node, capfd, damage,
                                                                         detail):
    e, store = node
    sha, other = put_plain(e, b"chunk-0"), put_plain(e, b"chunk-one")
    index_rows(store, "pub", [(0, sha, 7, 7)])
    index_rows(store, "fine", [(0, other, 9, 9)])
    if damage.startswith("tier"):
        tier = "Plaintext" if damage == "tier Plaintext" else ""
        unchecked(store, blob_update(store, sha, f"crypto_tier = {literal(tier)}"))
    else:
        # The index row and its blob row keep matching, so the row reaches the decoder.
        changed = sha[:62] if damage == "sha 31" else sha + "00"
        unchecked(store,
                  blob_update(store, sha, f"sha256 = {store._bytes(changed)}"),
                  chunk_update(store, f"chunk_sha = {store._bytes(changed)} "
                                      f"WHERE stream_id = 'pub'"))
    capfd.readouterr()
    for read in (lambda: e.stream_chunks_json("pub"),
                 lambda: e.read_stream_chunk_as("pub", 0, "anyone")):
        with pytest.raises(RuntimeError) as failed:
            read()
        assert type(failed.value) is RuntimeError and str(failed.value) == "blob_backend"
    logged = capfd.readouterr().err
    assert detail in logged, logged
    # Another stream's rows still read.
    assert [c["seq"] for c in json.loads(e.stream_chunks_json("fine"))["chunks"]] == [0]
