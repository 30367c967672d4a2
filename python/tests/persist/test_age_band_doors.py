"""The age band of a key through Engine, coarse and four-band, from the age rows about it on a
SQLite file and PostgreSQL (written past the engine), and with no rows on every store: the
newest live witness naming a band decides, else self-declared sub-adult bands, a self-declared
adult never counts."""

import json

import pytest

import record_stores
from directory_rows import Rows
from test_consent_maintenance_passes import node, row_sql, with_expiry
from test_send_set_doors import run

FUTURE = "2099-01-01T00:00:00Z"


def witness(band, by="w"):
    return ("scores", by, {"dimension": f"age_assurance:provider:{band}:v1"})


def declared(band):
    return ("scores", "kid", {"dimension": f"age_self_declared:band:{band}:v1"})


CASES = [
    # (name, rows newest first, coarse, fine)
    ("no rows", [], "unknown", "unknown"),
    ("a witness outranks a newer declaration", [declared("13_15"), witness("adult")],
     "adult", "adult"),
    ("a self-declared adult is ignored", [declared("adult")], "unknown", "unknown"),
    ("the youngest declaration", [declared("16_17"), declared("13_15")], "minor", "13_15"),
    ("the newest witness decides", [witness("16_17"), witness("adult")], "minor", "16_17"),
    ("minor reads under_13", [witness("minor")], "minor", "under_13"),
    ("a self-attested assurance is no evidence", [witness("adult", by="kid")],
     "unknown", "unknown"),
    ("an ambiguous witness is passed over",
     [("scores", "w", {"dimension": "age_assurance:provider:minor:adult:v1"}), witness("adult")],
     "adult", "adult"),
    ("a dimension that is no string", [("scores", "w", {"dimension": 5})], "unknown", "unknown"),
    ("the type serves as the dimension", [("age_self_declared:band:under_13:v1", "kid", {})],
     "minor", "under_13"),
]


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_band_of_a_key_from_its_age_rows(kind, tmp_path):
    for index, (name, rows_newest_first, coarse, fine) in enumerate(CASES):
        store = record_stores.open_store(kind, tmp_path / f"case{index}")
        e, _ = node(store, tmp_path)
        rows = Rows(store.dialect).key("kid")
        for age, (attestation_type, by, envelope) in enumerate(rows_newest_first):
            row_sql(rows, f"r{age}", by, "kid", f"2026-01-{20 - age:02}T00:00:00Z", envelope,
                    kind=attestation_type)
        run(store, rows)
        assert (json.loads(e.age_band_json("kid")), json.loads(e.age_band_fine_json("kid"))) == \
            (coarse, fine), name
        e.close()


def test_an_expired_witness_is_passed_over(tmp_path):
    store = record_stores.open_store("file", tmp_path)
    e, _ = node(store, tmp_path)
    rows = Rows(store.dialect).key("kid")
    row_sql(rows, "lapsed", "w", "kid", "2026-01-02T00:00:00Z",
            {"dimension": "age_assurance:government:adult:v1"})
    with_expiry(rows, "2026-01-03T00:00:00Z")
    row_sql(rows, "live", "w", "kid", "2026-01-01T00:00:00Z",
            {"dimension": "age_assurance:government:13_15:v1"})
    with_expiry(rows, FUTURE)
    run(store, rows)
    assert (e.age_band_json("kid"), e.age_band_fine_json("kid")) == ('"minor"', '"13_15"')


@pytest.mark.parametrize("kind", ["memory", "file", "postgres"])
def test_a_key_without_age_rows_is_unknown_on_every_store(kind, tmp_path):
    e, me = node(record_stores.open_store(kind, tmp_path / "store"), tmp_path)
    assert (e.age_band_json(me), e.age_band_fine_json(me)) == ('"unknown"', '"unknown"')
    assert e.age_band_json("nobody") == '"unknown"'
