"""The revocation read's value forms on both SQL stores (regions other than "us" kept, the
fraction of an instant as long as it needs), and a consent peer that two grants name listed
once."""

import base64
import json

import pytest
import fenra_persist as p
import record_stores
from record_stores import subject_sha256


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_regions_and_instants_are_written_in_their_forms(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    subject = base64.b64encode(bytes([4] * 32)).decode()
    store.key("k-s", subject)
    store.key("k-r", base64.b64encode(bytes([5] * 32)).decode())
    # PostgreSQL keeps microseconds: a nanosecond digit is a SQLite store's only.
    nanos = ("2026-02-02T00:00:00.000000001Z" if kind == "file" else "2026-02-02T00:00:00Z")
    cases = [  # (id, region stored, effective instant stored, region answered, instant answered)
        ("r-apac", "apac", "2026-02-01T00:00:00.123456+00:00", "apac",
         "2026-02-01T00:00:00.123456Z"),
        ("r-eu", "eu", "2026-02-02T00:00:00.000000001+00:00", "eu", nanos),
        ("r-us", "us", "2026-02-03T00:00:00+00:00", None, "2026-02-03T00:00:00Z"),
    ]
    for rid, region, effective, _, _ in cases:
        store.revocation(rid, subject_sha256(subject), "k-r", effective, region=region)
    answered = json.loads(e.revocations_for("k-s"))
    assert [r["revocation_id"] for r in answered] == [c[0] for c in reversed(cases)]
    for row, (rid, _, _, region, instant) in zip(answered, reversed(cases)):
        assert row.get("observed_region") == region, rid
        assert row["effective_at"] == instant, rid


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_peer_two_grants_name_is_listed_once(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    store.consent_peer("n", "peer-x", "g1")
    store.run(f"INSERT INTO {store.table('consent_peer_set')} (node_key_id, for_key_id, "
              "peer_key_id, source_attestation_id, asserted_at) VALUES ('n', 'other-for', "
              "'peer-x', 'g2', '2026-01-01T00:00:00+00:00')")
    assert e.list_consent_peers("n") == '["peer-x"]'
