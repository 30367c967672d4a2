"""The operator's peer door, add_peer_record_json, on a SQLite file, SQLite in memory and
PostgreSQL: the payload it reads (any member order, unknown members skipped, each member once),
the record it writes, a second addition, and the refusals of a record that claims what only a
signed, evidenced registration may claim, each writing nothing."""

import json

import pytest

import fenra_persist as p
import record_stores

DECODE = "add_peer_record_json decode: "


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
