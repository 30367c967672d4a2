"""adopt_sealed_manifest_child_json on every store: a child of a paged manifest adopted only
under a root this node holds, related to it once per index (the same child again is accepted,
another refused while the adopted bytes stay), and the payload refusals that come before
anything is stored."""

import base64
import hashlib
import json

import pytest

from directory_rows import node_key_id
from record_stores import hybrid_engine, open_store

METHOD = "adopt_sealed_manifest_child_json"


def envelope(fill):
    """Bytes of the at-rest envelope's shape (magic, version, nonce, tag) and a body."""
    return b"FNBLOB\x01\x00" + bytes(12) + bytes(16) + bytes([fill]) * 8


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Node:
    """The engine with the node's own key id beside it."""

    def __init__(self, engine, me):
        self.engine, self.me = engine, me

    def __getattr__(self, name):
        return getattr(self.engine, name)


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = open_store(request.param, tmp_path / "store")  # a scratch database of its own
    ed, pq = seeds
    e = hybrid_engine(store.dsn, (ed, pq))
    yield Node(e, node_key_id(ed))
    e.close_blocking()


def own(e, **members):
    """The node's own self content: held here whatever else is stored."""
    return {"author_key_id": e.me, "cohort_scope": "self", "tier": "invisible_encrypted",
            **members}


def child_payload(e, data, root, index, **members):
    payload = own(e, envelope_b64=base64.b64encode(data).decode(), root_sha256=root,
                  child_index=index)
    payload.update(members)
    return json.dumps({k: v for k, v in payload.items() if v is not ...})


def test_a_child_is_related_to_its_held_root_once_per_index(node):
    root, child, other = envelope(1), envelope(2), envelope(3)
    with pytest.raises(ValueError, match="^blob_not_held$"):
        node.adopt_sealed_manifest_child_json(child_payload(node, child, sha(root), 0))
    assert not node.has_blob_json(sha(child))  # nothing adopted before the root

    node.adopt_sealed_blob_json(json.dumps(own(
        node, envelope_b64=base64.b64encode(root).decode(), disposition="local_only")))
    # Members in another order and unknown ones are accepted.
    first = node.adopt_sealed_manifest_child_json(
        child_payload(node, child, sha(root), 0, extra={"ignored": [1]}))
    assert first == '{"child_sha256":"' + sha(child) + '"}'
    assert node.adopt_sealed_manifest_child_json(child_payload(node, child, sha(root), 0)) == first

    # The index holds its child: another is refused, but its own adopt has already stored it.
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        node.adopt_sealed_manifest_child_json(child_payload(node, other, sha(root), 0))
    assert node.has_blob_json(sha(other))
    with pytest.raises(ValueError, match="^blob_invalid_argument$"):
        node.adopt_sealed_manifest_child_json(child_payload(node, other, sha(root), 2**63))
    assert json.loads(node.adopt_sealed_manifest_child_json(
        child_payload(node, other, sha(root), 1))) == {"child_sha256": sha(other)}


@pytest.mark.parametrize("members, text", [
    ({"envelope_b64": ..., "tier": ...}, f"{METHOD} decode: missing field `envelope_b64`"),
    ({"root_sha256": ...}, f"{METHOD} decode: missing field `root_sha256`"),
    ({"child_index": ...}, f"{METHOD} decode: missing field `child_index`"),
    ({"cohort_scope": ...}, f"{METHOD} decode: missing field `cohort_scope`"),
    ({"child_index": -1}, f"{METHOD} decode: "),
    ({"child_index": 1.5}, f"{METHOD} decode: "),
    ({"epoch": -1}, f"{METHOD} decode: "),
    ({"envelope_b64": "eA"}, f"{METHOD} envelope_b64 decode: "),
    ({"root_sha256": "zz"}, "sha256 hex decode: "),
    ({"root_sha256": "ab"}, "sha256 must be 32 bytes (64 hex chars), got 1 bytes"),
    ({"tier": "sealed"},
     f'{METHOD} tier "sealed": expected plaintext | invisible_encrypted | community_dek'),
    ({"tier": ""}, f'{METHOD} tier "": expected plaintext | invisible_encrypted | community_dek'),
    ({"tier": 'a"b\u0001'},
     f'{METHOD} tier "a\\"b\\u0001": expected plaintext | invisible_encrypted | community_dek'),
    ({"tier": "plaintext"}, "blob_invalid_argument"),
])
def test_payload_refusals_store_nothing(node, members, text):
    root = envelope(1)
    node.adopt_sealed_blob_json(json.dumps(own(
        node, envelope_b64=base64.b64encode(root).decode(), disposition="local_only")))
    payload = child_payload(node, envelope(2), sha(root), 0, **members)
    with pytest.raises(ValueError) as refused:
        node.adopt_sealed_manifest_child_json(payload)
    assert str(refused.value).startswith(text), str(refused.value)
    assert not node.has_blob_json(sha(envelope(2)))


def test_a_member_given_twice_is_refused(node):
    payload = child_payload(node, envelope(2), "00" * 32, 0)
    with pytest.raises(ValueError, match="^" + METHOD + " decode: duplicate field `child_index`"):
        node.adopt_sealed_manifest_child_json(payload[:-1] + ', "child_index": 1}')
