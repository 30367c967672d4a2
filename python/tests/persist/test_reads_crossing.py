"""The crossing description of a stored row: a row without expiry described without
`expires_at`, the basis read as exactly one value (trailing whitespace only), and each refused
scope named in the conversion's warning while Python sees the kind token."""

import datetime
import json

import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store

PRODUCER = '{"kind":"producer_authority"}'


def emitted_row(e, me):
    asserted = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return e.emit_attestation(json.dumps({
        "attestation_type": "scores", "attested_key_id": me,
        "attestation_envelope": {"asserted_at": asserted, "dimension": "trust:x:v1"}}))


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_row_is_described_and_each_refusal_named(data_dir, tmp_path, kind, capfd):
    store = open_store(kind, tmp_path / "store")
    e = hybrid_engine(store.dsn, engine_keys(tmp_path))
    me = e.register_self_federation_key("node", "ref:a")
    row = emitted_row(e, me)

    described = json.loads(e.describe_crossing(row, "biosphere", "ignored", PRODUCER + " \t\r\n"))
    assert described["recipient_see"] == "biosphere"
    # No expiry: the lifecycle carries asserted_at alone, as the description's own form writes it.
    assert list(described["temporal_lifecycle"]) == ["asserted_at"]

    with pytest.raises(ValueError) as no_grant:
        e.describe_crossing(row, "self", None, '{"kind":"consent_grant"}')
    assert str(no_grant.value).startswith("basis: missing field `attestation_id`")

    refusals = [
        ("self_only", '"self_only" is not a cohort_scope'),
        ("family", 'audience "family" names no family_key_id \u2014 a cohort placement is a '
                   "membership claim about ONE cohort (AV-45), so the row must carry its "
                   "`family_key_id`"),
        ("community", 'audience "community" names no community_key_id'),
        ("affiliations", 'audience "affiliations" names no community_key_id'),
    ]
    for scope, detail in refusals:
        capfd.readouterr()
        with pytest.raises(ValueError) as refused:
            e.describe_crossing(row, scope, None, PRODUCER)
        assert str(refused.value) == "federation_invalid_argument", scope
        log = capfd.readouterr().err.replace('\\"', '"')  # the field is quoted
        assert "federation error" in log and detail in log, (scope, log)
    # Nothing the refusals touched changed the row the engine still describes.
    assert json.loads(e.describe_crossing(row, "self", None, PRODUCER))["recipient_see"] == \
        "self_only"
    e.close()
