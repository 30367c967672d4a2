"""Engine.run_legacy_graph_migration: its signature and refusals, and a run over a small legacy
graph (planted by hand in the legacy tables) on a SQLite file and on PostgreSQL, run twice: the
report's counts and outcome, the nodes and edges as the graph then holds them (edge ids as
Python's uuid5 in the OID namespace derives them from a legacy id that is no UUID), and a second
run that writes nothing."""

import json
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed

ZEROS = {"outcome": "ok", "nodes_read": 0, "nodes_written": 0, "nodes_skipped_already_present": 0,
         "nodes_skipped_too_large": 0, "edges_read": 0, "edges_written": 0,
         "edges_skipped_already_present": 0, "edges_skipped_dangling_fk": 0, "errors": 0}

LEGACY = {
    "sqlite": [
        "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json "
        "TEXT, version INTEGER, updated_by TEXT, updated_at TEXT, created_at TEXT)",
        "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, "
        "scope TEXT, relationship TEXT, weight REAL, attributes_json TEXT, created_at TEXT)"],
    "postgres": [
        "CREATE SCHEMA old_agent",
        "CREATE TABLE old_agent.graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, "
        "attributes_json JSONB, version INTEGER, updated_by TEXT, updated_at TIMESTAMPTZ, "
        "created_at TIMESTAMPTZ)",
        "CREATE TABLE old_agent.graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id "
        "TEXT, scope TEXT, relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, "
        "created_at TEXT)"],
}
EDGE_UUID = "0b7ad3f2-61f3-4c34-9b0e-2f1f0c1d5e6a"


def plant(store):
    prefix = "old_agent." if store.dialect == "postgres" else ""
    at = "'2026-01-02 03:04:05'"
    store.run(*LEGACY[store.dialect],
              f"INSERT INTO {prefix}graph_nodes VALUES "
              f"('alice', 'identity', 'person', '{{\"b\":1,\"a\":2}}', 3, 'ops', {at}, {at}), "
              f"('bob', 'LOCAL', 'person', NULL, 0, NULL, {at}, {at}), "
              f"('carol', 'Identity', 'person', '{{}}', 1, 'ops', {at}, {at}), "
              f"('dave', 'global', 'person', '{{}}', 1, 'ops', {at}, {at})",
              f"INSERT INTO {prefix}graph_edges VALUES "
              f"('edge-1', 'alice', 'carol', 'IDENTITY', 'knows', 0.5, '{{}}', "
              "'2026-01-02T03:04:05Z'), "
              f"('{EDGE_UUID}', 'carol', 'alice', 'identity', 'knows', 1, NULL, "
              "'2026-01-02T03:04:05Z'), "
              "('edge-3', 'alice', 'zed', 'IDENTITY', 'knows', 1, NULL, '2026-01-02T03:04:05Z')")
    return {"legacy_schema": "old_agent"} if store.dialect == "postgres" else {}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_signature_and_argument_refusals(engine):
    method = p.Engine.run_legacy_graph_migration
    assert method.__text_signature__ == "($self, options_json)"
    refused_open_and_closed(engine, "run_legacy_graph_migration", (b"{}",), {}, TypeError, None,
                            "options_json")


@pytest.mark.parametrize("options,text", [
    ("{", "LegacyMigrationOptions decode: ..."),
    ('{"dry_run": 1}', "LegacyMigrationOptions decode: ..."),
    ('{"stop_after_errors": -1}', "LegacyMigrationOptions decode: ..."),
    ('{"attributes_cap_bytes": -1}', "LegacyMigrationOptions decode: ..."),
    ('{"dry_run": true, "dry_run": false}', "LegacyMigrationOptions decode: ..."),
])
def test_options_that_do_not_decode(engine, options, text):
    with pytest.raises(ValueError) as refused:
        engine.run_legacy_graph_migration(options)
    assert str(refused.value).startswith(text[:-3]), str(refused.value)
    assert json.loads(engine.run_legacy_graph_migration("{}")) == ZEROS


@pytest.mark.parametrize("kind,schema,cls,text", [
    ("memory", "legacy", p.Permanent, 'invalid argument: SQLite has no schema namespace; '
     'legacy_schema must be "public" (got "legacy")'),
    ("postgres", "Public", p.Permanent, "invalid argument: legacy_schema must start with "
     "lowercase letter or underscore (got 'P')"),
    ("postgres", "a" * 64, p.Permanent,
     "invalid argument: legacy_schema length out of range: 64 (must be 1..=63)"),
    ("postgres", "old-agent", p.Permanent,
     "invalid argument: legacy_schema contains invalid character '-'"),
    ("postgres", "nowhere", p.Transient, "backend: ..."),
])
def test_schema_refusals(data_dir, tmp_path, kind, schema, cls, text):
    e = p.Engine(record_stores.open_store(kind, tmp_path).dsn, "node-signer")
    with pytest.raises(cls) as refused:
        e.run_legacy_graph_migration(json.dumps({"legacy_schema": schema}))
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_run_and_its_second_run(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    options = plant(store)

    dry = json.loads(e.run_legacy_graph_migration(json.dumps({**options, "dry_run": True})))
    assert (dry["nodes_read"], dry["nodes_written"], dry["edges_read"], dry["edges_written"]) \
        == (4, 0, 3, 0)
    assert e.ruvevavuza_get_node("alice", "IDENTITY") is None

    first = json.loads(e.run_legacy_graph_migration(json.dumps(options)))
    assert first == {**ZEROS, "outcome": "partial", "nodes_read": 4, "nodes_written": 3,
                     "edges_read": 3, "edges_written": 2, "edges_skipped_dangling_fk": 1,
                     "errors": 1, "first_error_at_node_id": "dave",
                     "first_error_message": first["first_error_message"]}
    assert first["first_error_message"].startswith("scope normalize: ")
    assert "unknown legacy scope: " in first["first_error_message"]
    assert "global" in first["first_error_message"]
    alice = json.loads(e.ruvevavuza_get_node("alice", "IDENTITY"))
    assert alice["attributes"] == {"a": 2, "b": 1} and alice["version"] >= 1
    assert json.loads(e.ruvevavuza_get_node("bob", "LOCAL"))["updated_by"] == \
        "legacy_unattributed"
    edges = json.loads(e.ruvevavuza_get_edges_for_node("alice", "IDENTITY", "both", None))
    assert sorted(edge["edge_id"] for edge in edges) == sorted(
        [str(uuid.uuid5(uuid.NAMESPACE_OID, "edge-1")), EDGE_UUID])
    graph = (e.ruvevavuza_count_edges("IDENTITY"),
             e.ruvevavuza_get_edges_for_node("alice", "IDENTITY", "both", None),
             e.ruvevavuza_get_node("alice", "IDENTITY"), e.ruvevavuza_get_node("carol",
                                                                                "IDENTITY"))

    second = json.loads(e.run_legacy_graph_migration(json.dumps(options)))
    assert (second["nodes_written"], second["edges_written"]) == (0, 0)
    assert second["nodes_skipped_already_present"] == 3
    assert second["edges_skipped_already_present"] == 2
    assert second["edges_skipped_dangling_fk"] == 1  # its end node is still missing
    assert (e.ruvevavuza_count_edges("IDENTITY"),
            e.ruvevavuza_get_edges_for_node("alice", "IDENTITY", "both", None),
            e.ruvevavuza_get_node("alice", "IDENTITY"),
            e.ruvevavuza_get_node("carol", "IDENTITY")) == graph
