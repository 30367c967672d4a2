"""Engine's blackhole rule methods on a SQLite file, SQLite in memory and PostgreSQL: rules are
added, revised, counted, listed, pruned and removed with the listing's members and row hash as
an independent computation gives them; a wrong identity hash length, a timestamp that does not
read, an argument of the wrong type and a database failure are refused with their texts."""

import base64
import hashlib
import json
import time

import pytest

import fenra_persist as p
import record_stores

H1 = bytes(range(16))
H2 = bytes([0xAB] * 16)
H3 = bytes([0x01] * 16)
MEMBERS = ["identity_hash", "until", "reason", "added_at", "hits", "persist_row_hash"]


@pytest.fixture(params=["file", "memory", "postgres"])
def engine(request, data_dir, tmp_path):
    store = record_stores.open_store(request.param, tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    yield e
    e.close_blocking()


@pytest.fixture(params=["file", "postgres"])
def table_engine(request, data_dir, tmp_path):
    """An engine whose rule table a test also changes past the engine."""
    store = record_stores.open_store(request.param, tmp_path / "store")
    e = p.Engine(store.dsn, "k")
    yield e, store
    e.close_blocking()


def rules(e):
    text = e.blackhole_list_json()
    listed = json.loads(text)
    assert text == json.dumps(listed, separators=(",", ":"), ensure_ascii=False)  # compact
    return listed


def row_hash(rule):
    """The row hash an independent reader computes: SHA-256 of the RFC 8785 text of the rule's
    identity_hash, until, reason and added_at (hits is never covered)."""
    hashed = {k: rule[k] for k in ("identity_hash", "until", "reason", "added_at") if k in rule}
    canonical = json.dumps(hashed, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode()).hexdigest()


def only(e, identity):
    found = [r for r in rules(e) if r["identity_hash"] == base64.b64encode(identity).decode()]
    assert len(found) == 1, found
    return found[0]


def test_rules_are_added_revised_counted_and_listed(engine):
    e = engine
    assert e.blackhole_list_json() == "[]"
    assert e.blackhole_upsert(H1, "2026-03-01T14:00:00.5+02:00", "spam") is None
    first = only(e, H1)
    assert list(first) == MEMBERS
    assert first["identity_hash"] == "AAECAwQFBgcICQoLDA0ODw=="
    assert first["until"] == "2026-03-01T12:00:00.500Z"  # the same instant, in UTC
    assert first["reason"] == "spam"
    assert first["hits"] == 0
    assert first["added_at"].endswith("Z")
    assert first["persist_row_hash"] == row_hash(first)

    for _ in range(3):
        assert e.blackhole_record_hit(H1) is None
    counted = only(e, H1)
    assert counted["hits"] == 3
    assert counted["persist_row_hash"] == first["persist_row_hash"]

    # None clears the expiry and the annotation; added_at and hits stay, the hash is redone.
    e.blackhole_upsert(H1, None, None)
    permanent = only(e, H1)
    assert list(permanent) == ["identity_hash", "added_at", "hits", "persist_row_hash"]
    assert (permanent["added_at"], permanent["hits"]) == (first["added_at"], 3)
    assert permanent["persist_row_hash"] != first["persist_row_hash"]
    assert permanent["persist_row_hash"] == row_hash(permanent)
    e.blackhole_upsert(H1, None, None)
    assert only(e, H1) == permanent

    # Oldest first; a revision does not move a rule. The empty reason is a reason. added_at is
    # the engine's wall clock in milliseconds, which no test drives: the writes come apart.
    time.sleep(0.002)
    e.blackhole_upsert(H2, None, "")
    time.sleep(0.002)
    e.blackhole_upsert(H1, "2030-01-01 00:00:00Z", "again")
    listed = rules(e)
    assert [r["identity_hash"] for r in listed] == [base64.b64encode(h).decode() for h in (H1, H2)]
    assert listed[1]["reason"] == ""
    assert listed[0]["until"] == "2030-01-01T00:00:00Z"
    assert listed[0]["added_at"] == first["added_at"]

    # No rule for the identity: nothing happens and nothing is raised.
    assert e.blackhole_remove(H3) is None
    assert e.blackhole_record_hit(H3) is None
    assert len(rules(e)) == 2
    e.blackhole_remove(H1)
    assert [r["identity_hash"] for r in rules(e)] == [listed[1]["identity_hash"]]


def test_the_prune_removes_only_rules_that_expired_before_its_cut_off(engine):
    e = engine
    assert e.blackhole_prune_expired_iso("2026-03-01T12:00:00Z") == 0
    e.blackhole_upsert(H1, "2026-03-01T12:00:00.000001Z", "at the cut-off")
    e.blackhole_upsert(H2, "2026-03-01T12:00:00Z", "a microsecond earlier")
    e.blackhole_upsert(H3, None, "permanent")
    e.blackhole_upsert(bytes(16), "2020-01-01T00:00:00Z", "long past")
    assert e.blackhole_prune_expired_iso("2026-03-01T12:00:00.000001Z") == 2
    assert sorted(r["reason"] for r in rules(e)) == ["at the cut-off", "permanent"]
    assert e.blackhole_prune_expired_iso("2026-03-01t13:00:00+01:00") == 0  # the same instant
    assert e.blackhole_prune_expired_iso("9999-12-31T23:59:59Z") == 1
    assert [r["reason"] for r in rules(e)] == ["permanent"]
    assert e.blackhole_prune_expired_iso("9999-12-31T23:59:59Z") == 0


@pytest.mark.parametrize("call", [
    lambda e, h: e.blackhole_upsert(h, None, None),
    lambda e, h: e.blackhole_upsert(h, "2026-01-01T00:00:00Z", "r"),
    lambda e, h: e.blackhole_remove(h),
    lambda e, h: e.blackhole_record_hit(h),
])
def test_an_identity_hash_of_another_length_is_refused(engine, call):
    engine.blackhole_upsert(H1, None, "kept")
    before = engine.blackhole_list_json()
    for identity in (bytes(15), bytes(17), b""):
        with pytest.raises(ValueError) as refused:
            call(engine, identity)
        assert str(refused.value) == "federation_invalid_argument"
    assert engine.blackhole_list_json() == before


@pytest.mark.parametrize("call, cls, text", [
    (lambda e: e.blackhole_upsert("0" * 16, None, None), TypeError, "identity_hash"),
    (lambda e: e.blackhole_upsert(bytearray(16), None, None), TypeError, "identity_hash"),
    (lambda e: e.blackhole_remove(memoryview(bytes(16))), TypeError, "identity_hash"),
    (lambda e: e.blackhole_record_hit(None), TypeError, "identity_hash"),
    (lambda e: e.blackhole_upsert(H1, b"2026-01-01T00:00:00Z", None), TypeError, "until_iso"),
    (lambda e: e.blackhole_upsert(H1, None, 3), TypeError, "reason"),
    (lambda e: e.blackhole_upsert(H1, None), TypeError, "reason"),
    (lambda e: e.blackhole_prune_expired_iso(None), TypeError, "now_iso"),
    (lambda e: e.blackhole_list_json(1), TypeError, "takes no arguments"),
])
def test_argument_types_are_refused_before_the_engine_check(data_dir, call, cls, text):
    e = p.Engine("sqlite::memory:", "k")
    for _ in range(2):  # live, then closed: the same refusal
        with pytest.raises(cls) as info:
            call(e)
        assert text in str(info.value)
        e.close()


@pytest.mark.parametrize("text, reason", [
    ("2026-03-01", "premature end of input"),
    ("2026-03-01T12:00:00", "premature end of input"),
    ("2026-03-01T12:00Z", "premature end of input"),
    ("2026-03-01T12:00Z00Z", "input contains invalid characters"),
    ("2026-03-01T12:00:00Z junk", "trailing input"),
    ("2026-02-30T12:00:00Z", "input is out of range"),
    ("", "premature end of input"),
])
def test_a_timestamp_that_does_not_read_is_refused_before_any_store_work(data_dir, text, reason):
    e = p.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as refused:
        e.blackhole_upsert(H1, text, None)
    assert str(refused.value) == "until_iso parse: " + reason
    with pytest.raises(ValueError) as refused:
        e.blackhole_prune_expired_iso(text)
    assert str(refused.value) == "now_iso parse: " + reason
    assert e.blackhole_list_json() == "[]"
    # A space or a lower-case t between date and time reads.
    e.blackhole_upsert(H1, "2026-03-01 12:00:00z", None)
    e.blackhole_upsert(H2, "2026-03-01t12:00:00-00:30", None)
    assert [r["until"] for r in rules(e)] == ["2026-03-01T12:00:00Z", "2026-03-01T12:30:00Z"]
    e.close()
    with pytest.raises(p.EngineClosed):
        e.blackhole_list_json()


def test_a_database_failure_is_the_backend_refusal(table_engine):
    e, store = table_engine
    e.blackhole_upsert(H1, None, None)
    store.run("DROP TABLE " + store.table("blackhole_rules"))
    for call in (lambda: e.blackhole_upsert(H1, None, None), lambda: e.blackhole_remove(H1),
                 lambda: e.blackhole_record_hit(H1), e.blackhole_list_json,
                 lambda: e.blackhole_prune_expired_iso("2026-01-01T00:00:00Z")):
        with pytest.raises(RuntimeError) as failed:
            call()
        assert str(failed.value) == "federation_backend"
