"""The telemetry store through Engine: observations recorded and paged newest first with a keyset
cursor, filters, the refusals and their order, and period rollups into summary nodes under the
consolidation lock, on a SQLite file, SQLite in memory and PostgreSQL."""

import inspect
import json
import sqlite3
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import spins_while

T = "2026-03-01T00:00:00Z"


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def stamp(seconds):
    return "2026-03-01T%02d:%02d:%02dZ" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def obs(tenant="t", name="cpu", value=1.0, at=T, **extra):
    return json.dumps({"metric_name": name, "tenant_id": tenant, "value": value,
                       "observed_at": at, **extra})


def page(e, flt, cursor=None, limit=50):
    return json.loads(e.telemetry_list_metrics(json.dumps(flt), cursor and json.dumps(cursor),
                                               limit))


METHODS = [
    ("telemetry_record_metric", "($self, obs_json)"),
    ("telemetry_list_metrics", "($self, filter_json, cursor_json, limit)"),
    ("telemetry_consolidate_period", "($self, req_json)"),
]


def test_signatures_and_argument_refusals(data_dir):
    for name, signature in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters) == [
            x.strip() for x in signature[1:-1].replace("$self", "self").split(",")]
    e = p.Engine("sqlite::memory:", "node-signer")
    cases = [
        (lambda: e.telemetry_record_metric(), TypeError,
         "telemetry_record_metric() missing required argument 'obs_json' (pos 1)"),
        (lambda: e.telemetry_list_metrics("{}", None), TypeError,
         "telemetry_list_metrics() missing required argument 'limit' (pos 3)"),
        (lambda: e.telemetry_list_metrics("{}", 1, 5), TypeError,
         "telemetry_list_metrics() argument 'cursor_json' must be str, not int"),
        (lambda: e.telemetry_list_metrics("{}", None, 2 ** 63), OverflowError, None),
        (lambda: e.telemetry_consolidate_period(b"{}"), TypeError,
         "telemetry_consolidate_period() argument 'req_json' must be str, not bytes"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text:
            assert str(info.value) == text
    e.close()
    for call in (lambda: e.telemetry_record_metric(obs()),
                 lambda: e.telemetry_list_metrics('{"tenant_id":"t"}', None, 1),
                 lambda: e.telemetry_consolidate_period("{}")):
        with pytest.raises(p.EngineClosed):
            call()


REFUSALS = [
    # (call, exception, text); decoding refusals come before any store check.
    (("record", "{"), ValueError, "MetricObservation decode: "),
    (("record", '{"metric_name":"m","tenant_id":"t","value":"1","observed_at":"%s"}' % T),
     ValueError, "MetricObservation decode: "),
    (("record", '{"metric_name":"m","metric_name":"n","tenant_id":"t","value":1,'
                '"observed_at":"%s"}' % T), ValueError,
     "MetricObservation decode: duplicate field `metric_name` at line 1 column 32"),
    (("record", obs(tenant="")), p.Permanent, "invalid argument: tenant_id required"),
    (("record", obs(tenant="", name="")), p.Permanent, "invalid argument: tenant_id required"),
    (("record", obs(name="")), p.Permanent, "invalid argument: metric_name required"),
    (("record", obs(labels={"k": "x" * 5000})), p.Permanent,
     "invalid argument: labels too large: 5008 bytes exceeds cap of 4096"),
    (("record", obs(metric_id="nope")), p.Permanent, "invalid argument: metric_id parse: "),
    (("list", "[]", None, 5), ValueError, "MetricFilter decode: "),
    (("list", '{"tenant_id":"t"}', "", 5), ValueError, "MetricCursor decode: "),
    (("list", '{"tenant_id":""}', None, 0), p.Permanent,
     "invalid argument: tenant_id is required (no cross-tenant reads)"),
    (("list", '{"tenant_id":"t"}', None, 0), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 0"),
    (("list", '{"tenant_id":"t"}', None, -5), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got -5"),
    (("list", '{"tenant_id":"t"}', None, 10001), p.Permanent,
     "invalid argument: limit must be in [1, 10000], got 10001"),
    (("list", '{"tenant_id":"t","labels_contains":["a"]}',
      '{"version":"1.0","last_ts":"%s","last_id":"x"}' % T, 5), p.Permanent,
     "invalid argument: labels_contains must be a JSON object"),
    (("list", '{"tenant_id":"t"}', '{"version":"1.0","last_ts":"%s","last_id":"x"}' % T, 5),
     p.Permanent, "invalid argument: MetricCursor version 1.0 unsupported"),
    (("list", '{"tenant_id":"t"}', '{"version":"v1","last_ts":"%s","last_id":"abc"}' % T, 5),
     p.Permanent, "invalid argument: last_id parse: "),
    (("consolidate", '{"tenant_id":"t"}'), ValueError, "ConsolidationRequest decode: "),
    (("consolidate", json.dumps(["t", T, T, "w", "hourly"])), ValueError,
     "ConsolidationRequest decode: "),
    (("consolidate", json.dumps(["", T, T, ""])), p.Permanent,
     "invalid argument: tenant_id required"),
    (("consolidate", json.dumps(["t", T, T, ""])), p.Permanent,
     "invalid argument: period_end must be > period_start"),
    (("consolidate", json.dumps(["t", T, stamp(1), ""])), p.Permanent,
     "invalid argument: locked_by required"),
]


@pytest.mark.parametrize("call,exc,text", REFUSALS)
def test_refusals_name_the_first_fault_and_store_nothing(data_dir, call, exc, text):
    e = p.Engine("sqlite::memory:", "node-signer")
    kind, *args = call
    method = {"record": e.telemetry_record_metric, "list": e.telemetry_list_metrics,
              "consolidate": e.telemetry_consolidate_period}[kind]
    with pytest.raises(exc) as refused:
        method(*args)
    assert type(refused.value) is exc
    assert str(refused.value).startswith(text)
    if not text.endswith(": "):
        assert str(refused.value) == text
    assert page(e, {"tenant_id": "t"})["items"] == []


def test_the_label_cap_comes_from_the_environment(data_dir, monkeypatch):
    monkeypatch.setenv("FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES", "10")
    e = p.Engine("sqlite::memory:", "node-signer")
    e.telemetry_record_metric(obs(labels={"a": 1}))  # {"a":1} is 7 bytes
    with pytest.raises(p.Permanent, match=r"^invalid argument: labels too large: 13 bytes "
                                          r"exceeds cap of 10$"):
        e.telemetry_record_metric(obs(labels={"a": "xxxxx"}))
    monkeypatch.setenv("FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES", "many")
    e.telemetry_record_metric(obs(labels={"a": "x" * 4000}))


def test_pages_walk_every_observation_once_newest_first(data_dir, store, tmp_path):
    e = p.Engine(store.dsn, "node-signer")
    ids = set()
    for n in range(120):
        metric_id = str(uuid.uuid4())
        ids.add(metric_id)
        # Three observations share each instant: the id orders them.
        e.telemetry_record_metric(obs(value=n, at=stamp(n // 3), metric_id=metric_id))
    e.telemetry_record_metric(obs(tenant="other"))
    seen, cursor, sizes = [], None, []
    while True:
        got = page(e, {"tenant_id": "t"}, cursor, 50)
        sizes.append(len(got["items"]))
        seen += got["items"]
        if "next_cursor" not in got:
            break
        cursor = got["next_cursor"]
        assert list(cursor) == ["version", "last_ts", "last_id"] and cursor["version"] == "v1"
    assert sizes == [50, 50, 20]
    assert {x["metric_id"] for x in seen} == ids and len(seen) == 120
    keys = [(x["observed_at"], x["metric_id"]) for x in seen]
    assert keys == sorted(keys, reverse=True)
    first = seen[0]
    assert list(first) == ["metric_id", "metric_name", "tenant_id", "value", "labels",
                           "observed_at", "expires_at"]
    assert first["labels"] is None and first["expires_at"] == "2026-03-02T00:00:39Z"
    # A full last page still carries a cursor; the page after it is empty.
    got = page(e, {"tenant_id": "t"}, None, 60)
    got = page(e, {"tenant_id": "t"}, got["next_cursor"], 60)
    assert len(got["items"]) == 60 and "next_cursor" in got
    assert page(e, {"tenant_id": "t"}, got["next_cursor"], 60) == {"items": []}
    # The same metric_id a second time is refused by the store.
    with pytest.raises(p.Transient) as refused:
        e.telemetry_record_metric(obs(metric_id=first["metric_id"]))
    assert str(refused.value).startswith("backend: record_metric: ")


def test_filters(data_dir, store, tmp_path):
    e = p.Engine(store.dsn, "node-signer")
    rows = [("cpu", 0, {"host": "a", "dc": "x"}), ("cpu", 10, {"host": 1}),
            ("mem", 20, {"host": "a", "n": {"z": 1, "y": [1, 2]}}), ("cpu", 30, None),
            ("cpu", 40, {"host": "a", "ok": True, "v": 2})]
    for name, at, labels in rows:
        extra = {"labels": labels} if labels is not None else {}
        e.telemetry_record_metric(obs(name=name, at=stamp(at), value=at, **extra))

    def values(**flt):
        return [x["value"] for x in page(e, {"tenant_id": "t", **flt})["items"]]

    assert values() == [40, 30, 20, 10, 0]
    assert values(metric_name="mem") == [20]
    assert values(observed_after=stamp(10), observed_before=stamp(30)) == [20, 10]
    assert values(observed_after=stamp(10), observed_before=stamp(10)) == []
    assert values(labels_contains={"host": "a"}) == [40, 20, 0]
    assert values(labels_contains={"host": 1}) == [10]
    assert values(labels_contains={"host": "a", "dc": "x"}) == [0]
    assert values(labels_contains={"ok": True, "v": 2.0}) == [40]
    assert values(labels_contains={"n": {"y": [1, 2], "z": 1}}) == [20]
    assert values(labels_contains={}) == [40, 30, 20, 10, 0]
    assert values(metric_name=None, labels_contains=None) == [40, 30, 20, 10, 0]
    # The array form: the values in declaration order, only the tenant required.
    assert [x["value"] for x in json.loads(e.telemetry_list_metrics(
        json.dumps(["t", "cpu", stamp(5)]), None, 10))["items"]] == [40, 30, 10]


def consolidate(e, start, end, level=None, tenant="t", worker="w1"):
    req = {"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": worker}
    if level:
        req["level"] = level
    text = e.telemetry_consolidate_period(json.dumps(req))
    return json.loads(text)


def test_rollups_write_summaries_link_them_and_take_the_raw_rows(data_dir, store, tmp_path):
    e = p.Engine(store.dsn, "node-signer")
    hour = 3600
    for n, value in enumerate([1.0, 5.0, 3.0]):
        e.telemetry_record_metric(obs(value=value, at=stamp(n * 60), labels={"h": n % 2}))
    e.telemetry_record_metric(obs(name="mem", value=7.0, at=stamp(120)))
    e.telemetry_record_metric(obs(value=2.0, at=stamp(6 * hour + 5)))
    first = consolidate(e, stamp(0), stamp(6 * hour))
    assert first == {"metrics_consolidated": 4, "summaries_written": 2, "edges_created": 0,
                     "raw_metrics_deleted": 4, "ran": True, "broke_stale_lock": False}
    assert [x["value"] for x in page(e, {"tenant_id": "t"})["items"]] == [2.0]
    second = consolidate(e, stamp(6 * hour), stamp(12 * hour))
    assert (second["summaries_written"], second["edges_created"]) == (1, 1)
    # The daily rollup reads the basic summaries inside its window.
    daily = consolidate(e, stamp(0), "2026-03-02T00:00:00Z", "daily")
    assert daily == {"metrics_consolidated": 5, "summaries_written": 2, "edges_created": 0,
                     "raw_metrics_deleted": 0, "ran": True, "broke_stale_lock": False}
    # Re-running a window rewrites its nodes (a new version) and links nothing twice.
    again = consolidate(e, stamp(6 * hour), stamp(12 * hour))
    assert again["metrics_consolidated"] == 0 and again["summaries_written"] == 0
    if store.kind == "memory":
        return
    if store.dialect == "sqlite":
        db = sqlite3.connect(store.dsn[len("sqlite:///"):])
        rows = db.execute("SELECT node_id, attributes, version, consolidation_level, "
                          "persist_row_hash FROM ruvevavuza_nodes ORDER BY node_id").fetchall()
        edges = db.execute("SELECT source_node_id, target_node_id, relationship, scope FROM "
                           "ruvevavuza_edges").fetchall()
        summary = json.loads(rows[0][1])
        assert rows[0][0] == "tsdb:basic:t:cpu:2026-03-01T00:00:00+00:00"
        assert list(summary) == ["metric_name", "tenant_id", "period_start", "period_end", "sum",
                                 "min", "max", "avg", "count", "unique_label_combinations",
                                 "consolidation_level"]
        assert summary == {"metric_name": "cpu", "tenant_id": "t",
                           "period_start": "2026-03-01T00:00:00Z",
                           "period_end": "2026-03-01T06:00:00Z", "sum": 9.0, "min": 1.0,
                           "max": 5.0, "avg": 3.0, "count": 3, "unique_label_combinations": 2,
                           "consolidation_level": "basic"}
        assert rows[0][4] == "tsdb_summary_v0.8.2"
        assert edges == [("tsdb:basic:t:cpu:2026-03-01T00:00:00+00:00",
                          "tsdb:basic:t:cpu:2026-03-01T06:00:00+00:00", "TEMPORAL_NEXT",
                          "ENVIRONMENT")]
        daily_cpu = [json.loads(r[1]) for r in rows if r[0].startswith("tsdb:daily:t:cpu")]
        assert daily_cpu[0]["count"] == 4 and daily_cpu[0]["sum"] == 11.0
        assert daily_cpu[0]["min"] == 1.0 and daily_cpu[0]["avg"] == 2.75


def test_the_lock_excludes_a_second_worker_until_it_is_stale(data_dir, store, tmp_path):
    if store.kind == "memory":
        pytest.skip("the lock row is written past the engine")
    e = p.Engine(store.dsn, "node-signer")
    e.telemetry_record_metric(obs())
    locks = "ruvevavuza_consolidation_locks"
    if store.dialect == "postgres":
        locks = "ruvevavuza.consolidation_locks"
        at = lambda seconds: f"NOW() - INTERVAL '{seconds} seconds'"
        start = f"'{T}'"
    else:
        at = lambda seconds: f"strftime('%Y-%m-%d %H:%M:%f', 'now', '-{seconds} seconds')"
        start = "'2026-03-01T00:00:00.000000Z'"
    store.run(f"INSERT INTO {locks} (period_start, period_end, tenant_id, locked_by, locked_at) "
              f"VALUES ({start}, {start.replace('T00', 'T06')}, 't', 'other', {at(600)})")
    held = {"metrics_consolidated": 0, "summaries_written": 0, "edges_created": 0,
            "raw_metrics_deleted": 0, "ran": False, "broke_stale_lock": False}
    assert consolidate(e, T, stamp(6 * 3600)) == held
    assert consolidate(e, T, "2026-03-02T00:00:00Z", "daily") == held  # the level is no key
    store.run(f"UPDATE {locks} SET locked_at = {at(7200)}")
    taken = consolidate(e, T, stamp(6 * 3600))
    assert (taken["ran"], taken["broke_stale_lock"], taken["metrics_consolidated"]) == (
        True, True, 1)
    # The run released the lock: the next run takes it at once.
    assert consolidate(e, T, stamp(6 * 3600))["ran"] is True


def test_the_methods_release_the_interpreter_lock(data_dir, tmp_path):
    e = p.Engine("sqlite:///" + str(tmp_path / "t.db"), "node-signer")

    def work():
        for n in range(300):
            e.telemetry_record_metric(obs(value=n, at=stamp(n)))
        e.telemetry_list_metrics('{"tenant_id":"t"}', None, 10000)
        e.telemetry_consolidate_period(json.dumps(["t", T, stamp(3600), "w"]))

    assert spins_while(work) > 1000
