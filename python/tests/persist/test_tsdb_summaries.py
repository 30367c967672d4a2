"""The time-series summaries through Engine on a SQLite file, SQLite in memory and PostgreSQL: the
typed consolidations of a tenant's tasks, traces, audit entries and conversations into summary
nodes (counts, half-open windows, the version of a rewritten node), the metric and typed summary
reads by window and key, the prune with its edges, and the refusals with their classes, texts
and order of checks."""

import inspect
import json
import re
import sqlite3
import subprocess

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal
from task_rows import task, thought

W0, W1 = "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"
METHODS = [
    ("tsdb_consolidate_tasks", "($self, req_json)"),
    ("tsdb_consolidate_traces", "($self, req_json)"),
    ("tsdb_consolidate_audit", "($self, req_json)"),
    ("tsdb_consolidate_conversations", "($self, req_json)"),
    ("tsdb_query_summaries", "($self, level, tenant_id, from_rfc3339, to_rfc3339)"),
    ("tsdb_get_summary", "($self, level, tenant_id, metric_name, period_start_rfc3339)"),
    ("tsdb_prune_summaries", "($self, level, tenant_id, before_rfc3339)"),
    ("tsdb_query_summary_nodes",
     "($self, node_type, level, tenant_id, from_rfc3339, to_rfc3339)"),
]
CONSOLIDATIONS = [name for name, _ in METHODS[:4]]


def request(tenant="occ", start=W0, end=W1, locked_by="worker", **extra):
    return json.dumps({"tenant_id": tenant, "period_start": start, "period_end": end,
                       "locked_by": locked_by, **extra})


def engine(store, tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def test_text_signatures(data_dir):
    for name, signature in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters)[1:] == [
            x.strip() for x in signature[1:-1].split(",")][1:]


@pytest.mark.parametrize("call,exc,text", [
    # The request is decoded first; its checks come in order tenant, window, locked_by.
    (lambda e: e.tsdb_consolidate_tasks("{}"), ValueError,
     "ConsolidationRequest decode: missing field `tenant_id` at line 1 column 2"),
    (lambda e: e.tsdb_consolidate_audit(request(level="Daily")), ValueError,
     "ConsolidationRequest decode: "),
    (lambda e: e.tsdb_consolidate_traces(request(tenant="", end=W0, locked_by="")), p.Permanent,
     "invalid argument: tenant_id required"),
    (lambda e: e.tsdb_consolidate_conversations(request(end=W0, locked_by="")), p.Permanent,
     "invalid argument: period_end must be > period_start"),
    (lambda e: e.tsdb_consolidate_tasks(request(locked_by="")), p.Permanent,
     "invalid argument: locked_by required"),
    # Level, then the instants in signature order, then in the store the node type, then the
    # window.
    (lambda e: e.tsdb_query_summary_nodes("tsdb_summary", "Basic", "t", "x", W0), ValueError,
     "unknown level: Basic"),
    (lambda e: e.tsdb_query_summaries("basic ", "t", W0, W1), ValueError, "unknown level: basic "),
    (lambda e: e.tsdb_query_summary_nodes("tsdb_summary", "basic", "t", "2026-03-01X00:00:00Z",
                                          "y"), ValueError,
     "from parse: input contains invalid characters"),
    (lambda e: e.tsdb_query_summaries("basic", "t", W0, "2026-03-01"), ValueError,
     "to parse: premature end of input"),
    (lambda e: e.tsdb_prune_summaries("daily", "t", W0 + " "), ValueError,
     "before parse: trailing input"),
    (lambda e: e.tsdb_get_summary("daily", "t", "cpu", "2026-13-01T00:00:00Z"), ValueError,
     "period_start parse: input is out of range"),
    (lambda e: e.tsdb_query_summary_nodes("tsdb_summary", "basic", "t", W1, W0), p.Permanent,
     "invalid argument: unknown summary node_type: tsdb_summary"),
    (lambda e: e.tsdb_query_summary_nodes("task_summary", "basic", "t", W1, W1), p.Permanent,
     "invalid argument: from (2026-03-02 00:00:00 UTC) must be < to (2026-03-02 00:00:00 UTC)"),
    (lambda e: e.tsdb_query_summaries("basic", "t", "2026-03-01T00:00:00.5Z", W0), p.Permanent,
     "invalid argument: from (2026-03-01 00:00:00.500 UTC) must be < to "
     "(2026-03-01 00:00:00 UTC)"),
])
def test_refusals_in_their_order(data_dir, tmp_path, call, exc, text):
    e = engine(record_stores.open_store("memory", tmp_path / "store"), tmp_path)
    with pytest.raises(exc) as refused:
        call(e)
    assert type(refused.value) is exc
    assert str(refused.value) == text if not text.endswith(": ") else \
        str(refused.value).startswith(text)
    # Nothing was written and the engine answers.
    assert e.tsdb_query_summary_nodes("task_summary", "basic", "occ", W0, W1) == "[]"


def correlation(store, n, action, occurrence="occ", correlation_type="service_interaction",
                at="2026-03-01T10:00:00.000000Z", actor=None):
    data = json.dumps({"actor_id": actor}) if actor else "{}"
    table = "fenralens.service_correlations" if store.kind == "postgres" else \
        "fenralens_service_correlations"
    return (f"INSERT INTO {table} (correlation_id, service_type, "
            "handler_name, action_type, request_data, correlation_type, timestamp, "
            "agent_occurrence_id) VALUES "
            f"('c{n}', 's', 'h', {literal(action)}, "
            f"{literal(data)}{'::jsonb' if store.kind == 'postgres' else ''}, "
            f"{literal(correlation_type)}, {literal(at)}, {literal(occurrence)})")


def nodes(e, node_type, tenant="occ", level="basic"):
    return json.loads(e.tsdb_query_summary_nodes(node_type, level, tenant, W0, W1))


def test_typed_consolidations_count_their_window(data_dir, store, tmp_path):
    e = engine(store, tmp_path)
    # A window with no records still writes its node.
    for name in CONSOLIDATIONS:
        assert getattr(e, name)(request()) == '{"summary_written":true,"source_rows":0}'
    assert nodes(e, "task_summary") == [{
        "by_status": {}, "consolidation_level": "basic", "mean_thought_depth": 0.0,
        "period_end": W1, "period_start": W0, "tenant_id": "occ", "total_tasks": 0}]
    assert nodes(e, "audit_summary")[0]["unique_actors"] == 0
    text = e.tsdb_query_summary_nodes("task_summary", "basic", "occ", W0, W1)
    assert '"mean_thought_depth":0.0' in text and " " not in text

    # Tasks in the window, at its start, at its end (not counted) and of another tenant.
    for task_id, status, at, occ in [("a", "pending", W0, "occ"),
                                     ("b", "pending", "2026-03-01T05:00:00Z", "occ"),
                                     ("c", "completed", "2026-03-01T06:00:00Z", "occ"),
                                     ("d", "pending", W1, "occ"),
                                     ("e", "pending", "2026-03-01T06:00:00Z", "other")]:
        e.task_upsert(task(task_id, status=status, created_at=at, updated_at=at,
                           agent_occurrence_id=occ))
    for thought_id, depth, at in [("h1", 1, "2026-03-01T01:00:00Z"),
                                  ("h2", 2, "2026-03-01T02:00:00Z"), ("h3", 9, W1)]:
        e.thought_upsert(thought(thought_id, "a", thought_depth=depth, created_at=at,
                                 updated_at=at))
    assert e.tsdb_consolidate_tasks(request(level="daily")) == \
        '{"summary_written":true,"source_rows":3}'
    # The same window start rewrites the one node, whatever its level: version 2.
    assert nodes(e, "task_summary") == []
    [summary] = nodes(e, "task_summary", level="daily")
    assert summary["by_status"] == {"completed": 1, "pending": 2}
    assert summary["mean_thought_depth"] == 1.5 and summary["total_tasks"] == 3
    if store.kind != "memory":
        table = "ruvevavuza_nodes" if store.dialect == "sqlite" else "ruvevavuza.nodes"
        assert node_rows(store, table) == [
            ("tsdb:task_summary:occ:2026-03-01T00:00:00+00:00", 2, "worker", "daily",
             "task_summary_v1.6.2")]

    # Audit entries: the trust grants of tenant "occ" are its chain's entries.
    for n in range(3):
        e.grant_trust("occ", "grantee-%d" % n, "technical", "*", None, "r")
    window = dict(start="2026-01-01T00:00:00Z", end="2099-01-01T00:00:00Z")
    assert json.loads(e.tsdb_consolidate_audit(request(**window)))["source_rows"] == 3
    [audit] = json.loads(e.tsdb_query_summary_nodes("audit_summary", "basic", "occ",
                                                    "2026-01-01T00:00:00Z",
                                                    "2026-01-01T00:00:01Z"))
    assert (audit["by_action_type"], audit["unique_actors"], audit["total_events"]) == (
        {"trust_granted": 3}, 1, 3)


def query(store, sql):
    """Rows of a statement run past the engine."""
    if store.dialect == "sqlite":
        path = store.dsn.split("sqlite://", 1)[1].lstrip("/")
        with sqlite3.connect("/" + path) as db:
            return db.execute(sql).fetchall()
    out = subprocess.run(["psql", "-At", "-F", "|", store.dsn, "-c", sql], check=True,
                         capture_output=True, text=True).stdout.split()
    return [tuple(int(v) if v.isdigit() else v for v in line.split("|")) for line in out]


def node_rows(store, table):
    sql = (f"SELECT node_id, version, updated_by, consolidation_level, persist_row_hash FROM "
           f"{table} WHERE node_type = 'task_summary'")
    return query(store, sql)


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_trace_and_conversation_correlations(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = engine(store, tmp_path)
    store.run(
        correlation(store, 1, "speak", correlation_type="trace", actor="alice"),
        correlation(store, 2, "SPEAK_action", actor="alice"),
        correlation(store, 3, "Observe", actor="bob"),
        correlation(store, 4, "observe_action"),
        correlation(store, 5, "tool", correlation_type="trace"),
        correlation(store, 6, "tool", correlation_type="trace", at=W1),
        correlation(store, 7, "tool", correlation_type="trace", at=W0.replace("Z", ".000000Z")),
        correlation(store, 8, "speak", occurrence="other"))
    assert e.tsdb_consolidate_traces(request()) == '{"summary_written":true,"source_rows":3}'
    assert nodes(e, "trace_summary")[0]["by_action_type"] == {"speak": 1, "tool": 2}
    assert e.tsdb_consolidate_conversations(request()) == \
        '{"summary_written":true,"source_rows":4}'
    [conversation] = nodes(e, "conversation_summary")
    assert (conversation["total_messages"], conversation["unique_actors"]) == (4, 2)
    assert list(conversation) == sorted(conversation)


def test_a_window_start_below_the_microsecond(data_dir, store, tmp_path):
    e = engine(store, tmp_path)
    start = "2026-03-01T12:00:00.123456789Z"
    e.tsdb_consolidate_traces(request(start=start))
    [summary] = json.loads(e.tsdb_query_summary_nodes("trace_summary", "basic", "occ", W0, W1))
    assert summary["period_start"] == "2026-03-01T12:00:00.123456Z"
    assert summary["period_end"] == W1
    if store.kind != "memory":
        # PostgreSQL keys the node by the start as given, SQLite by the start cut to microseconds.
        table = "ruvevavuza.nodes" if store.kind == "postgres" else "ruvevavuza_nodes"
        digits = "123456789" if store.kind == "postgres" else "123456"
        assert query(store, f"SELECT node_id FROM {table} WHERE node_type = 'trace_summary'") == \
            [(f"tsdb:trace_summary:occ:2026-03-01T12:00:00.{digits}+00:00",)]


def metric(e, name, start, end, tenant="t", level=None):
    e.telemetry_record_metric(json.dumps({"metric_name": name, "tenant_id": tenant,
                                          "value": 2.0, "observed_at": start}))
    req = {"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": "w"}
    if level:
        req["level"] = level
    assert json.loads(e.telemetry_consolidate_period(json.dumps(req)))["summaries_written"] >= 1


def test_metric_summaries_read_by_window_and_key_and_pruned(data_dir, store, tmp_path):
    e = engine(store, tmp_path)
    assert e.tsdb_query_summaries("basic", "t", W0, W1) == "[]"
    metric(e, "mem", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z")
    metric(e, "cpu", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z")
    metric(e, "cpu", "2026-03-01T07:00:00Z", "2026-03-01T08:00:00Z")
    metric(e, "cpu", W0, "2026-03-01T01:00:00Z")
    metric(e, "cpu", W1, "2026-03-02T01:00:00Z")
    metric(e, "cpu", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z", tenant="u")
    metric(e, "cpu", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z", level="daily")
    daily = e.tsdb_query_summaries("daily", "t", W0, W1)
    assert len(json.loads(daily)) >= 1
    listed = json.loads(e.tsdb_query_summaries("basic", "t", W0, W1))
    # From is inclusive, to exclusive; by start, then metric name.
    assert [(s["period_start"], s["metric_name"]) for s in listed] == [
        (W0, "cpu"), ("2026-03-01T06:00:00Z", "cpu"), ("2026-03-01T06:00:00Z", "mem"),
        ("2026-03-01T07:00:00Z", "cpu")]
    assert list(listed[0]) == ["metric_name", "tenant_id", "period_start", "period_end", "sum",
                               "min", "max", "avg", "count", "unique_label_combinations",
                               "consolidation_level"]
    # The key's period start in any offset, digits below the microsecond making no difference.
    one = e.tsdb_get_summary("basic", "t", "cpu", "2026-03-01T08:00:00.0000001+02:00")
    assert json.loads(one) == listed[1]
    assert e.tsdb_get_summary("basic", "t", "cpu", "2026-03-01T06:00:01Z") is None
    assert e.tsdb_get_summary("weekly", "t", "cpu", "2026-03-01T06:00:00Z") is None

    # The prune: summaries that ended strictly before the bound, of the level and tenant only.
    assert e.tsdb_prune_summaries("basic", "t", "2026-03-01T00:00:00Z") == 0
    assert e.tsdb_prune_summaries("basic", "t", "2026-03-01T07:00:00Z") == 1
    left = [(s["period_start"], s["metric_name"])
            for s in json.loads(e.tsdb_query_summaries("basic", "t", W0, W1))]
    assert left == [("2026-03-01T06:00:00Z", "cpu"), ("2026-03-01T06:00:00Z", "mem"),
                    ("2026-03-01T07:00:00Z", "cpu")]
    assert e.tsdb_prune_summaries("basic", "t", "2026-03-03T00:00:00Z") == 4
    assert e.tsdb_query_summaries("basic", "t", W0, "2026-03-03T00:00:00Z") == "[]"
    assert len(json.loads(e.tsdb_query_summaries("basic", "u", W0, W1))) == 1
    assert e.tsdb_query_summaries("daily", "t", W0, W1) == daily
    # Typed summaries are never pruned.
    e.tsdb_consolidate_tasks(request(tenant="t", end="2026-03-01T01:00:00Z"))
    assert e.tsdb_prune_summaries("basic", "t", "2099-01-01T00:00:00Z") == 0
    assert len(nodes(e, "task_summary", tenant="t")) == 1


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_the_prune_takes_the_edges_of_its_scope_with_it(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path / "store")
    e = engine(store, tmp_path)
    metric(e, "cpu", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z")
    metric(e, "cpu", "2026-03-01T07:00:00Z", "2026-03-01T08:00:00Z")
    first = "tsdb:basic:t:cpu:2026-03-01T06:00:00+00:00"
    edges = "ruvevavuza.edges" if kind == "postgres" else "ruvevavuza_edges"
    nodes_table = "ruvevavuza.nodes" if kind == "postgres" else "ruvevavuza_nodes"
    other = "'11111111-1111-4111-8111-111111111111'" if kind == "postgres" else "'e-other'"
    store.run(
        f"INSERT INTO {nodes_table} (node_id, scope, node_type, attributes, version, "
        "updated_by) VALUES ('n', 'LOCAL', 'concept', '{}', 1, 'test')",
        f"INSERT INTO {edges} (edge_id, source_node_id, target_node_id, scope, relationship, "
        f"attributes) VALUES ({other}, {literal(first)}, 'n', 'LOCAL', 'MENTIONS', '{{}}')")
    assert edge_ids(store, edges) == [("ENVIRONMENT", first), ("LOCAL", first)]
    # A summary that ends exactly at the bound stays.
    assert e.tsdb_prune_summaries("basic", "t", "2026-03-01T07:00:00Z") == 0
    assert e.tsdb_prune_summaries("basic", "t", "2026-03-01T07:30:00Z") == 1
    # The TEMPORAL_NEXT edge from the pruned summary went with it; the edge of another scope that
    # names it stays.
    assert edge_ids(store, edges) == [("LOCAL", first)]


def edge_ids(store, table):
    return query(store, f"SELECT scope, source_node_id FROM {table} ORDER BY scope")


def test_an_undecodable_summary_fails_the_read_and_the_prune_keeps_everything(data_dir,
                                                                               tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e = engine(store, tmp_path)
    metric(e, "cpu", "2026-03-01T06:00:00Z", "2026-03-01T07:00:00Z")
    # A member outside MetricSummary is not returned.
    store.run("UPDATE ruvevavuza_nodes SET attributes = json_set(attributes, '$.extra', 1) "
              "WHERE node_type = 'tsdb_summary'")
    [summary] = json.loads(e.tsdb_query_summaries("basic", "t", W0, W1))
    assert "extra" not in summary and summary["sum"] == 2.0
    store.run("UPDATE ruvevavuza_nodes SET attributes = json_remove(attributes, '$.sum') "
              "WHERE node_type = 'tsdb_summary'")
    for call in (lambda: e.tsdb_query_summaries("basic", "t", W0, W1),
                 lambda: e.tsdb_get_summary("basic", "t", "cpu", "2026-03-01T06:00:00Z")):
        with pytest.raises(p.Transient) as refused:
            call()
        assert re.match(r"^backend: MetricSummary decode: .* \(raw=\{.*\}\)$",
                        str(refused.value)), str(refused.value)
    # A prune that fails on its edges deletes no node.
    store.run("ALTER TABLE ruvevavuza_edges RENAME TO ruvevavuza_edges_gone")
    with pytest.raises(p.Transient, match="^backend: prune_summaries cascade edges: "):
        e.tsdb_prune_summaries("basic", "t", "2099-01-01T00:00:00Z")
    store.run("ALTER TABLE ruvevavuza_edges_gone RENAME TO ruvevavuza_edges")
    assert e.tsdb_prune_summaries("basic", "t", "2099-01-01T00:00:00Z") == 1
