"""Retention policies and the maintenance passes through Engine, on a SQLite file and on
PostgreSQL: the policy's JSON, the pass at a caller's instant over a table the test plants, the
refusals' exceptions and texts, and the vacuum, archive and maintain reports."""

import json
import re

import pytest

import fenra_persist as p
import record_stores

REFUSED = ('invalid argument: invalid SQL identifier "Traces" (expected snake_case `table` or '
           '`schema.table`)')


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def test_policies_the_pass_and_its_refusals(data_dir, store, tmp_path):
    e = p.Engine(store.dsn, "node-signer")
    assert e.list_retention() == "[]" and e.run_retention() == "[]"
    assert e.get_retention("probe") is None
    stamp = "TEXT" if store.dialect == "sqlite" else "TIMESTAMPTZ"
    store.run(f"CREATE TABLE probe (id INTEGER, ts {stamp})",
              "INSERT INTO probe VALUES (1, '2027-01-01T10:00:00+00:00'), "
              "(2, '2027-01-01T11:30:00+00:00'), (3, NULL)")
    e.set_retention("probe", 3600, "ts")
    e.set_retention("gated", 60, "seen_at", 10 ** 13, 10 ** 12, interval_secs=600)
    assert e.get_retention("probe") == (
        '{"min_keep_secs":3600,"time_column":"ts","interval_secs":86400}')
    assert list(json.loads(e.get_retention("gated"))) == [
        "min_keep_secs", "time_column", "pressure_trigger_bytes", "pressure_target_bytes",
        "interval_secs"]
    assert [r["table_name"] for r in json.loads(e.list_retention())] == ["gated", "probe"]

    reports = json.loads(e.run_retention("2027-01-01T12:00:00Z"))
    assert [list(r) for r in reports][0] == ["table_name", "swept", "rows_deleted",
                                             "db_size_bytes", "exhausted"]
    gated, probe = reports
    # The gated policy's table does not exist: its 10 TB trigger holds the sweep back.
    assert (gated["table_name"], gated["swept"], gated["rows_deleted"]) == ("gated", False, 0)
    assert (probe["swept"], probe["rows_deleted"], probe["exhausted"]) == (True, 1, False)
    assert probe["db_size_bytes"] > 0
    assert json.loads(e.run_retention("2027-01-01T12:00:00Z"))[1]["rows_deleted"] == 0

    with pytest.raises(p.Permanent) as refused:
        e.set_retention("Traces", 1, "ts")
    assert str(refused.value) == REFUSED
    with pytest.raises(p.Permanent, match="^" + re.escape(
            'invalid argument: invalid SQL identifier "ts; DROP TABLE probe"')):
        e.set_retention("probe", 1, "ts; DROP TABLE probe")
    assert json.loads(e.get_retention("probe"))["min_keep_secs"] == 3600
    with pytest.raises(ValueError, match=r"^run_retention: `now` must be RFC 3339: "):
        e.run_retention("yesterday")
    with pytest.raises(OverflowError):
        e.set_retention("probe", -1, "ts")


def test_vacuum_archive_and_maintain_reports(data_dir, store, tmp_path):
    e = p.Engine(store.dsn, "node-signer")
    vacuum = json.loads(e.maintenance_vacuum())
    assert list(vacuum) == ["dialect", "elapsed_ms"] and vacuum["dialect"] == store.dialect
    modules = {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
               "federation_keys_expired": 0}
    for window in (None, 0, 86400):
        assert json.loads(e.maintenance_archive_expired(window)) == {
            "per_module": modules, "total_removed": 0}
    report = json.loads(e.maintain())
    assert list(report) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert report["vacuum"]["dialect"] == store.dialect
    assert report["archive"] == {"per_module": modules, "total_removed": 0}
    assert report["started_at"].endswith("Z") and report["elapsed_ms"] >= 0
