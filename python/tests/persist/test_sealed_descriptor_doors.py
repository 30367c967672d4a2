"""A sealed blob's description on every store: sealed under the blob's own key and bound to its
address, opened only by a viewer who may read the blob (authorization before any decryption,
the blob authenticated under the caller's associated data first), and the length caps checked
before anything is looked up."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import node_key_id

DESCRIPTION = b'{"format":"image/png","name":"a.png"}'


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


class Node:
    def __init__(self, engine, me):
        self.engine, self.me = engine, me

    def __getattr__(self, name):
        return getattr(self.engine, name)

    def own_blob(self, plaintext, aad=None):
        return json.loads(self.put_blob_scoped("self", b64(plaintext), community_key_id=self.me,
                                               aad_b64=aad))["at_rest_sha256"]


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    store = record_stores.open_store(request.param, tmp_path / "store")
    ed, pq = seeds
    e = Node(p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                      local_pqc_key_id="node-pqc", local_pqc_key_path=pq), node_key_id(ed))
    e.register_self_federation_key("agent", "ref:a")
    e.publish_self_occurrence(e.me, "server")
    yield e
    e.close_blocking()


def test_a_description_opens_for_its_blob_only(node):
    blob, other = node.own_blob(b"first"), node.own_blob(b"second")
    sealed = node.seal_descriptor_for_blob(blob, node.me, b64(DESCRIPTION))
    raw = base64.b64decode(sealed)
    assert raw[:8] == b"FNBLOB\x01\x00" and len(raw) == len(DESCRIPTION) + 36
    assert base64.b64decode(node.open_descriptor_for_blob(blob, node.me, sealed)) == DESCRIPTION
    # A fresh nonce each time: two texts, both opening to the description.
    again = node.seal_descriptor_for_blob(blob, node.me, b64(DESCRIPTION))
    assert again != sealed
    assert base64.b64decode(node.open_descriptor_for_blob(blob, node.me, again)) == DESCRIPTION
    # Moved onto another blob the viewer may read, it does not open, naming that blob.
    assert refusal(lambda: node.open_descriptor_for_blob(other, node.me, sealed)) == \
        ("RuntimeError", "blob_seal_did_not_open: " + other)
    # A stranger learns no more than that, whatever the sealed text holds.
    for text in (sealed, b64(b"not an envelope"), b64(bytes(4096))):
        assert refusal(lambda: node.open_descriptor_for_blob(blob, "stranger", text)) == \
            ("ValueError", "blob_not_granted")
        assert refusal(lambda: node.seal_descriptor_for_blob(blob, "stranger", b64(b"x"))) == \
            ("ValueError", "blob_not_granted")
    # The viewer presenting what is no envelope.
    assert refusal(lambda: node.open_descriptor_for_blob(blob, node.me, b64(b"FNBLOB"))) == \
        ("ValueError", "blob_invalid_argument")


def test_the_caps_come_before_any_lookup(node):
    blob = node.own_blob(b"held")
    at_cap = node.seal_descriptor_for_blob(blob, node.me, b64(bytes(4060)))
    assert len(at_cap) == 5464 and len(base64.b64decode(at_cap)) == 4096
    assert base64.b64decode(node.open_descriptor_for_blob(blob, node.me, at_cap)) == bytes(4060)
    empty = node.seal_descriptor_for_blob(blob, node.me, "")
    assert len(base64.b64decode(empty)) == 36
    assert node.open_descriptor_for_blob(blob, node.me, empty) == ""
    # Over a cap: refused even for an address this node never held.
    for address in (blob, "ab" * 32):
        assert refusal(lambda: node.seal_descriptor_for_blob(address, "stranger",
                                                             b64(bytes(4061)))) == \
            ("ValueError", "blob_invalid_argument")
        assert refusal(lambda: node.open_descriptor_for_blob(address, "stranger",
                                                             b64(bytes(4097)))) == \
            ("ValueError", "blob_invalid_argument")
    assert refusal(lambda: node.seal_descriptor_for_blob("ab" * 32, node.me, b64(b"x"))) == \
        ("ValueError", "blob_not_held")
    # A plaintext blob's description is in clear: there is no key to seal it under.
    clear = json.loads(node.put_blob_scoped("federation", b64(b"clear")))["at_rest_sha256"]
    assert refusal(lambda: node.seal_descriptor_for_blob(clear, node.me, b64(b"x"))) == \
        ("ValueError", "blob_invalid_argument")


def test_the_blob_is_authenticated_under_the_callers_associated_data_first(node):
    aad = b64(b"row 7")
    blob = node.own_blob(b"bound", aad)
    sealed = node.seal_descriptor_for_blob(blob, node.me, b64(DESCRIPTION))
    assert base64.b64decode(node.open_descriptor_for_blob(blob, node.me, sealed, aad)) == \
        DESCRIPTION
    # Other associated data fails at the blob's own read, before the description is parsed.
    for wrong in (None, b64(b"row 8")):
        for text in (sealed, b64(b"not an envelope")):
            assert refusal(lambda: node.open_descriptor_for_blob(blob, node.me, text, wrong)) == \
                ("RuntimeError", "blob_seal_did_not_open: " + blob)
    # An empty blob has no first byte: it is authenticated by its whole read.
    empty = node.own_blob(b"")
    sealed = node.seal_descriptor_for_blob(empty, node.me, b64(DESCRIPTION))
    assert base64.b64decode(node.open_descriptor_for_blob(empty, node.me, sealed)) == DESCRIPTION


@pytest.mark.parametrize("call, text", [
    (lambda e: e.seal_descriptor_for_blob("ab" * 32, "k", "eA"), "plaintext_b64: "),
    (lambda e: e.open_descriptor_for_blob("ab" * 32, "k", "eA"), "sealed_b64: "),
    (lambda e: e.open_descriptor_for_blob("ab" * 32, "k", "", "!!"), "aad_b64 decode: "),
    (lambda e: e.seal_descriptor_for_blob("zz", "k", ""), "sha256 hex decode: "),
])
def test_arguments_that_do_not_decode(node, call, text):
    with pytest.raises(ValueError) as refused:
        call(node)
    assert str(refused.value).startswith(text), str(refused.value)
