"""The canonical role withdrawal from Python: its frame, and its refusals on a SQLite file,
SQLite in memory and PostgreSQL. The caller brings no authority; the node re-tallies its own
stored accord evidence against the accord-holder roster it took in at open, so every decision
below that lacks a majority of that roster is refused and writes no tombstone. Proposals are
written past the engine, as replication would have stored them."""

import hashlib
import json
import sqlite3

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

FAMILY = "duduzavo-dizivo"
TARGET = "fenra-target-key"


def jcs(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def payload_sha256(op, target, successor=None):
    payload = {"op": op, "target_key_id": target}
    if successor is not None:
        payload["successor_key_id"] = successor
    return hashlib.sha256(jcs(payload)).hexdigest()


def proposal(payload, family=FAMILY, nonce="nonce-1"):
    return {"family_key_id": family, "action": "fire", "nonce": nonce,
            "window_until": "2026-06-08T00:00:00Z", "prior_family_digest": "0" * 64,
            "payload_sha256": payload}


def digest(proposal):
    lines = [f"{name}={proposal[name]}" for name in
             ("family_key_id", "action", "nonce", "window_until", "prior_family_digest",
              "payload_sha256")]
    return hashlib.sha256(("fenra.accord_proposal.v1\n" + "\n".join(lines)).encode()).hexdigest()


def store_proposal(store, proposal):
    d = digest(proposal)
    store.run(
        f"INSERT INTO {store.table('accord_proposal')} (proposal_digest, family_key_id, action, "
        "nonce, window_until, prior_family_digest, payload_sha256, proposal_json, "
        f"persist_row_hash, created_at) VALUES ({literal(d)}, {literal(proposal['family_key_id'])}, "
        f"'fire', {literal(proposal['nonce'])}, {literal(proposal['window_until'])}, "
        f"{literal(proposal['prior_family_digest'])}, {literal(proposal['payload_sha256'])}, "
        f"{literal(json.dumps(proposal))}, {literal('h-' + d)}, '2026-06-01T00:00:00Z')")
    return d


def test_the_method_frame(data_dir):
    assert p.Engine.withdraw_canonical_role.__text_signature__ == (
        "($self, key_id, proposal_digest)")
    e = p.Engine("sqlite::memory:", "k")
    f = e.withdraw_canonical_role
    for args, kwargs, cls in [((), {}, TypeError), ((TARGET,), {}, TypeError),
                              ((TARGET, 7), {}, TypeError), ((None, "d"), {}, TypeError),
                              ((TARGET, "d", "surplus"), {}, TypeError),
                              ((), {"key_id": TARGET, "proposal_digest": 1}, TypeError)]:
        with pytest.raises(cls):
            f(*args, **kwargs)
    # Both by keyword: the frame reaches the authority check, which finds no decision.
    with pytest.raises(ValueError) as info:
        f(key_id=TARGET, proposal_digest="0" * 64)
    assert str(info.value) == "canonical_withdrawal_authority_invalid"
    e.close()
    with pytest.raises(p.EngineClosed):
        f(TARGET, "0" * 64)


WITHDRAW = payload_sha256("withdraw_canonical", TARGET)
# (what the stored decision is, its proposal or None, the detail the refusal logs)
REFUSED = [
    ("no stored decision", None,
     "no stored accord proposal for digest {digest} \u2014 the quorum evidence does not exist"),
    ("another family", proposal(WITHDRAW, family="some-family"),
     f"proposal family_key_id some-family is not the HUMANITY_ACCORD family {FAMILY}"),
    ("another key", proposal(payload_sha256("withdraw_canonical", "other-key")),
     "does not commit to the canonical `withdraw_canonical` payload for target "
     f"{TARGET} (expected {WITHDRAW})"),
    ("the supersede of the same key",
     proposal(payload_sha256("supersede_canonical", TARGET, "successor-key")),
     f"(expected {WITHDRAW}) \u2014 the quorum did not authorize THIS operation"),
    ("this withdrawal without a vote", proposal(WITHDRAW, nonce="nonce-2"),
     "insufficient accord quorum: 0 YES vote(s) among the live set [], but a canonical "
     "withdraw/supersede requires a strict majority of the accord family (>= 2 of 3)"),
]


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_decision_short_of_the_roster_majority_is_refused_and_writes_nothing(
        data_dir, tmp_path, kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    for name, stored, detail in REFUSED:
        if stored is None:
            d = "f" * 64
        elif kind == "memory":
            continue  # nothing but the engine reaches this store
        else:
            d = store_proposal(store, stored)
        capfd.readouterr()
        with pytest.raises(ValueError) as info:
            e.withdraw_canonical_role(TARGET, d)
        assert str(info.value) == "canonical_withdrawal_authority_invalid", name
        assert detail.format(digest=d) in capfd.readouterr().err, name
    if kind != "memory":
        assert tombstones(store, tmp_path) == 0
    # The engine goes on answering.
    assert e.list_signed_revocations_since(None, None, 1) == "[]"
    e.close_blocking()


def tombstones(store, tmp_path):
    """The number of canonical role withdrawals the store holds, read past the engine."""
    sql = f"SELECT COUNT(*) FROM {store.table('canonical_role_withdrawal')}"
    if store.kind == "postgres":
        return int(record_stores._psql(store.dsn, "-At", "-c", sql).stdout.strip())
    with sqlite3.connect(tmp_path / "node.db") as db:
        return db.execute(sql).fetchone()[0]
