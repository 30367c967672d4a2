"""The canonical role supersession and the tombstone listing from Python: their frames, the
supersession refused like the withdrawal when no decision of this node authorizes it (a decision
for the plain withdrawal of the same key included), and the tombstones listed by key in their
member order. Proposals and tombstones are written past the engine, as replication would have."""

import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal
from test_reads_role_withdrawal import TARGET, payload_sha256, proposal, store_proposal
from test_reads_role_withdrawal import tombstones

SUCCESSOR = {"record": {
    "key_id": "successor-key", "pubkey_ed25519_base64": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    "algorithm": "hybrid", "identity_type": "canonical", "identity_ref": "ref",
    "valid_from": "2026-01-01T00:00:00Z", "registration_envelope": {},
    "original_content_hash": "00", "scrub_signature_classical": "c2ln", "scrub_key_id": "x",
    "scrub_timestamp": "2026-01-01T00:00:00Z", "persist_row_hash": "h", "roles": []}}


def test_the_frames(data_dir):
    assert p.Engine.supersede_canonical.__text_signature__ == (
        "($self, old_key_id, signed_key_record_json, proposal_digest)")
    assert p.Engine.list_canonical_withdrawals.__text_signature__ == "($self)"
    e = p.Engine("sqlite::memory:", "k")
    cases = [
        ((), TypeError, "supersede_canonical() missing required argument 'old_key_id' (pos 1)"),
        ((TARGET, "{}", 3), TypeError,
         "supersede_canonical() argument 'proposal_digest' must be str, not int"),
        ((TARGET, "not json", "d"), ValueError, "SignedKeyRecord JSON decode: "),
        ((TARGET, json.dumps(SUCCESSOR), "0" * 64), ValueError,
         "canonical_withdrawal_authority_invalid"),
    ]
    for args, cls, text in cases:
        with pytest.raises(cls) as info:
            e.supersede_canonical(*args)
        assert type(info.value) is cls and str(info.value).startswith(text), str(info.value)
    with pytest.raises(TypeError):
        e.list_canonical_withdrawals(1)
    assert e.list_canonical_withdrawals() == "[]"
    # The successor was never admitted: the refusal came first.
    assert e.lookup_public_key("successor-key") is None
    e.close()
    with pytest.raises(p.EngineClosed):
        e.list_canonical_withdrawals()
    with pytest.raises(p.EngineClosed):
        e.supersede_canonical(TARGET, "not json", "d")


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_supersession_needs_its_own_decision(data_dir, tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    withdraw = store_proposal(store, proposal(payload_sha256("withdraw_canonical", TARGET)))
    supersede = store_proposal(store, proposal(
        payload_sha256("supersede_canonical", TARGET, "successor-key"), nonce="nonce-s"))
    cases = [(withdraw, "the quorum did not authorize THIS operation"),
             (supersede, "insufficient accord quorum: 0 YES vote(s)")]
    for digest, detail in cases:
        capfd.readouterr()
        with pytest.raises(ValueError) as info:
            e.supersede_canonical(TARGET, json.dumps(SUCCESSOR), digest)
        assert str(info.value) == "canonical_withdrawal_authority_invalid"
        assert detail in capfd.readouterr().err
    assert tombstones(store, tmp_path) == 0
    assert e.lookup_public_key("successor-key") is None

    for key_id, successor in (("b", None), ("a", "a-next")):
        store.run(
            f"INSERT INTO {store.table('canonical_role_withdrawal')} (key_id, withdrawn_at, "
            "authority_decision_digest, superseded_by, persist_row_hash) VALUES "
            f"({literal(key_id)}, '2026-06-01T00:00:00Z', {literal('d-' + key_id)}, "
            f"{'NULL' if successor is None else literal(successor)}, {literal('h-' + key_id)})")
    listed = json.loads(e.list_canonical_withdrawals())
    assert [w["key_id"] for w in listed] == ["a", "b"]
    assert all(list(w) == ["key_id", "withdrawn_at", "authority_decision_digest",
                           "superseded_by", "persist_row_hash"] for w in listed)
    assert (listed[0]["superseded_by"], listed[1]["superseded_by"]) == ("a-next", None)
    assert listed[1]["withdrawn_at"].startswith("2026-06-01T00:00:00")
    e.close_blocking()
