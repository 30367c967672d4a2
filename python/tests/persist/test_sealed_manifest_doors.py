"""The doors over a sealed chunk DAG pulled from peers, on every store: the manifest view of a
flat manifest and of a paged root (whose pages are listed, not opened), one page of a root, and
the promotion of an adopted manifest into a chunk DAG once every chunk it names is held."""

import base64
import hashlib
import json

import pytest

import record_stores
from directory_rows import Rows

CAPS = {"whole_read_cap_bytes": 67108864, "max_chunks": 16777216}


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


def open_node(kind, seeds, tmp_path):
    e = record_stores.open_node(kind, seeds, tmp_path)
    e.register_self_federation_key("agent", "ref:a")
    e.publish_self_occurrence(e.me, "server")
    return e


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = open_node(request.param, seeds, tmp_path)
    yield e
    e.close_blocking()


def envelope(fill):
    """Bytes of the at-rest envelope's shape whose body is 8 bytes."""
    return b"FNBLOB\x01\x00" + bytes(12) + bytes(16) + bytes([fill]) * 8


def sha(data):
    return hashlib.sha256(data).hexdigest()


def flat(tier, stream, fills, v=2):
    return json.dumps({"chunk_tier": tier, "stream_id": stream, "total_size": 8 * len(fills),
                       "v": v, "chunks": [{"seq": i, "sha": sha(envelope(f)), "size": 8}
                                          for i, f in enumerate(fills)]}).encode()


def self_manifest(e, plaintext):
    """A manifest sealed as this node's own self content: the node is its one viewer."""
    return json.loads(e.put_blob_scoped("self", b64(plaintext),
                                        community_key_id=e.me))["at_rest_sha256"]


def test_a_flat_manifest_lists_its_chunks_and_a_root_its_children(node):
    manifest = self_manifest(node, flat("invisible_encrypted", "s9", [1, 2]))
    view = node.open_sealed_manifest_json(manifest, node.me)
    assert list(json.loads(view)) == [
        "sha256_hex", "storage_kind", "tier", "stream_id", "total_size", "version", "chunks",
        "children", "inline_bytes_cap", "whole_read_cap_bytes", "max_chunks"]
    assert " " not in view
    view = json.loads(view)
    assert view["inline_bytes_cap"] > 0
    del view["inline_bytes_cap"]
    assert view == {
        "sha256_hex": manifest, "storage_kind": "inline", "tier": "invisible_encrypted",
        "stream_id": "s9", "total_size": 16, "version": 2, "children": [],
        # A v2 chunk names no epoch: the member is null, never left out.
        "chunks": [{"sha256_hex": sha(envelope(1)), "size": 8, "seq": 0, "epoch": None},
                   {"sha256_hex": sha(envelope(2)), "size": 8, "seq": 1, "epoch": None}],
        **CAPS}
    # A flat manifest has no pages.
    assert refusal(lambda: node.open_sealed_manifest_page_json(manifest, 0, node.me)) == \
        ("ValueError", "blob_invalid_argument")

    children = [{"sha": sha(envelope(7)), "chunk_count": 2, "first_seq": 0, "last_seq": 1,
                 "size": 16},
                {"sha": sha(envelope(8)), "chunk_count": 1, "first_seq": 2, "last_seq": 2,
                 "size": 8}]
    root = self_manifest(node, json.dumps({"v": 3, "chunk_tier": "invisible_encrypted",
                                           "stream_id": "s9", "total_size": 24,
                                           "children": children}).encode())
    # The pages are not held yet, and the root's view still answers: they are only listed.
    view = json.loads(node.open_sealed_manifest_json(root, node.me))
    assert (view["version"], view["chunks"]) == (3, [])
    assert view["children"] == [
        {"index": 0, "sha256_hex": sha(envelope(7)), "first_seq": 0, "last_seq": 1,
         "chunk_count": 2, "size": 16},
        {"index": 1, "sha256_hex": sha(envelope(8)), "first_seq": 2, "last_seq": 2,
         "chunk_count": 1, "size": 8}]
    assert refusal(lambda: node.open_sealed_manifest_page_json(root, 0, node.me)) == \
        ("ValueError", "blob_not_held")
    for index in (2, 2**64 - 1):  # the number of children, and the last index there is
        assert refusal(lambda: node.open_sealed_manifest_page_json(root, index, node.me)) == \
            ("ValueError", "blob_invalid_argument")
    with pytest.raises(OverflowError):
        node.open_sealed_manifest_page_json(root, -1, node.me)
    # Its pages must be adopted before it can be promoted.
    assert refusal(lambda: node.promote_adopted_manifest_to_dag_json(root, node.me)) == \
        ("ValueError", "blob_invalid_argument")

    # A stranger is refused before anything is opened, on every door.
    for call in (lambda: node.open_sealed_manifest_json(root, "stranger"),
                 lambda: node.open_sealed_manifest_page_json(root, 0, "stranger"),
                 lambda: node.promote_adopted_manifest_to_dag_json(root, "stranger")):
        assert refusal(call) == ("ValueError", "blob_not_granted")


def test_rows_that_are_no_sealed_manifest_are_refused(node):
    clear = json.loads(node.put_blob_scoped("federation", b64(flat("plaintext", "s", [1]))))
    not_a_manifest = self_manifest(node, b"a sealed whole blob")
    version_one = self_manifest(node, json.dumps(
        {"v": 1, "total_size": 8, "chunks": [{"sha": sha(envelope(1)), "size": 8}]}).encode())
    for address, token in [(clear["at_rest_sha256"], "blob_invalid_argument"),
                           (not_a_manifest, "blob_invalid_argument"),
                           (version_one, "blob_invalid_argument"),
                           ("cd" * 32, "blob_not_held")]:
        for call in (lambda: node.open_sealed_manifest_json(address, node.me),
                     lambda: node.open_sealed_manifest_page_json(address, 0, node.me),
                     lambda: node.promote_adopted_manifest_to_dag_json(address, node.me)):
            assert refusal(call) == ("ValueError", token), address


@pytest.mark.parametrize("call, text", [
    (lambda e: e.open_sealed_manifest_json("zz", "v"), "sha256 hex decode: "),
    (lambda e: e.open_sealed_manifest_page_json("ab", 0, "v"),
     "sha256 must be 32 bytes (64 hex chars), got 1 bytes"),
    (lambda e: e.promote_adopted_manifest_to_dag_json("ab" * 32, "v", "!!"), "aad_b64 decode: "),
])
def test_arguments_that_do_not_parse(node, call, text):
    with pytest.raises(ValueError) as refused:
        call(node)
    assert str(refused.value).startswith(text), str(refused.value)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_an_adopted_manifest_is_promoted_once_every_chunk_is_held(data_dir, seeds, tmp_path,
                                                                   kind):
    e = open_node(kind, seeds, tmp_path)
    rows = Rows(e.store.dialect)
    rows.community("c1", [e.me])
    if e.store.kind == "postgres":
        rows.statements.insert(0, "SET search_path TO fenralens")
    e.store.run(*rows.statements)
    manifest = json.loads(e.put_blob_encrypted_community(
        "c1", b64(flat("community_dek", "s9", [1, 2]))))["at_rest_sha256"]
    chunk = {"author_key_id": e.me, "cohort_scope": "community", "community_key_id": "c1",
             "tier": "community_dek", "stream_id": "s9", "epoch": 0, "plaintext_size": 8}
    e.adopt_sealed_chunk_json(json.dumps({**chunk, "seq": 0, "envelope_b64": b64(envelope(1))}))
    # One chunk short: refused, and the row stays the adopted envelope.
    assert refusal(lambda: e.promote_adopted_manifest_to_dag_json(manifest, e.me)) == \
        ("ValueError", "blob_invalid_argument")
    assert json.loads(e.open_sealed_manifest_json(manifest, e.me))["storage_kind"] == "inline"

    e.adopt_sealed_chunk_json(json.dumps({**chunk, "seq": 1, "envelope_b64": b64(envelope(2))}))
    promoted = e.promote_adopted_manifest_to_dag_json(manifest, e.me)
    assert promoted == ('{"sha256_hex":"' + manifest +
                        '","promoted":true,"chunk_count":2,"total_size":16}')
    assert json.loads(e.open_sealed_manifest_json(manifest, e.me))["storage_kind"] == "chunk_dag"
    # Promotion is done once; a second call changes nothing.
    assert json.loads(e.promote_adopted_manifest_to_dag_json(manifest, e.me)) == {
        "sha256_hex": manifest, "promoted": False, "chunk_count": 2, "total_size": 16}
    e.close_blocking()

