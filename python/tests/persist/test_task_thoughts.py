"""Thoughts end to end on a SQLite file, SQLite in memory and PostgreSQL: writes and their keys,
status updates, deletes leaves first, keyset pages, and the descendant walk: its order by stored
depth then id, its membership, and its end on parent links that form a cycle (each thought of
the cycle once)."""

import json

import pytest

import fenra_persist as p
import record_stores
from task_rows import T1, T2, T3, task, thought


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    e = p.Engine(store.dsn, "node-signer")
    e.task_upsert(task("t1"))
    e.task_upsert(task("t2"))
    return e


def ids(text):
    return [t["thought_id"] for t in json.loads(text)]


def test_upsert_and_get_round_trip_in_record_order(engine):
    assert engine.thought_upsert(thought(
        "h1", channel_id=None, context={"b": [1, {"y": 0, "x": 1}], "a": None},
        ponder_notes="why", final_action=None, created_at="2026-01-02T05:04:05+02:00",
        updated_at="2026-01-02T03:04:05.000120Z", round_number=2, thought_depth=1,
        extra="skipped")[:-1] + ', "channel_id": null, "final_action": null}\n') is None
    assert engine.thought_get("h1") == (
        '{"thought_id":"h1","source_task_id":"t1","thought_type":"standard","status":"pending",'
        '"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05.000120Z",'
        '"round_number":2,"content":"c","context":{"a":null,"b":[1,{"x":1,"y":0}]},'
        '"thought_depth":1,"ponder_notes":"why","agent_occurrence_id":"occ"}')
    # A changed record replaces every column, created_at included.
    engine.thought_upsert(thought("h1", content="second", created_at=T3, thought_type="ponder"))
    row = json.loads(engine.thought_get("h1"))
    assert (row["content"], row["created_at"], row["thought_type"]) == ("second", T3, "ponder")
    assert "context" not in row and "ponder_notes" not in row


def test_writes_that_name_no_task_or_parent_are_conflicts(engine):
    for text in (thought("h1", source_task_id="missing"),
                 thought("h1", parent_thought_id="missing")):
        with pytest.raises(p.Conflict) as refused:
            engine.thought_upsert(text)
        assert str(refused.value).startswith("conflict: upsert_thought")
    assert engine.thought_get("h1") is None
    # Nothing was left open on the connection.
    engine.thought_upsert(thought("h1"))
    assert engine.thought_get("h1") is not None


def test_status_updates(engine):
    engine.thought_upsert(thought("h1", final_action={"old": 1, "keep": 2}))
    assert engine.thought_update_status("h1", "completed", None) is True
    row = json.loads(engine.thought_get("h1"))
    assert row["status"] == "completed" and row["final_action"] == {"keep": 2, "old": 1}
    assert row["updated_at"] > T1
    assert engine.thought_update_status("h1", "completed", '{"new": true}') is True
    assert json.loads(engine.thought_get("h1"))["final_action"] == {"new": True}
    assert engine.thought_update_status("h1", "pending", "null") is True
    row = json.loads(engine.thought_get("h1"))
    assert row["status"] == "pending" and row["final_action"] is None
    assert engine.thought_update_status("unknown", "failed", None) is False


def test_deletes_go_leaves_first(engine):
    engine.thought_upsert(thought("parent"))
    engine.thought_upsert(thought("child", parent_thought_id="parent"))
    with pytest.raises(p.Conflict) as refused:
        engine.thought_delete("parent")
    assert str(refused.value).startswith("conflict: delete_thought")
    assert engine.thought_get("parent") and engine.thought_get("child")
    assert engine.thought_delete("child") is True
    assert engine.thought_delete("parent") is True
    assert engine.thought_delete("parent") is False


def test_descendants_order_by_stored_depth_then_id(engine):
    # R(0) -> A(1), B(1); B -> C(2); A -> D(2); A -> E stored shallower than its parent; the
    # root's parent P and its sibling S stay out, and so does a tree under another root.
    engine.thought_upsert(thought("P", thought_depth=5))
    engine.thought_upsert(thought("R", parent_thought_id="P", thought_depth=3))
    engine.thought_upsert(thought("S", parent_thought_id="P", thought_depth=0))
    engine.thought_upsert(thought("A", parent_thought_id="R", thought_depth=4))
    engine.thought_upsert(thought("B", parent_thought_id="R", thought_depth=4,
                                  source_task_id="t2"))
    engine.thought_upsert(thought("C", parent_thought_id="B", thought_depth=5))
    engine.thought_upsert(thought("D", parent_thought_id="A", thought_depth=5))
    engine.thought_upsert(thought("E", parent_thought_id="A", thought_depth=0))
    engine.thought_upsert(thought("X"))
    engine.thought_upsert(thought("Y", parent_thought_id="X"))
    walk = engine.thought_get_descendants("R")
    assert ids(walk) == ["E", "R", "A", "B", "C", "D"]
    assert json.loads(walk)[1] == json.loads(engine.thought_get("R"))
    assert ids(engine.thought_get_descendants("D")) == ["D"]
    assert engine.thought_get_descendants("none") == "[]"
    # Deleting in the reverse order of a walk whose depths grow downwards succeeds.
    for thought_id in reversed(ids(engine.thought_get_descendants("X"))):
        assert engine.thought_delete(thought_id) is True


def test_a_cycle_of_parent_links_ends_the_walk_with_each_thought_once(engine):
    engine.thought_upsert(thought("a"))
    engine.thought_upsert(thought("b", parent_thought_id="a", thought_depth=1))
    engine.thought_upsert(thought("c", parent_thought_id="b", thought_depth=2))
    engine.thought_upsert(thought("d", parent_thought_id="c", thought_depth=1))
    # Close the loop a -> b -> c -> a; d hangs off the cycle.
    engine.thought_upsert(thought("a", parent_thought_id="c"))
    engine.thought_upsert(thought("self", parent_thought_id="self"))
    for root, expected in [("a", ["a", "b", "d", "c"]), ("c", ["a", "b", "d", "c"]),
                           ("d", ["d"]), ("self", ["self"])]:
        assert ids(engine.thought_get_descendants(root)) == expected, root


def test_pages_and_filters(engine):
    for thought_id, source, status, updated in [("h1", "t1", "pending", T1),
                                                ("h2", "t1", "failed", T2),
                                                ("h3", "t2", "failed", T2),
                                                ("h4", "t2", "pending", T3)]:
        engine.thought_upsert(thought(thought_id, source_task_id=source, status=status,
                                      updated_at=updated, created_at=updated,
                                      parent_thought_id="h1" if thought_id == "h4" else None))
    seen, cursor = [], None
    while True:
        page = json.loads(engine.thought_list("{}", cursor, 2))
        seen.append([t["thought_id"] for t in page["items"]])
        if "next_cursor" not in page:
            break
        cursor = json.dumps(page["next_cursor"])
    assert seen == [["h4", "h3"], ["h2", "h1"], []]

    def listed(filter_):
        return [t["thought_id"] for t in json.loads(
            engine.thought_list(json.dumps(filter_), None, 10))["items"]]

    assert listed({"source_task_id": "t2"}) == ["h4", "h3"]
    assert listed({"status": "failed", "thought_type": "ignored"}) == ["h3", "h2"]
    assert listed({"parent_thought_id": "h1"}) == ["h4"]
    assert listed({"agent_occurrence_id": "other"}) == []
    assert listed({"updated_before": T2, "updated_after": T2}) == ["h3", "h2"]
    assert listed({"created_before": T2}) == ["h1"]
    assert listed({"created_after": "2026-01-02T05:04:07+02:00"}) == ["h4"]
    # The array form in declared order: source_task_id, status, agent_occurrence_id, ...
    assert [t["thought_id"] for t in json.loads(engine.thought_list(
        '["t1", "failed", null, null, null, null, null, null]', None, 10))["items"]] == ["h2"]


# Written past the engine, so on the two stores a test can reach directly.
@pytest.mark.parametrize("store", ["file", "postgres"], indirect=True)
def test_an_undecodable_row_is_transient(engine, store):
    engine.thought_upsert(thought("h1"))
    if store.dialect == "sqlite":
        store.run("PRAGMA ignore_check_constraints = ON",
                  "UPDATE fenralens_thoughts SET status = 'Pending'")
    else:
        store.run("ALTER TABLE fenralens.thoughts DROP CONSTRAINT thoughts_status_check",
                  "UPDATE fenralens.thoughts SET status = 'Pending'")
    for read in (lambda: engine.thought_get("h1"), lambda: engine.thought_list("{}", None, 5),
                 lambda: engine.thought_get_descendants("h1")):
        with pytest.raises(p.Transient) as refused:
            read()
        assert str(refused.value) == "backend: unknown status: Pending"


@pytest.mark.parametrize("assignment,member,value", [
    ("created_at = '2025-01-02 03:04:05'", "created_at", "2025-01-02T03:04:05Z"),
    ("final_action_json = 'null'", "final_action", None),
])
def test_sqlite_cells_that_read(data_dir, tmp_path, assignment, member, value):
    store = record_stores.open_store("file", tmp_path)
    engine = p.Engine(store.dsn, "node-signer")
    engine.task_upsert(task("t1"))
    engine.thought_upsert(thought("h1"))
    store.run(f"UPDATE fenralens_thoughts SET {assignment}")
    row = json.loads(engine.thought_get("h1"))
    assert member in row and row[member] == value


@pytest.mark.parametrize("assignment,text", [
    ("round_number = 3000000000", "backend: decode round_number: "),
    ("updated_at = 'soon'", "backend: datetime parse: "),
    ("context_json = '{'", "backend: json decode: "),
    ("content = X'41'", "backend: decode content: "),
])
def test_sqlite_cells_that_fail(data_dir, tmp_path, assignment, text):
    store = record_stores.open_store("file", tmp_path)
    engine = p.Engine(store.dsn, "node-signer")
    engine.task_upsert(task("t1"))
    engine.thought_upsert(thought("h1"))
    store.run("PRAGMA ignore_check_constraints = ON", f"UPDATE fenralens_thoughts SET {assignment}")
    with pytest.raises(p.Transient) as refused:
        engine.thought_get("h1")
    assert str(refused.value).startswith(text)
