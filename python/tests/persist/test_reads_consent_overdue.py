"""The consent revocations resting local past their promotion window, from Python, on a SQLite
file and PostgreSQL (rows written past the engine): which rows are overdue, the answer's form,
the emitting form's hard cases (once each, however often it runs) and the read-only form, which
writes nothing."""

import datetime
import json
import sqlite3

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows, literal
from test_send_set_doors import run

METHODS = ["list_consent_revocation_promotion_overdue_json",
           "list_consent_revocation_promotion_overdue_readonly_json"]
KIND = "consent_revocation_promotion_overdue"


@pytest.mark.parametrize("method", METHODS)
def test_the_frame(data_dir, method):
    assert getattr(p.Engine, method).__text_signature__ == "($self, sla_seconds=None)"
    e = p.Engine("sqlite::memory:", "k")
    f = getattr(e, method)
    assert f() == "[]" and f(None) == "[]" and f(sla_seconds=0) == "[]"
    with pytest.raises(OverflowError):
        f(-1)
    for bad in ("60", 1.5):
        with pytest.raises(TypeError):
            f(bad)
    e.close()
    with pytest.raises(p.EngineClosed):
        f()


def ago(**delta):
    at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(**delta)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def revocation(rows, aid, target, asserted_at, tier="local", promoted_at=None):
    rows.key("subject").key(target)
    promoted = literal(promoted_at) if promoted_at else "NULL"
    envelope = json.dumps({"dimension": "consent:state:revoked"})
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        f"subject_key_ids, admitted_at, tier, promoted_at) VALUES ({literal(aid)}, 'subject', "
        f"{literal(target)}, 'scores', {literal(asserted_at)}, {literal(envelope)}, "
        f"{rows._hash()}, 'sig', 'subject', {literal(asserted_at)}, 'h-{aid}', '[]', "
        f"{literal(asserted_at)}, {literal(tier)}, {promoted})")


def hard_cases(store, tmp_path):
    sql = (f"SELECT event_id, target_key_id, subject_key_id, detail FROM "
           f"{store.table('hard_case_events')} WHERE kind = '{KIND}' ORDER BY event_id")
    if store.kind == "postgres":
        out = record_stores._psql(store.dsn, "-At", "-F", "\t", "-c", sql).stdout
        return [tuple(line.split("\t")) for line in out.splitlines()]
    with sqlite3.connect(tmp_path / "store" / "node.db") as db:
        return db.execute(sql).fetchall()


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_overdue_revocations_and_their_hard_cases(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    rows = Rows(store.dialect)
    old, older = ago(days=2), ago(days=3, microseconds=500)
    revocation(rows, "late", "t-late", old)
    revocation(rows, "later", "t-later", older)
    revocation(rows, "recent", "t-recent", ago(hours=1))
    revocation(rows, "in-mesh", "t-mesh", older, tier="federation")
    revocation(rows, "promoted", "t-promoted", older, promoted_at=ago(days=1))
    revocation(rows, "skewed", "t-skewed", ago(hours=-1))  # asserted after the scan instant
    run(store, rows)
    e = p.Engine(store.dsn, "k")
    readonly = e.list_consent_revocation_promotion_overdue_readonly_json

    answer = readonly()
    listed = json.loads(answer)
    # Newest first; only the local, unpromoted rows past the 24-hour window.
    assert [r["attestation_id"] for r in listed] == ["late", "later"]
    assert list(listed[0]) == ["attestation_id", "target_key_id", "subject_key_id",
                               "asserted_at", "age_seconds", "tier"]
    assert " " not in answer
    assert (listed[0]["target_key_id"], listed[0]["subject_key_id"], listed[0]["tier"]) == (
        "t-late", "subject", "local")
    assert listed[0]["asserted_at"].startswith(old[:19]) and listed[0]["asserted_at"][-1] == "Z"
    assert 2 * 86400 <= listed[0]["age_seconds"] < 2 * 86400 + 600
    assert 3 * 86400 <= listed[1]["age_seconds"] < 3 * 86400 + 600
    # A window of 0: the recent row too, never the one asserted after now; a wider window
    # than any age: none.
    assert [r["attestation_id"] for r in json.loads(readonly(0))] == ["recent", "late", "later"]
    assert readonly(10 * 86400) == "[]"
    assert hard_cases(store, tmp_path) == []  # the read-only form writes nothing

    emitted = json.loads(e.list_consent_revocation_promotion_overdue_json())
    assert [r["attestation_id"] for r in emitted] == ["late", "later"]
    # Run again: the same answer, and still one hard case each.
    assert [r["attestation_id"] for r in
            json.loads(e.list_consent_revocation_promotion_overdue_json())] == ["late", "later"]
    cases = hard_cases(store, tmp_path)
    assert [(i.split(":")[0], t, s) for i, t, s, _ in cases] == [
        (KIND, "t-late", "subject"), (KIND, "t-later", "subject")]
    for event_id, target, _, detail in cases:
        seconds = int(event_id.rsplit(":", 1)[1])
        assert event_id == f"{KIND}:{target}:{seconds}"
        assert json.loads(detail)["promotion_window_secs"] == 86400
    # A window beyond what the comparison holds compares as the default, and the hard case
    # keeps the window as passed (the rows already on the record are not written again).
    huge = 9_223_372_036_854_776
    assert [r["attestation_id"] for r in json.loads(readonly(huge))] == ["late", "later"]
    e.list_consent_revocation_promotion_overdue_json(huge)
    assert len(hard_cases(store, tmp_path)) == 2
    e.close_blocking()
