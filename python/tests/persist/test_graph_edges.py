"""The graph memory's edges and the bounded k-hop walk through Engine: the surface of the four
edge methods (text signatures, the binder's refusals, the usable check before decoding, the
decoders' and the walk's refusals, a refused call storing nothing), then end to end on a SQLite
file, SQLite in memory and PostgreSQL: the edge's JSON form, write-once ids, directions and
relationship filters, per-scope counts, and walks over cycles, dangling edges, other scopes and
the per-level bound where the two dialects differ."""

import json
import threading
import uuid

import pytest

import fenra_persist as p
from conftest import refused_open_and_closed
# The three stores, each engine started without a cap in its environment.
from test_graph_writes import CAP, engine, store  # noqa: F401

T1, T2, T3 = "2026-01-01T00:00:01Z", "2026-01-01T00:00:02.5Z", "2026-01-01T00:00:03.000001Z"
CONFIG = '{"max_depth":1,"edge_relationships":["knows"],"direction":"outgoing"}'


def eid(n):
    return str(uuid.UUID(int=n))


def edge(n, source, target, relationship="knows", scope="LOCAL", created_at=T1, **members):
    record = {"edge_id": eid(n), "source_node_id": source, "target_node_id": target,
              "scope": scope, "relationship": relationship, "created_at": created_at}
    record.update(members)
    return json.dumps(record)


EDGE = edge(1, "a", "b")

# name: (text signature, arguments of a call whose types are right)
METHODS = {
    "ruvevavuza_upsert_edge": ("($self, edge_json, bulk_import=False)", (EDGE,)),
    "ruvevavuza_get_edges_for_node": (
        "($self, node_id, scope, direction, relationship_filter_json)",
        ("a", "LOCAL", "both", None)),
    "ruvevavuza_count_edges": ("($self, scope)", ("LOCAL",)),
    "ruvevavuza_traverse_k_hop": ("($self, start_node_id, scope, config_json)",
                                  ("a", "LOCAL", CONFIG)),
}


@pytest.fixture
def memory_engine(data_dir, monkeypatch):
    monkeypatch.delenv(CAP, raising=False)
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures():
    for name, (signature, _) in METHODS.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "both"), {}, TypeError,
     "Engine.ruvevavuza_get_edges_for_node() missing 1 required positional argument: "
     "'relationship_filter_json'", None),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL"), {}, TypeError,
     "Engine.ruvevavuza_traverse_k_hop() missing 1 required positional argument: "
     "'config_json'", None),
    ("ruvevavuza_count_edges", (), {"scope": "LOCAL", "hard": True}, TypeError,
     "Engine.ruvevavuza_count_edges() got an unexpected keyword argument 'hard'", None),
    ("ruvevavuza_upsert_edge", (EDGE,), {"bulk_import": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "bulk_import"),
    ("ruvevavuza_upsert_edge", (b"{}",), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "edge_json"),
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", None, None), {}, TypeError,
     "'None' is not an instance of 'str'", "direction"),
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "both", ["knows"]), {}, TypeError,
     "'list' object is not an instance of 'str'", "relationship_filter_json"),
    ("ruvevavuza_count_edges", (1,), {}, TypeError,
     "'int' object is not an instance of 'str'", "scope"),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", {}), {}, TypeError,
     "'dict' object is not an instance of 'str'", "config_json"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(memory_engine, name, args, kwargs,
                                                            cls, text, note):
    refused_open_and_closed(memory_engine, name, args, kwargs, cls, text, note)


def test_every_method_checks_the_engine_before_it_decodes(memory_engine):
    memory_engine.close()
    undecodable = {"ruvevavuza_upsert_edge": ("{",),
                   "ruvevavuza_get_edges_for_node": ("a", "local", "sideways", "{"),
                   "ruvevavuza_count_edges": ("local",),
                   "ruvevavuza_traverse_k_hop": ("a", "local", "{")}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(memory_engine, name)(*args)


def config(**members):
    return json.dumps({**json.loads(CONFIG), **members})


# (method, args, exception class, exact text or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("ruvevavuza_count_edges", ("local",), ValueError, "unknown scope: local"),
    ("ruvevavuza_get_edges_for_node", ("a", "local", "Outgoing", "{"), ValueError,
     "unknown GraphScope: local"),
    ("ruvevavuza_traverse_k_hop", ("a", "local", "{"), ValueError, "unknown GraphScope: local"),
    # Scope, then direction, then filter.
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "Outgoing", "{"), ValueError,
     "EdgeDirection decode: unknown variant `Outgoing`, expected one of `outgoing`, "
     "`incoming`, `both`..."),
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "both", '{"knows":1}'), ValueError,
     "relationship_filter decode: invalid type: map, expected a sequence..."),
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "both", "null"), ValueError,
     "relationship_filter decode: invalid type: null, expected a sequence..."),
    ("ruvevavuza_get_edges_for_node", ("a", "LOCAL", "both", "[1]"), ValueError,
     "relationship_filter decode: invalid type: integer `1`, expected a string..."),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(max_depth=-1)), ValueError,
     "TraversalConfig decode: ..."),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(max_depth=1.5)), ValueError,
     "TraversalConfig decode: ..."),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", '{"max_depth":1,"edge_relationships":["k"]}'),
     ValueError, "TraversalConfig decode: missing field `direction`..."),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", '{"max_depth":1,"max_depth":2}'), ValueError,
     "TraversalConfig decode: duplicate field `max_depth`..."),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", '[1,["k"]]'), ValueError,
     "TraversalConfig decode: invalid length 2..."),
    ("ruvevavuza_upsert_edge", ('{"edge_id":"e"}',), ValueError,
     "GraphEdge decode: missing field `source_node_id`..."),
    ("ruvevavuza_upsert_edge", (json.dumps({**json.loads(EDGE), "weight": "heavy"}),),
     ValueError, "GraphEdge decode: invalid type: string \"heavy\"..."),
    ("ruvevavuza_upsert_edge", ('{"edge_id":"e","edge_id":"f"}',), ValueError,
     "GraphEdge decode: duplicate field `edge_id`..."),
    # The walk's own refusals, in their order, before any statement.
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(max_depth=0, edge_relationships=[])),
     p.Permanent, "invalid argument: max_depth must be >= 1"),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(max_depth=17, per_level_limit=0)),
     p.Permanent, "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16"),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(edge_relationships=[],
                                                       per_level_limit=0)),
     p.Permanent, "invalid argument: edge_relationships must be non-empty (no wildcard "
                  "traversal)"),
    ("ruvevavuza_traverse_k_hop", ("a", "LOCAL", config(per_level_limit=0)), p.Permanent,
     "invalid argument: per_level_limit must be >= 1"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(memory_engine, name, args,
                                                                   cls, text):
    with pytest.raises(cls) as refused:
        getattr(memory_engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert memory_engine.ruvevavuza_count_edges("LOCAL") == 0
    memory_engine.ruvevavuza_upsert_edge(EDGE)
    assert memory_engine.ruvevavuza_count_edges("LOCAL") == 1


# ---- end to end ----

def put_node(e, node_id, scope="LOCAL", attributes=None):
    e.ruvevavuza_upsert_node(json.dumps({
        "node_id": node_id, "scope": scope, "node_type": "t",
        "attributes": {} if attributes is None else attributes, "version": 1,
        "updated_by": "w", "updated_at": T1, "created_at": T1}), 0)


def edges(e, node_id, direction="both", filter_=None, scope="LOCAL"):
    return json.loads(e.ruvevavuza_get_edges_for_node(node_id, scope, direction, filter_))


def walk(e, start, scope="LOCAL", **members):
    entries = json.loads(e.ruvevavuza_traverse_k_hop(start, scope, config(**members)))
    return [(entry["node"]["node_id"], entry["depth"]) for entry in entries]


def test_an_edge_reads_back_in_its_json_form_and_its_id_is_written_once(engine):
    engine.ruvevavuza_upsert_edge(edge(1, "a", "b", weight=0.5, attributes={"z": 1, "a": [True]},
                                       created_at=T2, ignored="x"))
    engine.ruvevavuza_upsert_edge(edge(2, "c", "a", relationship="owns", created_at=T3))
    # The same id again with other members: accepted, nothing changed.
    engine.ruvevavuza_upsert_edge(edge(1, "a", "b", relationship="hates", weight=9.0,
                                       attributes={"lost": True}))
    assert engine.ruvevavuza_get_edges_for_node("a", "LOCAL", "both", None) == (
        '[{"edge_id":"%s","source_node_id":"c","target_node_id":"a","scope":"LOCAL",'
        '"relationship":"owns","attributes":null,"created_at":"2026-01-01T00:00:03.000001Z"},'
        '{"edge_id":"%s","source_node_id":"a","target_node_id":"b","scope":"LOCAL",'
        '"relationship":"knows","weight":0.5,"attributes":{"a":[true],"z":1},'
        '"created_at":"2026-01-01T00:00:02.500Z"}]' % (eid(2), eid(1)))
    # An integer weight is a float; an offset instant is kept in UTC.
    engine.ruvevavuza_upsert_edge(edge(4, "z", "y", weight=2,
                                       created_at="2026-01-01T01:00:00+01:00"))
    assert engine.ruvevavuza_get_edges_for_node("z", "LOCAL", "outgoing", None).endswith(
        '"weight":2.0,"attributes":null,"created_at":"2026-01-01T00:00:00Z"}]')
    # The array form carries every member in declaration order.
    engine.ruvevavuza_upsert_edge(json.dumps([eid(3), "b", "d", "IDENTITY", "knows", None, {},
                                              T1]))
    assert [x["edge_id"] for x in edges(engine, "b", scope="IDENTITY")] == [eid(3)]
    assert [engine.ruvevavuza_count_edges(s)
            for s in ("LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY")] == [3, 1, 0, 0]


def test_directions_and_relationship_filters(engine):
    for n, (source, target, relationship, at) in enumerate(
            [("a", "b", "knows", T1), ("c", "a", "knows", T2), ("a", "a", "self", T3),
             ("a", "d", "owns", T1)], start=1):
        engine.ruvevavuza_upsert_edge(edge(n, source, target, relationship, created_at=at))
    engine.ruvevavuza_upsert_edge(edge(9, "a", "b", scope="COMMUNITY"))

    def targets(direction, filter_=None):
        return sorted((x["source_node_id"], x["target_node_id"])
                      for x in edges(engine, "a", direction, filter_))

    assert targets("outgoing") == [("a", "a"), ("a", "b"), ("a", "d")]
    assert targets("incoming") == [("a", "a"), ("c", "a")]
    # A loop counts once even when both ends match.
    assert targets("both") == [("a", "a"), ("a", "b"), ("a", "d"), ("c", "a")]
    # An empty filter matches no relationship; None matches every one.
    assert targets("both", "[]") == []
    assert targets("both", '["knows","none"]') == [("a", "b"), ("c", "a")]
    assert [x["created_at"] for x in edges(engine, "a", "both", '["knows","self"]')] == [
        T3, "2026-01-01T00:00:02.500Z", T1]
    assert edges(engine, "nobody") == []


def test_the_attributes_cap_binds_edges_unless_bulk_import(engine, monkeypatch):
    def sized(n, size):  # {"k":"..."} of exactly `size` bytes
        return edge(n, "a", "b", attributes={"k": "x" * (size - 8)})

    engine.ruvevavuza_upsert_edge(sized(1, 1048576))
    with pytest.raises(p.Permanent) as refused:
        engine.ruvevavuza_upsert_edge(sized(2, 1048577))
    assert str(refused.value) == (
        "attributes too large: 1048577 bytes exceeds cap of 1048576")
    assert engine.ruvevavuza_count_edges("LOCAL") == 1
    engine.ruvevavuza_upsert_edge(sized(2, 1048577), bulk_import=True)
    monkeypatch.setenv(CAP, "+10")
    with pytest.raises(p.Permanent):
        engine.ruvevavuza_upsert_edge(sized(3, 11))
    assert engine.ruvevavuza_count_edges("LOCAL") == 2


def test_an_edge_id_is_a_uuid_on_postgresql_only(engine, store):
    text = json.dumps({**json.loads(EDGE), "edge_id": "edge-1"})
    if store.dialect == "postgres":
        with pytest.raises(p.Permanent) as refused:
            engine.ruvevavuza_upsert_edge(text)
        assert str(refused.value).startswith("invalid argument: edge_id parse: ")
        assert engine.ruvevavuza_count_edges("LOCAL") == 0
    else:
        engine.ruvevavuza_upsert_edge(text)
        assert edges(engine, "a")[0]["edge_id"] == "edge-1"
    # PostgreSQL answers the canonical lower-case form of an upper-case id.
    engine.ruvevavuza_upsert_edge(json.dumps({**json.loads(EDGE), "edge_id": eid(0xAB).upper()}))
    assert eid(0xAB) in [x["edge_id"].lower() for x in edges(engine, "a")]


def test_walks_reach_each_stored_node_once_at_its_fewest_hops(engine):
    for node_id in ("a", "b", "c", "d", "e"):
        put_node(engine, node_id)
    put_node(engine, "gone", attributes={"_deleted": True})
    put_node(engine, "far", scope="IDENTITY")
    for n, (source, target, relationship, scope) in enumerate([
            ("a", "b", "knows", "LOCAL"), ("b", "a", "knows", "LOCAL"),  # a cycle
            ("a", "x", "knows", "LOCAL"), ("x", "c", "knows", "LOCAL"),  # x has no node
            ("c", "gone", "knows", "LOCAL"), ("b", "c", "knows", "LOCAL"),
            ("a", "d", "owns", "LOCAL"), ("a", "far", "knows", "IDENTITY"),
            ("e", "a", "knows", "LOCAL")], start=1):
        engine.ruvevavuza_upsert_edge(edge(n, source, target, relationship, scope))

    assert walk(engine, "a", max_depth=3) == [("a", 0), ("b", 1), ("c", 2), ("gone", 3)]
    assert walk(engine, "a", max_depth=1) == [("a", 0), ("b", 1)]
    assert walk(engine, "a", max_depth=16, edge_relationships=["owns"]) == [("a", 0), ("d", 1)]
    assert walk(engine, "a", max_depth=1, direction="incoming") == [("a", 0), ("b", 1),
                                                                      ("e", 1)]
    assert walk(engine, "c", max_depth=2, direction="both") == [
        ("c", 0), ("b", 1), ("gone", 1), ("a", 2)]
    assert walk(engine, "a", max_depth=2, edge_relationships=["knows", "owns"],
                direction={"both": None}) == [("a", 0), ("b", 1), ("d", 1), ("e", 1),
                                              ("c", 2)]
    # No node at the start: nothing, though edges leave the id.
    assert walk(engine, "x", max_depth=2) == []
    entries = json.loads(engine.ruvevavuza_traverse_k_hop("a", "LOCAL", json.dumps(
        [3, ["knows"], "outgoing"])))
    assert entries[-1] == {"node": json.loads(engine.ruvevavuza_get_node("gone", "LOCAL")),
                           "depth": 3}
    assert list(entries[0]) == ["node", "depth"]


def test_the_per_level_bound_differs_between_the_dialects(engine, store):
    put_node(engine, "s")
    for n, node_id in enumerate(["n3", "n1", "n2"], start=1):
        put_node(engine, node_id)
        engine.ruvevavuza_upsert_edge(edge(n, "s", node_id))
        engine.ruvevavuza_upsert_edge(edge(10 + n, node_id, f"{node_id}-leaf"))
        put_node(engine, f"{node_id}-leaf")
    # Without a limit (1024) every level is whole.
    assert len(walk(engine, "s", max_depth=2)) == 7
    bounded = walk(engine, "s", max_depth=2, per_level_limit=1)
    if store.dialect == "sqlite":
        # The ordered result is cut to max_depth x per_level_limit rows.
        assert bounded == [("s", 0), ("n1", 1)]
    else:
        # Each level keeps one new row; the result is not cut.
        assert [depth for _, depth in bounded] == [0, 1, 2]
        assert bounded[2][0] == bounded[1][0] + "-leaf"


def test_a_hard_node_delete_takes_the_edges_written_through_the_engine(engine):
    put_node(engine, "a")
    for n, (source, target, scope) in enumerate([("a", "b", "LOCAL"), ("c", "a", "LOCAL"),
                                                 ("a", "a", "LOCAL"), ("b", "c", "LOCAL"),
                                                 ("a", "b", "IDENTITY")], start=1):
        engine.ruvevavuza_upsert_edge(edge(n, source, target, scope=scope))
    assert engine.ruvevavuza_delete_node("a", "LOCAL", False) is True
    assert walk(engine, "a", max_depth=1) == [("a", 0)]  # a marked node is still walked from
    assert engine.ruvevavuza_count_edges("LOCAL") == 4
    assert engine.ruvevavuza_delete_node("a", "LOCAL", True) is True
    assert [x["edge_id"] for x in edges(engine, "b")] == [eid(4)]
    assert (engine.ruvevavuza_count_edges("LOCAL"), engine.ruvevavuza_count_edges("IDENTITY")) == (
        1, 1)
    assert walk(engine, "a", max_depth=1) == []


def test_two_threads_writing_one_edge_id_both_succeed_and_one_edge_is_kept(engine):
    start = threading.Barrier(2)
    failures = []

    def write(relationship):
        start.wait(timeout=10)
        try:
            engine.ruvevavuza_upsert_edge(edge(7, "a", "b", relationship))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=write, args=(r,)) for r in ("first", "second")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert failures == []
    listed = edges(engine, "a")
    assert len(listed) == 1 and listed[0]["relationship"] in ("first", "second")
    assert engine.ruvevavuza_count_edges("LOCAL") == 1
