"""The two maintenance passes through Engine, on a SQLite file, SQLite in memory and PostgreSQL:
the consent expiry sweep (a signed expiry row for each lapsed grant, once) and the deletion-window
watch (hard-case events for passed deletion and retention windows and for unreadable ones), each
replayed at the instant now_iso names. Rows by other keys are written past the engine."""

import json
import sqlite3
import subprocess

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows, literal
from test_send_set_doors import run

SWEEP_MEMBERS = ["rows_scanned", "grants_seen", "lapsed", "already_recorded", "emitted",
                 "skipped", "scan_truncated"]
WATCH_MEMBERS = ["rows_scanned", "windows_seen", "within_window", "deleted_in_time", "breaches",
                 "malformed", "retain_window_breaches", "scan_truncated"]


@pytest.fixture(params=["file", "memory", "postgres"])
def any_store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


@pytest.fixture(params=["file", "postgres"])
def sql_store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def node(store, tmp_path):
    """The store's engine signing under both halves, its key registered: (engine, key id)."""
    e = record_stores.hybrid_engine(store.dsn, record_stores.engine_keys(tmp_path))
    return e, e.register_self_federation_key("node", "ref")


def sweep(e, now):
    text = e.run_consent_expiry_sweep_json(now)
    report = json.loads(text)
    assert list(report) == SWEEP_MEMBERS
    return report


def watch(e, now):
    report = json.loads(e.run_deletion_window_watch_json(now))
    assert list(report) == WATCH_MEMBERS
    return report


def counts(report, *members):
    return tuple(report[m] for m in members)


def emit(e, about, envelope, attestation_type="scores", subjects=None):
    request = {"attestation_type": attestation_type, "attested_key_id": about,
               "attestation_envelope": envelope}
    if subjects:
        request["subject_key_ids"] = subjects
    return e.emit_attestation(json.dumps(request))


def row_sql(rows, aid, by, about, asserted_at, envelope, kind="scores", subjects=(),
            admitted_at=None):
    """A federation-tier row signed by `by` about `about`, as a store holds it once admitted."""
    rows.key(by)
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        f"subject_key_ids, admitted_at) VALUES ({literal(aid)}, {literal(by)}, {literal(about)}, "
        f"{literal(kind)}, {literal(asserted_at)}, {literal(json.dumps(envelope))}, "
        f"{rows._hash()}, 'sig', {literal(by)}, {literal(asserted_at)}, 'h-{aid}', "
        f"{literal(json.dumps(list(subjects)))}, {literal(admitted_at or asserted_at)})")


def query(store, sql):
    """Rows of one statement on the store, each a tuple of texts."""
    if store.dialect == "sqlite":
        with sqlite3.connect(store.dsn.removeprefix("sqlite:///")) as db:
            return [tuple(str(v) for v in r) for r in db.execute(sql)]
    out = subprocess.run(["psql", store.dsn, "-qAt", "-F", "\t", "-c",
                          "SET search_path TO fenralens; " + sql],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines() if line]


def expiry_rows(e, target):
    items = json.loads(e.list_attestations_for(target, limit=1000))["items"]
    return {r["attestation_envelope"]["consent_supersedes"]: r for r in items
            if r["attestation_envelope"].get("dimension", "").startswith("consent:state:expired")}


# ---- consent expiry sweep ------------------------------------------------------------------


def test_a_retention_lapse_is_recorded_once_as_a_signed_expiry_row(any_store, tmp_path):
    e, me = node(any_store, tmp_path)
    held = emit(e, me, {"asserted_at": "2026-01-01T00:00:00Z",
                        "dimension": "consent:state:granted:v1", "scope": ["retain:30d"]})
    # A grant with neither an expiry nor a retention window never lapses.
    emit(e, me, {"asserted_at": "2026-01-01T00:00:00Z", "dimension": "consent:state:granted:v1"})
    before = sweep(e, "2026-01-30T23:59:59Z")
    assert counts(before, "grants_seen", "lapsed", "emitted", "scan_truncated") == (2, 0, 0, False)

    at = sweep(e, "2026-01-31T00:00:00Z")
    assert counts(at, "grants_seen", "lapsed", "already_recorded", "emitted", "skipped") == \
        (2, 1, 0, 1, 0)
    row = expiry_rows(e, me)[held]
    envelope = row["attestation_envelope"]
    assert (row["attestation_type"], row["attesting_key_id"], row["attested_key_id"],
            row["subject_key_ids"], row["asserted_at"]) == \
        ("scores", me, me, [me], "2026-01-31T00:00:00Z")
    assert envelope == {"asserted_at": "2026-01-31T00:00:00.000Z", "consent_supersedes": held,
                        "dimension": "consent:state:expired:v1", "scope": ["retain:30d"],
                        "row": envelope["row"]}
    assert row["scrub_signature_classical"] and row["scrub_signature_pqc"]

    # Reruns, the clock's included, find the lapse on record and write nothing.
    for now in ("2026-01-31T00:00:00Z", None):
        again = sweep(e, now)
        assert counts(again, "rows_scanned", "lapsed", "already_recorded", "emitted") == \
            (at["rows_scanned"] + 1, 1, 1, 0)
    assert len(expiry_rows(e, me)) == 1


def test_a_now_iso_that_does_not_read_is_refused_before_any_read(tmp_path):
    e, _ = node(record_stores.open_store("memory", tmp_path), tmp_path)
    for method, door in ((e.run_consent_expiry_sweep_json, "run_consent_expiry_sweep"),
                         (e.run_deletion_window_watch_json, "run_deletion_window_watch")):
        with pytest.raises(ValueError) as refused:
            method("2026-01-31")
        assert str(refused.value).startswith(door + " now_iso parse: ")


SWEEP_BINDING_REFUSALS = [
    # (call, exception, text, note)
    (lambda e: e.run_consent_expiry_sweep_json(5), TypeError,
     "'int' object is not an instance of 'str'", ["while processing 'now_iso'"]),
    (lambda e: e.run_consent_expiry_sweep_json(b"2026-01-31T00:00:00Z"), TypeError,
     "'bytes' object is not an instance of 'str'", ["while processing 'now_iso'"]),
    (lambda e: e.run_consent_expiry_sweep_json(None, None), TypeError,
     "Engine.run_consent_expiry_sweep_json() takes 1 positional argument but 2 were given", None),
    (lambda e: e.run_consent_expiry_sweep_json(now=None), TypeError,
     "Engine.run_consent_expiry_sweep_json() got an unexpected keyword argument 'now'", None),
]


@pytest.mark.parametrize("call,cls,text,note", SWEEP_BINDING_REFUSALS)
def test_the_sweep_binding_refuses_in_the_interpreters_words_before_the_engine_check(
        tmp_path, call, cls, text, note):
    e, _ = node(record_stores.open_store("memory", tmp_path), tmp_path)
    e.close()
    with pytest.raises(cls) as refused:
        call(e)
    assert str(refused.value) == text
    assert getattr(refused.value, "__notes__", None) == note
    # A closed engine refuses before the instant is read.
    with pytest.raises(p.EngineClosed):
        e.run_consent_expiry_sweep_json("2026-02-30T00:00:00Z")


def with_expiry(rows, expires_at):
    """The last row_sql row given an expires_at column."""
    rows.statements[-1] = rows.statements[-1].replace(
        "subject_key_ids, admitted_at)", "subject_key_ids, admitted_at, expires_at)").removesuffix(
        ")") + f", {literal(expires_at)})"


def test_lapses_by_other_keys_are_asserted_no_earlier_than_the_lapse(sql_store, tmp_path,
                                                                      capfd):
    e, me = node(sql_store, tmp_path)
    rows = Rows(sql_store.dialect)
    granted = "consent:state:granted"
    # A retention window opened a microsecond past the second, and an expiry with a fraction
    # finer than a millisecond next to a token that does not parse (ignored).
    row_sql(rows, "g-alice", "alice", me, "2026-01-01T00:00:00.000001Z",
            {"dimension": granted, "scope": ["retain:30d", "analytics"], "content_class": "notes"})
    row_sql(rows, "g-bob", "bob", me, "2026-01-01T00:00:00Z",
            {"dimension": granted, "scope": ["analytics"]})
    with_expiry(rows, "2026-03-01T10:00:00.123456Z")
    # An expiry past, beside a token that does not parse: the grant lapses at its expiry, but
    # the expiry row, which copies the scope, is refused at write time and retried each pass.
    row_sql(rows, "g-dave", "dave", me, "2026-01-01T00:00:00Z",
            {"dimension": granted, "scope": "retain:many"})
    with_expiry(rows, "2026-02-01T00:00:00Z")
    # A lapse another node already wrote down.
    row_sql(rows, "g-carol", "carol", me, "2026-01-01T00:00:00Z",
            {"dimension": granted, "scope": ["retain:1d"]})
    row_sql(rows, "x-carol", "other", me, "2026-01-02T00:00:00Z",
            {"dimension": "consent:state:expired:v1", "consent_supersedes": "g-carol"})
    run(sql_store, rows)

    # Read under the grant's other token, whose stance no retention bound cuts short: only a
    # recorded lapse ends it.
    stance = lambda who: e.resolve_scoped_consent_by_principals(me, who, "analytics",
                                                                now_iso="2026-03-02T00:00:00Z")
    assert stance("alice") == "granted"
    capfd.readouterr()
    report = sweep(e, "2026-03-02T00:00:00Z")
    assert counts(report, "grants_seen", "lapsed", "already_recorded", "emitted", "skipped") == \
        (4, 4, 1, 2, 1)
    # Other lines may name the grant too (the refused write's own log): pick the sweep's warning.
    warned = [line for line in capfd.readouterr().err.splitlines()
              if "g-dave" in line and "could not record the lapse" in line]
    assert len(warned) == 1 and all(part in warned[0] for part in (
        "WARN fenra_persist::federation::consent_expiry: consent expiry sweep: could not record "
        "the lapse; retried next pass", "subject=dave", f"target={me}", "retain:many"))
    # The row this node wrote counts in the fold: it is asserted at or after the lapse.
    assert stance("alice") == "expired"
    written = expiry_rows(e, me)
    assert written["g-alice"]["attestation_envelope"]["asserted_at"] == "2026-01-31T00:00:00.001Z"
    assert written["g-alice"]["attestation_envelope"]["content_class"] == "notes"
    assert written["g-alice"]["subject_key_ids"] == ["alice"]
    assert written["g-bob"]["attestation_envelope"]["asserted_at"] == "2026-03-01T10:00:00.124Z"
    assert written["g-carol"]["attesting_key_id"] == "other"
    assert counts(sweep(e, "2026-03-02T00:00:00Z"), "already_recorded", "emitted", "skipped") == \
        (3, 0, 1)


def test_a_full_last_page_is_followed_by_an_empty_one(sql_store, tmp_path):
    e, me = node(sql_store, tmp_path)
    # The node's registration wrote rows of its own: the page is filled up to exactly 10,000.
    held = sweep(e, "2026-03-01T00:00:00Z")["rows_scanned"]
    values = ", ".join(
        f"('r{i:05}', {literal(me)}, {literal(me)}, 'scores', '2026-01-01T00:00:00Z', "
        f"'{{\"dimension\":\"trust:x:v1\"}}', "
        f"{Rows(sql_store.dialect)._hash()}, 'sig', {literal(me)}, '2026-01-01T00:00:00Z', "
        f"'h{i}', '[]', '2026-01-01T00:00:00Z')" for i in range(10_000 - held))
    sql_store.run(("SET search_path TO fenralens; " if sql_store.dialect == "postgres" else "") +
                  "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                  "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                  "original_content_hash, scrub_signature_classical, scrub_key_id, "
                  "scrub_timestamp, persist_row_hash, subject_key_ids, admitted_at) VALUES " +
                  values)
    assert counts(sweep(e, "2026-03-01T00:00:00Z"), "rows_scanned", "scan_truncated") == \
        (10_000, False)
    assert counts(watch(e, "2026-03-01T00:00:00Z"), "rows_scanned", "scan_truncated") == \
        (10_000, False)


# ---- deletion-window watch -----------------------------------------------------------------


def test_deletion_and_retention_windows_become_hard_cases_once(sql_store, tmp_path):
    e, me = node(sql_store, tmp_path)
    rows = Rows(sql_store.dialect)
    published = "2026-01-10T00:00:00Z"
    row_sql(rows, "r-plain", "prod", me, published,
            {"dimension": "care:x:v1", "deletion_window": "2026-02-01T00:00:00Z"},
            subjects=["sam"])
    row_sql(rows, "r-offset", "prod", me, published,
            {"deletion_window": "2026-02-01T02:00:00+02:00"})
    row_sql(rows, "r-gone", "prod", me, published, {"deletion_window": "2026-02-01T00:00:00Z"})
    row_sql(rows, "w-gone", "prod", me, published, {"references_attestation_id": "r-gone"},
            kind="withdraws")
    row_sql(rows, "r-words", "prod", me, published, {"deletion_window": "next tuesday"})
    row_sql(rows, "r-number", "prod", me, published, {"deletion_window": 5})
    row_sql(rows, "r-object", "prod", me, published, {"deletion_window": {"at": "x"}})
    # A granted the producer 30 days of retention; B granted nothing; the producer's own key and
    # A listed twice.
    row_sql(rows, "g-a", "a-key", "prod", "2026-01-01T00:00:00.250Z",
            {"dimension": "consent:state:granted", "scope": ["retain:30d"]})
    row_sql(rows, "r-people", "prod", me, published, {"dimension": "care:y:v1"},
            subjects=["a-key", "b-key", "prod", "a-key"])
    rows.key("b-key")
    run(sql_store, rows)

    at = watch(e, "2026-02-01T00:00:00Z")
    assert counts(at, "windows_seen", "within_window", "deleted_in_time", "breaches",
                  "malformed", "retain_window_breaches") == (4, 3, 0, 0, 1, 2)
    for _ in range(2):
        after = watch(e, "2026-02-01T00:00:01Z")
        assert counts(after, "windows_seen", "within_window", "deleted_in_time", "breaches",
                      "malformed", "retain_window_breaches", "scan_truncated") == \
            (4, 0, 1, 2, 1, 2, False)

    events = {r[0]: r for r in query(sql_store, "SELECT event_id, kind, target_key_id, "
                                                "subject_key_id, detail FROM hard_case_events")}
    retain_id = "hc-retain_window_breach-r-people-a-key-1769817600250"
    assert sorted(events) == sorted([
        "deletion_window_breach:r-plain:1769904000", "deletion_window_breach:r-offset:1769904000",
        "deletion_window_malformed:r-words", retain_id])
    breach = events["deletion_window_breach:r-plain:1769904000"]
    assert breach[1:4] == ("deletion_window_breach", "r-plain", "prod")
    assert json.loads(breach[4]) == {
        "attestation_id": "r-plain", "attested_key_id": me,
        "deletion_window": "2026-02-01T00:00:00+00:00", "dimension": "care:x:v1",
        "observed_at": "2026-02-01T00:00:01+00:00", "producer_key_id": "prod",
        "published_at": "2026-01-10T00:00:00+00:00", "subject_key_ids": ["sam"]}
    assert json.loads(events["deletion_window_breach:r-offset:1769904000"][4])[
        "deletion_window"] == "2026-02-01T00:00:00+00:00"
    assert json.loads(events["deletion_window_malformed:r-words"][4]) == {
        "attestation_id": "r-words", "dimension": None,
        "observed_at": "2026-02-01T00:00:00+00:00", "producer_key_id": "prod",
        "raw_deletion_window": "next tuesday"}
    assert json.loads(events[retain_id][4]) == {
        "attestation_id": "r-people", "attested_key_id": me, "basis": "retain_window",
        "dimension": "care:y:v1", "observed_at": "2026-02-01T00:00:00+00:00",
        "producer_key_id": "prod", "published_at": "2026-01-10T00:00:00+00:00",
        "retain_until": "2026-01-31T00:00:00.250+00:00", "subject_key_id": "a-key"}

    # The producer lets the retained row go: the retention breach is no longer raised.
    rows = Rows(sql_store.dialect)
    row_sql(rows, "w-people", "prod", me, published, {"references_attestation_id": "r-people"},
            kind="recants")
    run(sql_store, rows)
    assert watch(e, "2026-02-02T00:00:00Z")["retain_window_breaches"] == 0


def test_the_watch_over_the_nodes_own_rows(any_store, tmp_path):
    e, me = node(any_store, tmp_path)
    kept = emit(e, me, {"asserted_at": "2026-01-10T00:00:00Z", "dimension": "trust:x:v1",
                        "deletion_window": "2026-02-01T00:00:00Z"})
    assert counts(watch(e, "2026-02-01T00:00:00Z"), "windows_seen", "within_window",
                  "breaches") == (1, 1, 0)
    for _ in range(2):
        assert counts(watch(e, "2026-02-01T00:00:01Z"), "within_window", "breaches") == (0, 1)
    e.emit_attestation(json.dumps({
        "attestation_type": "withdraws", "attested_key_id": me,
        "attestation_envelope": {"asserted_at": "2026-02-01T00:00:02Z",
                                 "references_attestation_id": kept}}))
    assert counts(watch(e, "2026-02-02T00:00:00Z"), "deleted_in_time", "breaches") == (1, 0)
