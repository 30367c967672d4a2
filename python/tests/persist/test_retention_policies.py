"""Retention policies and the maintenance methods of Engine, beyond the doors' walk-through:
text signatures, argument refusals before the engine is consulted, the identifier rule's
accepted and refused names (nothing stored), the policy's JSON with and without its pressure
sizes, the pass's cutoff at a caller's instant with an offset, and the audit-chain prune, on a
SQLite file, SQLite in memory and PostgreSQL."""

import json
import re

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from test_audit_doors import Chain
from test_ticket_doors import dsn  # noqa: F401 (a fixture)

SIGNATURES = {
    "set_retention": "($self, table_name, min_keep_secs, time_column, "
                     "pressure_trigger_bytes=None, pressure_target_bytes=None, "
                     "interval_secs=86400)",
    "get_retention": "($self, table_name)",
    "list_retention": "($self)",
    "run_retention": "($self, now=None)",
    "maintenance_vacuum": "($self)",
    "maintenance_archive_expired": "($self, window_seconds=None)",
    "maintain": "($self)",
    "maintenance_prune_audit_chain": "($self, tenant, before)",
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, signature in SIGNATURES.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


# (method, args, class): conversions refused before the engine is checked
BINDING_REFUSALS = [
    ("set_retention", ("t", -1, "ts"), OverflowError),
    ("set_retention", ("t", 2**64, "ts"), OverflowError),
    ("set_retention", ("t", "1", "ts"), TypeError),
    ("set_retention", ("t", 1, None), TypeError),
    ("set_retention", ("t", 1, "ts", -1), OverflowError),
    ("set_retention", ("t", 1, "ts", None, None, -1), OverflowError),
    ("get_retention", (None,), TypeError),
    ("run_retention", (1,), TypeError),
    ("maintenance_archive_expired", (-1,), OverflowError),
    ("maintenance_archive_expired", (1.5,), TypeError),
    ("maintenance_prune_audit_chain", (None, "2027-01-01T00:00:00Z"), TypeError),
    ("maintenance_prune_audit_chain", ("t", None), TypeError),
]


@pytest.mark.parametrize("name,args,cls", BINDING_REFUSALS)
def test_conversions_are_refused_before_the_engine_is_checked(engine, name, args, cls):
    for state in ("open", "closed"):
        if state == "closed":
            engine.close()
        with pytest.raises(cls):
            getattr(engine, name)(*args)


IDENTIFIER = ("invalid argument: invalid SQL identifier {} (expected snake_case `table` or "
              "`schema.table`)")


@pytest.mark.parametrize("table,column,refused", [
    ("trace_events", "ts", None),
    ("public.trace_events", "seen_at", None),
    ("_t1", "_c", None),
    ("Trace_Events", "ts", '"Trace_Events"'),
    ("trace-events", "ts", '"trace-events"'),
    ("1trace", "ts", '"1trace"'),
    ("a.b.c", "ts", '"a.b.c"'),
    ("trace.", "ts", '"trace."'),
    ("", "ts", '""'),
    ("t\u00e9", "ts", '"t\u00e9"'),
    ("trace_events", "Ts", '"Ts"'),
    ("trace_events", 'ts"', '"ts\\""'),
])
def test_the_identifier_rule_and_a_refusal_stores_nothing(engine, table, column, refused):
    if refused is None:
        engine.set_retention(table, 60, column)
        assert json.loads(engine.get_retention(table))["time_column"] == column
        return
    with pytest.raises(p.Permanent) as raised:
        engine.set_retention(table, 60, column)
    assert type(raised.value) is p.Permanent
    assert str(raised.value) == IDENTIFIER.format(refused)
    assert engine.list_retention() == "[]"
    assert engine.get_retention(table) is None  # looked up as given, refused or not
    engine.set_retention("ok", 1, "ts")  # the engine goes on


def test_policy_forms_replacement_and_listing(dsn):
    e = p.Engine(dsn, "node-signer")
    e.set_retention("b_gated", 60, "seen_at", 2000, 1000, 600)
    e.set_retention("a_trigger_only", 0, "ts", 5)
    e.set_retention("c_target_only", 7, "ts", None, 9, interval_secs=0)
    assert e.get_retention("b_gated") == (
        '{"min_keep_secs":60,"time_column":"seen_at","pressure_trigger_bytes":2000,'
        '"pressure_target_bytes":1000,"interval_secs":600}')
    assert e.get_retention("a_trigger_only") == (
        '{"min_keep_secs":0,"time_column":"ts","pressure_trigger_bytes":5,"interval_secs":86400}')
    assert e.get_retention("c_target_only") == (
        '{"min_keep_secs":7,"time_column":"ts","pressure_target_bytes":9,"interval_secs":0}')
    # A second set replaces every column, the pressure sizes included.
    e.set_retention("b_gated", 61, "ts")
    assert e.get_retention("b_gated") == '{"min_keep_secs":61,"time_column":"ts",' \
                                         '"interval_secs":86400}'
    assert e.list_retention() == (
        '[{"table_name":"a_trigger_only","policy":{"min_keep_secs":0,"time_column":"ts",'
        '"pressure_trigger_bytes":5,"interval_secs":86400}},'
        '{"table_name":"b_gated","policy":{"min_keep_secs":61,"time_column":"ts",'
        '"interval_secs":86400}},'
        '{"table_name":"c_target_only","policy":{"min_keep_secs":7,"time_column":"ts",'
        '"pressure_target_bytes":9,"interval_secs":0}}]')


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_pass_measures_ages_from_the_callers_instant(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    stamp = "TEXT" if kind == "file" else "TIMESTAMPTZ"
    # Midnight of 2030 at +02:00 is 22:00 UTC the day before: with a floor of 0, the row at
    # 21:59:59 goes and the one stamped exactly then stays, as does one without a time.
    store.run(f"CREATE TABLE aged (id INTEGER, ts {stamp})",
              "INSERT INTO aged VALUES (1, '2029-12-31T21:59:59Z'), (2, '2029-12-31T22:00:00Z'), "
              "(3, '2029-12-31T23:00:00Z'), (4, NULL)")
    store.run(f"CREATE TABLE only_trigger (ts {stamp})")
    e.set_retention("aged", 0, "ts")
    e.set_retention("only_trigger", 0, "ts", 1)  # one size alone: flat, never exhausted
    reports = json.loads(e.run_retention("2030-01-01T00:00:00+02:00"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"], r["exhausted"]) for r in reports] \
        == [("aged", True, 1, False), ("only_trigger", True, 0, False)]
    assert json.loads(e.run_retention("2030-01-01T00:00:00+02:00"))[0]["rows_deleted"] == 0
    assert json.loads(e.run_retention("2030-01-01T00:00:01+02:00"))[0]["rows_deleted"] == 1

    for bad in ("yesterday", "2030-01-01", "2030-01-01T00:00:00"):
        with pytest.raises(ValueError) as refused:
            e.run_retention(bad)
        assert str(refused.value).startswith("run_retention: `now` must be RFC 3339: "), bad
    assert json.loads(e.run_retention("2031-01-01T00:00:00Z"))[0]["rows_deleted"] == 1


def test_prune_answers_its_empty_report_and_touches_nothing(dsn):
    e = p.Engine(dsn, "node-signer")
    chain = Chain(e, "tenant-a")
    chain.record({"n": 1}, recorded_at="2020-01-01T00:00:00Z")
    chain.record({"n": 2}, recorded_at="2020-01-02T00:00:00Z")
    entries = e.audit_list_entries('{"tenant_id":"tenant-a"}', None, 10)
    for tenant, before in (("tenant-a", "2027-01-01T00:00:00Z"), ("", "2027-01-01T02:00:00+02:00"),
                           ("t", "1970-01-01T00:00:00.5Z")):
        assert e.maintenance_prune_audit_chain(tenant, before) == \
            '{"entries_removed":0,"new_anchor_id":null}'
    for bad in ("soon", "2027-01-01", ""):
        with pytest.raises(ValueError) as refused:
            e.maintenance_prune_audit_chain("t", bad)
        assert str(refused.value).startswith(
            "maintenance_prune_audit_chain: `before` must be RFC 3339: "), bad
    assert e.maintenance_prune_audit_chain("t", "2027-01-01T00:00:00Z") == \
        '{"entries_removed":0,"new_anchor_id":null}'
    assert e.audit_list_entries('{"tenant_id":"tenant-a"}', None, 10) == entries
    assert json.loads(e.audit_verify_chain("tenant-a", 1, None))["outcome"] == {"outcome": "ok"}


@pytest.mark.parametrize("kind", ["file", "postgres"])
@pytest.mark.parametrize("variable,tier", [("FENRA_PERSIST_DISK_STOP_BYTES", "stop"),
                                           ("FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES",
                                            "host_at_risk")])
def test_disk_pressure_neither_starts_nor_holds_back_a_pass(data_dir, tmp_path, monkeypatch,
                                                            kind, variable, tier):
    # A threshold above any disk's size puts the data directory in that tier at open.
    monkeypatch.setenv(variable, "1 PiB")
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    assert e.disk_pressure_state()["tier"] == tier
    stamp = "TEXT" if kind == "file" else "TIMESTAMPTZ"
    for table in ("flat_rows", "held_rows", "swept_rows"):
        store.run(f"CREATE TABLE {table} (id INTEGER, ts {stamp})",
                  f"INSERT INTO {table} VALUES (1, '2027-01-01T10:00:00Z'), "
                  "(2, '2027-01-01T11:30:00Z'), (3, NULL)")
    e.set_retention("flat_rows", 3600, "ts")
    e.set_retention("held_rows", 3600, "ts", 10 ** 13, 1)  # a 10 TB trigger holds it back
    e.set_retention("swept_rows", 3600, "ts", 1, 1)  # swept, and still above a 1-byte target
    reports = json.loads(e.run_retention("2027-01-01T12:00:00Z"))
    assert [(r["table_name"], r["swept"], r["rows_deleted"], r["exhausted"]) for r in reports] \
        == [("flat_rows", True, 1, False), ("held_rows", False, 0, False),
            ("swept_rows", True, 1, True)]
    assert reports[1]["db_size_bytes"] > 0
    assert e.disk_pressure_state()["tier"] == tier


# A size or age past the signed 64-bit column would be stored with a negative's bits and read
# back as 0: a floor meant to keep rows for ever would delete every one of them.
@pytest.mark.parametrize("args,field", [
    (("t", 2**63, "ts"), "min_keep_secs"),
    (("t", 1, "ts", 2**64 - 1, 1), "pressure_trigger_bytes"),
    (("t", 1, "ts", 1, 2**63), "pressure_target_bytes"),
    (("t", 1, "ts", None, None, 2**63 + 5), "interval_secs"),
])
def test_a_value_past_the_column_is_refused_and_stores_nothing(dsn, args, field):
    e = p.Engine(dsn, "node-signer")
    value = [a for a in args[1:] if isinstance(a, int) and a >= 2**63][0]
    with pytest.raises(p.Permanent) as refused:
        e.set_retention(*args)
    assert str(refused.value) == (f"invalid argument: {field} must be at most "
                                  f"9223372036854775807, got {value}")
    assert e.get_retention("t") is None
    e.set_retention("t", 2**63 - 1, "ts", 2**63 - 1, 2**63 - 1, 2**63 - 1)
    assert e.get_retention("t") == (
        '{"min_keep_secs":9223372036854775807,"time_column":"ts",'
        '"pressure_trigger_bytes":9223372036854775807,'
        '"pressure_target_bytes":9223372036854775807,"interval_secs":9223372036854775807}')


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_archive_windows_over_telemetry(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    table = "ruvevavuza_telemetry_metrics" if kind == "file" else "ruvevavuza.telemetry_metrics"
    ids = ["00000000-0000-4000-8000-00000000000" + str(i) for i in (1, 2, 3)]
    # Expired long ago; observed long ago but kept till 2999; observed in 2999.
    store.run(f"INSERT INTO {table} (metric_id, metric_name, tenant_id, value, observed_at, "
              f"expires_at) VALUES ('{ids[0]}', 'm', 't', 1, '2000-01-01T00:00:00Z', "
              f"'2000-01-02T00:00:00Z'), ('{ids[1]}', 'm', 't', 1, '2000-01-01T00:00:00Z', "
              f"'2999-01-01T00:00:00Z'), ('{ids[2]}', 'm', 't', 1, '2999-01-01T00:00:00Z', "
              "'2999-01-02T00:00:00Z')")
    modules = {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
               "federation_keys_expired": 0}
    # The default looks at each row's own expiry; a window at the observation time only.
    assert json.loads(e.maintenance_archive_expired()) == {
        "per_module": {**modules, "telemetry": 1}, "total_removed": 1}
    assert json.loads(e.maintenance_archive_expired(None)) == {
        "per_module": modules, "total_removed": 0}
    assert json.loads(e.maintenance_archive_expired(10 ** 10)) == {
        "per_module": modules, "total_removed": 0}  # 2000 is within three centuries
    assert json.loads(e.maintenance_archive_expired(0)) == {
        "per_module": {**modules, "telemetry": 1}, "total_removed": 1}
    report = json.loads(e.maintain())
    assert report["archive"] == {"per_module": modules, "total_removed": 0}
