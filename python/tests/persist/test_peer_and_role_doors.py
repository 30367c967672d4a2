"""Three engine doors on a SQLite file, SQLite in memory and PostgreSQL. The operator's peer
door, add_peer_record_json: the payload it reads (any member order, unknown members skipped,
each member once), the record it writes, a second addition, and the refusals of a record that
claims what only a signed, evidenced registration may claim, each writing nothing. The
steward-bound question as JSON text, and whether a key holds a role the built-in accord roster
conferred, over the development federation's genesis."""

import json
import pathlib

import pytest

import fenra_persist as p
import record_stores

DECODE = "add_peer_record_json decode: "


REGISTRY_CLAIM = (pathlib.Path(__file__).resolve().parents[3] / "store" / "tests" / "vectors" /
                  "dev_registry_claim.json")


@pytest.fixture(params=["file", "memory", "postgres"])
def engine(request, data_dir, tmp_path):
    return p.Engine(record_stores.open_store(request.param, tmp_path / "store").dsn, "node")


def payload(key_id="peer-a", identity_type="agent", **extra):
    return json.dumps({"key_id": key_id, "pubkey_ed25519_base64": "cGstYQ==",
                       "identity_type": identity_type, **extra})


def test_text_signature():
    assert p.Engine.add_peer_record_json.__text_signature__ == "($self, payload_json)"


def test_an_added_peer_is_a_hybrid_record_the_operator_added(engine):
    engine.add_peer_record_json(payload(transport_identity=None, note="not a member it reads"))
    record = json.loads(engine.lookup_public_key("peer-a"))
    assert (record["key_id"], record["pubkey_ed25519_base64"], record["identity_type"],
            record["identity_ref"], record["algorithm"]) == (
        "peer-a", "cGstYQ==", "agent", "peer-a", "hybrid")
    assert record["registration_envelope"] == {"peer_added_by_operator": True}
    # The same payload again changes nothing; another transport identity conflicts.
    engine.add_peer_record_json(payload())
    assert json.loads(engine.lookup_public_key("peer-a")) == record
    with pytest.raises(ValueError, match="^federation_conflict"):
        engine.add_peer_record_json(payload(transport_identity="rns:00ff"))
    with pytest.raises(ValueError, match="^federation_conflict"):
        engine.add_peer_record_json(
            json.dumps({"key_id": "peer-a", "pubkey_ed25519_base64": "b3RoZXI=",
                        "identity_type": "agent"}))


@pytest.mark.parametrize("text", [
    "not json",
    "[]",
    '{"key_id": "k", "pubkey_ed25519_base64": "cGs="}',
    '{"key_id": "k", "key_id": "k", "pubkey_ed25519_base64": "cGs=", "identity_type": "agent"}',
    '{"key_id": 7, "pubkey_ed25519_base64": "cGs=", "identity_type": "agent"}',
    '{"key_id": "k", "pubkey_ed25519_base64": "cGs=", "identity_type": "agent", '
    '"transport_identity": 1}',
    '{"key_id": "k", "pubkey_ed25519_base64": "cGs=", "identity_type": "agent"} x',
])
def test_a_payload_that_does_not_read_is_refused_before_the_store(engine, text):
    with pytest.raises(ValueError) as info:
        engine.add_peer_record_json(text)
    assert str(info.value).startswith(DECODE)
    assert engine.lookup_public_key("k") is None


# (identity type, the exception, the kind its text begins with)
REFUSALS = [
    ("agent, accord_holder", ValueError, "federation_invalid_argument"),
    (" accord_holder", ValueError, "federation_invalid_argument"),
    ("node,agent", ValueError, "federation_node_identity_not_exclusive"),
    # The engine's store holds the built-in accord roster; the record carries no co-scrub.
    ("node, canonical", ValueError, "canonical_role_not_accord_conferred"),
    ("node, infra:attest", ValueError, "infra_attest_role_not_accord_conferred"),
    ("agent, registry", ValueError, "role_not_accord_conferred"),
    ("agent, verify", ValueError, "role_not_accord_conferred"),
]


@pytest.mark.parametrize("identity_type,exc,kind", REFUSALS)
def test_a_claim_that_needs_evidence_is_refused_and_writes_nothing(engine, identity_type, exc,
                                                                    kind):
    with pytest.raises(exc) as info:
        engine.add_peer_record_json(payload("peer-r", identity_type))
    assert str(info.value).split(":")[0] == kind
    assert engine.lookup_public_key("peer-r") is None


def test_an_empty_key_id_is_refused_and_a_blank_one_is_not(engine):
    with pytest.raises(ValueError, match="^federation_invalid_argument"):
        engine.add_peer_record_json(payload(""))
    engine.add_peer_record_json(payload(" "))
    assert json.loads(engine.lookup_public_key(" "))["key_id"] == " "


def test_text_signatures_of_the_role_questions():
    assert p.Engine.is_steward_bound_json.__text_signature__ == "($self, key_id)"
    assert p.Engine.has_accord_conferred_role.__text_signature__ == "($self, key_id, role)"


def test_steward_bound_answers_json_text(engine):
    assert engine.is_steward_bound_json("nobody") == "false"
    engine.add_peer_record_json(payload("a-user", "user"))    # a user self-anchors
    engine.add_peer_record_json(payload("an-agent", "agent"))  # no binding to a human
    assert engine.is_steward_bound_json("a-user") == "true"
    assert engine.is_steward_bound_json("an-agent") == "false"


def test_a_role_is_held_only_as_the_accord_conferred_it(engine):
    claim = json.loads(REGISTRY_CLAIM.read_text())[0]
    key_id = claim["record"]["key_id"]
    assert engine.has_accord_conferred_role(key_id, "registry") is False  # not stored yet
    engine.register_federation_key(json.dumps(claim))
    assert engine.has_accord_conferred_role(key_id, "registry") is True
    assert engine.has_accord_conferred_role(key_id, "verify") is False    # not claimed
    assert engine.has_accord_conferred_role(key_id, "Registry") is False  # roles are exact
    # A record that merely names a role reads false, and may not be stored at all.
    engine.add_peer_record_json(payload("plain", "agent"))
    assert engine.has_accord_conferred_role("plain", "agent") is False
