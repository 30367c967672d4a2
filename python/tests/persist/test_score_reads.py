"""The score reads end to end on a SQLite file, SQLite in memory and PostgreSQL: score rows of
this node go in through emit_attestation, rows of other attesters past the engine (on the
stores a test can reach), and the page and the verdict are checked against figures worked out
by hand, bad arguments storing nothing and leaving the engine usable."""

import datetime
import json

import pytest

import record_stores
from directory_rows import literal
from record_stores import T0, ed25519_public_b64

ATTESTATION_KEYS = ["attestation_id", "attesting_key_id", "attested_key_id", "attestation_type"]


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def keys(tmp_path):
    return record_stores.engine_keys(tmp_path)


def now_text():
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return now.strftime("%Y-%m-%dT%H:%M:%SZ")


def emit(e, score):
    return e.emit_attestation(json.dumps({
        "attestation_type": "scores", "attested_key_id": "subject-key",
        "attestation_envelope": {"asserted_at": now_text(), "dimension": "trust:x:v1",
                                 "score": score}}))


def lay(store, attestation_id, attester, score, at, scope="federation", subject="subject-key"):
    """A scores row of another attester with its subject row, as the store keeps an admitted one."""
    envelope = json.dumps({"dimension": "trust:x:v1", "score": score})
    blob = "X'00ff'" if store.dialect == "sqlite" else "decode('00ff', 'hex')"
    store.run(
        f"INSERT INTO {store.table('federation_attestations')} (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, cohort_scope, admitted_at) VALUES "
        f"({literal(attestation_id)}, {literal(attester)}, {literal(subject)}, 'scores', "
        f"{literal(at)}, {literal(envelope)}, {blob}, 'sig', {literal(attester)}, {literal(at)}, "
        f"'h', {literal(scope)}, {literal(at)})",
        f"INSERT INTO {store.table('attestation_subjects')} (subject_key_id, dimension, "
        f"asserted_at, attestation_id, tier, cohort_scope) VALUES ({literal(subject)}, "
        f"'trust:x:v1', {literal(at)}, {literal(attestation_id)}, 'federation', {literal(scope)})")


def registered_engine(store, keys):
    """An engine whose node key the store knows, so that its attestations are admitted; none on
    the in-memory store, which no door of these tests can give the key."""
    e = record_stores.hybrid_engine(store.dsn, keys)
    if store.kind == "memory":
        return e, None
    node_id, node_pub = record_stores.node_identity(keys[0])
    store.key(node_id, node_pub, mldsa_b64=record_stores.pqc_verifying_key_b64(), pqc=("pq", T0))
    store.key("subject-key", ed25519_public_b64(bytes([9]) * 32))
    for other in ("other-a", "other-b"):
        store.key(other, ed25519_public_b64(other.encode().ljust(32, b"\0")))
    return e, node_id


NOBODY = '{"subject_key_id": "nobody"}'  # no built-in genesis row names this subject
SCORES = '{"attestation_type": "scores", "subject_key_id": "subject-key"}'


def refusals_leave_nothing_behind(e, before):
    """Bad calls of both doors, each refused, then the same answers as before them."""
    bad = [
        (lambda: e.list_scores("{", None, 0), ValueError, "AttestationFilter JSON decode: "),
        (lambda: e.list_scores("{}", "null"), ValueError, "AttestationCursor JSON decode: "),
        (lambda: e.list_scores("{}", None, 0), ValueError, "federation_invalid_argument"),
        (lambda: e.list_scores("{}", None, 10001), ValueError, "federation_invalid_argument"),
        (lambda: e.resolve_scores('{"window": 3}', ""), ValueError,
         "AttestationFilter JSON decode: "),
        (lambda: e.list_scores("{}", 7), TypeError,
         "list_scores() argument 'cursor_json' must be str, not int"),
    ]
    for call, exception, text in bad:
        with pytest.raises(exception) as caught:
            call()
        assert str(caught.value).startswith(text)
    assert e.list_scores(SCORES) == before


def test_an_empty_store_lists_nothing_and_resolves_no_witnesses(data_dir, store, keys):
    e = record_stores.hybrid_engine(store.dsn, keys)
    for caller in (None, "", "some-occurrence"):
        assert e.list_scores(SCORES, None, 100, caller) == '{"items":[],"next_cursor":null}'
        assert e.list_scores(NOBODY, None, 100, caller) == '{"items":[],"next_cursor":null}'
        verdict = e.resolve_scores(SCORES, "anything", False, caller)
        assert verdict == ('{"band":"InsufficientWitnesses","contributor_count":0,'
                           '"open_contradictions":0,"policy_applied":"vr-4.4.2-signed-mean"}')
    traced = json.loads(e.resolve_scores(NOBODY, "boolean-min", True))
    assert traced["policy_applied"] == "vr-4.4.2-boolean-min"
    assert traced["trace"]["polarity"] == "boolean_min" and traced["trace"]["aggregate"] is None
    refusals_leave_nothing_behind(e, '{"items":[],"next_cursor":null}')


def test_scores_are_paged_newest_first_and_folded_into_a_verdict(data_dir, store, keys):
    e, node_id = registered_engine(store, keys)
    if node_id is None:
        pytest.skip("the in-memory store takes no key record from these tests")
    mine = emit(e, 0.2)
    lay(store, "a-1", "other-a", 0.9, "2026-02-01T00:00:00+00:00")
    lay(store, "b-1", "other-b", 0.4, "2026-02-02T00:00:00.500+00:00")
    lay(store, "b-self", "other-b", -1, "2026-02-03T00:00:00+00:00", scope="self")

    page = e.list_scores(SCORES)
    assert " " not in page.replace('"trust:x:v1"', "")
    items = json.loads(page)["items"]
    # Newest first; the self-scoped row is not the unauthenticated caller's to see.
    assert [r["attestation_id"] for r in items] == [mine, "b-1", "a-1"]
    # Each item is the attestation's JSON form, as the other attestation doors answer it.
    assert list(items[1])[:6] == ATTESTATION_KEYS[:4] + ["asserted_at", "attestation_envelope"]
    assert items[1] == next(r for r in json.loads(e.list_attestations_by("other-b"))
                            if r["attestation_id"] == "b-1")
    assert items[1]["asserted_at"] == "2026-02-02T00:00:00.500Z"
    assert items[1]["attestation_envelope"] == {"dimension": "trust:x:v1", "score": 0.4}
    # None and "" are the same unauthenticated caller.
    assert e.list_scores(SCORES, None, 100, "") == page

    first = json.loads(e.list_scores(SCORES, None, 2))
    assert [r["attestation_id"] for r in first["items"]] == [mine, "b-1"]
    cursor = first["next_cursor"]
    assert list(cursor) == ["version", "last_asserted_at", "last_attestation_id"]
    assert cursor["version"] == "v1" and cursor["last_attestation_id"] == "b-1"
    second = json.loads(e.list_scores(SCORES, json.dumps(cursor), 2))
    assert [r["attestation_id"] for r in second["items"]] == ["a-1"]
    assert second["next_cursor"] is None
    exact = json.loads(e.list_scores(SCORES, None, 3))
    after = e.list_scores(SCORES, json.dumps(exact["next_cursor"]), 3)
    assert after == '{"items":[],"next_cursor":null}'

    # Three contributors, (0.2 + 0.9 + 0.4) / 3 = 0.5: supported, no witness row assessed.
    verdict = json.loads(e.resolve_scores('{"subject_key_id": "subject-key"}', "signed-mean"))
    assert list(verdict) == ["band", "contributor_count", "open_contradictions", "age_of_head",
                             "policy_applied"]
    assert (verdict["band"], verdict["contributor_count"], verdict["open_contradictions"]) == (
        "Supported", 3, 0)
    assert verdict["age_of_head"]["secs"] < 600 and 0 <= verdict["age_of_head"]["nanos"] < 10**9
    boolean = json.loads(e.resolve_scores('{"subject_key_id": "subject-key"}', "boolean-min",
                                          True))
    assert (boolean["band"], boolean["policy_applied"]) == ("Refuted", "vr-4.4.2-boolean-min")
    assert [i["attestation_id"] for i in boolean["trace"]["inputs"]] == [mine, "b-1", "a-1"]
    assert boolean["trace"]["aggregate"] == 0.2
    # The self-scoped row is about subject-key, so that caller sees it: other-b's standing
    # statement is then its newer -1, which contradicts the others.
    own = json.loads(e.resolve_scores(SCORES, "", False, "subject-key"))
    assert own["contributor_count"] == 3 and own["band"] == "Contested"

    refusals_leave_nothing_behind(e, page)


def test_the_nodes_own_scores_are_listed_and_folded_on_every_store(data_dir, store, keys):
    e = record_stores.hybrid_engine(store.dsn, keys)
    me = e.register_self_federation_key("agent", "ref")
    mine = '{"attestation_type": "scores", "subject_key_id": "%s"}' % me
    ids = []
    for score in (0.9, 0.4):
        ids.append(e.emit_attestation(json.dumps({
            "attestation_type": "scores",
            "attestation_envelope": {"asserted_at": now_text(), "dimension": "trust:x:v1",
                                     "score": score}})))
    page = json.loads(e.list_scores(mine))
    assert sorted(r["attestation_id"] for r in page["items"]) == sorted(ids)
    assert all(r["attesting_key_id"] == me == r["attested_key_id"] for r in page["items"])
    first = json.loads(e.list_scores(mine, None, 1))
    rest = json.loads(e.list_scores(mine, json.dumps(first["next_cursor"]), 1))
    assert [r["attestation_id"] for r in first["items"] + rest["items"]] == [
        r["attestation_id"] for r in page["items"]]
    # One attester counts once, with its newest statement; on an equal instant the fold keeps
    # the smaller id (the listing shows the larger first).
    verdict = json.loads(e.resolve_scores(mine, "", True))
    assert verdict["contributor_count"] == 1
    newest = max(r["asserted_at"] for r in page["items"])
    head = min(r["attestation_id"] for r in page["items"] if r["asserted_at"] == newest)
    assert [i["attestation_id"] for i in verdict["trace"]["inputs"] if i["is_head"]] == [head]
    refusals_leave_nothing_behind(e, e.list_scores(SCORES))
    assert json.loads(e.list_scores(mine)) == page
