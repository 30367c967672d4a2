"""The owner's contact code on a real node over HTTP: the code decodes, by a reader written
here from the code's format, to the owner's key id, key, label and post-quantum commitment and
to the nodes asked for that hold a transport key; the `nodes` query; every refusal of the
caller, the query and the owner's key record. The owner binding and the extra node are
directory rows written into the stopped node's store."""

import base64
import hashlib
import json
import sqlite3

import pytest

from directory_rows import Rows
from signin_rows import bearer, sign_in
from test_server_chat import owned  # noqa: F401
from test_server_chat_two_nodes import crc16_ccitt_false
from test_server_households import delegated_session

PATH = "/v1/self/contact-code"
BAD_NODES = "nodes must be `none` or a comma-separated list of announced node key ids"


def read_code(text):
    """The fields of a version 3 code in its grouped or compact form."""
    assert text.startswith("FENRA-V3-"), text
    body = text[len("FENRA-V3-"):].replace("-", "")
    raw = base64.b32decode(body + "=" * (-len(body) % 8))
    payload, crc = raw[:-2], int.from_bytes(raw[-2:], "big")
    assert crc == crc16_ccitt_false(payload)
    at = 66

    def take(n):
        nonlocal at
        at += n
        return payload[at - n:at]

    def optional_text():
        n = take(1)[0]
        return take(n).decode() if n else None

    assert payload[:2] == bytes([3, 1])  # version 3, a person
    key_id = take(take(1)[0]).decode()
    assert payload[2:34] == hashlib.sha256(key_id.encode()).digest()
    fields = {"key_id": key_id, "ed25519": base64.b64encode(payload[34:66]).decode(),
              "hint": optional_text(), "label": optional_text(), "extra": optional_text()}
    nodes = []
    for _ in range(take(1)[0]):
        node = take(take(1)[0]).decode()
        nodes.append((node, base64.b64encode(take(32)).decode()))
    fields["nodes"] = nodes
    assert take(1) == b"\1"
    fields["commitment"] = take(32).hex()
    assert at == len(payload)
    return fields


def owner_record(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, identity_type "
                          "FROM federation_keys WHERE key_id = ?", (node.owner,)).fetchone()


def owner_row(node, row_id, subject, kind, envelope):
    return (
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, admitted_at) VALUES ('%s', '%s', '%s', '%s', "
        "'2026-01-01T00:00:00+00:00', '%s', X'00ff', 'sig', '%s', "
        "'2026-01-01T00:00:00+00:00', 'h-%s', '[]', '2026-01-01T00:00:00+00:00')"
        % (row_id, node.owner, subject, kind, json.dumps(envelope), node.owner, row_id))


def announce_extra_node(node, key_id, label):
    """A second node bound to the owner, named by the owner, with no transport destination."""
    rows = Rows("sqlite")
    rows.keys.add(node.owner)
    rows.key(key_id, "node")
    rows.statements.append(owner_row(node, "own-2", key_id, "delegates_to",
                                     {"delegation_purpose": "owner_binding"}))
    rows.statements.append(owner_row(node, "label-2", key_id, "scores",
                                     {"dimension": "device:label:v1", "label": label,
                                      "score": 1.0}))
    rows.run_sqlite(node.home / "data" / "fenra_engine.db")


def restarted(node):
    """The node started again after its store was changed, its owner signed in afresh."""
    node.start()
    node.root = sign_in(node, "wa-root", "pw")


def ask(node, query="", token=None):
    return node.call_json("GET", PATH + query, None, bearer(token or node.root))


def test_the_code_carries_the_owner_and_the_nodes_asked_for(owned):
    owned.stop()
    announce_extra_node(owned, "spare-node", "Kitchen")
    restarted(owned)
    ed25519, ml_dsa_65, _ = owner_record(owned)
    commitment = hashlib.sha256(base64.b64decode(ml_dsa_65)).hexdigest()
    here = sorted([owned.key, "spare-node"]).index(owned.key)

    status, answer = ask(owned)
    assert status == 200, answer
    assert list(answer) == sorted(answer)
    assert (answer["key_id"], answer["format"], answer["ml_dsa_65_pubkey_sha256"]) == (
        owned.owner, "fedcode-v3", commitment)
    available = answer["available_nodes"]
    assert [n["node_key_id"] for n in available] == sorted([owned.key, "spare-node"])
    this, spare = available[here], available[1 - here]
    assert (this["announced"], this["has_transport"], this["this_node"]) == (True, True, True)
    assert "label" not in this
    assert spare == {"announced": True, "has_transport": False, "label": "Kitchen",
                     "node_key_id": "spare-node", "this_node": False}
    transport = answer["included_nodes"][0]["transport_pubkey_ed25519_base64"]
    assert answer["included_nodes"] == [{"key_id": owned.key,
                                         "transport_pubkey_ed25519_base64": transport}]
    assert answer["nodes_without_transport"] == ["spare-node"]
    assert answer["reachable_without_directory"] is True
    # Both forms read back to one payload: the owner, the label part of the key id as the only
    # hint, the commitment, and this node with its transport key.
    fields = read_code(answer["code"])
    assert read_code(answer["qr_payload"]) == fields
    assert "-" not in answer["qr_payload"][len("FENRA-V3-"):]
    assert fields == {"key_id": owned.owner, "ed25519": ed25519, "hint": None,
                      "label": owned.owner.split("-")[0], "extra": None,
                      "nodes": [(owned.key, transport)], "commitment": commitment}

    for query, nodes, without in [
            ("?nodes=NONE", [], []),
            ("?nodes=%20none%20", [], []),
            ("?nodes=%s,%s,%s" % (owned.key, "%20spare-node", owned.key), [owned.key],
             ["spare-node"]),
            ("?nodes=spare-node", [], ["spare-node"])]:
        status, answer = ask(owned, query)
        assert status == 200, (query, answer)
        assert [n["key_id"] for n in answer["included_nodes"]] == nodes, query
        assert answer["nodes_without_transport"] == without, query
        assert answer["reachable_without_directory"] is bool(nodes), query
        assert [n for n, _ in read_code(answer["code"])["nodes"]] == nodes, query
        assert len(answer["available_nodes"]) == 2, query


def test_callers_and_queries_that_get_no_code(owned):
    owner_only = "Your devices are the owner's own surface. Sign in as the owner of this node."
    delegate = delegated_session(owned)
    for headers, status, reason in [
            ({}, 401, "self.owner_session_required"),
            ({"Authorization": "Bearer sess:forged"}, 401, "self.owner_session_required"),
            (bearer(owned.authority), 403, "self.owner_session_required"),
            (bearer(delegate), 403, "self.delegate_may_not_author")]:
        got, reply = owned.call_json("GET", PATH, None, headers)
        assert (got, reply["reason_id"]) == (status, reason), reply
        assert list(reply) == ["detail", "error", "reason_id"]
        assert reply["detail"] == reply["error"]
        if reason == "self.owner_session_required":
            assert reply["error"] == owner_only
    for query, status, reason, detail in [
            ("?nodes=", 400, "self.bad_request", BAD_NODES),
            ("?nodes=,%20,", 400, "self.bad_request", BAD_NODES),
            ("?nodes=%zz", 400, "self.bad_request", BAD_NODES),
            ("?nodes=zeta,%s,alpha" % owned.key, 400, "self.node_not_announced", "alpha,zeta")]:
        got, reply = ask(owned, query)
        assert (got, reply["reason_id"], reply["detail"]) == (status, reason, detail), query


@pytest.mark.parametrize("change, reason, detail", [
    ("UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = NULL WHERE key_id = ?",
     "self.contact_code_no_pqc_half", "owner"),
    ("UPDATE federation_keys SET pubkey_ed25519_base64 = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
     "AAAAAAAA=' WHERE key_id = ?", "self.contact_code_key_not_derived", "owner"),
    ("UPDATE federation_keys SET pubkey_ed25519_base64 = 'not base64!' WHERE key_id = ?",
     "self.store_unavailable", "the Ed25519 half registered for {} is not base64"),
])
def test_an_owner_record_that_cannot_make_a_code_is_refused(owned, change, reason, detail):
    owned.stop()
    with sqlite3.connect(owned.home / "data" / "fenra_engine.db") as db:
        db.execute(change, (owned.owner,))
    restarted(owned)
    status, reply = ask(owned)
    expected = {"self.store_unavailable": 503}.get(reason, 409)
    assert (status, reply["reason_id"]) == (expected, reason), reply
    assert reply["detail"] == (owned.owner if detail == "owner" else detail.format(owned.owner))
