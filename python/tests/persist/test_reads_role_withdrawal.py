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


def participation(prop, member, vote="yes"):
    return {"family_key_id": prop["family_key_id"], "proposal_digest": digest(prop),
            "member_id": member, "vote": vote, "window_until": prop["window_until"],
            "signed_at": "2026-06-01T00:00:00Z",
            "signature": {"member_id": member, "ed25519_signature_base64": "c2ln"}}


def evidence(prop, participations):
    return json.dumps({"participations": participations, "evidence_at": "2026-06-01T00:00:00Z",
                       "proposal": prop})


def test_the_evidence_door_frame(data_dir):
    assert p.Engine.apply_replicated_accord_evidence.__text_signature__ == (
        "($self, evidence_json)")
    e = p.Engine("sqlite::memory:", "k")
    for bad in (1, None):
        with pytest.raises(TypeError):
            e.apply_replicated_accord_evidence(bad)
    for text in ("{", "[]", json.dumps({"proposal": proposal(WITHDRAW)}),
                 evidence(proposal(WITHDRAW), []) + " 1"):
        with pytest.raises(ValueError) as info:
            e.apply_replicated_accord_evidence(text)
        assert str(info.value).startswith("accord evidence JSON decode: "), text
    e.close()
    with pytest.raises(p.EngineClosed):
        e.apply_replicated_accord_evidence("{")


# (what is wrong with the bundle, its proposal, its participations' (member, vote), the kind,
# the detail the refusal logs)
UNADMITTED = [
    ("more participations than seats", proposal(WITHDRAW),
     [("A1", "yes"), ("B1", "yes"), ("C1", "yes"), ("D1", "yes")],
     "accord_evidence_carrier_malformed",
     "a bundle cannot carry more participations than the accord roster has seats"),
    ("one seat twice", proposal(WITHDRAW), [("A1", "yes"), ("A1", "yes")],
     "accord_evidence_carrier_malformed",
     "duplicate participation for seat A1 \u2014 a bundle carries at most one entry per "
     "member_id"),
    ("another family", proposal(WITHDRAW, family="some-family"), [],
     "accord_evidence_unverified",
     f"proposal family_key_id some-family is not the HUMANITY_ACCORD family {FAMILY}"),
    ("a voter outside the roster", proposal(WITHDRAW), [("stranger", "yes")],
     "accord_evidence_unverified", "live-quorum tally failed (fail-closed): "),
    ("no vote", proposal(WITHDRAW), [],
     "accord_evidence_unverified",
     "insufficient accord quorum on RE-TALLY: 0 YES vote(s) among the live set [], but "
     "replicated accord evidence is admitted only at a strict majority of the accord family "
     "(>= 2 of 3) \u2014 the sender's own verdict is not consulted"),
]


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_replicated_evidence_short_of_this_nodes_majority_is_not_admitted(data_dir, tmp_path,
                                                                          kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    for name, prop, votes, token, detail in UNADMITTED:
        capfd.readouterr()
        with pytest.raises(ValueError) as info:
            e.apply_replicated_accord_evidence(
                evidence(prop, [participation(prop, m, v) for m, v in votes]))
        assert str(info.value) == token, name
        assert detail in capfd.readouterr().err, name
    # Nothing was stored: the evidence feed is empty, and there is nothing to rematerialize.
    assert e.list_signed_accord_quorum_evidence_since(None, None, 10) == "[]"
    assert e.rematerialize_role_withdrawals() == "[]"
    if kind != "memory":
        assert tombstones(store, tmp_path) == 0
    e.close_blocking()
