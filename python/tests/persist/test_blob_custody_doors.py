"""blob_custody_json and durability_deficit_json on a SQLite file and on PostgreSQL: one blob's
custody as a viewer sees it (keys in their fixed order) and the nodes of its audience that hold
no live copy. Both are refused like a read of the blob."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores


def b64(data):
    return base64.b64encode(data).decode()


def refusal(call):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        call()
    return type(caught.value).__name__, str(caught.value)


@pytest.fixture(params=["file", "postgres"])
def node(request, data_dir, seeds, tmp_path):
    e = record_stores.open_node(request.param, seeds, tmp_path)
    e.me = e.register_self_federation_key("agent", "ref:a")  # the custody claim of a put names it
    yield e
    e.close_blocking()


def test_text_signatures():
    assert p.Engine.blob_custody_json.__text_signature__ == \
        "($self, at_rest_sha256_hex, viewer_key_id)"
    assert p.Engine.durability_deficit_json.__text_signature__ == \
        "($self, at_rest_sha256_hex, viewer_key_id, stream_id=None)"


def test_a_commons_blob_lists_its_announcing_node_once_and_reaches_everyone(node):
    body = b"commons bytes"
    sha = json.loads(node.put_blob_scoped("federation", b64(body)))["at_rest_sha256"]
    text = node.blob_custody_json(sha, "anyone")
    view = json.loads(text)
    assert list(view) == ["sha256_hex", "tier", "cohort_scope", "size_bytes", "held_here",
                          "access", "announced_holders", "copies_known", "copies_observable",
                          "why", "device_custody"]
    assert view == {
        "sha256_hex": sha, "tier": "plaintext", "cohort_scope": "federation",
        "size_bytes": len(body), "held_here": True, "access": [],
        "announced_holders": [{"node_key_id": node.me, "size_bytes": len(body)}],
        # This node holds the bytes and announced them: one copy.
        "copies_known": 1, "copies_observable": True,
        "why": "plaintext (commons): anyone who holds the bytes can read them",
        "device_custody": [{"device_key_id": node.me, "state": "unknown",
                            "challengeable": False}],
    }
    assert text == json.dumps(view, separators=(",", ":"))

    assert node.durability_deficit_json(sha, "anyone") == (
        '{"sha256_hex":"%s","audience":{"kind":"everyone"},"live_here":[],"missing":[],'
        '"mode":null}' % sha)
    assert json.loads(node.durability_deficit_json(sha, "anyone", "some-stream"))["audience"] == \
        {"kind": "everyone"}


@pytest.mark.parametrize("door", ["blob_custody_json", "durability_deficit_json"])
def test_a_blob_without_a_row_and_a_malformed_address_are_refused(node, door):
    call = getattr(node, door)
    assert refusal(lambda: call("ab" * 32, "anyone")) == ("ValueError", "blob_not_held")
    cls, text = refusal(lambda: call("zz" * 32, "anyone"))
    assert cls == "ValueError" and text.startswith("sha256 hex decode: "), text
