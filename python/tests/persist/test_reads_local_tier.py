"""Local-tier rows against the attester-side read and against each other: the batch decode
refusal in its own words, the replace rule bounded to one key and the local tier, an id already
stored left as it is, the default scope, and the federation-tier read that never shows a local
row."""

import datetime
import json

import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store
from test_adapters_local_attestations import local


def local_rows(e, attester):
    page = json.loads(e.list_attestations("{}", None, 1000, attester))
    return {row["attestation_id"]: row for row in page["items"]
            if row["attesting_key_id"] == attester}


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_local_rows_in_their_rules_and_never_in_the_attester_read(data_dir, tmp_path, kind):
    store = open_store(kind, tmp_path / "store")
    e = hybrid_engine(store.dsn, engine_keys(tmp_path))
    me = e.register_self_federation_key("node", "ref:a")
    # Another occurrence's key, where something besides the engine reaches the store.
    other = None if kind == "memory" else "k-other"
    if other:
        store.key(other, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")

    batch_refusals = [
        json.dumps(local(me, "d")),                                    # one object, no array
        json.dumps([local(me, "d"), {"attestation_type": "t",          # no attesting_key_id
                                     "attestation_envelope": {"dimension": "d"}}]),
    ]
    for text in batch_refusals:
        for method in ("attestation_upsert_local_many", "attestation_insert_local_many"):
            with pytest.raises(ValueError) as refused:
                getattr(e, method)(text)
            assert str(refused.value).startswith("Vec<LocalAttestationInput> JSON decode: "), \
                str(refused.value)
    # An envelope without a string dimension is refused and writes nothing: a missing one by
    # the store, one of another type already by the envelope's reader.
    for envelope, text in (({}, "federation_invalid_argument"),
                           ({"dimension": 7}, "LocalAttestationInput JSON decode: invalid type: "
                                              "integer `7`, expected a string")):
        row = dict(local(me, "x"), attestation_envelope=envelope)
        with pytest.raises(ValueError) as refused:
            e.attestation_upsert_local(json.dumps(row))
        assert str(refused.value).startswith(text)
    assert local_rows(e, me) == {}

    e.attestation_upsert_local(json.dumps(local(me, "config", "mine-1")))
    if other:
        e.attestation_upsert_local(json.dumps(local(other, "config", "theirs-1")))
    assert e.attestation_upsert_local(json.dumps(local(me, "config", "mine-2"))) == "mine-2"
    assert set(local_rows(e, me)) == {"mine-2"}
    if other:
        assert set(local_rows(e, other)) == {"theirs-1"}
    assert local_rows(e, me)["mine-2"]["cohort_scope"] == "self"
    # An id already stored: answered, and the stored row stays as it was.
    held = local_rows(e, me)["mine-2"]
    again = dict(local(me, "elsewhere", "mine-2"), attestation_type="changed")
    assert e.attestation_insert_local(json.dumps(again)) == "mine-2"
    assert local_rows(e, me)["mine-2"] == held

    # Only local rows so far: the attester-side read answers none of them.
    assert e.list_attestations_by(me) == "[]"
    assert e.list_attestations_by("nobody") == "[]"

    # Two federation-tier rows of the key: newest asserted_at first, no tier member, and still
    # none of the local rows.
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    emitted = []
    for minutes in (2, 1):
        asserted = (now - datetime.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%SZ")
        emitted.append(e.emit_attestation(json.dumps({
            "attestation_type": "scores", "attested_key_id": me,
            "attestation_envelope": {"asserted_at": asserted, "dimension": "trust:x:v1"}})))
    answered = json.loads(e.list_attestations_by(me))
    assert [row["attestation_id"] for row in answered] == emitted[::-1]
    assert all("tier" not in row and row["attesting_key_id"] == me for row in answered)
    e.close()
