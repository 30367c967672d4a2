"""The scoped append of one stream chunk and the tree heads this node signs over a stream, on a
SQLite file, SQLite in memory and PostgreSQL: the chunk stored at the tier of its cohort scope
with the write report in its fixed member order, the refusals that store nothing, and a head
whose RFC 6962 root and signatures are recomputed here with hashlib and python3-cryptography,
then stored by put_stream_sth against the chunks held."""

import base64
import hashlib
import json
import struct
from datetime import datetime

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from test_blob_custody_doors import b64, refusal

TERMINATOR = 2 ** 62


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, tmp_path):
    seeds = record_stores.engine_keys(tmp_path)  # the post-quantum key has a known public half
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")
    e.ed25519_b64 = record_stores.ed25519_public_b64(bytes(range(32)))
    yield e
    e.close_blocking()


def chunks_of(e, stream):
    return json.loads(e.stream_chunks_json(stream))["chunks"]


def test_text_signatures():
    assert p.Engine.put_blob_chunk_scoped.__text_signature__ == (
        "($self, cohort_scope, stream_id, seq, plaintext_b64, epoch, community_key_id=None, "
        "aad_b64=None)")
    assert p.Engine.sign_stream_sth_json.__text_signature__ == \
        "($self, stream_id, chunk_shas_hex, tree_size)"


def test_chunks_are_stored_at_the_tier_of_their_scope(node):
    text = node.put_blob_chunk_scoped("federation", "commons", 0, b64(b"chunk 0"), 7)
    answer = json.loads(text)
    assert list(answer) == ["chunk_sha256", "epoch", "excluded", "granted",
                            "readable_by_nobody", "roster", "tier"]
    assert answer == {"chunk_sha256": hashlib.sha256(b"chunk 0").hexdigest(), "epoch": None,
                      "excluded": [], "granted": [], "readable_by_nobody": False,
                      "roster": {"absent": [], "excluded": [], "granted": []},
                      "tier": "plaintext"}
    [row] = chunks_of(node, "commons")
    assert (row["seq"], row["epoch"], row["crypto_tier"]) == (0, 7, "plaintext")

    # A self chunk is sealed: its address is the envelope's, not the plaintext's. No occurrence
    # of this node publishes encryption keys, so nobody on the roster can open it, and the
    # answer says so.
    sealed = json.loads(node.put_blob_chunk_scoped("self", "diary", 0, b64(b"page"), 0,
                                                   community_key_id=node.me,
                                                   aad_b64=b64(b"aad")))
    assert sealed["tier"] == "invisible_encrypted"
    assert sealed["chunk_sha256"] != hashlib.sha256(b"page").hexdigest()
    assert sealed["readable_by_nobody"] is True
    assert sealed["roster"]["absent"] == [node.me]
    [row] = chunks_of(node, "diary")
    assert row["chunk_sha256"] == sealed["chunk_sha256"]
    assert row["crypto_tier"] == "invisible_encrypted"


@pytest.mark.parametrize("args, kwargs, cls, text", [
    (("federation", "s", 0, "not base64!", 0), {}, "ValueError",
     "put_blob_chunk_scoped plaintext_b64 decode: "),
    (("federation", "s", 0, b64(b"x"), 0), {"aad_b64": "!!"}, "ValueError", "aad_b64 decode: "),
    (("self", "s", 0, b64(b"x"), 0), {}, "ValueError", "blob_invalid_argument"),
    (("bogus", "s", 0, b64(b"x"), 0), {}, "ValueError", "blob_invalid_argument"),
    # The terminator range and the epoch's range hold at every tier.
    (("federation", "s", TERMINATOR, b64(b"x"), 0), {}, "ValueError", "blob_invalid_argument"),
    (("self", "s", TERMINATOR, b64(b"x"), 0), {"community_key_id": "me"}, "ValueError",
     "blob_invalid_argument"),
    (("federation", "s", 0, b64(b"x"), 2 ** 63), {}, "ValueError", "blob_invalid_argument"),
    # Associated data has nothing to bind to at the plaintext tier.
    (("federation", "s", 0, b64(b"x"), 0), {"aad_b64": b64(b"a")}, "ValueError",
     "blob_invalid_argument"),
])
def test_a_refused_chunk_stores_nothing(node, args, kwargs, cls, text):
    if kwargs.get("community_key_id") == "me":
        kwargs = dict(kwargs, community_key_id=node.me)
    got_cls, got = refusal(lambda: node.put_blob_chunk_scoped(*args, **kwargs))
    assert got_cls == cls
    assert got.startswith(text) if " decode: " in text else got == text, got
    assert chunks_of(node, "s") == []
    # The engine goes on: the last seq below the terminator range is a producer's.
    node.put_blob_chunk_scoped("federation", "s", TERMINATOR - 1, b64(b"x"), 2 ** 63 - 1)
    assert [c["seq"] for c in chunks_of(node, "s")] == [TERMINATOR - 1]


def test_an_abandoned_stream_takes_no_more_chunks(node):
    node.put_blob_chunk_scoped("self", "gone", 0, b64(b"a"), 0, community_key_id=node.me)
    assert json.loads(node.abandon_stream_json("gone"))["already"] is False
    assert refusal(lambda: node.put_blob_chunk_scoped(
        "self", "gone", 1, b64(b"b"), 0, community_key_id=node.me)) == \
        ("ValueError", "blob_invalid_argument")
    assert chunks_of(node, "gone") == []


@pytest.mark.parametrize("args, exc, text", [
    ((1, "s", 0, "", 0), TypeError, "argument 'cohort_scope' must be str, not int"),
    (("self", "s", -1, "", 0), OverflowError, None),
    (("self", "s", 0, "", 2 ** 64), OverflowError, None),
    (("self", "s", 0, "", 0, 5), TypeError, "argument 'community_key_id' must be str, not int"),
])
def test_chunk_arguments_are_checked_before_the_engine(data_dir, args, exc, text):
    e = p.Engine("sqlite::memory:", "k")
    refused_open_and_closed(e, "put_blob_chunk_scoped", args, {}, exc,
                            text and "put_blob_chunk_scoped() " + text, "")


# ---- signed tree heads ------------------------------------------------------------------------

def leaf(address):
    return hashlib.sha256(b"\x00" + address).digest()


def mth(leaves):
    """RFC 6962's Merkle tree hash over the addresses, split at the largest power of two below
    their number."""
    if len(leaves) == 1:
        return leaf(leaves[0])
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return hashlib.sha256(b"\x01" + mth(leaves[:k]) + mth(leaves[k:])).digest()


def signing_bytes(head):
    """The signed bytes of a tree head: log id length and bytes, tree size, root, seconds and
    nanoseconds of its time, little-endian."""
    log_id = head["log_id"].encode()
    text = head["timestamp"]
    whole, _, fraction = text[:-1].partition(".")
    seconds = int(datetime.fromisoformat(whole + "+00:00").timestamp())
    nanos = int((fraction + "000000000")[:9])
    return (struct.pack("<I", len(log_id)) + log_id + struct.pack("<Q", head["tree_size"]) +
            bytes(head["root_hash"]) + struct.pack("<qI", seconds, nanos))


ADDRESSES = [hashlib.sha256(bytes([i])).digest() for i in range(5)]


@pytest.mark.parametrize("count, size", [(1, 1), (3, 3), (5, 2), (5, 5), (4, 4)])
def test_a_head_over_the_first_tree_size_addresses(node, count, size):
    listed = [a.hex() for a in ADDRESSES[:count]]
    text = node.sign_stream_sth_json("s1", listed, size)
    head = json.loads(text)
    assert list(head) == ["log_id", "tree_size", "root_hash", "timestamp", "signature",
                          "witness_signatures"]
    assert (head["log_id"], head["tree_size"], head["witness_signatures"]) == ("stream:s1", size,
                                                                               [])
    assert bytes(head["root_hash"]) == mth(ADDRESSES[:size])
    assert head["timestamp"].endswith("Z")
    signature = head["signature"]
    assert list(signature) == ["crypto_kind", "classical", "pqc", "mode"]
    assert signature["mode"] == "HybridRequired"
    classical, pqc = signature["classical"], signature["pqc"]
    assert classical["algorithm"] == "Ed25519" and pqc["algorithm"] == "MlDsa65"
    # The Ed25519 half verifies over the signed bytes with the node's key, and the ML-DSA-65
    # key is the one an independent implementation derives from the engine's seed.
    assert b64(bytes(classical["public_key"])) == node.ed25519_b64
    ed25519.Ed25519PublicKey.from_public_bytes(bytes(classical["public_key"])).verify(
        bytes(classical["signature"]), signing_bytes(head))
    assert b64(bytes(pqc["public_key"])) == record_stores.pqc_verifying_key_b64()
    assert len(pqc["signature"]) == 3309


@pytest.mark.parametrize("listed, size, cls, text", [
    ([a.hex() for a in ADDRESSES[:3]], 0, "ValueError", "blob_invalid_argument"),
    ([a.hex() for a in ADDRESSES[:3]], 4, "ValueError", "blob_invalid_argument"),
    ([], 1, "ValueError", "blob_invalid_argument"),
    # Every address is parsed, also those past the tree size.
    ([a.hex() for a in ADDRESSES[:4]] + ["zz" * 32], 2, "ValueError", "sha256 hex decode: "),
    ([ADDRESSES[0].hex()[:62]], 1, "ValueError",
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
])
def test_head_refusals(node, listed, size, cls, text):
    got_cls, got = refusal(lambda: node.sign_stream_sth_json("s1", listed, size))
    assert got_cls == cls and got.startswith(text), got
    assert node.latest_stream_sth("s1") is None


def test_a_head_over_the_chunks_held_is_stored_by_put_stream_sth(node):
    shas = [json.loads(node.put_blob_chunk_scoped("federation", "live", seq, b64(body), 0))[
        "chunk_sha256"] for seq, body in enumerate([b"one", b"two", b"three"])]
    # Upper-case addresses name the same chunks.
    head = node.sign_stream_sth_json("live", [s.upper() for s in shas], 3)
    node.put_stream_sth(head, node.me)
    stored, minted = json.loads(node.latest_stream_sth("live")), json.loads(head)
    for member in ("log_id", "tree_size", "root_hash", "witness_signatures"):
        assert stored[member] == minted[member], member
    for half in ("classical", "pqc"):
        assert stored["signature"][half]["signature"] == minted["signature"][half]["signature"]
    # A head over the first two is older, and put beside it.
    node.put_stream_sth(node.sign_stream_sth_json("live", shas, 2), node.me)
    assert json.loads(node.latest_stream_sth("live"))["tree_size"] == 3


def test_a_head_needs_the_hybrid_local_signer(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    got_cls, got = refusal(lambda: e.sign_stream_sth_json("s1", ["ab" * 32], 1))
    assert got_cls == "ValueError"
    assert got.startswith("blob_attestation_emission_failed: hybrid-only: this engine has no "
                          "PQC LocalSigner and cannot announce a federation-tier holds_bytes "
                          "claim"), got
    assert got.endswith("construct with `with_signer` / `with_hardware_signer_hybrid` / "
                        "`from_shared_with_local` to announce")


@pytest.mark.parametrize("args, exc, text", [
    (("s1", "ab" * 32, 1), TypeError,
     "argument 'chunk_shas_hex' must be a sequence of str, not str"),
    (("s1", [1], 1), TypeError, "argument 'chunk_shas_hex' must be str, not int"),
    (("s1", [], -1), OverflowError, None),
    ((None, [], 1), TypeError, "argument 'stream_id' must be str, not NoneType"),
])
def test_head_arguments_are_checked_before_the_engine(data_dir, args, exc, text):
    e = p.Engine("sqlite::memory:", "k")
    refused_open_and_closed(e, "sign_stream_sth_json", args, {}, exc,
                            text and "sign_stream_sth_json() " + text, "")
    with pytest.raises(p.EngineClosed):
        e.sign_stream_sth_json("s1", ["not hex"], 1)  # closed before the addresses are parsed


# ---- a sealed stream end to end ---------------------------------------------------------------

@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_self_stream_appended_sealed_read_and_checked_for_readiness(data_dir, tmp_path, kind):
    """Chunks appended at the self scope under one stream key, sealed into a chunk DAG, read
    back as this node's own occurrence, and the DAG's readiness as chunks go missing."""
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node", identity_dir=str(tmp_path / "id"), keystore_alias="node",
                 create_identity_if_missing=True)
    try:
        me = e.register_self_federation_key("agent", "node")
        e.publish_self_occurrence(me, "server")  # its keys make it the grant's recipient
        aad = b64(b"file 1")
        parts = [b"part one", b"part two", b"part three"]
        chunks = [json.loads(e.put_blob_chunk_scoped("self", "rec", seq, b64(part), 0, me, aad))
                  for seq, part in enumerate(parts)]
        for chunk in chunks:
            assert (chunk["tier"], chunk["granted"], chunk["readable_by_nobody"]) == \
                ("invisible_encrypted", [me], False)
        sealed = json.loads(e.seal_stream_scoped("self", "rec", me, None, aad))
        assert sealed["tier"] == "invisible_encrypted"
        assert sealed["total_size"] == sum(map(len, parts))
        manifest = sealed["manifest_sha256"]
        assert base64.b64decode(e.read_blob_as(manifest, me, aad)) == b"".join(parts)
        assert json.loads(e.sealed_dag_readiness_json(manifest, me, aad)) == {
            "sha256_hex": manifest, "chunk_keys": "stream_epoch", "held": True,
            "readable": True, "missing": [], "not_held": []}
        if kind == "memory":
            return
        store.run(f"DELETE FROM {store.table('federation_blobs')} WHERE sha256 = "
                  f"{store._bytes(chunks[1]['chunk_sha256'])}")
        readiness = json.loads(e.sealed_dag_readiness_json(manifest, me, aad))
        assert (readiness["held"], readiness["readable"], readiness["not_held"]) == \
            (False, False, [1])
    finally:
        e.close_blocking()
