"""Vocabulary tightening runs end to end on a SQLite file, SQLite in memory and PostgreSQL: a dry
run plans and writes nothing, the run emits one signed replacement and one supersedes composer
per match, a second run finds every former match already retired, a replacement stored without
its composer is resumed, and values that differ only by a separator match nothing."""

import datetime
import json

import pytest

import fenra_persist as p
# The three stores, each with an engine signing as the node's hybrid identity.
from test_maintenance_doors import node  # noqa: F401

TARGET = {"tightening_id": "vr-5.1-wrap", "citation": "VR 5.1",
          "family": {"kind": "exact", "value": "scores"},
          "field_path": "payload.wrap_algorithm", "non_conformant": "x25519-aes",
          "conformant": "x25519_aes"}


def emit(e, me, note, wrap, now=None):
    now = now or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return e.emit_attestation(json.dumps({
        "attestation_type": "scores", "attested_key_id": me,
        "attestation_envelope": {"asserted_at": now, "dimension": "trust:x:v1", "note": note,
                                 "payload": {"wrap_algorithm": wrap}}}))


def run(e, target=TARGET, dry_run=False):
    return json.loads(e.maintenance_tighten_vocabulary(json.dumps(target), dry_run=dry_run))


def rows(e, me):
    return {r["attestation_id"]: r for r in json.loads(e.list_attestations_by(me))}


def test_dry_run_then_run_then_nothing_left(node):
    e, me = node
    base = run(e, dry_run=True)["examined"]  # the node's own registration rows
    old = [emit(e, me, "a", "x25519-aes"), emit(e, me, "b", "x25519-aes")]
    emit(e, me, "c", "x25519_aes")  # already conformant
    emit(e, me, "d", 7)  # a number at the path: no match, no action
    before = rows(e, me)

    plan = run(e, dry_run=True)
    assert (plan["matched"], plan["superseded"], plan["replacements_emitted"], plan["skipped"]) == (
        2, 0, 0, 0)
    assert plan["actions"] == [{"attestation_id": a, "attestation_type": "scores",
                                "outcome": "planned"} for a in old]
    assert plan["examined"] == base + 4 and plan["dry_run"] is True
    assert rows(e, me) == before

    done = run(e)
    assert (done["matched"], done["superseded"], done["replacements_emitted"]) == (2, 2, 2)
    assert [a["attestation_id"] for a in done["actions"]] == old
    after = rows(e, me)
    assert len(after) == len(before) + 4
    for action in done["actions"]:
        outcome = action["outcome"]["superseded"]
        assert outcome["resumed"] is False
        replacement = after[outcome["replacement_attestation_id"]]
        retired = after[action["attestation_id"]]
        composer = after[outcome["supersedes_attestation_id"]]
        # The old row stays as it was; the replacement carries the conformant value.
        assert retired == before[action["attestation_id"]]
        assert replacement["attestation_envelope"]["payload"] == {"wrap_algorithm": "x25519_aes"}
        assert replacement["attestation_envelope"]["note"] == retired["attestation_envelope"]["note"]
        assert replacement["attesting_key_id"] == me and "scrub_signature_pqc" in replacement
        assert composer["attestation_type"] == "supersedes"
        envelope = composer["attestation_envelope"]
        assert envelope["references_attestation_id"] == action["attestation_id"]
        assert {k: envelope[k] for k in (
            "vocabulary_tightening_id", "vocabulary_tightening_citation", "tightened_field_path",
            "tightened_from", "tightened_to", "replacement_attestation_id")} == {
            "vocabulary_tightening_id": "vr-5.1-wrap", "vocabulary_tightening_citation": "VR 5.1",
            "tightened_field_path": "payload.wrap_algorithm", "tightened_from": "x25519-aes",
            "tightened_to": "x25519_aes",
            "replacement_attestation_id": outcome["replacement_attestation_id"]}

    again = run(e)
    assert (again["matched"], again["superseded"], again["replacements_emitted"]) == (2, 0, 0)
    assert again["skipped_by_reason"] == {"already_retired": 2}
    assert {a["outcome"]["skipped"]["reason"] for a in again["actions"]} == {"already_retired"}
    assert rows(e, me) == after


def test_a_stored_replacement_is_resumed_with_its_composer_only(node):
    e, me = node
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    old = emit(e, me, "a", "x25519-aes", now)
    # The tightened envelope already stored by an earlier run that stopped before its composer.
    replacement = emit(e, me, "a", "x25519_aes", now)
    now_rows = rows(e, me)
    done = run(e)
    [action] = done["actions"]
    assert action["attestation_id"] == old
    assert action["outcome"]["superseded"]["resumed"] is True
    assert action["outcome"]["superseded"]["replacement_attestation_id"] == replacement
    assert (done["superseded"], done["replacements_emitted"]) == (1, 0)
    assert len(rows(e, me)) == len(now_rows) + 1


def test_separators_are_never_folded_and_refused_targets_read_nothing(node):
    e, me = node
    emit(e, me, "a", "x25519_aes")
    assert run(e, dict(TARGET, non_conformant="x25519-aes", conformant="x25519.aes"))[
        "matched"] == 0
    before = rows(e, me)
    for target, text in [
            (dict(TARGET, field_path="payload..wrap_algorithm"),
             'invalid argument: field_path "payload..wrap_algorithm" has an empty segment '
             "(expected `a` or `a.b.c`)"),
            (dict(TARGET, tightening_id=" \u3000"),
             "invalid argument: vocabulary tightening needs a non-empty tightening_id"),
            (dict(TARGET, conformant=""),
             "invalid argument: vocabulary tightening needs both a non_conformant and a "
             "conformant value")]:
        with pytest.raises(p.Permanent) as refused:
            run(e, target)
        assert str(refused.value) == text
    assert rows(e, me) == before
