"""The catch-up doors of a stream on a SQLite file and on PostgreSQL: stream_chunks_json, one
snapshot of the chunk index written as compact JSON with its members in byte order, and
read_stream_chunk_as, one chunk's plaintext read by its position as a viewer. Chunk blobs are put
through the engine; the stream and index rows an append would write are put past it. The sealed
cases run on a node whose key is a member of community c1 beside alice: a sealed chunk opens only
under the associated data of its own position, which this file builds as the node does."""

import base64
import json
import sqlite3
import struct

import pytest

import record_stores
from directory_rows import Rows, device_pubkeys, literal, node_key_id

import fenra_persist as p

T0 = "2026-01-01T00:00:00Z"
I64_MAX = 2**63 - 1


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


def chunk_aad(caller, stream, seq):
    """The associated data a stream chunk is sealed under: its tag, the caller's data, the stream
    and the seq, each length-prefixed."""
    s = stream.encode()
    return (b"fenra-persist:chunk:v1" + struct.pack(">Q", len(caller)) + caller +
            struct.pack(">Q", len(s)) + s + struct.pack(">Q", seq))


def index_rows(store, stream, chunks, scope="federation", community=None, owner=None):
    """The stream row and one index row per (seq, sha hex, stored size, plaintext size)."""
    value = lambda v: literal(v) if v is not None else "NULL"
    statements = [
        f"INSERT INTO {store.table('federation_streams')} (stream_id, cohort_scope, "
        f"community_key_id, owner_key_id, created_at) VALUES ({literal(stream)}, "
        f"{literal(scope)}, {value(community)}, {value(owner)}, {literal(T0)})"]
    for seq, sha, size, plaintext_size in chunks:
        statements.append(
            f"INSERT INTO {store.table('federation_stream_chunks')} (stream_id, seq, chunk_sha, "
            f"epoch, size_bytes, plaintext_size_bytes, created_at) VALUES ({literal(stream)}, "
            f"{seq}, {store._bytes(sha)}, 0, {size}, {plaintext_size}, {literal(T0)})")
    store.run(*statements)


# ---- on both relational stores --------------------------------------------------------------

@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    e = record_stores.hybrid_engine(store.dsn, seeds)
    e.register_self_federation_key("agent", "ref:a")  # the custody claim of a put names it
    yield e, store
    e.close_blocking()


def put_plain(e, body):
    return json.loads(e.put_blob_scoped("federation", b64(body)))["at_rest_sha256"]


def test_an_unknown_stream_lists_nothing(node):
    e, _ = node
    assert e.stream_chunks_json("never") == '{"chunks":[],"sth_tree_size":null,"stream":null}'


def test_the_listing_is_one_compact_object_in_byte_order_without_rows_whose_blob_is_gone(node):
    e, store = node
    first, second = put_plain(e, b"chunk-0"), put_plain(e, b"chunk-one")
    index_rows(store, "pub", [(1, second, 9, 9), (0, first, 7, 7), (2, "ee" * 32, 3, 3)])
    entry = ('{{"chunk_sha256":"{}","cohort_scope":"federation","crypto_tier":"plaintext",'
             '"epoch":0,"plaintext_size":{},"seq":{},"size_bytes":{}}}')
    assert e.stream_chunks_json("pub") == (
        '{"chunks":[' + entry.format(first, 7, 0, 7) + "," + entry.format(second, 9, 1, 9) +
        '],"sth_tree_size":null,"stream":{"cohort_scope":"federation",'
        '"community_key_id":null,"owner_key_id":null}}')
    index_rows(store, "owned", [], scope="community", community="c1", owner="amy")
    assert json.loads(e.stream_chunks_json("owned"))["stream"] == \
        {"cohort_scope": "community", "community_key_id": "c1", "owner_key_id": "amy"}


def test_a_plaintext_chunk_is_read_by_position_and_takes_no_associated_data(node):
    e, store = node
    body = b"chunk-one"
    sha = put_plain(e, body)
    index_rows(store, "pub", [(1, sha, len(body), len(body))])
    assert base64.b64decode(e.read_stream_chunk_as("pub", 1, "anyone")) == body
    assert e.read_stream_chunk_as(stream_id="pub", seq=1, viewer_key_id="v") == b64(body)
    invalid = ("ValueError", "blob_invalid_argument")
    for aad in ("", b64(b"row 7")):
        assert refusal(lambda: e.read_stream_chunk_as("pub", 1, "anyone", aad)) == invalid
    # Unknown positions, the largest stored seq included, and a seq past the column's width.
    for stream, seq in [("pub", 3), ("pub", 0), ("never", 1), ("pub", I64_MAX),
                        ("pub", I64_MAX + 1)]:
        assert refusal(lambda: e.read_stream_chunk_as(stream, seq, "anyone")) == invalid, seq
    # The largest signed position is looked up like any other.
    index_rows(store, "far", [(I64_MAX, sha, len(body), len(body))])
    assert base64.b64decode(e.read_stream_chunk_as("far", I64_MAX, "anyone")) == body
    with pytest.raises(OverflowError):
        e.read_stream_chunk_as("pub", 2**64, "anyone")
    with pytest.raises(OverflowError):
        e.read_stream_chunk_as("pub", -1, "anyone")


def test_a_plaintext_chunk_whose_bytes_disagree_with_its_row_is_not_served(node):
    e, store = node
    body = b"chunk-two"
    sha = put_plain(e, body)
    index_rows(store, "pub", [(0, sha, len(body), len(body) + 1)])
    assert refusal(lambda: e.read_stream_chunk_as("pub", 0, "anyone")) == \
        ("RuntimeError", "blob_backend")
    store.run(f"UPDATE {store.table('federation_stream_chunks')} SET plaintext_size_bytes = "
              f"{len(body)}",
              f"UPDATE {store.table('federation_blobs')} SET bytes_inline = "
              f"{store._bytes(b'chunk-twO'.hex())} WHERE sha256 = {store._bytes(sha)}")
    assert refusal(lambda: e.read_stream_chunk_as("pub", 0, "anyone")) == \
        ("ValueError", "blob_hash_mismatch")


@pytest.mark.parametrize("call", [
    lambda e: e.read_stream_chunk_as("never", 0, "v", "!!"),
    lambda e: e.read_stream_chunk_as("never", I64_MAX + 1, "v", "abc"),
])
def test_associated_data_that_is_not_base64_is_refused_before_the_store(node, call):
    e, _ = node
    cls, text = refusal(lambda: call(e))
    assert cls == "ValueError" and text.startswith("aad_b64 decode: "), text


# ---- sealed chunks on a member node, on both relational stores --------------------------------

@pytest.fixture(params=["file", "postgres"])
def member(request, data_dir, seeds, tmp_path):
    """A node whose key is a member of community c1 beside alice, whose phone holds published
    encryption keys; carol is a user of no community."""
    store = record_stores.open_store(request.param, tmp_path)
    e = record_stores.hybrid_engine(store.dsn, seeds)
    rows = Rows(store.dialect)
    rows.community("c1", [node_key_id(seeds[0]), "alice"]).device("alice", "alice-phone",
                                                                  device_pubkeys())
    rows.key("carol").device("carol", "carol-phone", device_pubkeys())
    schema = ["SET search_path TO fenralens"] if store.dialect == "postgres" else []
    store.run(*schema, *rows.statements)
    yield e, store
    e.close_blocking()


def community_rows(store):
    query = ("SELECT {} FROM {} WHERE crypto_tier = 'community_dek'"
             .format("lower(hex(sha256))" if store.dialect == "sqlite" else "encode(sha256, 'hex')",
                     store.table("federation_blobs")))
    if store.dialect == "sqlite":
        with sqlite3.connect(store.dsn.removeprefix("sqlite://")) as db:
            return {row[0] for row in db.execute(query)}
    return set(record_stores._psql(store.dsn, "-At", "-c", query).stdout.split())


def sealed_chunk(e, store, plaintext, aad):
    """A community blob sealed under `aad`, its address. The key grant set that follows the write
    cannot be emitted on this node (its key row carries no ML-DSA-65 key to verify it with); the
    bytes and their binding are stored before it."""
    before = community_rows(store)
    with pytest.raises(ValueError) as refused:
        e.put_blob_scoped("community", b64(plaintext), community_key_id="c1", aad_b64=b64(aad))
    assert str(refused.value).startswith("blob_attestation_emission_failed: key_grant set for ")
    [sha] = community_rows(store) - before
    return sha


def test_a_sealed_chunk_opens_only_at_its_own_position_under_the_callers_data(member):
    e, store = member
    body = b"a sealed chunk of talk"
    sha = sealed_chunk(e, store, body, chunk_aad(b"row 7", "talk", 2))
    sized = (sha, len(body) + 36, len(body))
    index_rows(store, "talk", [(2, *sized), (3, *sized)], scope="community", community="c1")
    index_rows(store, "elsewhere", [(2, *sized)], scope="community", community="c1")
    caller = b64(b"row 7")

    assert base64.b64decode(e.read_stream_chunk_as("talk", 2, "alice-phone", caller)) == body
    listed = json.loads(e.stream_chunks_json("talk"))["chunks"]
    assert [(c["seq"], c["crypto_tier"], c["cohort_scope"]) for c in listed] == \
        [(2, "community_dek", "community"), (3, "community_dek", "community")]

    did_not_open = ("RuntimeError", "blob_seal_did_not_open: " + sha)
    cases = [
        ("talk", 2, "alice-phone", None, did_not_open),
        ("talk", 2, "alice-phone", "", did_not_open),
        ("talk", 2, "alice-phone", b64(b"row 8"), did_not_open),
        ("talk", 3, "alice-phone", caller, did_not_open),       # the same bytes at another seq
        ("elsewhere", 2, "alice-phone", caller, did_not_open),  # and in another stream
        # A stranger is refused by authorization, whatever data it brings.
        ("talk", 2, "carol-phone", caller, ("ValueError", "blob_not_granted")),
        ("talk", 2, "carol-phone", None, ("ValueError", "blob_not_granted")),
        ("talk", 2, "alice-phone", b64(b"row 7") + "!", None),
    ]
    for stream, seq, viewer, aad, want in cases:
        got = refusal(lambda: e.read_stream_chunk_as(stream, seq, viewer, aad))
        if want is None:
            assert got[0] == "ValueError" and got[1].startswith("aad_b64 decode: ")
        else:
            assert got == want, (stream, seq, viewer, aad)


def test_no_associated_data_and_empty_associated_data_bind_alike(member):
    e, store = member
    body = b"written without data"
    sha = sealed_chunk(e, store, body, chunk_aad(b"", "talk", 0))
    index_rows(store, "talk", [(0, sha, len(body) + 36, len(body))], scope="community",
               community="c1")
    for aad in (None, ""):
        assert base64.b64decode(e.read_stream_chunk_as("talk", 0, "alice-phone", aad)) == body
    assert refusal(lambda: e.read_stream_chunk_as("talk", 0, "alice-phone", b64(b"x"))) == \
        ("RuntimeError", "blob_seal_did_not_open: " + sha)
    # An opened length other than the index row's is a damaged row, not a plaintext.
    store.run(f"UPDATE {store.table('federation_stream_chunks')} SET plaintext_size_bytes = 3")
    assert refusal(lambda: e.read_stream_chunk_as("talk", 0, "alice-phone")) == \
        ("RuntimeError", "blob_backend")
