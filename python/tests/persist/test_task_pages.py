"""Engine.list_tasks, the task page of the lens reads: the task_id groups of stored trace events,
newest first, each with the summaries of its traces. Over a SQLite file, an in-memory SQLite
store and PostgreSQL (under scripts/with-postgres); the last test reads one fixture from a SQLite
file and from PostgreSQL and compares the answers byte for byte."""

import json
import re

import pytest

import fenra_persist as p
import test_lens_doors as lens
from record_stores import open_store, scratch_postgres_dsn

T0 = "2026-03-01T10:00:00Z"
ADMITTED = re.compile(r'"admitted_at":"[^"]*",')


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, tmp_path):
    # A database of its own per test, so no test lists another's tasks.
    return open_store(request.param, tmp_path).dsn


def start(ts, depth=None, **data):
    if depth is not None:
        data["thought_depth"] = depth
    return lens.component("THOUGHT_START", ts, agent_name="ada", **data)


def task_trace(trace_id, task_id, ts, depth=None, scope=None, **data):
    return lens.trace(trace_id, ts, [start(ts, depth, **data)], scope, task_id=task_id)


# (trace id, task id, start, THOUGHT_START depth). The tasks begin, newest first: misc (10:09),
# discord_x and discord_wakeup_2 (both 10:05, so the greater id first), real_user_api_3 (10:03),
# qa_en_1 (10:00). qa_en_1 has three traces: depths 2 and 1, and one without a depth that starts
# first yet comes last.
TRACES = [
    ("q-deep", "qa_en_1", "2026-03-01T10:01:00Z", 2),
    ("q-shallow", "qa_en_1", "2026-03-01T10:02:00Z", 1),
    ("q-nodepth", "qa_en_1", "2026-03-01T10:00:00Z", None),
    ("api", "real_user_api_3", "2026-03-01T10:03:00Z", 0),
    ("dw", "discord_wakeup_2", "2026-03-01T10:05:00Z", 0),
    ("dx", "discord_x", "2026-03-01T10:05:00Z", 0),
    ("m", "misc", "2026-03-01T10:09:00Z", 0),
]
ORDER = ["misc", "discord_x", "discord_wakeup_2", "real_user_api_3", "qa_en_1"]
CLASSES = {"misc": "other", "discord_x": "discord", "discord_wakeup_2": "wakeup_ritual",
           "real_user_api_3": "real_user_api", "qa_en_1": "qa_eval"}


def load(e):
    lens.ingest(e, *[task_trace(t, task, ts, depth, task_description="look at " + t)
                     for t, task, ts, depth in TRACES])


def tasks(e, filter_json="{}", cursor=None, limit=100, caller=None):
    return json.loads(e.list_tasks(filter_json, cursor, limit, caller))


def test_the_method_publishes_its_signature_and_an_empty_store_has_an_empty_page(data_dir, seeds,
                                                                                 dsn):
    e = lens.engine(dsn, seeds)
    assert e.list_tasks.__text_signature__ == (
        "($self, filter_json, cursor_json, limit, caller_occurrence_key_id)")
    assert e.list_tasks("{}", None, 50, None) == '{"items":[],"next_cursor":null}'
    # Every argument is required; the agent-task store's own listing is another method.
    with pytest.raises(TypeError):
        e.list_tasks("{}", None, 50)
    assert json.loads(e.task_list("{}", None, 5))["items"] == []
    # A closed engine is refused before any argument is decoded.
    e.close()
    with pytest.raises(p.EngineClosed) as caught:
        e.list_tasks("{", "[", 0, None)
    assert str(caught.value) == lens.CLOSED


def test_pages_walk_tasks_newest_first_with_their_traces_in_depth_order(data_dir, seeds, dsn):
    e = lens.engine(dsn, seeds)
    load(e)
    page = tasks(e)
    assert [t["task_id"] for t in page["items"]] == ORDER
    assert page["next_cursor"] is None
    by_id = {t["task_id"]: t for t in page["items"]}
    assert {k: t["task_class"] for k, t in by_id.items()} == CLASSES
    qa = by_id["qa_en_1"]
    assert list(qa) == ["task_id", "initial_observation", "task_class", "earliest_at",
                        "latest_at", "traces"]
    assert [s["trace_id"] for s in qa["traces"]] == ["q-shallow", "q-deep", "q-nodepth"]
    assert [s["thought_depth"] for s in qa["traces"]] == [1, 2, None]
    assert (qa["earliest_at"], qa["latest_at"]) == ("2026-03-01T10:00:00Z", "2026-03-01T10:02:00Z")
    # The greatest task description among the task's opening events.
    assert qa["initial_observation"] == "look at q-shallow"
    assert all(s["task_id"] == "qa_en_1" for s in qa["traces"])

    # A full page carries the cursor of its last task; tasks of one instant are neither skipped
    # nor repeated across the boundary; an exactly full last page is followed by an empty one.
    for limit, sizes in ((1, [1, 1, 1, 1, 1, 0]), (2, [2, 2, 1]), (5, [5, 0]), (10000, [5])):
        items, got = lens.walk(lambda cursor, n: tasks(e, "{}", cursor, n), limit)
        assert [t["task_id"] for t in items] == ORDER, limit
        assert got == sizes, limit
    assert tasks(e, limit=2)["next_cursor"] == {
        "version": "v1", "last_earliest_at": "2026-03-01T10:05:00Z",
        "last_task_id": "discord_x"}
    # A cursor given in another offset names the same instant.
    shifted = json.dumps({"version": "v1", "last_earliest_at": "2026-03-01T12:05:00+02:00",
                          "last_task_id": "discord_x"})
    assert [t["task_id"] for t in tasks(e, cursor=shifted)["items"]] == ORDER[2:]


def test_filters_select_tasks_and_shape_their_span(data_dir, seeds, dsn):
    e = lens.engine(dsn, seeds)
    load(e)
    window = {"since": "2026-03-01T10:01:00Z", "until": "2026-03-01T10:04:00Z"}
    cases = [
        ({"task_class": "qa_eval"}, ["qa_en_1"]),
        # The class pattern selects discord_wakeup_2 too; its item still reports wakeup_ritual.
        ({"task_class": "discord"}, ["discord_x", "discord_wakeup_2"]),
        ({"task_class": "wakeup_ritual"}, ["discord_wakeup_2"]),
        ({"task_class": "other"}, ["misc"]),
        ({"task_class": "real_user_cli"}, []),
        ({"agent_name": "ada", "time_window": window}, ["real_user_api_3", "qa_en_1"]),
        ({"agent_name": "bob"}, []),
        ({"deployment_domain": None, "unknown_member": 1}, ORDER),
        # The positional form: time_window, agent_id_hash, agent_name, deployment_domain, class.
        ([None, "agent-h", None, None, "discord"], ["discord_x", "discord_wakeup_2"]),
    ]
    for filt, ids in cases:
        got = tasks(e, json.dumps(filt))["items"]
        assert [t["task_id"] for t in got] == ids, filt
    qa = tasks(e, json.dumps({"time_window": window, "task_class": "qa_eval"}))["items"][0]
    # The span is taken over the events inside the window; the traces are all of the task's.
    assert (qa["earliest_at"], qa["latest_at"]) == ("2026-03-01T10:01:00Z", "2026-03-01T10:02:00Z")
    assert len(qa["traces"]) == 3


def test_the_caller_scope_decides_which_tasks_are_listed(data_dir, seeds, dsn):
    e = lens.engine(dsn, seeds)
    lens.ingest(e, task_trace("pub", "discord_pub", T0),
                task_trace("own", "discord_own", "2026-03-01T10:00:01Z", scope="self"))
    for caller in (None, "stranger-key"):
        assert [t["task_id"] for t in tasks(e, caller=caller)["items"]] == ["discord_pub"]
    assert [t["task_id"] for t in tasks(e, caller="node-signer")["items"]] == [
        "discord_own", "discord_pub"]


CURSOR_V2 = json.dumps({"version": "v2", "last_earliest_at": T0, "last_task_id": "t"})

REFUSALS = [
    # args, exact text or a decoder prefix ending in ": "
    (("{", None, 10), "TaskFilter JSON decode: "),
    (('{"task_class": "Discord"}', None, 10), "TaskFilter JSON decode: "),
    (('{"agent_name": "a", "agent_name": "b"}', None, 10), "TaskFilter JSON decode: "),
    (("[null, null, null, null, null, null]", None, 10), "TaskFilter JSON decode: "),
    (("{} x", None, 10), "TaskFilter JSON decode: "),
    # The filter is decoded before the cursor, the cursor before the limit is checked.
    (("{", "{", 0), "TaskFilter JSON decode: "),
    (("{}", "", 0), "TaskCursor JSON decode: "),
    (("{}", json.dumps({"version": "v1", "last_earliest_at": T0}), 10),
     "TaskCursor JSON decode: "),
    (("{}", None, 0), "read_invalid_argument"),
    (("{}", None, -1), "read_invalid_argument"),
    (("{}", None, 10001), "read_invalid_argument"),
    (("{}", CURSOR_V2, 0), "read_invalid_argument"),
    (("{}", CURSOR_V2, 10), "read_invalid_cursor"),
]


@pytest.mark.parametrize("args,text", REFUSALS)
def test_refusals_carry_their_text_and_leave_the_engine_usable(data_dir, seeds, dsn, args, text):
    e = lens.engine(dsn, seeds)
    lens.ingest(e, task_trace("kept", "qa_kept", T0))
    before = e.list_tasks("{}", None, 10, None)
    with pytest.raises(ValueError) as caught:
        e.list_tasks(*args, None)
    got = str(caught.value)
    assert type(caught.value) is ValueError
    if text.endswith(": "):
        assert got.startswith(text) and " at line " in got, got
    else:
        assert got == text
    assert e.list_tasks("{}", None, 10, None) == before


def pages_of(dsn, seeds):
    """Every page of a few listings of the fixture on one store. A process hosts one engine at a
    time: it is closed before the next store's is opened."""
    e = lens.engine(dsn, seeds)
    try:
        load(e)
        lens.ingest(e, task_trace("own", "qa_own", "2026-03-01T10:10:00Z", 3, scope="self"))
        out = []
        for caller in (None, "node-signer"):
            for filt in ("{}", '{"task_class":"discord"}',
                         '{"time_window":{"since":"2026-03-01T10:01:00Z",'
                         '"until":"2026-03-01T10:06:00Z"}}'):
                cursor = None
                while True:
                    text = e.list_tasks(filt, cursor, 2, caller)
                    out.append(((filt, caller, cursor), text))
                    following = json.loads(text)["next_cursor"]
                    if following is None:
                        break
                    cursor = json.dumps(following)
        return out
    finally:
        e.close()


def without_admission(text):
    """Each store took the fixture in at its own instant: drop the summaries' admitted_at and
    keep every other byte."""
    return ADMITTED.sub("", text)


def test_both_stores_answer_the_same_pages_byte_for_byte(data_dir, seeds, tmp_path):
    lite = pages_of("sqlite:///" + str(tmp_path / "node.db"), seeds)
    pg = pages_of(scratch_postgres_dsn(), seeds)
    assert [what for what, _ in lite] == [what for what, _ in pg]
    assert len(lite) > 6  # the walks crossed pages
    for (what, a), (_, b) in zip(lite, pg):
        assert without_admission(a) == without_admission(b), what
