"""The deferral report methods of Engine: their text signatures, the binder's and converters'
refusals, the order of the checks (argument types, then the usable check, then the document,
filter or instant, then the store's own refusals), and the reports themselves on a SQLite file,
SQLite in memory and PostgreSQL: recorded once, read, queued newest first until resolved. A
refused call stores nothing and the engine stays usable."""

import json

import pytest

import fenra_persist as p
import record_stores
from claim_calls import assert_refused, race_to_record
from conftest import refused_open_and_closed, waits_on_locked_tables
from task_rows import task, thought

T0 = "2026-05-01T00:00:00Z"


def report(message_id="m1", task_id="t1", thought_id="h1", created_at=T0, **members):
    doc = {"message_id": message_id, "task_id": task_id, "thought_id": thought_id,
           "created_at": created_at}
    doc.update(members)
    return json.dumps(doc)


def at(second, fraction=""):
    return f"2026-05-01T00:00:{second:02d}{fraction}Z"


# name: (text signature, arguments of a call whose types are right)
METHODS = {
    "deferral_record": ("($self, report_json)", (report(),)),
    "deferral_get": ("($self, message_id)", ("m1",)),
    "deferral_list_active": ("($self, filter_json, limit)", ("{}", 10)),
    "deferral_resolve": ("($self, message_id, resolved_at, resolution_notes=None)",
                         ("m1", T0)),
}


def with_parents(engine):
    """The task t1 and its thought h1, which every report of these tests points at."""
    engine.task_upsert(task("t1"))
    engine.thought_upsert(thought("h1", "t1"))
    return engine


@pytest.fixture
def engine(data_dir):
    return with_parents(p.Engine("sqlite::memory:", "node-signer"))


@pytest.fixture
def e(dsn, data_dir):
    return with_parents(p.Engine(dsn, "node-signer"))


def test_text_signatures_and_version_tags():
    for name, (signature, _) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith("v1.5.14 \u2014 "), name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("deferral_record", (), {}, TypeError,
     "Engine.deferral_record() missing 1 required positional argument: 'report_json'", None),
    ("deferral_list_active", ("{}",), {}, TypeError,
     "Engine.deferral_list_active() missing 1 required positional argument: 'limit'", None),
    ("deferral_resolve", ("m1", T0, None, None), {}, TypeError,
     "Engine.deferral_resolve() takes 3 positional arguments but 4 were given", None),
    ("deferral_get", (), {"id": "m1"}, TypeError,
     "Engine.deferral_get() got an unexpected keyword argument 'id'", None),
    ("deferral_record", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "report_json"),
    ("deferral_get", (1,), {}, TypeError, "'int' object is not an instance of 'str'",
     "message_id"),
    ("deferral_list_active", ("{}", "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("deferral_list_active", ("{}", 2 ** 63), {}, OverflowError, None, "limit"),
    ("deferral_resolve", ("m1", None), {}, TypeError,
     "'None' is not an instance of 'str'", "resolved_at"),
    ("deferral_resolve", ("m1", T0), {"resolution_notes": 1}, TypeError,
     "'int' object is not an instance of 'str'", "resolution_notes"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


def test_the_engine_is_checked_before_any_argument_is_decoded(engine):
    engine.close()
    undecodable = {"deferral_record": ("{",), "deferral_get": ("",),
                   "deferral_list_active": ("{", 0), "deferral_resolve": ("", "yesterday")}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


LIMIT = "invalid argument: limit must be in [1, 10000], got {}"

# (method, args, exception class, exact text, or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("deferral_record", ('{"message_id":"m"}',), ValueError,
     "DeferralReport decode: missing field `task_id` ..."),
    ("deferral_record", (report(task_id=None),), ValueError,
     "DeferralReport decode: invalid type: null, expected a string ..."),
    ("deferral_record", (report(thought_id=7),), ValueError, "DeferralReport decode: ..."),
    ("deferral_record", (report(created_at="yesterday"),), ValueError,
     "DeferralReport decode: ..."),
    ("deferral_record", ('{"message_id":"a","message_id":"b"}',), ValueError,
     "DeferralReport decode: duplicate field `message_id` at line 1 column 30"),
    ("deferral_record", (report() + " x",), ValueError,
     "DeferralReport decode: trailing characters ..."),
    # an array that ends before created_at names its position, counted from 0
    ("deferral_record", ('["m","t1","h1"]',), ValueError,
     "DeferralReport decode: invalid length 4, expected struct DeferralReport with 7 elements "
     "..."),
    ("deferral_record", (json.dumps(["m", "t1", "h1", None, T0, None, None, None]),), ValueError,
     "DeferralReport decode: ..."),
    ("deferral_list_active", ("null", 10), ValueError, "DeferralFilter decode: ..."),
    ("deferral_list_active", ('{"task_id":"a","task_id":"b"}', 10), ValueError,
     "DeferralFilter decode: duplicate field `task_id` ..."),
    ("deferral_list_active", ('{"task_id":7}', 10), ValueError, "DeferralFilter decode: ..."),
    ("deferral_list_active", ('{"created_after":"yesterday"}', 10), ValueError,
     "DeferralFilter decode: ..."),
    ("deferral_list_active", ('[null,null,null,null,null]', 10), ValueError,
     "DeferralFilter decode: ..."),
    # a bad filter hides a limit out of range
    ("deferral_list_active", ("{", 0), ValueError, "DeferralFilter decode: ..."),
    # the instant is read before the id is looked at, and without the record's leniency
    ("deferral_resolve", ("", "yesterday"), ValueError, "resolved_at parse: ..."),
    ("deferral_resolve", ("m1", "2026-05-01 00:00:00 UTC"), ValueError, "resolved_at parse: ..."),
    ("deferral_resolve", ("m1", "2026-05-01 T00:00:00Z"), ValueError, "resolved_at parse: ..."),
    ("deferral_resolve", ("m1", "2026-05-01T00:00:00"), ValueError, "resolved_at parse: ..."),
    # The store's refusals: Permanent, with the error's display text, ids checked in order.
    ("deferral_record", (report("", "", ""),), p.Permanent,
     "invalid argument: message_id required"),
    ("deferral_record", (report("m", "", ""),), p.Permanent, "invalid argument: task_id required"),
    ("deferral_record", (report("m", "t1", ""),), p.Permanent,
     "invalid argument: thought_id required"),
    ("deferral_get", ("",), p.Permanent, "invalid argument: message_id required"),
    ("deferral_resolve", ("", T0), p.Permanent, "invalid argument: message_id required"),
    ("deferral_list_active", ("{}", 0), p.Permanent, LIMIT.format(0)),
    ("deferral_list_active", ("{}", -1), p.Permanent, LIMIT.format(-1)),
    ("deferral_list_active", ("{}", 10001), p.Permanent, LIMIT.format(10001)),
    # a report naming no task is the database's refusal
    ("deferral_record", (report("m", "no-task"),), p.Conflict,
     "conflict: record_deferral insert: FOREIGN KEY constraint failed"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    assert_refused(engine, name, args, cls, text)
    assert engine.deferral_list_active("{}", 10) == "[]"
    assert engine.deferral_get("m") is None
    assert json.loads(engine.deferral_record(report()))["outcome"] == "stored"


def test_a_report_is_recorded_once_and_read_back_as_stored(e):
    assert e.deferral_get("m1") is None
    first = e.deferral_record(report(
        created_at="2026-05-01 02:00:00.1234567+02:00",
        package={"z": [{"b": 1, "a": 2}], "a": {"y": None, "x": "v"}}, other=1))
    # The answer's members and the report's in byte order; the instant in UTC, cut to the
    # microsecond; every object of the package sorted.
    assert first == (
        '{"outcome":"stored","report":{"created_at":"2026-05-01T00:00:00.123456Z",'
        '"message_id":"m1","package":{"a":{"x":"v","y":null},"z":[{"a":2,"b":1}]},'
        '"task_id":"t1","thought_id":"h1"}}')
    # Recording again answers the stored row, not the caller's; its task need not exist since
    # nothing is inserted.
    again = e.deferral_record(report(task_id="no-task", created_at=at(9), package=[1],
                                     resolved_at=at(10), resolution_notes="n"))
    assert again == first.replace('"stored"', '"already_claimed"')
    assert e.deferral_get("m1") == (
        '{"message_id":"m1","task_id":"t1","thought_id":"h1",'
        '"package":{"a":{"x":"v","y":null},"z":[{"a":2,"b":1}]},'
        '"created_at":"2026-05-01T00:00:00.123456Z"}')

    e.deferral_record(report("m2", package=None))
    assert e.deferral_get("m2") == (
        '{"message_id":"m2","task_id":"t1","thought_id":"h1","created_at":"2026-05-01T00:00:00Z"}')
    # The positional form: all seven values, or up to created_at.
    e.deferral_record(json.dumps(["m3", "t1", "h1", {"k": 1}, "2026-05-01t00:00:01.25 z",
                                  at(2), "done"]))
    assert json.loads(e.deferral_get("m3")) == {
        "message_id": "m3", "task_id": "t1", "thought_id": "h1", "package": {"k": 1},
        "created_at": "2026-05-01T00:00:01.250Z", "resolved_at": at(2),
        "resolution_notes": "done"}
    e.deferral_record(json.dumps(["m4", "t1", "h1", None, "2026-05-01 00:00:03 UTC"]))
    assert e.deferral_get("m4") == (
        '{"message_id":"m4","task_id":"t1","thought_id":"h1","created_at":"2026-05-01T00:00:03Z"}')
    # A package is any JSON value but null.
    for n, package in enumerate(("text", 0, False, [3, {"b": 1, "a": 2}]), start=6):
        e.deferral_record(report(f"m{n}", package=package))
        assert json.loads(e.deferral_get(f"m{n}"))["package"] == package
    # Ids are taken as they are: blanks are content and nothing is trimmed.
    e.deferral_record(report(" m5"))
    assert e.deferral_get("m5") is None and e.deferral_get(" m5") is not None


def test_a_missing_task_or_thought_stores_nothing(e, dsn):
    for doc in (report("orphan", task_id="no-task"), report("orphan", thought_id="no-thought")):
        with pytest.raises(p.Conflict) as refused:
            e.deferral_record(doc)
        # PostgreSQL checks the deferred keys at the commit, SQLite at the insert.
        step = "commit FK: " if dsn.startswith("postgres") else "insert: "
        assert str(refused.value).startswith("conflict: record_deferral " + step)
    assert e.deferral_get("orphan") is None
    assert e.deferral_list_active("{}", 10) == "[]"


def listed(engine, filter_doc=None, limit=100):
    text = filter_doc if isinstance(filter_doc, str) else json.dumps(filter_doc or {})
    return [r["message_id"] for r in json.loads(engine.deferral_list_active(text, limit))]


def test_the_queue_lists_open_reports_newest_first_until_resolved(e):
    for message_id, second in (("m1", 1), ("m2", 2), ("m3", 2), ("m4", 4)):
        e.deferral_record(report(message_id, created_at=at(second)))
    e.task_upsert(task("t2"))
    e.thought_upsert(thought("h2", "t2"))
    e.deferral_record(report("n1", "t2", "h2", created_at=at(3)))
    e.deferral_record(report("done", created_at=at(5), resolved_at=at(6)))

    assert listed(e) == ["m4", "n1", "m3", "m2", "m1"]  # equal instants: greater id first
    assert listed(e, limit=1) == ["m4"]
    assert listed(e, limit=10000) == listed(e)
    assert listed(e, {"task_id": "t1"}) == ["m4", "m3", "m2", "m1"]
    assert listed(e, {"created_after": at(2), "created_before": at(3)}) == ["n1", "m3", "m2"]
    assert listed(e, {"created_after": at(2), "created_before": at(2)}) == ["m3", "m2"]
    assert listed(e, {"created_after": "2026-05-01 02:00:03+02:00"}) == ["m4", "n1"]
    assert listed(e, {"created_after": at(3), "created_before": at(2)}) == []
    assert listed(e, {"task_id": None, "unknown": [1, 2]}) == listed(e)
    assert listed(e, '["t2"]') == ["n1"]
    assert listed(e, '[null, "h1"]') == ["m4", "m3", "m2", "m1"]
    assert e.deferral_list_active('{"task_id":"nobody"}', 10) == "[]"

    assert e.deferral_resolve("nobody", at(9)) is False
    assert e.deferral_resolve("m4", at(8), "first") is True
    assert json.loads(e.deferral_get("m4"))["resolution_notes"] == "first"
    # Resolving again overwrites both values; notes left at None clear them; an earlier instant
    # is taken as well.
    assert e.deferral_resolve("m4", "2026-05-01t02:00:07.5+02:00") is True
    resolved = json.loads(e.deferral_get("m4"))
    assert resolved["resolved_at"] == "2026-05-01T00:00:07.500Z"
    assert "resolution_notes" not in resolved
    assert listed(e) == ["n1", "m3", "m2", "m1"]
    # Recording a resolved report again changes nothing.
    assert json.loads(e.deferral_record(report("m4")))["report"] == resolved


def test_racing_writers_of_one_message_id_get_one_stored(e):
    offers = [report("race", created_at=at(n), resolution_notes=f"writer-{n}") for n in range(8)]
    stored = race_to_record(e.deferral_record, offers, "report")
    assert json.loads(e.deferral_get("race")) == stored


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_rows_written_by_other_programs(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = with_parents(p.Engine(store.dsn, "node-signer"))
    table = "fenralens.deferral_reports" if kind == "postgres" else "fenralens_deferral_reports"
    created = "'2025-01-01 10:00:00.123+00'" if kind == "postgres" else "'2025-01-01 10:00:00.123'"
    store.run(f"INSERT INTO {table} (message_id, task_id, thought_id, created_at) VALUES "
              f"('other', 't1', 'h1', {created})")
    assert e.deferral_get("other") == (
        '{"message_id":"other","task_id":"t1","thought_id":"h1",'
        '"created_at":"2025-01-01T10:00:00.123Z"}')
    assert listed(e) == ["other"]


def test_the_store_call_waits_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = with_parents(p.Engine(store.dsn, "node-signer"))
    e.deferral_record(report())
    calls = {"deferral_record": lambda: e.deferral_record(report("m2")),
             "deferral_get": lambda: e.deferral_get("m1"),
             "deferral_list_active": lambda: e.deferral_list_active("{}", 10),
             "deferral_resolve": lambda: e.deferral_resolve("m1", T0, "ok")}
    assert set(calls) == set(METHODS)
    for name, call in calls.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.deferral_reports"], call)
        assert not isinstance(result, Exception), (name, result)
    assert listed(e) == ["m2"]
