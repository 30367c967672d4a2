"""The graph memory's node writes end to end on a SQLite file, SQLite in memory and PostgreSQL:
the version gate that arbitrates writers (two threads at one expected version: one wins, the
other gets Conflict), the refusals before any statement, the attributes cap read from the
environment at every call, what an update keeps, soft and hard deletes and the edges a hard
delete takes with it. Edges have no door of their own here, so they are written past the
engine."""

import json
import sqlite3
import threading
import uuid

import pytest

import fenra_persist as p
import record_stores
from directory_rows import literal

T1, T2 = "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z"
CAP = "FENRA_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES"


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store, monkeypatch):
    monkeypatch.delenv(CAP, raising=False)
    return p.Engine(store.dsn, "node-signer")


def node(node_id="channel:1", version=1, attributes=None, scope="LOCAL", **members):
    record = {"node_id": node_id, "scope": scope, "node_type": "channel",
              "attributes": {"name": "general"} if attributes is None else attributes,
              "version": version, "updated_by": "writer-a", "updated_at": T1, "created_at": T1}
    record.update(members)
    return json.dumps(record)


def stored(e, node_id="channel:1", scope="LOCAL"):
    text = e.ruvevavuza_get_node(node_id, scope)
    return None if text is None else json.loads(text)


def scalar(store, sql):
    """One value read past the engine (the memory store has no way in)."""
    if store.kind == "memory":
        return None
    if store.dialect == "sqlite":
        with sqlite3.connect(store.dsn.removeprefix("sqlite:///")) as db:
            row = db.execute(sql).fetchone()
        return None if row is None else row[0]
    out = record_stores._psql(store.dsn, "-At", "-c", sql).stdout.strip()
    return out or None


def table(store, name):
    return f"ruvevavuza_{name}" if store.dialect == "sqlite" else f"ruvevavuza.{name}"


def test_the_version_gate_inserts_replaces_and_refuses(engine, store):
    engine.ruvevavuza_upsert_node(node(), 0)
    assert stored(engine)["version"] == 1
    # An update takes the stored version plus one, whatever the record says, and keeps the
    # stored created_at.
    engine.ruvevavuza_upsert_node(node(version=7, attributes={"name": "renamed"},
                                       updated_at=T2, created_at=T2), 1)
    after = stored(engine)
    assert (after["version"], after["attributes"], after["updated_at"], after["created_at"]) == (
        2, {"name": "renamed"}, T2, T1)
    conflict = ("conflict: version mismatch: expected_version={} did not match current row for "
                "(channel:1, LOCAL)" if store.dialect == "sqlite" else
                "conflict: version mismatch: expected_version={} did not match current row (or "
                "insert raced with concurrent writer)")
    for expected in (0, 1, 5):
        with pytest.raises(p.Conflict) as refused:
            engine.ruvevavuza_upsert_node(node(attributes={"lost": True}), expected)
        assert str(refused.value) == conflict.format(expected)
    assert stored(engine)["attributes"] == {"name": "renamed"}
    # Nothing to compare with: a new node goes in whatever expected version names it.
    engine.ruvevavuza_upsert_node(node("channel:2", version=3), 9)
    assert stored(engine, "channel:2")["version"] == 3
    # One id, one node per scope.
    engine.ruvevavuza_upsert_node(node(scope="IDENTITY"), 0)
    assert stored(engine, scope="IDENTITY")["version"] == 1
    assert stored(engine)["version"] == 2


def test_signature_members_are_stored_as_given_and_the_signature_is_the_row_hash(engine, store):
    engine.ruvevavuza_upsert_node(node("signed", signature="c2ln", signing_key_id="key-1",
                                       signature_verified=True), 0)
    engine.ruvevavuza_upsert_node(node("bare"), 0)
    assert stored(engine, "signed")["signature"] == "c2ln"
    bare = stored(engine, "bare")
    assert list(bare)[-1] == "signature_verified" and bare["signature_verified"] is False
    assert "signature" not in bare and "signing_key_id" not in bare
    if store.kind != "memory":
        nodes = table(store, "nodes")
        assert scalar(store, f"SELECT persist_row_hash FROM {nodes} WHERE node_id = 'signed'") \
            == "c2ln"
        assert scalar(store, f"SELECT persist_row_hash FROM {nodes} WHERE node_id = 'bare'") \
            is None
    # An update without a signature clears it, the row hash with it.
    engine.ruvevavuza_upsert_node(node("signed"), 1)
    assert "signature" not in stored(engine, "signed")


def test_times_are_held_in_utc_to_the_microsecond(engine):
    engine.ruvevavuza_upsert_node(node(updated_at="2024-05-01T14:00:00+02:00",
                                       created_at="2024-05-01T12:00:00.123456789Z"), 0)
    got = stored(engine)
    assert (got["updated_at"], got["created_at"]) == ("2024-05-01T12:00:00Z",
                                                      "2024-05-01T12:00:00.123456Z")
    engine.ruvevavuza_upsert_node(node(updated_at="2024-05-01T12:00:00.250Z"), 1)
    assert stored(engine)["updated_at"] == "2024-05-01T12:00:00.250Z"


# (what the environment holds, attributes, bulk_import, refusal or None)
CAP_CASES = [
    (None, {"k": "x" * (1048576 - 8)}, False, None),  # exactly the default cap
    (None, {"k": "x" * (1048576 - 7)}, False,
     "attributes too large: 1048577 bytes exceeds cap of 1048576"),
    (None, {"k": "x" * (1048576 - 7)}, True, None),
    # {"k":"123"} is 11 bytes; the sign is allowed.
    ("+10", {"k": "123"}, False, "attributes too large: 11 bytes exceeds cap of 10"),
    ("+11", {"k": "123"}, False, None),
    ("0", None, False, "attributes too large: 4 bytes exceeds cap of 0"),
    ("0", None, True, None),
    ("abc", {"k": "x" * 2000}, False, None),
    ("-5", {"k": "x" * 2000}, False, None),
    (" 10", {"k": "x" * 2000}, False, None),
    ("", {"k": "x" * 2000}, False, None),
    ("+", {"k": "x" * 2000}, False, None),
    ("99999999999999999999", {"k": "x" * 2000}, False, None),
]


@pytest.mark.parametrize("env,attributes,bulk,refusal", CAP_CASES)
def test_the_attributes_cap_is_read_at_every_call(engine, monkeypatch, env, attributes, bulk,
                                                   refusal):
    if env is not None:
        monkeypatch.setenv(CAP, env)
    record = node(attributes=attributes) if attributes is not None else json.dumps(
        {**json.loads(node()), "attributes": None})
    if refusal is None:
        engine.ruvevavuza_upsert_node(record, 0, bulk_import=bulk)
        assert stored(engine)["attributes"] == attributes
    else:
        with pytest.raises(p.Permanent) as refused:
            engine.ruvevavuza_upsert_node(record, 0, bulk)
        assert str(refused.value) == refusal
        assert stored(engine) is None


def test_a_soft_delete_marks_and_counts_and_a_hard_one_removes(engine, store):
    engine.ruvevavuza_upsert_node(node(signature="c2ln", signing_key_id="k",
                                       signature_verified=True), 0)
    assert engine.ruvevavuza_delete_node("channel:1", "LOCAL", False) is True
    marked = stored(engine)
    assert (marked["version"], marked["attributes"]) == (2, {"_deleted": True, "name": "general"})
    assert marked["updated_at"] > T2  # the store's clock, not the writer's
    assert (marked["signature"], marked["signing_key_id"], marked["signature_verified"]) == (
        "c2ln", "k", True)
    assert engine.ruvevavuza_delete_node("channel:1", "LOCAL", hard=False) is True
    assert stored(engine)["version"] == 3
    # The next writer needs the version the soft deletes made; its attributes drop the mark.
    with pytest.raises(p.Conflict):
        engine.ruvevavuza_upsert_node(node(), 1)
    engine.ruvevavuza_upsert_node(node(), 3)
    assert stored(engine)["attributes"] == {"name": "general"}
    assert engine.ruvevavuza_delete_node("absent", "LOCAL", False) is False
    assert engine.ruvevavuza_delete_node("channel:1", "IDENTITY", True) is False
    assert engine.ruvevavuza_delete_node("channel:1", "LOCAL", True) is True
    assert stored(engine) is None
    assert engine.ruvevavuza_delete_node("channel:1", "LOCAL", True) is False
    # A removed node's key is free again, at any version.
    engine.ruvevavuza_upsert_node(node(version=5), 0)
    assert stored(engine)["version"] == 5


def test_a_hard_delete_takes_the_scope_s_edges_of_the_id_in_both_directions(engine, store):
    if store.kind == "memory":
        pytest.skip("edges are written past the engine")
    edges = table(store, "edges")

    def edge(source, target, scope="LOCAL"):
        store.run(f"INSERT INTO {edges} (edge_id, source_node_id, target_node_id, scope, "
                  f"relationship, attributes, created_at) VALUES ({literal(str(uuid.uuid4()))}, "
                  f"{literal(source)}, {literal(target)}, {literal(scope)}, 'rel', '{{}}', "
                  f"{literal(T1)})")

    def left(where=""):
        return int(scalar(store, f"SELECT COUNT(*) FROM {edges} {where}"))

    engine.ruvevavuza_upsert_node(node("a"), 0)
    for source, target, scope in [("a", "b", "LOCAL"), ("c", "a", "LOCAL"), ("a", "a", "LOCAL"),
                                  ("b", "c", "LOCAL"), ("a", "b", "IDENTITY"),
                                  ("ghost", "b", "LOCAL")]:
        edge(source, target, scope)
    assert engine.ruvevavuza_delete_node("a", "LOCAL", False) is True
    assert left() == 6  # a soft delete leaves every edge
    assert engine.ruvevavuza_delete_node("a", "LOCAL", True) is True
    assert left() == 3
    assert left("WHERE scope = 'IDENTITY'") == 1
    # No node, still the scope's edges of the id go; the answer counts nodes only.
    assert engine.ruvevavuza_delete_node("ghost", "LOCAL", True) is False
    assert left() == 2


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_two_writers_at_one_expected_version_one_wins_the_other_conflicts(data_dir, tmp_path,
                                                                         kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.ruvevavuza_upsert_node(node(), 0)
    for round_ in range(1, 16):
        barrier = threading.Barrier(2)
        outcomes = []

        def write(writer):
            barrier.wait()
            try:
                e.ruvevavuza_upsert_node(node(attributes={"writer": writer}), round_)
                outcomes.append(("won", writer))
            except p.Conflict:
                outcomes.append(("conflict", writer))

        threads = [threading.Thread(target=write, args=(w,)) for w in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(o for o, _ in outcomes) == ["conflict", "won"], outcomes
        winner = next(w for o, w in outcomes if o == "won")
        now = stored(e)
        assert (now["version"], now["attributes"]) == (round_ + 1, {"writer": winner})
    # Two first inserts of one new node: one inserts, the other meets the stored row.
    for n in range(8):
        barrier, outcomes = threading.Barrier(2), []

        def insert(writer, n=n):
            barrier.wait()
            try:
                e.ruvevavuza_upsert_node(node(f"new:{n}", attributes={"writer": writer}), 0)
                outcomes.append("won")
            except p.Conflict:
                outcomes.append("conflict")

        threads = [threading.Thread(target=insert, args=(w,)) for w in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes) == ["conflict", "won"]
        assert stored(e, f"new:{n}")["version"] == 1


def test_the_array_form_and_unknown_members_are_read(engine):
    eight = ["arr", "LOCAL", "t", [1, {"b": 2, "a": 1}], 1, "w", T1, T1]
    engine.ruvevavuza_upsert_node(json.dumps(eight), 0)
    assert engine.ruvevavuza_get_node("arr", "LOCAL") == (
        '{"node_id":"arr","scope":"LOCAL","node_type":"t","attributes":[1,{"a":1,"b":2}],'
        '"version":1,"updated_by":"w","updated_at":"2026-01-01T00:00:01Z",'
        '"created_at":"2026-01-01T00:00:01Z","signature_verified":false}')
    engine.ruvevavuza_upsert_node(json.dumps(eight[:1] + ["IDENTITY"] + eight[2:] +
                                             ["sig", None, True]), 0)
    assert stored(engine, "arr", "IDENTITY")["signature"] == "sig"
    engine.ruvevavuza_upsert_node(node("extra", note={"any": [1]}, signature=None), 0)
    assert "signature" not in stored(engine, "extra")


@pytest.mark.parametrize("attributes", [[1, 2], 5, None, "text"])
def test_a_node_whose_attributes_are_no_object_is_not_soft_deleted(engine, attributes):
    engine.ruvevavuza_upsert_node(node(attributes=attributes) if attributes is not None else
                                  json.dumps({**json.loads(node()), "attributes": None}), 0)
    with pytest.raises(p.Permanent) as refused:
        engine.ruvevavuza_delete_node("channel:1", "LOCAL", False)
    assert str(refused.value) == ("invalid argument: soft delete_node: attributes of (channel:1, "
                                  "LOCAL) are not a JSON object; nothing marked")
    after = stored(engine)
    assert (after["version"], after["attributes"]) == (1, attributes)
    assert engine.ruvevavuza_delete_node("channel:1", "LOCAL", True) is True
