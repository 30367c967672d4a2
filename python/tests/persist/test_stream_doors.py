"""The stream doors of Engine on a SQLite file, SQLite in memory and PostgreSQL: the RFC 6962
proofs over a stream's chunk hashes (checked against an independent computation of the tree),
the signed tree heads and delivery receipts and their gates, the commons seal, the owner's
abandonment and one attester's holdings. Chunk blobs are put through the engine; the stream index rows an append would write
are put past it, so the in-memory store sees only the one-leaf log of an inline blob."""

import base64
import hashlib
import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

T0 = "2026-01-01T00:00:00Z"


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path)
    ed, pq = seeds
    e = record_stores.hybrid_engine(store.dsn, (ed, pq))
    me = e.register_self_federation_key("agent", "ref:a")
    yield e, store, me
    e.close_blocking()


def put_chunk(e, body):
    """A clear federation blob: its 32-byte address."""
    out = json.loads(e.put_blob_scoped("federation", base64.b64encode(body).decode()))
    return bytes.fromhex(out["at_rest_sha256"])


def index_stream(store, stream, shas, owner=None, scope="federation", sealed=False):
    """The stream row and its index rows, as appends leave them."""
    owner_value = literal(owner) if owner else "NULL"
    statements = [
        f"INSERT INTO {store.table('federation_streams')} (stream_id, cohort_scope, "
        f"owner_key_id, created_at) VALUES ({literal(stream)}, {literal(scope)}, {owner_value}, "
        f"{literal(T0)})"]
    for seq, sha in enumerate(shas):
        sealed_at = literal(T0) if sealed and seq == 0 else "NULL"
        statements.append(
            f"INSERT INTO {store.table('federation_stream_chunks')} (stream_id, seq, chunk_sha, "
            f"epoch, size_bytes, created_at, sealed_at) VALUES ({literal(stream)}, {seq}, "
            f"{store._bytes(sha.hex())}, 0, 5, {literal(T0)}, {sealed_at})")
    store.run(*statements)


# ---- the tree, computed here from RFC 6962 ---------------------------------------------------

def leaf(sha):
    return hashlib.sha256(b"\x00" + sha).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    if len(leaves) == 1:
        return leaf(leaves[0])
    k = split(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def path(m, leaves):
    """The audit path from the leaf up, each step (sibling is the right child, sibling)."""
    if len(leaves) == 1:
        return []
    k = split(len(leaves))
    if m < k:
        return path(m, leaves[:k]) + [(True, mth(leaves[k:]))]
    return path(m - k, leaves[k:]) + [(False, mth(leaves[:k]))]


def subproof(m, leaves, whole):
    n = len(leaves)
    if m == n:
        return [] if whole else [mth(leaves)]
    k = split(n)
    if m <= k:
        return subproof(m, leaves[:k], whole) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def ints(digest):
    return list(digest)


def inclusion(e, stream, index, size):
    text = e.stream_inclusion_proof(stream, index, size)
    return None if text is None else json.loads(text)


def test_proofs_over_a_stream_of_five_chunks(node):
    e, store, _ = node
    shas = [put_chunk(e, b"chunk-%d" % i) for i in range(5)]
    if store.kind == "memory":
        pytest.skip("the in-memory store holds no stream index rows")
    index_stream(store, "s5", shas)
    for size in (1, 2, 3, 5):
        for index in range(size):
            proof = inclusion(e, "s5", index, size)
            assert list(proof) == ["entry_index", "leaf_hash", "siblings", "root"]
            assert proof == {"entry_index": index, "leaf_hash": ints(leaf(shas[index])),
                             "siblings": [[right, ints(h)] for right, h in
                                          path(index, shas[:size])],
                             "root": ints(mth(shas[:size]))}
    # The last of five leaves is carried up unpaired: one step, the root of the first four.
    assert inclusion(e, "s5", 4, 5)["siblings"] == [[False, ints(mth(shas[:4]))]]
    assert [right for right, _ in inclusion(e, "s5", 0, 5)["siblings"]] == [True, True, True]
    assert inclusion(e, "s5", 0, 1)["siblings"] == []
    # A tree this node cannot build is None, not an error.
    assert inclusion(e, "s5", 5, 5) is None and inclusion(e, "s5", 0, 6) is None
    assert inclusion(e, "other", 0, 1) is None

    for old in range(1, 6):
        proof = json.loads(e.stream_consistency_proof("s5", old, 5))
        assert proof == {"old_tree_size": old, "new_tree_size": 5,
                         "proof_hashes": [ints(h) for h in subproof(old, shas, True)]}
    assert json.loads(e.stream_consistency_proof("s5", 5, 5))["proof_hashes"] == []
    # Too few leaves is looked at before the range.
    assert e.stream_consistency_proof("s5", 0, 6) is None
    for old, new in ((0, 3), (4, 3)):
        with pytest.raises(RuntimeError) as bad_range:
            e.stream_consistency_proof("s5", old, new)
        assert str(bad_range.value) == "blob_backend"


def test_an_inline_blob_is_its_own_one_leaf_log(node):
    e, _, _ = node
    sha = put_chunk(e, b"a whole file")
    proof = inclusion(e, sha.hex(), 0, 1)
    assert proof["siblings"] == [] and proof["root"] == proof["leaf_hash"] == ints(leaf(sha))
    # Only the lower-case hex id names the blob.
    assert inclusion(e, sha.hex().upper(), 0, 1) is None
    assert json.loads(e.stream_consistency_proof(sha.hex(), 1, 1)) == {
        "old_tree_size": 1, "new_tree_size": 1, "proof_hashes": []}


def test_proof_arguments_are_unsigned_64_bit(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    for args in (("s", -1, 1), ("s", 0, 2**64)):
        with pytest.raises((OverflowError, TypeError, ValueError)):
            e.stream_inclusion_proof(*args)
    with pytest.raises(TypeError):
        e.stream_consistency_proof("s", "1", 1)


def signature_json(seed):
    return {"crypto_kind": [0, 0, 0, 1],
            "classical": {"algorithm": "Ed25519", "signature": [seed] * 64,
                          "public_key": [seed] * 32},
            "pqc": {"algorithm": "MlDsa65", "signature": [seed] * 8, "public_key": [seed] * 4},
            "mode": "HybridRequired"}


def put_receipt(store, stream, subscriber, k, root, signature_text, received_at=T0, epoch=0):
    store.run(
        f"INSERT INTO {store.table('federation_stream_delivery_receipts')} (stream_id, "
        "subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at) VALUES "
        f"({literal(stream)}, {literal(subscriber)}, {epoch}, {k}, {store._bytes(root.hex())}, "
        f"{store._bytes(signature_text.encode().hex())}, {literal(received_at)})")


def test_delivery_receipts_by_k_then_subscriber_cut_at_the_limit(node):
    e, store, _ = node
    assert e.list_delivery_receipts_for("s", 10) == "[]"
    if store.kind == "memory":
        return
    root = bytes(range(32))
    rows = [("s", "sub-b", 2), ("s", "sub-a", 2), ("s", "sub-c", 1), ("other", "sub-a", 0)]
    for i, (stream, subscriber, k) in enumerate(rows):
        put_receipt(store, stream, subscriber, k, root, json.dumps(signature_json(i)),
                    received_at="2026-01-02T03:04:0%dZ" % i, epoch=7)
    listed = json.loads(e.list_delivery_receipts_for("s", 10))
    assert [(r["subscriber_key_id"], r["k"]) for r in listed] == \
        [("sub-c", 1), ("sub-a", 2), ("sub-b", 2)]
    assert list(listed[0]) == ["stream_id", "subscriber_key_id", "epoch", "k", "chunk_root",
                               "signature", "received_at"]
    assert listed[0] == {"stream_id": "s", "subscriber_key_id": "sub-c", "epoch": 7, "k": 1,
                         "chunk_root": list(root), "signature": signature_json(2),
                         "received_at": "2026-01-02T03:04:02Z"}
    assert len(json.loads(e.list_delivery_receipts_for("s", 2))) == 2
    assert len(json.loads(e.list_delivery_receipts_for("s", -1))) == 3
    # One row whose signature does not read fails the whole listing.
    put_receipt(store, "s", "sub-d", 3, root, "not a signature")
    with pytest.raises(RuntimeError) as broken:
        e.list_delivery_receipts_for("s", 10)
    assert str(broken.value) == "blob_backend"


def test_the_commons_seal(node, capfd):
    e, store, _ = node
    shas = [put_chunk(e, b"segment-%d" % i) for i in range(3)]
    if store.kind == "memory":
        with pytest.raises(ValueError) as empty:
            e.seal_stream("live")
        assert str(empty.value) == "blob_invalid_argument"
        assert "stream live has no chunks" in capfd.readouterr().err
        return
    index_stream(store, "live", shas)
    index_stream(store, "members", shas[:1], scope="community")
    address = e.seal_stream("live")
    # Sizes are the index rows' (5 bytes each, as index_stream writes them).
    manifest = {"chunks": [{"sha": s.hex(), "size": 5} for s in shas], "total_size": 15, "v": 1}
    canonical = json.dumps(manifest, separators=(",", ":")).encode()
    assert address == hashlib.sha256(canonical).hexdigest()
    assert e.seal_stream("live") == address and e.has_blob_json(address)
    capfd.readouterr()
    with pytest.raises(ValueError) as other_cohort:
        e.seal_stream("members")
    assert str(other_cohort.value) == "blob_invalid_argument"
    assert "stream members belongs to cohort community" in capfd.readouterr().err


def abandoned(e, stream):
    return json.loads(e.abandon_stream_json(stream))


def test_only_the_owner_abandons_an_unsealed_stream_once(node, capfd):
    e, store, me = node
    shas = [put_chunk(e, b"slice-%d" % i) for i in range(3)]
    if store.kind == "memory":
        with pytest.raises(ValueError) as unknown:
            e.abandon_stream_json("mine")
        assert str(unknown.value) == "blob_invalid_argument"
        assert "stream_unknown: no stream mine is held here" in capfd.readouterr().err
        return
    index_stream(store, "mine", shas, owner=me)
    index_stream(store, "theirs", shas, owner="another-writer")
    index_stream(store, "unclaimed", shas)
    index_stream(store, "sealed", shas, owner=me, sealed=True)
    for stream, text in (("nowhere", "stream_unknown: no stream nowhere is held here"),
                         ("theirs", "stream_not_owned: stream theirs belongs to another writer"),
                         ("unclaimed", "stream_not_owned: stream unclaimed"),
                         ("sealed", "stream_sealed: stream sealed is sealed")):
        capfd.readouterr()
        with pytest.raises(ValueError) as refused:
            e.abandon_stream_json(stream)
        assert str(refused.value) == "blob_invalid_argument"
        assert text in capfd.readouterr().err
    # Plaintext chunk blobs stay: another stream or DAG may name them.
    assert e.abandon_stream_json("mine") == \
        '{"already":false,"chunks_dropped":3,"bytes_evicted":0}'
    assert abandoned(e, "mine") == {"already": True, "chunks_dropped": 0, "bytes_evicted": 0}
    assert all(e.has_blob_json(s.hex()) for s in shas)
    assert inclusion(e, "mine", 0, 1) is None and inclusion(e, "theirs", 0, 3) is not None

    # A sealed chunk's blob row goes with the stream; its size is what was evicted.
    sealed_chunk = hashlib.sha256(b"sealed chunk").digest()
    store.run(
        f"INSERT INTO {store.table('federation_blobs')} (sha256, storage_kind, bytes_inline, "
        "size_bytes, last_accessed_at, access_count, crypto_tier, cohort_scope) VALUES "
        f"({store._bytes(sealed_chunk.hex())}, 'inline', {store._bytes('00' * 40)}, 40, "
        f"{literal(T0)}, 0, 'invisible_encrypted', 'self')")
    index_stream(store, "mixed", [shas[0], sealed_chunk], owner=me)
    assert abandoned(e, "mixed") == {"already": False, "chunks_dropped": 2, "bytes_evicted": 40}
    assert e.has_blob_json(shas[0].hex()) and not e.has_blob_json(sealed_chunk.hex())


def test_abandonment_needs_a_local_signer(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(RuntimeError) as refused:
        e.abandon_stream_json("s")
    assert str(refused.value) == "blob_backend"


def test_the_blobs_one_attester_holds(node):
    e, _, me = node
    assert e.list_held_by_json(me) == "[]"
    shas = [put_chunk(e, body) for body in (b"one", b"two", b"one")]
    assert json.loads(e.list_held_by_json(me)) == [shas[0].hex(), shas[1].hex()]
    assert e.list_held_by_json("someone-else") == "[]"


# ---- signed tree heads ------------------------------------------------------------------------

def signed(e, message):
    """This node's hybrid signature of `message` in its JSON form; the keys are the directory's,
    so none is carried."""
    pair = e.local_sign_hybrid(message)
    return {"crypto_kind": list(b"FEN1"),
            "classical": {"algorithm": "Ed25519", "signature": list(pair["classical_sig"]),
                          "public_key": []},
            "pqc": {"algorithm": "MlDsa65", "signature": list(pair["pqc_sig"]), "public_key": []},
            "mode": "HybridRequired"}


def sth(e, stream, leaves, size, root=None, timestamp="2026-03-04T05:06:07.5Z", witnesses=None):
    """A head over the first `size` leaves, hybrid-signed by this node over its signing bytes:
    the u32le length of log_id, log_id, u64le tree_size, the root, i64le seconds, u32le nanos."""
    import calendar
    import struct
    log_id = "stream:" + stream
    root = root if root is not None else (mth(leaves[:size]) if size else bytes(32))
    seconds = calendar.timegm((2026, 3, 4, 5, 6, 7))
    message = (struct.pack("<I", len(log_id)) + log_id.encode() + struct.pack("<Q", size) + root
               + struct.pack("<qI", seconds, 500_000_000))
    head = {"log_id": log_id, "tree_size": size, "root_hash": list(root),
            "timestamp": timestamp, "signature": signed(e, message)}
    if witnesses is not None:
        head["witness_signatures"] = witnesses
    return head


def test_signed_tree_heads_pass_the_gate_and_the_largest_is_latest(node, capfd):
    e, store, me = node
    shas = [put_chunk(e, b"leaf-%d" % i) for i in range(5)]
    if store.kind == "memory":
        # The one-leaf log of an inline blob takes a head of size 1 over its hash.
        e.put_stream_sth(json.dumps(sth(e, shas[0].hex(), shas[:1], 1)), me)
        assert json.loads(e.latest_stream_sth(shas[0].hex()))["tree_size"] == 1
        return
    index_stream(store, "log", shas)
    assert e.latest_stream_sth("log") is None
    five, three = sth(e, "log", shas, 5), sth(e, "log", shas, 3, witnesses=[])
    for head in (five, three, five):  # heads of any order; an identical re-put is a no-op
        assert e.put_stream_sth(json.dumps(head), me) is None
    latest = json.loads(e.latest_stream_sth("log"))
    assert list(latest) == ["log_id", "tree_size", "root_hash", "timestamp", "signature",
                            "witness_signatures"]
    assert (latest["log_id"], latest["tree_size"], latest["root_hash"]) == \
        ("stream:log", 5, list(mth(shas)))
    assert latest["timestamp"] == "2026-03-04T05:06:07.500Z"
    assert latest["signature"]["classical"]["signature"] == five["signature"]["classical"][
        "signature"] and latest["witness_signatures"] == []
    # The root of the stored head is the root the proofs compute.
    assert inclusion(e, "log", 2, 5)["root"] == latest["root_hash"]
    e.put_stream_sth(json.dumps(sth(e, "log", shas, 0)), me)  # size 0: the all-zero root

    refusals = [
        (sth(e, "log", shas, 5, root=bytes(32)), "put_stream_sth: root mismatch"),
        (sth(e, "log", shas, 6, root=bytes(32)), "STH claims tree_size 6 but persist holds "
                                                 "only 5 chunks for the stream"),
        (dict(five, log_id="stream:"), "put_stream_sth: empty stream_id in log_id"),
        (dict(five, log_id="audit:log"), "is not a stream log (expected `stream:<id>`)"),
        (dict(five, timestamp="2026-03-04T05:06:08Z"),
         f"producer signature verification failed for key_id={me}"),
    ]
    for head, text in refusals:
        capfd.readouterr()
        with pytest.raises(ValueError) as refused:
            e.put_stream_sth(json.dumps(head), me)
        assert str(refused.value) == "blob_invalid_argument"
        assert text in capfd.readouterr().err
    with pytest.raises(ValueError) as unknown_producer:
        e.put_stream_sth(json.dumps(five), "no-such-key")
    assert str(unknown_producer.value) == "blob_invalid_argument"
    assert json.loads(e.latest_stream_sth("log"))["tree_size"] == 5


def test_a_head_that_does_not_parse_is_refused_before_the_store(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    for text in ("{}", '{"log_id": "stream:s", "log_id": "stream:t"}', "["):
        with pytest.raises(ValueError) as refused:
            e.put_stream_sth(text, "k")
        assert str(refused.value).startswith("put_stream_sth: sth_json parse: ")


def receipt(e, subscriber, stream, k, root, epoch=0):
    """A receipt signed by this node over "fenra-delivery-receipt/v1", the u32le-length-prefixed
    subscriber and stream ids, u64le epoch, the root and u64le k."""
    import struct
    message = (b"fenra-delivery-receipt/v1" + struct.pack("<I", len(subscriber))
               + subscriber.encode() + struct.pack("<I", len(stream)) + stream.encode()
               + struct.pack("<Q", epoch) + root + struct.pack("<Q", k))
    return {"stream_id": stream, "subscriber_key_id": subscriber, "epoch": epoch, "k": k,
            "chunk_root": list(root), "signature": signed(e, message)}


def test_a_receipt_is_stored_only_against_a_published_root(node, capfd):
    e, store, me = node
    shas = [put_chunk(e, b"delivered-%d" % i) for i in range(5)]
    if store.kind == "memory":
        # The in-memory store's one-leaf log: a head of size 1, then a receipt of its chunk.
        stream = shas[0].hex()
        e.put_stream_sth(json.dumps(sth(e, stream, shas[:1], 1)), me)
        e.put_delivery_receipt(json.dumps(receipt(e, me, stream, 1, mth(shas[:1]))))
        assert [r["k"] for r in json.loads(e.list_delivery_receipts_for(stream, 5))] == [1]
        return
    index_stream(store, "feed", shas)
    for size in (3, 5):
        e.put_stream_sth(json.dumps(sth(e, "feed", shas, size)), me)
    five, three = mth(shas), mth(shas[:3])
    first = receipt(e, me, "feed", 4, five, epoch=2)
    for _ in range(2):  # an identical re-put changes nothing
        assert e.put_delivery_receipt(json.dumps(first)) is None
    # An older, smaller head's root stays acknowledgeable for chunks within it.
    e.put_delivery_receipt(json.dumps(receipt(e, me, "feed", 3, three)))
    listed = json.loads(e.list_delivery_receipts_for("feed", 10))
    assert [(r["k"], r["epoch"], r["chunk_root"]) for r in listed] == \
        [(3, 0, list(three)), (4, 2, list(five))]
    assert listed[1]["signature"] == first["signature"]

    refusals = [
        (receipt(e, me, "feed", 4, three), "put_delivery_receipt: no published STH for "
                                           "stream=feed matches the acknowledged chunk_root"),
        (receipt(e, me, "feed", 6, five), "at tree_size >= 6"),
        (receipt(e, me, "feed", 3, five), "put_delivery_receipt: subscriber equivocation"),
        (dict(first, epoch=3), "put_delivery_receipt: subscriber signature verification "
                               f"failed for key_id={me}"),
        (dict(first, subscriber_key_id="stranger"), "key_id=stranger"),
    ]
    for body, text in refusals:
        capfd.readouterr()
        with pytest.raises(ValueError) as refused:
            e.put_delivery_receipt(json.dumps(body))
        assert str(refused.value) == "blob_invalid_argument"
        assert text in capfd.readouterr().err
    assert len(json.loads(e.list_delivery_receipts_for("feed", 10))) == 2


@pytest.mark.parametrize("body", [
    "{}", json.dumps({"stream_id": "s", "subscriber_key_id": "k", "epoch": 0, "k": 1,
                      "chunk_root": [0] * 31, "signature": {}}), "[",
])
def test_a_receipt_that_does_not_parse_is_refused_before_the_store(data_dir, tmp_path, body):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(ValueError) as refused:
        e.put_delivery_receipt(body)
    assert str(refused.value).startswith("put_delivery_receipt: receipt_json parse: ")


def test_a_stored_head_reads_back_as_signed_and_verifies_again(node):
    # The fraction of a second the signing bytes cover and the public keys the signature
    # carries: the head read back is the one put, and it passes the producer check once more.
    import base64
    import calendar
    import struct
    e, store, me = node
    sha = put_chunk(e, b"one leaf")
    stream = sha.hex()
    log_id = "stream:" + stream
    message = (struct.pack("<I", len(log_id)) + log_id.encode() + struct.pack("<Q", 1)
               + mth([sha]) + struct.pack("<qI", calendar.timegm((2026, 3, 4, 5, 6, 7)),
                                          123_456_000))
    signature = signed(e, message)
    signature["classical"]["public_key"] = list(base64.b64decode(e.local_public_key_b64()))
    head = {"log_id": log_id, "tree_size": 1, "root_hash": list(mth([sha])),
            "timestamp": "2026-03-04T05:06:07.123456Z", "signature": signature,
            "witness_signatures": []}
    e.put_stream_sth(json.dumps(head), me)
    back = json.loads(e.latest_stream_sth(stream))
    assert back == head
    assert e.put_stream_sth(json.dumps(back), me) is None
