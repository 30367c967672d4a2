"""Consent read through the keys that stand for a machine, through Engine: the stance of a
machine toward a target folded with its principals' rows for it (any revocation stops), the
same stance with its tightest retain bound as JSON, the evaluation instant from now_iso, and the
argument refusals. Rows are written past the engine into a SQLite file and PostgreSQL."""

import json
import re

import pytest

import fenra_persist as p
import record_stores
from test_send_set_doors import hybrid, run
from directory_rows import Rows, literal

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
SIGNATURE = "($self, target_key_id, subject_key_id, scope, qualifier=None, now_iso=None)"
METHODS = ("resolve_scoped_consent_by_principals", "resolve_scoped_stance_by_principals")


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def consent_row(rows, aid, by, asserted_at, envelope, kind="consents"):
    """A row about "target" signed by `by`, asserted at `asserted_at`."""
    rows.key(by)
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        f"subject_key_ids, admitted_at) VALUES ({literal(aid)}, {literal(by)}, 'target', "
        f"{literal(kind)}, {literal(asserted_at)}, {literal(json.dumps(envelope))}, "
        f"{rows._hash()}, 'sig', {literal(by)}, {literal(asserted_at)}, 'h-{aid}', '[]', "
        f"{literal(asserted_at)})")


def grant(for_key=None, window="1d"):
    envelope = {"dimension": "consent:state:granted", "scope": ["retain:" + window]}
    if for_key:
        envelope["for_key_id"] = for_key
    return envelope


REVOKE = {"dimension": "consent:state:revoked", "for_key_id": "machine"}


def both(e, *args, **kwargs):
    word = e.resolve_scoped_consent_by_principals(*args, **kwargs)
    stance = json.loads(e.resolve_scoped_stance_by_principals(*args, **kwargs))
    # The two answers always agree on the stance.
    assert stance["state"] == word
    return stance


def test_both_methods_publish_their_text_signature():
    for name in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == SIGNATURE


def test_the_argument_refusals(tmp_path):
    e = hybrid("sqlite:///" + str(tmp_path / "args.db"), tmp_path)
    for name in METHODS:
        method = getattr(e, name)
        cases = [
            (lambda: method("t", None, "retain"), TypeError, "'None' is not an instance of 'str'"),
            (lambda: method("t", "s", "retain", 5), TypeError, "'int' object is not an instance"),
            (lambda: method("t", "s"), TypeError, None),
            (lambda: method("t", "s", "retain", now_iso="2026-01-01"), ValueError,
             "now_iso parse: "),
        ]
        for call, kind, text in cases:
            with pytest.raises(kind) as raised:
                call()
            if text:
                assert text in str(raised.value)
    # A closed engine refuses before it looks at now_iso.
    e.close()
    for name in METHODS:
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            getattr(e, name)("t", "s", "retain", now_iso="not a date")


def test_the_stance_by_principals(store, tmp_path):
    e = hybrid(store.dsn, tmp_path)
    at = "2026-03-01T12:00:00Z"
    # No rows at all.
    assert e.resolve_scoped_consent_by_principals("target", "machine", "retain",
                                                  now_iso=at) == "unspecified"
    assert e.resolve_scoped_stance_by_principals("target", "machine", "retain", now_iso=at) == \
        '{"state":"unspecified","retain_until":null}'

    # The machine is a device of alice and of bob; mallory is a person who does not own it.
    rows = Rows(store.dialect).device("alice", "machine").device("bob", "machine").key("mallory")
    consent_row(rows, "own", "machine", "2026-02-28T12:00:00.250Z", grant(window="30d"))
    consent_row(rows, "a-old", "alice", "2026-02-27T12:00:00Z", grant("machine"))
    consent_row(rows, "b-new", "bob", "2026-03-01T06:00:00Z", grant("machine"))
    consent_row(rows, "m-rev", "mallory", "2026-03-01T07:00:00Z", REVOKE)
    consent_row(rows, "a-none", "alice", "2026-03-01T08:00:00Z",
                {"dimension": "consent:state:revoked"})
    run(store, rows)

    # Granted by the machine and by bob; alice's grant has lapsed and holds the earliest bound;
    # mallory's revocation and alice's revocation naming no machine do not speak for it.
    assert both(e, "target", "machine", "retain", now_iso=at) == \
        {"state": "granted", "retain_until": "2026-02-28T12:00:00Z"}
    # An offset is converted to UTC, a blank separates date and time.
    assert both(e, "target", "machine", "retain", None, "2026-03-01 14:00:00+02:00") == \
        both(e, "target", "machine", "retain", now_iso=at)
    # An empty qualifier is a qualifier: no row carries that content class.
    assert both(e, "target", "machine", "retain", "", at)["state"] == "unspecified"
    # now_iso omitted and None read the clock alike.
    assert both(e, "target", "machine", "retain") == \
        both(e, "target", "machine", "retain", now_iso=None)

    # A key nobody steward-binds answers its own stance and bound, fraction kept.
    rows = Rows(store.dialect).key("loner", "agent")
    consent_row(rows, "l-own", "loner", "2026-03-01T00:00:00.000001Z", grant(window="1h"))
    run(store, rows)
    assert e.resolve_scoped_stance_by_principals("target", "loner", "retain", now_iso=at) == \
        '{"state":"expired","retain_until":"2026-03-01T01:00:00.000001Z"}'

    # One principal's revocation for the machine stops it.
    rows = Rows(store.dialect)
    consent_row(rows, "a-rev", "alice", "2026-03-01T09:00:00Z", REVOKE)
    run(store, rows)
    assert both(e, "target", "machine", "retain", now_iso=at)["state"] == "revoked"
