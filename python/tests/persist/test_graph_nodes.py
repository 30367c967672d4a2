"""The graph memory's node reads end to end on a SQLite file and on PostgreSQL (and, where no
row is needed, on SQLite in memory): the node's JSON form, scopes, the filter members and where
the two dialects differ, newest-first pages and their cursors, type counts. No door of these
reads writes nodes, so the rows are written past the engine, as a writer would store them."""

import json

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

T1, T2, T3 = ("2026-01-01T00:00:01.000000Z", "2026-01-01T00:00:02.000000Z",
              "2026-01-01T00:00:03.000000Z")


@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    return p.Engine(store.dsn, "node-signer")


def put_node(store, node_id, node_type, attributes, updated_at, scope="LOCAL", version=1,
             signature=None, verified=False):
    nodes = "ruvevavuza_nodes" if store.dialect == "sqlite" else "ruvevavuza.nodes"
    value = lambda v: literal(v) if v is not None else "NULL"
    flag = ("1" if verified else "0") if store.dialect == "sqlite" else str(verified).upper()
    store.run(
        f"INSERT INTO {nodes} (node_id, scope, node_type, attributes, version, updated_by, "
        "updated_at, created_at, signature, signing_key_id, signature_verified) VALUES "
        f"({literal(node_id)}, {literal(scope)}, {literal(node_type)}, "
        f"{literal(json.dumps(attributes, separators=(',', ':'), sort_keys=True))}, {version}, "
        f"'writer', {literal(updated_at)}, {literal(T1)}, {value(signature)}, "
        f"{value(signature and 'key-1')}, {flag})")


def page(e, filter_, cursor=None, limit=100):
    return json.loads(e.ruvevavuza_query_nodes(json.dumps(filter_), cursor, limit))


def ids(e, filter_):
    listed = [n["node_id"] for n in page(e, filter_)["items"]]
    assert e.ruvevavuza_count_nodes(json.dumps(filter_)) == len(listed)
    return listed


def test_a_node_reads_back_in_its_json_form_and_only_in_its_scope(engine, store):
    put_node(store, "agent:self", "identity", {"b": 1.50, "a": [True, None]}, T2, version=3,
             signature="c2ln", verified=True)
    put_node(store, "agent:self", "identity", {}, T1, scope="IDENTITY")
    assert engine.ruvevavuza_get_node("agent:self", "LOCAL") == (
        '{"node_id":"agent:self","scope":"LOCAL","node_type":"identity",'
        '"attributes":{"a":[true,null],"b":1.5},"version":3,"updated_by":"writer",'
        '"updated_at":"2026-01-01T00:00:02Z","created_at":"2026-01-01T00:00:01Z",'
        '"signature":"c2ln","signing_key_id":"key-1","signature_verified":true}')
    # No signature: both signature members are left out; the flag is always written.
    other = json.loads(engine.ruvevavuza_get_node("agent:self", "IDENTITY"))
    assert list(other) == ["node_id", "scope", "node_type", "attributes", "version",
                           "updated_by", "updated_at", "created_at", "signature_verified"]
    assert engine.ruvevavuza_get_node("agent:self", "COMMUNITY") is None
    assert json.loads(engine.ruvevavuza_count_nodes_by_type("LOCAL")) == {"identity": 1}
    assert engine.ruvevavuza_count_nodes_by_type("ENVIRONMENT") == "{}"


def test_pages_run_newest_first_and_a_full_page_carries_the_cursor(engine, store):
    # Two nodes share an instant: node_id descending breaks the tie, across a page boundary.
    put_node(store, "n1", "note", {}, T1)
    put_node(store, "n2", "note", {}, T2)
    put_node(store, "n3", "note", {}, T2)
    put_node(store, "elsewhere", "note", {}, T3, scope="COMMUNITY")
    f = {"scope": "LOCAL"}
    full = page(engine, f, limit=3)
    assert [n["node_id"] for n in full["items"]] == ["n3", "n2", "n1"]
    assert full["next_cursor"] == {"version": "v1", "last_ts": "2026-01-01T00:00:01Z",
                                   "last_id": "n1"}
    assert engine.ruvevavuza_query_nodes(json.dumps(f), json.dumps(full["next_cursor"]), 3) == (
        '{"items":[]}')
    walked, cursor = [], None
    for expected in (["n3", "n2"], ["n1"]):
        step = page(engine, f, cursor, limit=2)
        walked += [n["node_id"] for n in step["items"]]
        assert [n["node_id"] for n in step["items"]] == expected
        cursor = json.dumps(step["next_cursor"]) if "next_cursor" in step else None
    assert cursor is None
    one = page(engine, f, limit=1)
    assert [n["node_id"] for n in page(engine, f, json.dumps(one["next_cursor"]), 1)["items"]] \
        == ["n2"]


@pytest.fixture
def nodes(engine, store):
    put_node(store, "a", "note", {"kind": "x", "n": 1, "tags": ["x", "y"], "s5": "5"}, T1)
    put_node(store, "b", "note", {"kind": "y", "n": 5, "tags": "x", "s5": 5}, T2)
    put_node(store, "tsdb:1", "tsdb_summary", {"kind": {"deep": [1, 2]}}, T3)
    put_node(store, "tsdb:2", "other", {"a.b": "x", "tags": {"x": 1}}, T3)
    put_node(store, "a", "note", {"kind": "x"}, T1, scope="IDENTITY")
    return engine


ALL = ["tsdb:2", "tsdb:1", "b", "a"]
# (filter members besides scope LOCAL, nodes on SQLite, nodes on PostgreSQL)
FILTERS = [
    ({}, ALL, ALL),
    ({"node_type": "note"}, ["b", "a"], ["b", "a"]),
    ({"attributes_contains": {"kind": "x"}}, ["a"], ["a"]),
    ({"attributes_contains": {"n": 1}}, ["a"], ["a"]),
    ({"attributes_contains": {"kind": "x", "n": 5}}, [], []),
    ({"attributes_contains": {"kind": {"deep": [1, 2]}}}, ["tsdb:1"], ["tsdb:1"]),
    # jsonb containment needs only the given elements of a nested array.
    ({"attributes_contains": {"kind": {"deep": [2]}}}, [], ["tsdb:1"]),
    ({"attributes_contains": {}}, ALL, ALL),
    ({"updated_after": "2026-01-01T00:00:02Z", "updated_before": "2026-01-01T02:00:02+02:00"},
     ["b"], ["b"]),
    ({"updated_after": T2}, ["tsdb:2", "tsdb:1", "b"], ["tsdb:2", "tsdb:1", "b"]),
    ({"exclude": {"node_type": "tsdb_summary", "node_id_pattern": "tsdb:%"}},
     ["tsdb:2", "b", "a"], ["tsdb:2", "b", "a"]),
    # SQLite's LIKE folds ASCII case, PostgreSQL's does not.
    ({"exclude": {"node_type": "tsdb_summary", "node_id_pattern": "TSDB:%"}},
     ["tsdb:2", "b", "a"], ALL),
    ({"attribute_match": {"path": "s5", "equals_any": ["5"]}}, ["a"], ["b", "a"]),
    ({"attribute_match": {"path": "tags", "array_contains_any": ["x"]}}, ["a"],
     ["tsdb:2", "b", "a"]),
    ({"attribute_match": {"path": "tags", "equals_any": ["x"], "array_contains_any": ["y"]}},
     ["b", "a"], ["b", "a"]),
    ({"attribute_match": {"path": "kind", "equals_any": [], "array_contains_any": None}}, ALL,
     ALL),
    ({"attribute_match": {"path": "a.b", "equals_any": ["x"]}},
     'invalid argument: AttributeMatch.path must be alphanumeric/underscore (got "a.b")',
     ["tsdb:2"]),
    ({"attribute_match": {"path": "a b"}},
     'invalid argument: AttributeMatch.path must be alphanumeric/underscore (got "a b")', ALL),
    ({"attributes_contains": ["x"]}, "invalid argument: attributes_contains must be a JSON object",
     []),
    ({"node_type": "note", "attribute_match": {"path": "n", "equals_any": ["5"]}}, [], ["b"]),
]


@pytest.mark.parametrize("members,on_sqlite,on_postgres", FILTERS)
def test_filters_select_by_each_member_as_each_dialect_compares(nodes, store, members,
                                                                on_sqlite, on_postgres):
    expected = on_sqlite if store.dialect == "sqlite" else on_postgres
    f = {"scope": "LOCAL", **members}
    if isinstance(expected, str):
        for call in (lambda: nodes.ruvevavuza_count_nodes(json.dumps(f)),
                     lambda: nodes.ruvevavuza_query_nodes(json.dumps(f), None, 10)):
            with pytest.raises(p.Permanent) as refused:
                call()
            assert str(refused.value) == expected
    else:
        assert ids(nodes, f) == expected


def test_the_array_and_variant_object_forms_and_the_type_counts(nodes):
    as_array = [None, None, None, "IDENTITY", None, None, {"kind": "x"}]
    assert ids(nodes, as_array) == ["a"]
    assert ids(nodes, {"scope": {"IDENTITY": None}}) == ["a"]
    assert json.loads(nodes.ruvevavuza_count_nodes_by_type("LOCAL")) == {
        "note": 2, "tsdb_summary": 1, "other": 1}
    assert json.loads(nodes.ruvevavuza_count_nodes_by_type("IDENTITY")) == {"note": 1}


def test_a_row_the_reads_cannot_decode_fails_as_a_backend_error(engine, store):
    if store.dialect != "sqlite":
        pytest.skip("PostgreSQL's column types refuse such rows when they are written")
    store.run("INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, updated_by, "
              f"updated_at, created_at) VALUES ('bad', 'LOCAL', 't', X'7b2261223a22ff227d', 'w', "
              f"'{T1}', '{T1}')")
    with pytest.raises(p.Transient) as refused:
        engine.ruvevavuza_get_node("bad", "LOCAL")
    assert str(refused.value).startswith(
        "backend: decode attributes: node_id=bad: invalid UTF-8 at byte 6 (sequence length 1)")
    # The count never decodes a row.
    assert engine.ruvevavuza_count_nodes('{"scope":"LOCAL"}') == 1


# (column change past the engine, what get_node answers or the backend refusal; SQLite only
# where PostgreSQL's column types refuse the value when it is written)
STORED_ROWS = [
    ("attributes = '[1,{\"b\":2,\"a\":1}]'", {"attributes": [1, {"a": 1, "b": 2}]}, "both"),
    ("attributes = '5'", {"attributes": 5}, "both"),
    ("attributes = 'null'", {"attributes": None}, "both"),
    ("signature_verified = 1", {"signature_verified": True}, "sqlite"),
    ("updated_at = '2024-05-01 12:00:00.250'", {"updated_at": "2024-05-01T12:00:00.250Z"},
     "sqlite"),
    ("created_at = '2024-05-01T14:00:00+02:00'", {"created_at": "2024-05-01T12:00:00Z"},
     "sqlite"),
    ("updated_at = '2024-05-01'", "backend: datetime parse: ... (raw=2024-05-01)", "sqlite"),
    ("attributes = 'abc'", "backend: attributes JSON decode: ...", "sqlite"),
    ("version = 2147483648", "backend: decode version: ...", "sqlite"),
    ("signature_verified = 'x'", "backend: decode signature_verified: ...", "sqlite"),
]


@pytest.mark.parametrize("change,outcome,where", STORED_ROWS)
def test_stored_rows_map_to_nodes_or_fail_as_backend_errors(engine, store, change, outcome,
                                                            where):
    if where == "sqlite" and store.dialect != "sqlite":
        pytest.skip("PostgreSQL's column types refuse such a value when it is written")
    put_node(store, "n", "note", {"a": 1}, T1)
    nodes = "ruvevavuza_nodes" if store.dialect == "sqlite" else "ruvevavuza.nodes"
    store.run(f"UPDATE {nodes} SET {change}")
    if isinstance(outcome, dict):
        answer = json.loads(engine.ruvevavuza_get_node("n", "LOCAL"))
        assert {k: answer[k] for k in outcome} == outcome
        return
    for call in (lambda: engine.ruvevavuza_get_node("n", "LOCAL"),
                 lambda: engine.ruvevavuza_query_nodes('{"scope":"LOCAL"}', None, 5)):
        with pytest.raises(p.Transient) as refused:
            call()
        head, _, tail = outcome.partition("...")
        assert str(refused.value).startswith(head) and str(refused.value).endswith(tail)
