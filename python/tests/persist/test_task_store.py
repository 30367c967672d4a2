"""Tasks end to end on a SQLite file, SQLite in memory and PostgreSQL: the upsert and its
correlation-id de-duplication (also under two concurrent writers), the JSON form as stored and
read back, keyset pages, status updates, the first-writer-wins claim and deletes with the keys
that point at a task."""

import json
import threading

import pytest

import fenra_persist as p
import record_stores
from task_rows import T1, T2, T3, task, thought


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    return p.Engine(store.dsn, "node-signer")


def upsert(engine, text):
    return json.loads(engine.task_upsert(text))


def test_upsert_answers_the_row_as_read_back_in_record_order(engine):
    text = task("t1", priority=None, retry_count=None, created_at="2026-01-02T03:04:05+02:00",
                updated_at="2026-01-02T03:04:05.123456789Z", parent_task_id=None,
                context={"b": 1, "a": {"d": 2, "c": [{"z": 0, "y": 1}]}}, foo="dropped",
                signed_at="2026-01-02T03:04:05.5-01:00", status="rejected")
    # JSON null for an optional member reads as absent and is never written back.
    text = text[:-1] + ', "parent_task_id": null, "images": null}'
    answer = engine.task_upsert(text)
    stored = ('{"task_id":"t1","channel_id":"c","description":"d","status":"rejected",'
              '"priority":0,"created_at":"2026-01-02T01:04:05Z",'
              '"updated_at":"2026-01-02T03:04:05.123456Z",'
              '"context":{"a":{"c":[{"y":1,"z":0}],"d":2},"b":1},"retry_count":0,'
              '"signed_at":"2026-01-02T04:04:05.500Z","updated_info_available":false,'
              '"agent_occurrence_id":"occ"}')
    assert answer == '{"outcome":"stored","task":' + stored + "}"
    assert engine.task_get("t1") == stored
    # The identical write again: stored, the row unchanged.
    assert engine.task_upsert(text) == answer


def test_upsert_of_a_known_id_overwrites_every_column(engine):
    upsert(engine, task("t1", outcome={"x": 1}, images=[1], updated_info_content="u"))
    again = upsert(engine, task("t1", description=" ", created_at="2020-01-01T00:00:00Z",
                                updated_info_available=True, priority=-7))
    assert again["outcome"] == "stored"
    row = json.loads(engine.task_get("t1"))
    assert row["description"] == " " and row["created_at"] == "2020-01-01T00:00:00Z"
    assert row["priority"] == -7 and row["updated_info_available"] is True
    assert "outcome" not in row and "images" not in row and "updated_info_content" not in row


def test_correlation_ids_deduplicate_within_an_occurrence(engine):
    first = upsert(engine, task("t1", context={"correlation_id": "evt-1"}))
    assert first["outcome"] == "stored"
    # The same task again meets its own row: no clash.
    assert upsert(engine, task("t1", context={"correlation_id": "evt-1"}, description="x"))[
        "outcome"] == "stored"
    clash = upsert(engine, task("t2", context={"correlation_id": "evt-1", "n": 2}))
    assert clash["outcome"] == "already_exists"
    assert clash["task"]["task_id"] == "t1" and clash["task"]["description"] == "x"
    assert engine.task_get("t2") is None
    # A known id moved onto a held correlation id keeps its old values.
    upsert(engine, task("t3", context={"correlation_id": "evt-3"}))
    moved = upsert(engine, task("t3", context={"correlation_id": "evt-1"}, description="new"))
    assert moved["outcome"] == "already_exists" and moved["task"]["task_id"] == "t1"
    assert json.loads(engine.task_get("t3"))["context"] == {"correlation_id": "evt-3"}
    # Another occurrence may carry the same id.
    other = upsert(engine, task("t4", agent_occurrence_id="occ-2",
                                context={"correlation_id": "evt-1"}))
    assert other["outcome"] == "stored"


@pytest.mark.parametrize("value", [7, ""])
def test_the_index_fires_for_a_correlation_member_that_is_no_usable_id(engine, value):
    upsert(engine, task("t1", context={"correlation_id": value}))
    with pytest.raises(p.Transient) as refused:
        engine.task_upsert(task("t2", context={"correlation_id": value}))
    assert str(refused.value).startswith(
        "backend: upsert_task: tasks_correlation_id_unique fired with no correlation_id: ")
    assert engine.task_get("t2") is None
    # Nothing is left open: the next write goes through.
    assert upsert(engine, task("t5"))["outcome"] == "stored"


def test_two_concurrent_upserts_with_one_correlation_id_leave_one_row(engine):
    for round_ in range(5):
        barrier = threading.Barrier(2)
        answers, errors = [], []

        def write(task_id):
            barrier.wait()
            try:
                answers.append(upsert(engine, task(task_id, context={
                    "correlation_id": f"evt-{round_}"})))
            except BaseException as error:  # re-raised below
                errors.append(error)

        threads = [threading.Thread(target=write, args=(f"r{round_}-{i}",)) for i in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        outcomes = sorted(a["outcome"] for a in answers)
        assert outcomes == ["already_exists", "stored"]
        winner = next(a for a in answers if a["outcome"] == "stored")["task"]["task_id"]
        assert all(a["task"]["task_id"] == winner for a in answers)
        page = json.loads(engine.task_list("{}", None, 100))
        assert [t["task_id"] for t in page["items"] if t["task_id"].startswith(f"r{round_}-")] \
            == [winner]


def test_parent_keys_and_deletes(engine):
    with pytest.raises(p.Conflict) as refused:
        engine.task_upsert(task("child", parent_task_id="missing"))
    assert str(refused.value).startswith("conflict: upsert_task")
    assert "FOREIGN KEY" in str(refused.value) or " FK: " in str(refused.value)
    assert engine.task_get("child") is None
    upsert(engine, task("parent"))
    upsert(engine, task("child", parent_task_id="parent"))
    engine.thought_upsert(thought("h1", source_task_id="parent"))
    engine.thought_upsert(thought("h2", source_task_id="parent", parent_thought_id="h1"))
    with pytest.raises(p.Conflict):
        engine.task_delete("parent")
    assert engine.task_get("parent") is not None and engine.thought_get("h2") is not None
    assert engine.task_delete("child") is True
    # The thoughts go with their task.
    assert engine.task_delete("parent") is True
    assert engine.thought_get("h1") is None and engine.thought_get("h2") is None
    assert engine.task_delete("parent") is False


def test_status_updates(engine):
    upsert(engine, task("t1", outcome={"keep": 1}))
    assert engine.task_update_status("t1", "completed", None) is True
    row = json.loads(engine.task_get("t1"))
    assert row["status"] == "completed" and row["outcome"] == {"keep": 1}
    assert row["updated_at"] > T1
    assert engine.task_update_status("t1", "pending", '{"b": 2, "a": 1}') is True
    assert json.loads(engine.task_get("t1"))["outcome"] == {"a": 1, "b": 2}
    assert '"outcome":{"a":1,"b":2}' in engine.task_get("t1")
    assert engine.task_update_status("t1", "pending", "null") is True
    assert json.loads(engine.task_get("t1"))["outcome"] is None
    assert engine.task_update_status("t1", "rejected", None) is True
    assert json.loads(engine.task_get("t1"))["outcome"] is None
    assert engine.task_update_status("nope", "active", None) is False
    assert engine.task_get("nope") is None


def test_shared_claim_is_first_writer_wins(engine):
    first = json.loads(engine.task_try_claim_shared(task("t1", context={"b": 1, "a": 2})))
    assert first["outcome"] == "stored" and first["task"]["context"] == {"a": 2, "b": 1}
    text = engine.task_try_claim_shared(task("t1", description="second"))
    # A generic object: the members of the answer and of the task in name order.
    assert text.startswith('{"outcome":"already_claimed","task":{"agent_occurrence_id":"occ",'
                           '"channel_id":"c","context":{"a":2,"b":1},"created_at":')
    assert json.loads(text)["task"]["description"] == "d"
    with pytest.raises(p.Permanent) as refused:
        engine.task_try_claim_shared(task("t1", channel_id=""))
    assert str(refused.value) == "invalid argument: channel_id required"


def test_claims_race_to_one_winner(engine):
    barrier = threading.Barrier(4)
    answers = []

    def claim(i):
        barrier.wait()
        answers.append(json.loads(engine.task_try_claim_shared(task("shared", description=str(i)))))

    threads = [threading.Thread(target=claim, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(a["outcome"] for a in answers) == ["already_claimed"] * 3 + ["stored"]
    assert len({a["task"]["description"] for a in answers}) == 1


def test_a_claim_on_a_held_correlation_id_stores_nothing(engine, store):
    upsert(engine, task("t1", context={"correlation_id": "evt"}))
    expected = p.Conflict if store.kind == "postgres" else p.Transient
    with pytest.raises(expected):
        engine.task_try_claim_shared(task("t2", context={"correlation_id": "evt"}))
    assert engine.task_get("t2") is None


def test_a_claim_with_a_missing_parent_is_refused(engine, store):
    # On PostgreSQL the parent reference is checked at commit; the refusal is still a conflict.
    with pytest.raises(p.Conflict) as refused:
        engine.task_try_claim_shared(task("t2", parent_task_id="missing"))
    head = "conflict: commit FK: " if store.kind == "postgres" else "conflict: try_claim_shared_task"
    assert str(refused.value).startswith(head)
    assert engine.task_get("t2") is None
    assert json.loads(engine.task_try_claim_shared(task("t3")))["outcome"] == "stored"


def test_pages_walk_newest_update_first_with_ties_by_id(engine):
    for task_id, updated in [("a", T1), ("b", T2), ("c", T2), ("d", T3)]:
        upsert(engine, task(task_id, updated_at=updated, created_at=updated))
    seen, cursor = [], None
    while True:
        page = json.loads(engine.task_list("{}", cursor, 2))
        seen.append([t["task_id"] for t in page["items"]])
        if "next_cursor" not in page:
            break
        assert page["next_cursor"]["version"] == "v1"
        cursor = json.dumps(page["next_cursor"])
    assert seen == [["d", "c"], ["b", "a"], []]
    assert json.loads(engine.task_list("{}", None, 10000))["items"][0]["task_id"] == "d"


def test_filters(engine):
    upsert(engine, task("a", status="rejected", updated_at=T1, created_at=T1))
    upsert(engine, task("b", channel_id="c2", updated_at=T2, created_at=T2))
    upsert(engine, task("c", agent_occurrence_id="o2", parent_task_id="a", updated_at=T3,
                        created_at=T3))

    def ids(filter_):
        return [t["task_id"] for t in json.loads(
            engine.task_list(json.dumps(filter_), None, 10))["items"]]

    assert ids({"status": "rejected"}) == ["a"]
    assert ids({"status": None, "owner": "x"}) == ["c", "b", "a"]
    assert ids({"channel_id": "c2"}) == ["b"]
    assert ids({"agent_occurrence_id": "o2"}) == ["c"]
    assert ids({"parent_task_id": "a"}) == ["c"]
    assert ids({"updated_before": T2}) == ["b", "a"]
    assert ids({"created_before": T2}) == ["a"]
    assert ids({"updated_after": T2, "created_after": "2026-01-02T05:04:06+02:00"}) == ["c", "b"]
    assert ids({"agent_occurrence_id": "occ", "status": "pending", "channel_id": "c2",
                "updated_after": T1, "updated_before": T3, "created_before": T3,
                "created_after": T1}) == ["b"]


# Written past the engine, so on the two stores a test can reach directly.
@pytest.mark.parametrize("store", ["file", "postgres"], indirect=True)
def test_an_undecodable_row_is_transient(engine, store):
    upsert(engine, task("t1"))
    if store.dialect == "sqlite":
        store.run("PRAGMA ignore_check_constraints = ON",
                  "UPDATE fenralens_tasks SET status = 'archived'")
    else:
        store.run("ALTER TABLE fenralens.tasks DROP CONSTRAINT tasks_status_check",
                  "UPDATE fenralens.tasks SET status = 'archived'")
    for read in (lambda: engine.task_get("t1"), lambda: engine.task_list("{}", None, 5)):
        with pytest.raises(p.Transient) as refused:
            read()
        assert str(refused.value) == "backend: unknown status: archived"


SQLITE_CELLS = [
    ("created_at = '2024-05-01 10:00:00'", None, "2024-05-01T10:00:00Z"),
    ("created_at = 'yesterday'",
     "backend: datetime parse: ", "(raw=yesterday)"),
    ("outcome_json = 'null'", None, None),
    ("outcome_json = '{'", "backend: json decode: ", "(raw={)"),
    ("priority = 3000000000", "backend: decode priority: ", ""),
]


@pytest.mark.parametrize("assignment,error_head,expected", SQLITE_CELLS)
def test_sqlite_cells_written_past_the_engine(data_dir, tmp_path, assignment, error_head,
                                              expected):
    store = record_stores.open_store("file", tmp_path)
    engine = p.Engine(store.dsn, "node-signer")
    upsert(engine, task("t1"))
    store.run(f"UPDATE fenralens_tasks SET {assignment}")
    if error_head is None:
        row = json.loads(engine.task_get("t1"))
        if "created_at" in assignment:
            assert row["created_at"] == expected
        else:
            assert "outcome" in row and row["outcome"] is None
        return
    with pytest.raises(p.Transient) as refused:
        engine.task_get("t1")
    assert str(refused.value).startswith(error_head)
    assert str(refused.value).endswith(expected)
