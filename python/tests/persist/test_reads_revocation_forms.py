"""The revocation read's value forms on both SQL stores (regions other than "us" kept, the
fraction of an instant as long as it needs), and a consent peer that two grants name listed
once."""

import base64
import hashlib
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


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_wire_index_answers_exact_hashes_only_and_names_a_damaged_entry(data_dir, tmp_path,
                                                                            kind, capfd):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "k")
    # The store's seeded rows, then one key record more: one entry more, and the same count
    # again when nothing changed.
    seeded = e.rebuild_signed_wire_index()
    store.key("k-wire", base64.b64encode(bytes([6] * 32)).decode())
    assert e.rebuild_signed_wire_index() == seeded + 1 == e.rebuild_signed_wire_index()
    index = store.table("signed_wire_index")
    [(content_hash, wire)] = [
        (h, w) for h in _hashes(store, tmp_path, index, "Key")
        if b'"key_id":"k-wire"' in (w := e.lookup_signed_record_by_content_hash("Key", h))]
    assert hashlib.sha256(wire).hexdigest() == content_hash
    assert e.lookup_signed_record_by_content_hash("Key", content_hash.upper()) is None
    assert e.lookup_signed_record_by_content_hash("Key", content_hash[:-1]) is None
    # An entry of a kind no reload knows marks a damaged table: the read fails, names the kind
    # in its log, and the engine goes on.
    store.run(f"INSERT INTO {index} (kind, content_hash, record_key) VALUES "
              f"('Bogus', '{'0' * 64}', '{{}}')")
    capfd.readouterr()
    with pytest.raises(RuntimeError) as damaged:
        e.lookup_signed_record_by_content_hash("Bogus", "0" * 64)
    assert str(damaged.value) == "federation_backend"
    assert "signed_wire_index: unknown or unsupported kind 'Bogus'" in capfd.readouterr().err
    assert e.lookup_signed_record_by_content_hash("Key", content_hash) == wire


def _hashes(store, tmp_path, index, kind):
    sql = f"SELECT content_hash FROM {index} WHERE kind = '{kind}'"
    if store.kind == "postgres":
        return record_stores._psql(store.dsn, "-At", "-c", sql).stdout.split()
    import sqlite3
    with sqlite3.connect(tmp_path / "node.db") as db:
        return [r[0] for r in db.execute(sql)]
