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

    def entry(self, payload, recorded_at="2026-01-01T00:00:00.123456Z", key=None, **members):
        key = key or self.key
        e = {"entry_id": str(uuid.uuid4()), "sequence_number": self.seq,
             "tenant_id": self.tenant, "actor_id": b64(bytes(key.verify_key)),
             "action_type": "config_change", "subject_kind": "setting", "subject_id": "s",
             "payload": payload, "prev_hash": self.prev, "entry_hash": "",
             "recorded_at": recorded_at, "signature": ""}
        e.update(members)
        hashed = self.engine.audit_canonicalize_for_hash(json.dumps(e))
        e["entry_hash"] = b64(hashlib.sha256(hashed).digest())
        signing = self.engine.audit_canonicalize_for_signing(json.dumps(e))
        e["signature"] = b64(key.sign(signing).signature)
        return e

    def record(self, payload, **members):
        e = self.entry(payload, **members)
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


MEMBERS = ["entry_id", "sequence_number", "tenant_id", "actor_id", "action_type",
           "subject_kind", "subject_id", "payload", "prev_hash", "entry_hash", "recorded_at",
           "signature"]


def at(second):
    return f"2026-01-01T00:{second // 60:02d}:{second % 60:02d}Z"


def listing(e, filter_, cursor=None, limit=100):
    page = json.loads(e.audit_list_entries(json.dumps(filter_), cursor, limit))
    nxt = page.get("next_cursor")
    return page["items"], (json.dumps(nxt) if nxt is not None else None)


def test_pages_run_newest_first_and_a_full_page_carries_the_cursor(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    chain = Chain(e, "paged")
    recorded = [chain.record({"n": n}, recorded_at=at(n)) for n in range(1, 26)]
    Chain(e, "other", 2).record({}, recorded_at=at(30))
    items, cursor = listing(e, {"tenant_id": "paged"}, limit=10)
    # An item is the entry as it was recorded, members in the entry's own order.
    assert items[0] == recorded[-1] and list(items[0]) == MEMBERS
    for limit, sizes in ((10, [10, 10, 5]), (5, [5, 5, 5, 5, 5, 0])):
        walked, cursor = [], None
        for n, size in enumerate(sizes):
            items, cursor = listing(e, {"tenant_id": "paged"}, cursor, limit)
            assert len(items) == size
            assert (cursor is not None) == (n < len(sizes) - 1)
            walked += [i["sequence_number"] for i in items]
        assert walked == list(range(25, 0, -1))
    # A page of one: the cursor names the last entry's time (UTC, fewest digits) and id.
    half = Chain(e, "half", 3)
    entry = half.record({}, recorded_at="2024-05-01T12:00:00.5+02:00")
    text = e.audit_list_entries('{"tenant_id":"half"}', None, 1)
    assert text.endswith(',"recorded_at":"2024-05-01T10:00:00.500Z","signature":"'
                         + entry["signature"] + '"}],"next_cursor":{"version":"v1",'
                         '"last_ts":"2024-05-01T10:00:00.500Z","last_id":"' + entry["entry_id"]
                         + '"}}')
    assert text.startswith('{"items":[{"entry_id":"' + entry["entry_id"] + '",')


def test_entries_of_one_instant_run_by_descending_id_across_pages(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    chain = Chain(e, "tied")
    ids = [f"00000000-0000-4000-8000-00000000000{c}" for c in "3a1"]
    for entry_id in ids:
        chain.record({}, recorded_at=at(5), entry_id=entry_id)
    chain.record({}, recorded_at=at(4))
    walked, cursor = [], None
    for _ in range(5):
        items, cursor = listing(e, {"tenant_id": "tied"}, cursor, 1)
        walked += [i["entry_id"] for i in items]
    assert walked[:3] == sorted(ids, reverse=True) and len(walked) == 4
    assert cursor is None
    # The cursor's id is a stored entry id: a UUID on PostgreSQL, any text on SQLite.
    odd = json.dumps({"version": "v1", "last_ts": at(5), "last_id": "not-a-uuid"})
    if store.dialect == "postgres":
        with pytest.raises(p.Permanent, match="^invalid argument: entry_id parse: "):
            e.audit_list_entries('{"tenant_id":"tied"}', odd, 10)
    else:
        items, _ = listing(e, {"tenant_id": "tied"}, odd)
        assert [i["entry_id"] for i in items] == walked  # "n" sorts after the digits


def test_listing_refusals_come_tenant_first_and_a_cursor_without_an_id_starts_over(data_dir,
                                                                                  store):
    e = p.Engine(store.dsn, "node-signer")
    # A tenant without entries: no items and no cursor member at all.
    assert json.loads(e.audit_list_entries('{"tenant_id":"nobody"}', None, 5)) == {"items": []}
    chain = Chain(e, "t")
    for n in range(1, 4):
        chain.record({"n": n}, recorded_at=at(n))
    v2 = json.dumps({"version": "v2", "last_ts": at(2), "last_id": "x"})
    refused = [
        # The tenant is checked before the limit.
        ('{"tenant_id":"","actor_id":"a"}', None, 0,
         "invalid argument: tenant_id is required (AV-51 \u2014 no cross-tenant reads)"),
        ('{"tenant_id":"t"}', None, 0, "invalid argument: limit must be in [1, 10000], got 0"),
        ('{"tenant_id":"t"}', None, -1, "invalid argument: limit must be in [1, 10000], got -1"),
        ('{"tenant_id":"t"}', None, 10001,
         "invalid argument: limit must be in [1, 10000], got 10001"),
        ('{"tenant_id":"t"}', v2, 5,
         "invalid argument: AuditCursor version v2 unsupported (expected v1)"),
    ]
    for filter_text, cursor, limit, text in refused:
        with pytest.raises(p.Permanent) as raised:
            e.audit_list_entries(filter_text, cursor, limit)
        assert str(raised.value) == text
    assert [i["sequence_number"] for i in listing(e, {"tenant_id": "t"}, None, 10000)[0]] == [
        3, 2, 1]
    restart = json.dumps({"version": "v1", "last_ts": at(2), "last_id": ""})
    assert [i["sequence_number"] for i in listing(e, {"tenant_id": "t"}, restart, 2)[0]] == [3, 2]


@pytest.fixture
def varied(data_dir, store):
    """Seven entries of one tenant, each (actor, action, subject kind, subject id) varied."""
    e = p.Engine(store.dsn, "node-signer")
    chain = Chain(e, "mixed")
    second = nacl.signing.SigningKey(bytes([5]) * 32)
    plan = [(None, "config_change", "setting", "a"), (None, "system_event", "setting", "b"),
            (second, "config_change", "node", "a"), (second, "system_event", "node", "b"),
            (None, "config_change", "node", "c"), (second, "config_change", "setting", "a"),
            (None, "security_event", "setting", "a")]
    for n, (key, action, kind, subject) in enumerate(plan, 1):
        chain.record({"n": n}, recorded_at=at(10 * n), key=key, action_type=action,
                     subject_kind=kind, subject_id=subject)
    Chain(e, "elsewhere", 9).record({}, recorded_at=at(15))
    return e, b64(bytes(chain.key.verify_key)), b64(bytes(second.verify_key))


# (filter members besides the tenant, the sequence numbers listed)
AUDIT_FILTERS = [
    ({}, [7, 6, 5, 4, 3, 2, 1]),
    ({"action_type": "config_change"}, [6, 5, 3, 1]),
    ({"subject_kind": "node", "subject_id": "b"}, [4]),
    ({"subject_id": "a", "action_type": None}, [7, 6, 3, 1]),
    ({"actor_id": "second"}, [6, 4, 3]),
    ({"actor_id": "first", "subject_kind": "setting"}, [7, 2, 1]),
    # Both time bounds include the instant they name; an offset is read as such.
    ({"recorded_after": at(30), "recorded_before": "2026-01-01T02:00:50+02:00"}, [5, 4, 3]),
    ({"recorded_after": at(31)}, [7, 6, 5, 4]),
    ({"recorded_before": at(9)}, []),
    ({"action_type": "wisdom_based_deferral"}, []),
    ({"note": "ignored", "subject_id": "c"}, [5]),
]


@pytest.mark.parametrize("members,listed", AUDIT_FILTERS)
def test_filter_members_combine_as_and(varied, members, listed):
    e, first, second = varied
    keys = {"first": first, "second": second}
    members = {k: keys.get(v, v) if k == "actor_id" else v for k, v in members.items()}
    items, cursor = listing(e, {"tenant_id": "mixed", **members})
    assert [i["sequence_number"] for i in items] == listed
    assert cursor is None
    # A cursor continues under the same filter.
    if len(listed) > 1:
        head, cursor = listing(e, {"tenant_id": "mixed", **members}, limit=1)
        rest, _ = listing(e, {"tenant_id": "mixed", **members}, cursor)
        assert [i["sequence_number"] for i in head + rest] == listed


# (what the stored row is changed to, the listing's refusal or the recorded_at listed)
DAMAGED_ROWS = [
    ("recorded_at = '2024-05-01 12:00:00'", "2024-05-01T12:00:00Z"),
    ("recorded_at = '2024-05-01T12:00:00.123456Z'", "2024-05-01T12:00:00.123456Z"),
    ("recorded_at = '2024-05-01'", "backend: datetime parse: ... (raw=2024-05-01)"),
    ("payload = 'abc'", "backend: payload JSON decode: ..."),
    ("payload = 'null'", None),
    ("prev_hash = 'AAAA'", "backend: decode prev_hash: ..."),
    ("entry_hash = 12", "backend: decode entry_hash: ..."),
    ("sequence_number = 'x'", "backend: decode seq: ..."),
]


@pytest.mark.parametrize("change,outcome", DAMAGED_ROWS)
def test_a_stored_row_that_does_not_decode_fails_the_page(data_dir, tmp_path, change, outcome):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    Chain(e, "t").record({"v": 1})
    # The table's own constraints would refuse some of these; the test writes them anyway.
    store.run("PRAGMA ignore_check_constraints = ON",
              f"UPDATE fenralens_audit_log SET {change}")
    if outcome is None or not outcome.startswith("backend: "):
        [item], _ = listing(e, {"tenant_id": "t"})
        if outcome is None:
            assert item["payload"] is None
        else:
            assert item["recorded_at"] == outcome
        return
    with pytest.raises(p.Transient) as refused:
        e.audit_list_entries('{"tenant_id":"t"}', None, 10)
    head, _, tail = outcome.partition("...")
    assert str(refused.value).startswith(head) and str(refused.value).endswith(tail)


def test_a_rewritten_link_breaks_its_chain_only(data_dir, store):
    if store.kind == "memory":
        pytest.skip("an in-memory store is reached through the engine only")
    e = p.Engine(store.dsn, "node-signer")
    sound, linked = Chain(e, "sound"), Chain(e, "linked", 2)
    for _ in range(10):
        sound.record({})
        linked.record({})
    hex_ = "07" * 32
    forged = f"X'{hex_}'" if store.dialect == "sqlite" else f"decode('{hex_}', 'hex')"
    store.run(f"UPDATE {audit_log(store)} SET prev_hash = {forged} WHERE tenant_id = 'linked' "
              "AND sequence_number = 3")
    assert verify(e, "linked")["outcome"] == {
        "outcome": "break", "at_sequence": 3, "reason": "prev_hash_mismatch",
        "detail": "prev_hash at seq 3 did not match prior entry's entry_hash"}
    assert verify(e, "linked")["entries_walked"] == 3
    # A walk starting at the rewritten entry does not look behind it; its hash still gives it
    # away.
    assert verify(e, "linked", 3)["outcome"]["reason"] == "entry_hash_mismatch"
    assert verify(e, "linked", 4)["outcome"] == {"outcome": "ok"}
    summary = json.loads(e.audit_verify_all_chains())
    assert (summary["all_ok"], summary["tenants_checked"], summary["total_entries_walked"]) == (
        False, 2, 13)
    assert summary["breaks"] == [{
        "at_sequence": 3, "reason": "PrevHashMismatch: prev_hash at seq 3 did not match prior "
                                    "entry's entry_hash", "tenant_id": "linked"}]
