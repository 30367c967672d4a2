"""The audit chain through Engine: the canonical bytes a client hashes and signs (checked against
json.dumps, the form they are defined by), entries signed with PyNaCl's Ed25519 recorded onto
their tenant's chain, and the walks of one chain and of every chain, on a SQLite file, SQLite in
memory and PostgreSQL. Rows altered in the database break the walk where they were altered."""

import base64
import hashlib
import json
import uuid

import nacl.signing
import pytest

import fenra_persist as p
import record_stores

ZERO = base64.b64encode(bytes(32)).decode()


def b64(data):
    return base64.b64encode(data).decode()


def dumps_form(entry):
    """The canonical bytes as Python's own canonical dump writes them: sorted keys, no
    whitespace, ASCII only, the top-level signature left out."""
    body = {k: v for k, v in entry.items() if k != "signature"}
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


class Chain:
    """One tenant's chain as a client builds it: the head it extends and the actor's key."""

    def __init__(self, engine, tenant, seed=1):
        self.engine, self.tenant = engine, tenant
        self.key = nacl.signing.SigningKey(bytes([seed]) * 32)
        self.seq, self.prev = 1, ZERO

    def entry(self, payload, recorded_at="2026-01-01T00:00:00.123456Z"):
        e = {"entry_id": str(uuid.uuid4()), "sequence_number": self.seq,
             "tenant_id": self.tenant, "actor_id": b64(bytes(self.key.verify_key)),
             "action_type": "config_change", "subject_kind": "setting", "subject_id": "s",
             "payload": payload, "prev_hash": self.prev, "entry_hash": "",
             "recorded_at": recorded_at, "signature": ""}
        hashed = self.engine.audit_canonicalize_for_hash(json.dumps(e))
        e["entry_hash"] = b64(hashlib.sha256(hashed).digest())
        signing = self.engine.audit_canonicalize_for_signing(json.dumps(e))
        e["signature"] = b64(self.key.sign(signing).signature)
        return e

    def record(self, payload):
        e = self.entry(payload)
        self.engine.audit_record_entry(json.dumps(e))
        self.seq, self.prev = self.seq + 1, e["entry_hash"]
        return e


def verify(e, tenant, lo=1, hi=None):
    return json.loads(e.audit_verify_chain(tenant, lo, hi))


def test_the_canonical_forms_are_the_sorted_ascii_dump_without_the_signature(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    entry = {"entry_id": "e-1", "sequence_number": 7, "tenant_id": "t/1", "actor_id": "QQ==",
             "action_type": "x", "subject_kind": "k", "subject_id": "s",
             "payload": {"b": "\u00e9\u007f\U0001F600/", "a": [None, True, "\n\t\"\\"],
                         "signature": "nested stays"},
             "prev_hash": ZERO, "entry_hash": "", "recorded_at": "2026-01-01T00:00:00Z",
             "signature": "ignored", "note": "not a member"}
    members = {k: v for k, v in entry.items() if k != "note"}
    hashed = e.audit_canonicalize_for_hash(json.dumps(entry))
    assert type(hashed) is bytes
    assert hashed == dumps_form(members)
    assert b'"\\u00e9\\u007f\\ud83d\\ude00/"' in hashed and b"note" not in hashed
    # With entry_hash empty both forms agree; with a hash only its value differs.
    assert e.audit_canonicalize_for_signing(json.dumps(entry)) == hashed
    entry["entry_hash"] = b64(hashlib.sha256(hashed).digest())
    signing = e.audit_canonicalize_for_signing(json.dumps(entry))
    assert signing == dumps_form({k: v for k, v in entry.items() if k != "note"})
    assert e.audit_canonicalize_for_hash(json.dumps(entry)) == hashed


@pytest.mark.parametrize("given,written", [
    ('"recorded_at":"2025-01-01T02:00:00+02:00"', b'"recorded_at":"2025-01-01T00:00:00Z"'),
    ('"recorded_at":"2025-01-01T10:00:00.5+02:00"', b'"recorded_at":"2025-01-01T08:00:00.500Z"'),
    ('"recorded_at":"2025-01-01T10:00:00.000000100Z"',
     b'"recorded_at":"2025-01-01T10:00:00.000000100Z"'),
    ('"payload":{"x":1.50,"y":1e3}', b'"payload":{"x":1.50,"y":1e3}'),
    ('"payload":{"b":1,"a":2}', b'"payload":{"a":2,"b":1}'),
])
def test_times_are_written_in_utc_and_number_texts_are_kept(data_dir, given, written):
    e = p.Engine("sqlite::memory:", "node-signer")
    base = {"entry_id": "e", "sequence_number": 1, "tenant_id": "t", "actor_id": "a",
            "action_type": "x", "subject_kind": "k", "subject_id": "s", "payload": {},
            "prev_hash": "", "entry_hash": "", "recorded_at": "2026-01-01T00:00:00Z",
            "signature": ""}
    key = given.split(":", 1)[0].strip('"')
    text = json.dumps({k: v for k, v in base.items() if k != key})[:-1] + ", " + given + "}"
    assert written in e.audit_canonicalize_for_hash(text)


@pytest.mark.parametrize("change,detail", [
    ({"sequence_number": 1.0}, "invalid type: floating point `1.0`, expected i64"),
    ({"sequence_number": 2 ** 63}, "invalid value: integer `9223372036854775808`, expected i64"),
    ({"entry_hash": "QUJ"}, ""),
    ({"prev_hash": "QR=="}, ""),
    ({"recorded_at": "2026-01-01"}, ""),
])
def test_an_entry_that_does_not_read_is_refused_for_both_forms(data_dir, change, detail):
    e = p.Engine("sqlite::memory:", "node-signer")
    entry = {"entry_id": "e", "sequence_number": -1, "tenant_id": "t", "actor_id": "a",
             "action_type": "x", "subject_kind": "k", "subject_id": "s", "payload": {},
             "prev_hash": "", "entry_hash": "", "recorded_at": "2026-01-01T00:00:00Z",
             "signature": ""}
    assert e.audit_canonicalize_for_hash(json.dumps(entry))  # -1 reads; the store refuses it
    entry.update(change)
    for method in (e.audit_canonicalize_for_hash, e.audit_canonicalize_for_signing):
        with pytest.raises(ValueError) as refused:
            method(json.dumps(entry))
        assert str(refused.value).startswith("AuditEntry JSON decode: " + detail)


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


def audit_log(store):
    return "fenralens_audit_log" if store.dialect == "sqlite" else "fenralens.audit_log"


def test_signed_entries_record_and_every_walk_verifies(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    chain = Chain(e, "tenant-a")
    for n in range(1, 6):
        chain.record({"n": n, "note": "caf\u00e9"})
    assert verify(e, "tenant-a") == {"tenant_id": "tenant-a", "from_sequence": 1,
                                     "to_sequence": 5, "entries_walked": 5,
                                     "outcome": {"outcome": "ok"}}
    assert verify(e, "tenant-a", 2, 3)["entries_walked"] == 2
    beyond = verify(e, "tenant-a", 9)
    assert (beyond["to_sequence"], beyond["entries_walked"], beyond["outcome"]) == (
        5, 0, {"outcome": "ok"})
    assert e.audit_verify_all_chains() == (
        '{"all_ok":true,"breaks":[],"tenants_checked":1,"total_entries_walked":5}')


def test_an_entry_that_does_not_extend_the_chain_is_refused_and_stores_nothing(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    chain = Chain(e, "t")
    first = chain.record({"n": 1})
    forged = dict(chain.entry({"n": 2}), payload={"n": 3})
    stale = Chain(e, "t")  # a client still at the genesis head
    wrong_key = chain.entry({"n": 2})
    wrong_key["signature"] = b64(nacl.signing.SigningKey(bytes([9]) * 32).sign(
        e.audit_canonicalize_for_signing(json.dumps(wrong_key))).signature)
    gap = Chain(e, "t")
    gap.seq, gap.prev = 3, first["entry_hash"]
    late = Chain(e, "fresh")
    late.seq = 2
    cases = [
        (forged, "chain integrity: entry_hash mismatch: caller-claimed differs from "
                 "canonical-bytes derivation"),
        (stale.entry({"n": 2}), "chain integrity: sequence gap: expected 2 but got 1"),
        (gap.entry({"n": 2}), "chain integrity: sequence gap: expected 2 but got 3"),
        (late.entry({}), "chain integrity: first entry for tenant fresh must have "
                         "sequence_number=1, got 2"),
        # The hash leaves the signature out, so only the signature check refuses these.
        (dict(chain.entry({}), signature=""), "signature: signature missing"),
        (wrong_key, "signature: ..."),
    ]
    for entry, text in cases:
        with pytest.raises(p.Permanent) as refused:
            e.audit_record_entry(json.dumps(entry))
        if text.endswith("..."):
            assert str(refused.value).startswith(text[:-3])
        else:
            assert str(refused.value) == text
    with pytest.raises(p.Permanent, match="^chain integrity: prev_hash mismatch at sequence 2 "
                                          "for tenant t$"):
        linked = Chain(e, "t")
        linked.seq, linked.prev = 2, ZERO
        e.audit_record_entry(json.dumps(linked.entry({})))
    assert json.loads(e.audit_verify_all_chains())["total_entries_walked"] == 1
    chain.record({"n": 2})  # the engine stays usable and the chain extends as before
    assert verify(e, "t")["entries_walked"] == 2


def test_rows_altered_in_the_database_break_the_walk_where_they_were_altered(data_dir, store):
    if store.kind == "memory":
        pytest.skip("an in-memory store is reached through the engine only")
    e = p.Engine(store.dsn, "node-signer")
    chains = {t: Chain(e, t, seed) for seed, t in enumerate(["ten", "six", "sig", "gen"], 1)}
    for _ in range(10):
        chains["ten"].record({"v": 1})
    for _ in range(6):
        chains["six"].record({"v": 1})
    for _ in range(3):
        chains["sig"].record({"v": 1})
    chains["gen"].prev = b64(bytes([7]) * 32)  # a bridge entry: admitted, later reported
    chains["gen"].record({})
    log = audit_log(store)
    signature = "'" + b64(bytes(64)) + "'"
    store.run(f"UPDATE {log} SET payload = '{{\"v\":2}}' WHERE tenant_id = 'ten' AND "
              "sequence_number = 7",
              f"DELETE FROM {log} WHERE tenant_id = 'six' AND sequence_number = 4",
              f"UPDATE {log} SET signature = {signature} WHERE tenant_id = 'sig' AND "
              "sequence_number = 2")
    assert verify(e, "ten") == {
        "tenant_id": "ten", "from_sequence": 1, "to_sequence": 10, "entries_walked": 7,
        "outcome": {"outcome": "break", "at_sequence": 7, "reason": "entry_hash_mismatch",
                    "detail": "entry_hash at seq 7 does not match canonical-bytes derivation"}}
    assert verify(e, "ten", 8, 10)["outcome"] == {"outcome": "ok"}
    assert verify(e, "six")["outcome"] == {"outcome": "break", "at_sequence": 5,
                                           "reason": "sequence_gap", "detail": "expected 4 got 5"}
    assert verify(e, "six")["entries_walked"] == 4
    broken_sig = verify(e, "sig")
    assert broken_sig["outcome"]["reason"] == "signature_failure"
    assert broken_sig["outcome"]["detail"].startswith("signature failed at seq 2: signature: ")
    assert verify(e, "gen")["outcome"] == {
        "outcome": "break", "at_sequence": 1, "reason": "genesis_prev_hash_not_zero",
        "detail": "genesis entry must have prev_hash = all zeros"}
    summary = json.loads(e.audit_verify_all_chains())
    assert list(summary) == ["all_ok", "breaks", "tenants_checked", "total_entries_walked"]
    assert summary["all_ok"] is False
    assert summary["tenants_checked"] == 4
    assert summary["total_entries_walked"] == 7 + 4 + 2 + 1
    assert sorted(summary["breaks"], key=lambda b: b["tenant_id"]) == [
        {"at_sequence": 1, "reason": "GenesisPrevHashNotZero: genesis entry must have "
                                     "prev_hash = all zeros", "tenant_id": "gen"},
        {"at_sequence": 2, "reason": broken_sig["outcome"]["detail"].join(
            ["SignatureFailure: ", ""]), "tenant_id": "sig"},
        {"at_sequence": 5, "reason": "SequenceGap: expected 4 got 5", "tenant_id": "six"},
        {"at_sequence": 7, "reason": "EntryHashMismatch: entry_hash at seq 7 does not match "
                                     "canonical-bytes derivation", "tenant_id": "ten"}]
    assert [list(b) for b in summary["breaks"]] == [["at_sequence", "reason", "tenant_id"]] * 4


def test_a_tenant_whose_walk_fails_is_reported_and_the_others_are_walked(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    Chain(e, "good").record({})
    bad = Chain(e, "bad", 2)
    bad.record({})
    # A payload column that no longer reads as JSON fails the walk itself, not as a break.
    store.run("UPDATE fenralens_audit_log SET payload = '{' WHERE tenant_id = 'bad'")
    with pytest.raises(p.Transient):
        e.audit_verify_chain("bad", 1, None)
    summary = json.loads(e.audit_verify_all_chains())
    assert (summary["all_ok"], summary["tenants_checked"], summary["total_entries_walked"]) == (
        False, 2, 1)
    [entry] = summary["breaks"]
    assert (entry["tenant_id"], entry["at_sequence"]) == ("bad", 0)
    assert entry["reason"].startswith("verify_chain error: backend: ")
