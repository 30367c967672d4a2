"""The surface of the task and thought methods of Engine, one table row per method: text
signatures, the binder's and converters' refusals (class, text and the note naming the
parameter), and the order of the checks: argument types first (even on a closed engine), then
the usable check, then the status word, then JSON decoding, then the store's own refusals. A
refused call stores nothing and the engine stays usable. Every store method waits in the
database with the interpreter lock released."""

import json
import pathlib
import tomllib

import pytest

import fenra_persist as p
import record_stores
from task_rows import task, thought
from conftest import refused_open_and_closed, waits_on_locked_tables

# name: (text signature, arguments of a call whose types are right)
METHODS = {
    "task_upsert": ("($self, task_json)", (task(),)),
    "task_get": ("($self, task_id)", ("t1",)),
    "task_list": ("($self, filter_json, cursor_json, limit)", ("{}", None, 10)),
    "task_update_status": ("($self, task_id, new_status, outcome_json)", ("t1", "active", None)),
    "task_try_claim_shared": ("($self, task_json)", (task(),)),
    "task_delete": ("($self, task_id)", ("t1",)),
    "thought_upsert": ("($self, thought_json)", (thought(),)),
    "thought_get": ("($self, thought_id)", ("h1",)),
    "thought_list": ("($self, filter_json, cursor_json, limit)", ("{}", None, 10)),
    "thought_update_status": ("($self, thought_id, new_status, final_action_json)",
                              ("h1", "pending", None)),
    "thought_delete": ("($self, thought_id)", ("h1",)),
    "thought_get_descendants": ("($self, thought_id)", ("h1",)),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_every_method_is_a_row_of_the_tasks_table_in_the_releasing_frame():
    table = pathlib.Path(__file__).parents[2] / "bindings" / "persist_engine_tasks.toml"
    rows = tomllib.loads(table.read_text())["method"]
    assert [row["signature"].split("(")[0] for row in rows] == list(METHODS)
    assert {row["frame"] for row in rows} == {"engine_runtime"}
    assert {row["texts"] for row in rows} == {"qualified"}
    for other in table.parent.glob("*.toml"):
        if other != table:
            text = other.read_text()
            assert not any(f'"{name}(' in text for name in METHODS), other.name
    public = [n for n in dir(p.Engine) if n.startswith(("task_", "thought_"))]
    assert sorted(public) == sorted(METHODS)


def test_text_signatures_and_docstrings():
    for name, (signature, _) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__, name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("task_upsert", (), {}, TypeError,
     "Engine.task_upsert() missing 1 required positional argument: 'task_json'", None),
    ("task_list", ("{}", None), {}, TypeError,
     "Engine.task_list() missing 1 required positional argument: 'limit'", None),
    ("task_update_status", ("t1", "active"), {}, TypeError,
     "Engine.task_update_status() missing 1 required positional argument: 'outcome_json'", None),
    ("thought_update_status", ("h1",), {}, TypeError,
     "Engine.thought_update_status() missing 2 required positional arguments: 'new_status' and "
     "'final_action_json'", None),
    ("task_get", ("t1",), {"limit": 1}, TypeError,
     "Engine.task_get() got an unexpected keyword argument 'limit'", None),
    ("thought_get", ("h1",), {"thought_id": "h2"}, TypeError,
     "Engine.thought_get() got multiple values for argument 'thought_id'", None),
    ("task_delete", ("t1", "t2"), {}, TypeError,
     "Engine.task_delete() takes 1 positional argument but 2 were given", None),
    ("task_get", (1,), {}, TypeError, "'int' object is not an instance of 'str'", "task_id"),
    ("task_upsert", (None,), {}, TypeError, "'None' is not an instance of 'str'", "task_json"),
    ("thought_list", (None, None, 10), {}, TypeError, "'None' is not an instance of 'str'",
     "filter_json"),
    ("thought_upsert", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "thought_json"),
    ("task_list", ("{}", 3, 10), {}, TypeError, "'int' object is not an instance of 'str'",
     "cursor_json"),
    ("task_list", ("{}", None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("thought_list", ("{}", None, 1.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "limit"),
    ("task_list", ("{}", None, 2 ** 63), {}, OverflowError, None, "limit"),
    ("thought_list", ("{}", None, -2 ** 63 - 1), {}, OverflowError, None, "limit"),
    ("task_update_status", ("t1", 1, None), {}, TypeError,
     "'int' object is not an instance of 'str'", "new_status"),
    ("thought_update_status", ("h1", "pending", {}), {}, TypeError,
     "'dict' object is not an instance of 'str'", "final_action_json"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


def test_arguments_bind_by_name(engine):
    engine.task_upsert(task_json=task())
    assert engine.task_update_status(outcome_json=None, new_status="active", task_id="t1")
    page = json.loads(engine.task_list(limit=5, cursor_json=None, filter_json="{}"))
    assert [t["status"] for t in page["items"]] == ["active"]


def test_every_method_checks_the_engine_before_it_decodes(engine):
    engine.close()
    undecodable = {"task_upsert": ("{",), "task_get": ("",), "task_list": ("{", "{", 0),
                   "task_update_status": ("", "Active", "{"), "task_try_claim_shared": ("{",),
                   "task_delete": ("",), "thought_upsert": ("{",), "thought_get": ("",),
                   "thought_list": ("{", "{", 0),
                   "thought_update_status": ("", "Pending", "{"), "thought_delete": ("",),
                   "thought_get_descendants": ("",)}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


LIMIT = "invalid argument: limit must be in [1, 10000], got {}"
CURSOR_V2 = '{"version":"v2","last_ts":"2026-01-01T00:00:00Z","last_id":"t"}'

# (method, args, exception class, exact text or a prefix ending in "...")
CONTENT_REFUSALS = [
    # The status word comes before the JSON and the id.
    ("task_update_status", ("", "Active", "{"), ValueError, "unknown TaskStatus: Active"),
    ("task_update_status", ("t1", " active", None), ValueError, "unknown TaskStatus:  active"),
    ("task_update_status", ("t1", "canceled", None), ValueError, "unknown TaskStatus: canceled"),
    ("thought_update_status", ("", "Pending", "{"), ValueError,
     "unknown ThoughtStatus: Pending"),
    ("task_update_status", ("", "active", "{"), ValueError, "outcome_json decode: ..."),
    ("task_update_status", ("t1", "active", "1 2"), ValueError, "outcome_json decode: ..."),
    ("thought_update_status", ("", "failed", "[1,"), ValueError,
     "final_action_json decode: ..."),
    ("task_upsert", (task(status=None, agent_occurrence_id=None),), ValueError,
     "Task decode: missing field `status` at line 1 column ..."),
    ("task_upsert", (task(created_at=None),), ValueError,
     "Task decode: missing field `created_at` at ..."),
    ("task_upsert", (task(status="Active"),), ValueError,
     "Task decode: unknown variant `Active`, expected one of `pending`, `active`, `completed`, "
     "`failed`, `cancelled`, `deferred`, `rejected` at line 1 column ..."),
    ("task_upsert", ('{"task_id":"a","task_id":"b"}',), ValueError,
     "Task decode: duplicate field `task_id` at line 1 column ..."),
    ("task_upsert", (task(priority=None).replace("}", ',"priority":null}'),), ValueError,
     "Task decode: invalid type: null, expected ..."),
    ("task_upsert", (task() + " x",), ValueError, "Task decode: trailing characters at ..."),
    ("task_try_claim_shared", ("[]",), ValueError, "Task decode: ..."),
    ("thought_upsert", (thought(status="Done"),), ValueError,
     "Thought decode: unknown variant `Done`, expected one of `pending`, `processing`, "
     "`completed`, `failed`, `deferred` at line 1 column ..."),
    ("thought_upsert", (thought() + " {}",), ValueError, "Thought decode: trailing ..."),
    # A status may also be an object whose one member is the word, holding null; nothing else.
    ("task_upsert", (task(status={"done": None}),), ValueError,
     "Task decode: unknown variant `done`, expected one of `pending`, `active`, `completed`, "
     "`failed`, `cancelled`, `deferred`, `rejected` at line 1 column ..."),
    ("task_upsert", (task(status={"active": 1}),), ValueError,
     "Task decode: invalid type: integer `1`, expected unit variant at line 1 column ..."),
    ("task_upsert", (task(status={}),), ValueError,
     "Task decode: invalid length 0, expected map with a single key at line 1 column ..."),
    ("thought_upsert", (thought(status={"pending": None, "failed": None}),), ValueError,
     "Thought decode: invalid length 2, expected map with a single key at line 1 column ..."),
    ("thought_upsert", (thought(status={"Pending": None}),), ValueError,
     "Thought decode: unknown variant `Pending`, expected one of `pending`, `processing`, "
     "`completed`, `failed`, `deferred` at line 1 column ..."),
    ("thought_upsert", (thought(content=None),), ValueError,
     "Thought decode: missing field `content` at ..."),
    ("task_list", ('{"status":"Active"}', None, 0), ValueError, "TaskFilter decode: ..."),
    ("task_list", ('{"updated_after":"yesterday"}', None, 5), ValueError,
     "TaskFilter decode: ..."),
    ("task_list", ("{} x", None, 5), ValueError, "TaskFilter decode: trailing ..."),
    ("task_list", ("{}", '{"version":"v1","last_ts":"2026-01-01T00:00:00Z"}', 0), ValueError,
     "TaskCursor decode: missing field `last_id` at ..."),
    ("task_list", ("{}", "null", 5), ValueError, "TaskCursor decode: ..."),
    ("thought_list", ("null", None, 5), ValueError, "ThoughtFilter decode: ..."),
    ("thought_list", ('{"status":"pending","status":"failed"}', None, 5), ValueError,
     "ThoughtFilter decode: duplicate field `status` at ..."),
    ("thought_list", ("{}", '{"version":"v1","last_id":"h"}', 5), ValueError,
     "ThoughtCursor decode: missing field `last_ts` at ..."),
    # The store's refusals: Permanent with the error's display text; the limit before the
    # cursor's version.
    ("task_list", ("{}", CURSOR_V2, 0), p.Permanent, LIMIT.format(0)),
    ("task_list", ("{}", None, -1), p.Permanent, LIMIT.format(-1)),
    ("thought_list", ("{}", None, 10001), p.Permanent, LIMIT.format(10001)),
    ("task_list", ("{}", CURSOR_V2, 5), p.Permanent,
     "invalid argument: TaskCursor version v2 unsupported"),
    ("thought_list", ("{}", CURSOR_V2.replace("v2", "V1"), 5), p.Permanent,
     "invalid argument: ThoughtCursor version V1 unsupported"),
    ("task_upsert", (task(task_id="", channel_id=""),), p.Permanent,
     "invalid argument: task_id required"),
    ("task_upsert", (task(channel_id=""),), p.Permanent, "invalid argument: channel_id required"),
    ("task_upsert", (task(description=""),), p.Permanent,
     "invalid argument: description required"),
    ("task_try_claim_shared", (task(agent_occurrence_id=""),), p.Permanent,
     "invalid argument: agent_occurrence_id required"),
    ("task_upsert", (task(retry_count=-1),), p.Permanent,
     "invalid argument: retry_count must be >= 0, got -1"),
    ("task_get", ("",), p.Permanent, "invalid argument: task_id required"),
    ("task_delete", ("",), p.Permanent, "invalid argument: task_id required"),
    ("task_update_status", ("", "active", None), p.Permanent,
     "invalid argument: task_id required"),
    ("thought_upsert", (thought(thought_id="", content=""),), p.Permanent,
     "invalid argument: thought_id required"),
    ("thought_upsert", (thought(source_task_id=""),), p.Permanent,
     "invalid argument: source_task_id required"),
    ("thought_upsert", (thought(content="", round_number=-1),), p.Permanent,
     "invalid argument: content required"),
    ("thought_upsert", (thought(agent_occurrence_id=""),), p.Permanent,
     "invalid argument: agent_occurrence_id required"),
    ("thought_upsert", (thought(thought_type=""),), p.Permanent,
     "invalid argument: thought_type required"),
    ("thought_upsert", (thought(round_number=-1),), p.Permanent,
     "invalid argument: round_number must be >= 0, got -1"),
    ("thought_upsert", (thought(thought_depth=-2),), p.Permanent,
     "invalid argument: thought_depth must be >= 0, got -2"),
    ("thought_get", ("",), p.Permanent, "invalid argument: thought_id required"),
    ("thought_delete", ("",), p.Permanent, "invalid argument: thought_id required"),
    ("thought_update_status", ("", "failed", None), p.Permanent,
     "invalid argument: thought_id required"),
    ("thought_get_descendants", ("",), p.Permanent, "invalid argument: thought_id required"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert engine.task_list("{}", None, 10) == '{"items":[]}'
    assert engine.thought_list("{}", None, 10) == '{"items":[]}'


TASK_WORDS = ["pending", "active", "completed", "failed", "cancelled", "deferred", "rejected"]
THOUGHT_WORDS = ["pending", "processing", "completed", "failed", "deferred"]


def test_a_status_reads_as_its_word_or_as_an_object_naming_it(engine):
    for n, word in enumerate(TASK_WORDS):
        for form, task_id in ((word, "s%d" % n), ({word: None}, "o%d" % n)):
            stored = json.loads(engine.task_upsert(task(task_id, status=form)))
            assert (stored["outcome"], stored["task"]["status"]) == ("stored", word)
    for n, word in enumerate(THOUGHT_WORDS):
        for form, thought_id in ((word, "s%d" % n), ({word: None}, "o%d" % n)):
            assert engine.thought_upsert(thought(thought_id, "s0", status=form)) is None
            assert json.loads(engine.thought_get(thought_id))["status"] == word
    # The filters read the same words in the same forms.
    listed = json.loads(engine.task_list('{"status":{"rejected":null}}', None, 20))["items"]
    assert sorted(t["task_id"] for t in listed) == ["o6", "s6"]
    listed = json.loads(engine.thought_list('{"status":{"deferred":null}}', None, 20))["items"]
    assert sorted(t["thought_id"] for t in listed) == ["o4", "s4"]


def test_results_on_an_empty_store(engine):
    assert engine.task_get("t1") is None
    assert engine.task_delete("t1") is False
    assert engine.task_update_status("t1", "active", '{"a":1}') is False
    assert engine.task_list("{}", None, 1) == '{"items":[]}'
    assert engine.thought_get("h1") is None
    assert engine.thought_delete("h1") is False
    assert engine.thought_update_status("h1", "failed", None) is False
    assert engine.thought_get_descendants("h1") == "[]"
    assert engine.thought_list("{}", None, 10000) == '{"items":[]}'


# Each store method with a call that reaches the database.
LOCK_WAITERS = {
    "task_upsert": lambda e: e.task_upsert(task("t2")),
    "task_get": lambda e: e.task_get("t1"),
    "task_list": lambda e: e.task_list("{}", None, 5),
    "task_update_status": lambda e: e.task_update_status("t1", "active", None),
    "task_try_claim_shared": lambda e: e.task_try_claim_shared(task("t3")),
    "task_delete": lambda e: e.task_delete("gone"),
    "thought_upsert": lambda e: e.thought_upsert(thought("h2")),
    "thought_get": lambda e: e.thought_get("h1"),
    "thought_list": lambda e: e.thought_list("{}", None, 5),
    "thought_update_status": lambda e: e.thought_update_status("h1", "failed", None),
    "thought_delete": lambda e: e.thought_delete("gone"),
    "thought_get_descendants": lambda e: e.thought_get_descendants("h1"),
}


def test_store_methods_wait_with_the_interpreter_lock_released(data_dir, tmp_path):
    assert set(LOCK_WAITERS) == set(METHODS)
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.task_upsert(task("t1"))
    e.thought_upsert(thought("h1"))
    for name, call in LOCK_WAITERS.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.tasks", "fenralens.thoughts"],
                                        lambda: call(e))
        assert not isinstance(result, Exception), (name, result)
    assert json.loads(e.task_get("t1"))["status"] == "active"
