"""Who delegated to a key, through Engine on a SQLite file, SQLite in memory and PostgreSQL: the
stored delegates_to edges naming the key as recipient, newest first and each once, as stored
(no liveness filter), only of that exact type and of the federation tier; argument refusals
before the engine check, and a directory that cannot be read."""

import json
import re
import uuid

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows, literal
from test_send_set_doors import run

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
MEMBERS = ["attestation_id", "attesting_key_id", "attested_key_id", "attestation_type", "weight",
           "asserted_at", "expires_at", "attestation_envelope", "original_content_hash",
           "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id", "scrub_timestamp",
           "pqc_completed_at", "persist_row_hash", "subject_key_ids", "withdraws_admission_rule",
           "cohort_scope", "tier", "promoted_at", "additional_scrubs"]


def node(store, tmp_path):
    e = record_stores.hybrid_engine(store.dsn, record_stores.engine_keys(tmp_path))
    return e, e.register_self_federation_key("agent", "ref:a")


def edge(store, attester, recipient, attestation_type, asserted_at, tier="federation",
         expires_at=None, attestation_id=None):
    """A stored attestation of `attester` about `recipient`, as the store holds it once admitted."""
    attestation_id = attestation_id or str(uuid.uuid4())
    expiry = literal(expires_at) if expires_at else "NULL"
    store.run(
        f"INSERT INTO {store.table('federation_attestations')} (attestation_id, "
        "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) VALUES "
        f"({literal(attestation_id)}, {literal(attester)}, {literal(recipient)}, "
        f"{literal(attestation_type)}, 0, {literal(asserted_at)}, {expiry}, "
        f"'{{\"scope\":\"moderate\"}}', {store._bytes('00')}, 'sig', {literal(attester)}, "
        f"{literal(asserted_at)}, 'h', {literal(tier)}, 'federation', {literal(asserted_at)})")
    return attestation_id


def test_text_signature_and_refusals_before_the_engine_check(data_dir):
    assert p.Engine.delegations_to_json.__text_signature__ == "($self, key_id)"
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    for args, cls, text, note in [
        ((None,), TypeError, "'None' is not an instance of 'str'", "key_id"),
        ((), TypeError, "missing 1 required positional argument: 'key_id'", None),
    ]:
        with pytest.raises(cls) as refused:
            e.delegations_to_json(*args)
        assert text in str(refused.value)
        assert getattr(refused.value, "__notes__", None) == \
            ([f"while processing '{note}'"] if note else None)
    with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
        e.delegations_to_json("k")


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_the_edges_this_node_granted_come_back_as_stored(data_dir, tmp_path, kind):
    # The node delegates to its own key (registered as an agent), so no row is written past
    # the engine and the in-memory store takes part.
    e, me = node(record_stores.open_store(kind, tmp_path / "store"), tmp_path)
    assert e.delegations_to_json(me) == "[]"
    assert e.delegations_to_json("unknown") == "[]"
    granted = e.grant_delegation(me, ["moderate", "publish"], True)
    text = e.delegations_to_json(me)
    [row] = json.loads(text)
    assert (row["attestation_id"], row["attesting_key_id"], row["attested_key_id"],
            row["attestation_type"]) == (granted, me, me, "delegates_to")
    assert row["attestation_envelope"]["scope"] == ["moderate", "publish"]
    # Compact, members in the record's order.
    assert json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text
    assert [m for m in MEMBERS if m in row] == list(row)
    # A withdrawn edge is still returned as stored; the withdrawal that names the key is no edge.
    e.revoke_delegation(granted, me)
    second = e.grant_delegation(me, ["moderate"], False)
    rows = json.loads(e.delegations_to_json(me))
    assert sorted(r["attestation_id"] for r in rows) == sorted([granted, second])
    assert {r["attestation_type"] for r in rows} == {"delegates_to"}
    assert rows == sorted(rows, key=lambda r: r["asserted_at"], reverse=True)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_only_federation_tier_edges_of_the_exact_type_newest_first(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e, me = node(store, tmp_path)
    run(store, Rows(store.dialect).key("a", "agent").key("b", "agent").key("t", "agent"))
    old = edge(store, "a", "t", "delegates_to", "2026-01-01T00:00:00+00:00")
    new = edge(store, "b", "t", "delegates_to", "2026-03-01T00:00:00+00:00")
    expired = edge(store, "a", "t", "delegates_to", "2026-02-01T00:00:00+00:00",
                   expires_at="2026-02-02T00:00:00+00:00")
    for attestation_type in ("delegates_to:v2", "delegates_tox", "Delegates_to", "scores"):
        edge(store, "a", "t", attestation_type, "2026-04-01T00:00:00+00:00")
    edge(store, "a", "t", "delegates_to", "2026-05-01T00:00:00+00:00", tier="local")
    edge(store, "t", "a", "delegates_to", "2026-05-01T00:00:00+00:00")
    rows = json.loads(e.delegations_to_json("t"))
    assert [r["attestation_id"] for r in rows] == [new, expired, old]
    assert rows[1]["expires_at"].startswith("2026-02-02T00:00:00")
    # The key ids are compared byte for byte.
    assert e.delegations_to_json("T") == "[]"
    assert e.delegations_to_json(" t") == "[]"


def test_an_unreadable_directory_raises_and_the_engine_stays_usable(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e, me = node(store, tmp_path)
    granted = e.grant_delegation(me, ["moderate"], False)
    store.run("ALTER TABLE federation_attestations RENAME TO federation_attestations_gone")
    with pytest.raises(RuntimeError, match="^federation_backend$"):
        e.delegations_to_json(me)
    store.run("ALTER TABLE federation_attestations_gone RENAME TO federation_attestations")
    assert [r["attestation_id"] for r in json.loads(e.delegations_to_json(me))] == [granted]
