"""The registration doors: this node's own key record, the strict admission of a key record
signed elsewhere, and the self occurrence. Their text signatures and argument refusals, and
what each stores, on one SQLite node whose key-store key is not its LocalSigner's."""

import base64
import json
import sqlite3

import pytest

import fenra_persist as p
from directory_rows import node_key_id
from test_two_nodes_community_blob import signed_record_of

SIGNATURES = [
    ("register_self_federation_key",
     "($self, identity_type, identity_ref, valid_until=None, registration_envelope_json=None, "
     "roles=None)"),
    ("register_federation_key", "($self, signed_key_record_json)"),
    ("publish_self_occurrence", "($self, identity_key_id, device_class, valid_until_iso=None)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    assert getattr(p.Engine, name).__text_signature__ == signature


@pytest.fixture
def node(data_dir, seeds, tmp_path):
    ed, pq = seeds
    db = tmp_path / "node.db"
    e = p.Engine(f"sqlite:///{db}", "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    return Node(e, db, node_key_id(ed))


class Node:
    """The engine, with the node's store file and its LocalSigner's key id beside it."""

    def __init__(self, engine, db, me):
        self.engine, self.db, self.me = engine, db, me

    def __getattr__(self, name):
        return getattr(self.engine, name)


ARGUMENT_CASES = [
    # (call, exception, text or its start)
    (lambda e: e.register_self_federation_key("node", 1), TypeError,
     "register_self_federation_key() argument 'identity_ref' must be str, not int"),
    (lambda e: e.register_self_federation_key("node", "r", roles="relay"), TypeError,
     "Can't extract `str` to `Vec`"),
    (lambda e: e.register_self_federation_key("node", "r", roles=["relay", 3]), TypeError,
     "register_self_federation_key() argument 'roles' must be str, not int"),
    (lambda e: e.register_self_federation_key("node", "r", roles=5), TypeError,
     "register_self_federation_key() argument 'roles' must be a sequence of str, not int"),
    (lambda e: e.register_self_federation_key("node", "r", valid_until="2030-01-01"), ValueError,
     "valid_until must be ISO-8601 (got 2030-01-01): "),
    (lambda e: e.register_self_federation_key("node", "r", registration_envelope_json="{"),
     ValueError, "registration_envelope JSON decode: "),
    (lambda e: e.register_self_federation_key("node", "r", registration_envelope_json="[1]"),
     ValueError, "federation_invalid_argument"),
    (lambda e: e.register_federation_key(None), TypeError,
     "register_federation_key() argument 'signed_key_record_json' must be str, not NoneType"),
    (lambda e: e.register_federation_key('{"other": 1}'), ValueError,
     "SignedKeyRecord JSON decode: "),
    (lambda e: e.register_federation_key("not json"), ValueError, "SignedKeyRecord JSON decode: "),
    (lambda e: e.publish_self_occurrence("owner"), TypeError,
     "publish_self_occurrence() missing required argument 'device_class' (pos 2)"),
    (lambda e: e.publish_self_occurrence("owner", "phone", "tomorrow"), ValueError,
     "publish_self_occurrence valid_until_iso parse: "),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_CASES)
def test_argument_refusals_store_nothing(node, call, exc, text):
    with pytest.raises(exc) as caught:
        call(node)
    assert str(caught.value).startswith(text), str(caught.value)
    with sqlite3.connect(node.db) as db:
        assert db.execute("SELECT COUNT(*) FROM federation_keys WHERE key_id = ?",
                          (node.me,)).fetchone()[0] == 0


def stored_key_record(db_path, key_id):
    with sqlite3.connect(db_path) as db:
        db.row_factory = sqlite3.Row
        return dict(db.execute("SELECT * FROM federation_keys WHERE key_id = ?",
                               (key_id,)).fetchone())


def test_the_own_key_record_stands_for_the_local_signer(node, seeds):
    key_id = node.register_self_federation_key("node", "ref:a", "2030-01-01T00:00:00+02:00",
                                               '{"purpose":"mesh"}', ("relay",))
    # The LocalSigner's derived id, not the key-store alias and not the key-store key's id.
    assert key_id == node.me
    row = stored_key_record(node.db, key_id)
    envelope = json.loads(row["registration_envelope"])
    assert envelope["purpose"] == "mesh"
    assert envelope["key_id"] == key_id
    assert base64.b64decode(row["pubkey_ed25519_base64"]) == base64.b64decode(
        envelope["pubkey_ed25519_base64"])
    assert len(base64.b64decode(row["pubkey_ml_dsa_65_base64"])) == 1952
    assert row["scrub_signature_pqc"] and row["pqc_completed_at"] == row["scrub_timestamp"]
    assert row["valid_until"].startswith("2029-12-31T22:00:00")
    assert json.loads(row["roles"]) == ["relay"]
    # The same call again is the same row: its content differs (a new instant), so refused.
    with pytest.raises(ValueError) as again:
        node.register_self_federation_key("node", "ref:a")
    assert str(again.value) == "federation_conflict"


def test_the_self_occurrence_is_admitted_through_the_signed_door(node):
    # The node stands for itself here: a device of another identity needs that identity's binding
    # to it, which the admission checks.
    node.register_self_federation_key("agent", "ref:a")
    published = json.loads(node.publish_self_occurrence(node.me, "server",
                                                        "2030-01-01T00:00:00.123456+02:00"))
    assert list(published) == ["identity_occurrence", "attesting_key_id", "signed_envelope",
                               "signature"]
    occurrence = published["identity_occurrence"]
    assert occurrence["occurrence_key_id"] == published["attesting_key_id"] == node.me
    assert published["signed_envelope"]["valid_until"] == "2029-12-31T22:00:00.123Z"
    keys = occurrence["encryption_pubkeys"]
    assert len(base64.b64decode(keys["x25519_base64"])) == 32
    assert len(base64.b64decode(keys["ml_kem_768_base64"])) == 1184

    # Republished without an expiry: a later assertion replaces the row and clears it; both
    # versions are in the history, and the content keys stay the same.
    again = json.loads(node.publish_self_occurrence(node.me, "server"))
    assert "valid_until" not in again["identity_occurrence"]
    assert again["signed_envelope"]["valid_until"] is None
    assert again["identity_occurrence"]["encryption_pubkeys"] == keys
    with sqlite3.connect(node.db) as db:
        [(valid_until, attester)] = db.execute(
            "SELECT valid_until, attesting_key_id FROM federation_identity_occurrences "
            "WHERE occurrence_key_id = ?", (node.me,)).fetchall()
        history = db.execute("SELECT COUNT(*) FROM federation_identity_occurrence_history "
                             "WHERE occurrence_key_id = ? AND attesting_key_id = ?",
                             (node.me, node.me)).fetchone()[0]
    assert valid_until is None and attester == node.me and history == 2

    # A device class outside the closed set passes the door's own checks and is refused by the
    # admission; nothing changes.
    with pytest.raises(ValueError) as refused:
        node.publish_self_occurrence(node.me, "tablet")
    assert str(refused.value) == "federation_device_class_rejected"


def test_a_node_whose_key_is_not_registered_cannot_publish(node):
    with pytest.raises(ValueError) as refused:
        node.publish_self_occurrence(node.me, "server")
    assert str(refused.value) == "federation_signature_invalid"


def test_publish_without_a_local_signer_is_refused_first(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError) as refused:
        e.publish_self_occurrence("owner", "server", "not a date")
    assert str(refused.value) == (
        "publish_self_occurrence requires a LocalSigner to hybrid-sign the occurrence (§20.3); "
        "this engine has none")


def test_a_key_record_signed_elsewhere_is_admitted_only_when_its_proof_holds(node, tmp_path,
                                                                           seeds):
    # Another node's record: minted by its own engine in a process of its own would be the same;
    # here the first node's store holds it and a second store admits it.
    key_id = node.register_self_federation_key("node", "ref:a")
    offered = signed_record_of(node.db, key_id)
    node.close_blocking()
    p.reset_engine(10.0)

    other = p.Engine(f"sqlite:///{tmp_path / 'other.db'}", "other-signer")
    tampered = json.loads(json.dumps(offered))
    tampered["record"]["identity_ref"] = "ref:b"
    tampered["record"]["registration_envelope"]["identity_type"] = "relay"
    pending = json.loads(json.dumps(offered))
    pending["record"]["scrub_signature_pqc"] = None
    for bad, text in [(tampered, "federation_signature_invalid"),
                      (pending, "federation_signature_invalid")]:
        with pytest.raises(ValueError) as refused:
            other.register_federation_key(json.dumps(bad))
        assert str(refused.value) == text
    assert other.register_federation_key(json.dumps(offered)) is None
    assert other.register_federation_key(json.dumps(offered)) is None  # the same row, once
    with sqlite3.connect(tmp_path / "other.db") as db:
        assert db.execute("SELECT COUNT(*) FROM federation_keys WHERE key_id = ?",
                          (key_id,)).fetchone()[0] == 1
