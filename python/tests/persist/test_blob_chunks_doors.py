"""The plaintext chunk-DAG uploads on a SQLite file and on PostgreSQL: put_blob_chunks_json
stores the chunks and the manifest row, put_blob_chunks_signing_json also files this node's one
signed holds_bytes claim on the manifest; the manifest's address is the SHA-256 of its canonical
JSON whatever order its keys came in; every payload refusal (class and text) stores nothing and
claims nothing; an engine that cannot announce keeps the chunks and files no claim."""

import base64
import hashlib
import json

import pytest

import fenra_persist as p
import record_stores

CHUNKS = "put_blob_chunks_json"
SIGNING = "put_blob_chunks_signing_json"
PARTS = [b"first chunk", b"second", b"the third chunk"]


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def manifest_of(parts):
    return {"v": 1, "total_size": sum(map(len, parts)),
            "chunks": [{"sha": sha(x), "size": len(x)} for x in parts]}


def bodies_of(parts):
    return [{"sha": sha(x), "body": {"inline": b64(x)}} for x in parts]


def address_of(manifest):
    """The canonical text of a manifest of integers and hex digits: sorted keys, no spaces."""
    return sha(json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode())


def upload(parts=PARTS, author="author-a", **members):
    payload = {"manifest": manifest_of(parts), "chunks": bodies_of(parts)}
    if author is not None:
        payload["author_key_id"] = author
    payload.update(members)
    return json.dumps(payload)


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    """A hybrid-signing node whose key is registered, so its claims are admitted."""
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")
    yield e
    e.close_blocking()


def claims(e, address):
    tag = "holds_bytes:sha256:" + address[:8]
    return [row for row in json.loads(e.list_attestations_by(e.me))
            if row["attestation_type"] == tag]


def held(e, parts):
    return [e.has_blob_json(sha(x)) for x in parts]


def test_text_signatures():
    assert p.Engine.put_blob_chunks_json.__text_signature__ == "($self, payload_json)"
    assert p.Engine.put_blob_chunks_signing_json.__text_signature__ == "($self, payload_json)"


def test_the_dag_is_stored_whole_and_unannounced(node):
    address = address_of(manifest_of(PARTS))
    assert node.put_blob_chunks_json(upload(author=None)) is None
    assert held(node, PARTS) == [True, True, True]
    stored = json.loads(node.get_blob_json(address))["chunk_dag"]
    assert stored["total_size"] == sum(map(len, PARTS))
    assert [c["sha"] for c in stored["chunks"]] == [sha(x) for x in PARTS]
    # The same upload again is accepted and changes nothing; this door announces nothing.
    assert node.put_blob_chunks_json(upload(author=None)) is None
    assert claims(node, address) == []


def test_the_signing_upload_stores_and_claims_the_manifest(node):
    manifest = manifest_of(PARTS)
    address = address_of(manifest)
    # The manifest's keys and the payload's members in another order: the same address.
    reordered = json.dumps({
        "author_key_id": "author-a",
        "chunks": bodies_of(PARTS),
        "manifest": {"chunks": [{"size": c["size"], "sha": c["sha"]} for c in manifest["chunks"]],
                     "total_size": manifest["total_size"], "v": 1},
    })
    assert node.put_blob_chunks_signing_json(reordered) == \
        '{"announced":true,"manifest_sha256":"%s"}' % address
    assert held(node, PARTS) == [True, True, True]
    assert node.has_blob_json(address)
    (claim,) = claims(node, address)
    assert claim["attesting_key_id"] == node.me
    assert claim["attestation_envelope"]["kind"] == "holds_bytes"
    assert claim["attestation_envelope"]["evidence_refs"] == [address]


BAD_HEX = "zz" * 32
SHORT = "ab" * 31


def with_manifest(**changes):
    manifest = manifest_of(PARTS)
    manifest.update(changes)
    return manifest


def entry(i, **changes):
    chunks = manifest_of(PARTS)["chunks"]
    chunks[i] = dict(chunks[i], **changes)
    return with_manifest(chunks=chunks)


def body(i, **changes):
    bodies = bodies_of(PARTS)
    bodies[i] = dict(bodies[i], **changes)
    return bodies


OTHER = b"other bytes, 15"  # as long as PARTS[2], hashing elsewhere
# members replaced in the payload, exception class, its text, the detail logged for a store refusal
REFUSALS = [
    ({"manifest": ...}, "ValueError", "{door} decode: missing field `manifest`", None),
    ({"chunks": [{"sha": sha(PARTS[0])}]}, "ValueError", "{door} decode: ", None),
    ({"manifest": entry(0, sha=BAD_HEX)}, "ValueError", "sha256 hex decode: ", None),
    ({"chunks": body(1, sha=SHORT)}, "ValueError",
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes", None),
    ({"chunks": body(2, body={"inline": "!!"})}, "ValueError",
     "{door} inline base64 decode: ", None),
    ({"manifest": with_manifest(total_size=sum(map(len, PARTS)) - 1)}, "ValueError",
     "blob_invalid_argument",
     f"chunk_dag manifest total_size {sum(map(len, PARTS)) - 1} != sum of chunk sizes "
     f"{sum(map(len, PARTS))}"),
    ({"chunks": bodies_of(PARTS)[:2]}, "ValueError", "blob_invalid_argument",
     "put_blob_chunks: 2 chunk bodies supplied but manifest names 3 chunks"),
    # The address a body names beside it differs from its manifest entry's.
    ({"chunks": body(1, sha=sha(b"elsewhere"))}, "ValueError", "blob_invalid_argument",
     f"put_blob_chunks: chunk[1] sha {sha(b'elsewhere')} does not match manifest entry "
     f"{sha(PARTS[1])}"),
    # Bytes that hash to another digest than the entry both name: a hash mismatch.
    ({"chunks": body(2, body={"inline": b64(OTHER)})}, "ValueError", "blob_hash_mismatch",
     f"blob hash mismatch: expected sha256={sha(PARTS[2])}, computed={sha(OTHER)}"),
    # The right bytes under an entry that declares one byte more (the total follows it).
    ({"manifest": with_manifest(
        total_size=sum(map(len, PARTS)) + 1,
        chunks=[dict(c, size=c["size"] + (i == 0)) for i, c in
                enumerate(manifest_of(PARTS)["chunks"])])},
     "ValueError", "blob_invalid_argument",
     f"put_blob_chunks: chunk[0] is {len(PARTS[0])} bytes but manifest size is "
     f"{len(PARTS[0]) + 1}"),
]


@pytest.mark.parametrize("door", [CHUNKS, SIGNING])
@pytest.mark.parametrize("members, kind, text, detail", REFUSALS)
def test_payload_refusals_store_nothing(node, capfd, door, members, kind, text, detail):
    payload = json.loads(upload())
    for name, value in members.items():
        if value is ...:
            del payload[name]
        else:
            payload[name] = value
    got_kind, got_text = refusal(lambda: getattr(node, door)(json.dumps(payload)))
    assert got_kind == kind
    # Past its author, the signing door's payload is the plain upload's, refused in its words.
    assert got_text.startswith(text.format(door=CHUNKS)), got_text
    if detail is not None:
        assert detail in capfd.readouterr().err
    assert held(node, PARTS) == [False, False, False]
    assert not node.has_blob_json(address_of(manifest_of(PARTS)))


def test_the_signing_upload_needs_its_author_first(node):
    needs = ("ValueError", f'{SIGNING}: payload needs "author_key_id"')
    # Absent or null, and ahead of the store's own refusals.
    for payload in (upload(author=None),
                    json.dumps(dict(json.loads(upload()), author_key_id=None)),
                    json.dumps(dict(json.loads(upload(author=None)),
                                    chunks=bodies_of(PARTS)[:1]))):
        assert refusal(lambda: node.put_blob_chunks_signing_json(payload)) == needs
    # An author that is no string, and a payload that is no object, name no author either.
    assert refusal(lambda: node.put_blob_chunks_signing_json(upload(author=7))) == needs
    assert refusal(lambda: node.put_blob_chunks_signing_json("[]")) == needs
    # Text that is no JSON is the door's own decode refusal, before the author is looked for.
    assert refusal(lambda: node.put_blob_chunks_signing_json("{"))[1].startswith(
        f"{SIGNING} decode: ")
    assert held(node, PARTS) == [False, False, False]


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_an_engine_that_cannot_announce_keeps_the_chunks_unclaimed(data_dir, seeds, tmp_path,
                                                                   kind):
    """A classical-only signer: the chunks are stored, the claim is refused, none is filed."""
    store = record_stores.open_store(kind, tmp_path / "store")
    engine = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=seeds[0])
    e = record_stores.Node(engine, store, engine.register_self_federation_key("agent", "ref:a"))
    try:
        address = address_of(manifest_of(PARTS))
        got_kind, got_text = refusal(lambda: e.put_blob_chunks_signing_json(upload()))
        assert (got_kind, got_text.split(":")[0]) == \
            ("ValueError", "blob_attestation_emission_failed")
        assert "has no ML-DSA-65 key" in got_text
        assert held(e, PARTS) == [True, True, True] and e.has_blob_json(address)
        assert claims(e, address) == []
    finally:
        e.close_blocking()
