"""The service-correlation methods of Engine: their text signatures, the binder's and converters'
refusals, the order of the checks (argument types, then the usable check, then documents and
status words, then the store's own refusals), and the correlations themselves on a SQLite file,
SQLite in memory and PostgreSQL. A refused call stores nothing and the engine stays usable."""

import json
import threading

import pytest

import fenra_persist as p
import record_stores
from test_ticket_doors import (  # noqa: F401 (dsn: a fixture)
    closed_before_decoding, dsn, lens_table, refused_with)
from conftest import refused_open_and_closed, waits_on_locked_tables

T0 = "2026-01-01T00:00:00Z"


def correlation(correlation_id="c1", **members):
    """The seven required members plus any others given."""
    doc = {"correlation_id": correlation_id, "service_type": "llm", "handler_name": "h",
           "action_type": "call", "agent_occurrence_id": "occ", "created_at": T0,
           "updated_at": T0}
    doc.update(members)
    return json.dumps(doc)


# name: text signature
METHODS = {
    "correlation_record": "($self, correlation_json)",
    "correlation_get": "($self, correlation_id)",
    "correlation_update_status": "($self, correlation_id, new_status, response_data_json)",
    "correlation_query": "($self, filter_json, cursor_json, limit)",
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_text_signatures_and_version_tags():
    for name, signature in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith("v1.5.11 \u2014 "), name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("correlation_update_status", ("c1", "active"), {}, TypeError,
     "Engine.correlation_update_status() missing 1 required positional argument: "
     "'response_data_json'", None),
    ("correlation_query", ("{}",), {"limit": 5}, TypeError,
     "Engine.correlation_query() missing 1 required positional argument: 'cursor_json'", None),
    ("correlation_get", ("c1",), {"id": "c1"}, TypeError,
     "Engine.correlation_get() got an unexpected keyword argument 'id'", None),
    ("correlation_record", ("{}", "{}"), {}, TypeError,
     "Engine.correlation_record() takes 1 positional argument but 2 were given", None),
    ("correlation_get", (1,), {}, TypeError, "'int' object is not an instance of 'str'",
     "correlation_id"),
    ("correlation_record", (b"{}",), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "correlation_json"),
    ("correlation_update_status", ("c1", None, None), {}, TypeError,
     "'None' is not an instance of 'str'", "new_status"),
    ("correlation_update_status", ("c1", "active", {}), {}, TypeError,
     "'dict' object is not an instance of 'str'", "response_data_json"),
    ("correlation_query", ("{}", 3, 10), {}, TypeError,
     "'int' object is not an instance of 'str'", "cursor_json"),
    ("correlation_query", ("{}", None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("correlation_query", ("{}", None, -2 ** 63 - 1), {}, OverflowError, None, "limit"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


@pytest.mark.parametrize("close", ["close", "close_blocking"])
def test_the_engine_is_checked_before_any_argument_is_decoded(engine, close):
    closed_before_decoding(engine, close, {
        "correlation_record": ("{",), "correlation_get": ("",),
        "correlation_update_status": ("", "Active", "{"), "correlation_query": ("{", "{", 0)},
        METHODS)


STATUSES = "one of `pending`, `active`, `completed`, `failed`, `cancelled`"
LIMIT = "invalid argument: limit must be in [1, 10000], got {}"
CURSOR = '{"version":%s,"last_ts":"2026-01-01T00:00:00Z","last_id":"c"}'

# (method, args, exception class, exact text, or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("correlation_record", ('{"correlation_id":"c"}',), ValueError,
     "Correlation decode: missing field `service_type` at line 1 column 22"),
    ("correlation_record", (correlation(status="Completed"),), ValueError,
     "Correlation decode: unknown variant `Completed`, expected " + STATUSES + " ..."),
    ("correlation_record", (correlation(correlation_type="Metric"),), ValueError,
     "Correlation decode: unknown variant `Metric`, ..."),
    ("correlation_record", (correlation(retention_policy=None),), ValueError,
     "Correlation decode: ..."),
    ("correlation_record", (correlation(updated_at="2026-01-01T00:00:00"),), ValueError,
     "Correlation decode: ..."),
    ("correlation_record", ('{"handler_name":"a","handler_name":"b"}',), ValueError,
     "Correlation decode: duplicate field `handler_name` ..."),
    ("correlation_record", (correlation() + " {}",), ValueError,
     "Correlation decode: trailing characters ..."),
    ("correlation_query", ("null", None, 10), ValueError, "CorrelationFilter decode: ..."),
    ("correlation_query", ('{"correlation_type":"Metric"}', None, 10), ValueError,
     "CorrelationFilter decode: unknown variant `Metric`, ..."),
    ("correlation_query", ('{"retention_policy":"kept"}', None, 10), ValueError,
     "CorrelationFilter decode: unknown variant `kept`, ..."),
    ("correlation_query", ('{"updated_after":"yesterday"}', None, 10), ValueError,
     "CorrelationFilter decode: ..."),
    ("correlation_query", ("{}", "", 10), ValueError, "CorrelationCursor decode: ..."),
    ("correlation_query", ("{}", "null", 10), ValueError, "CorrelationCursor decode: ..."),
    ("correlation_query", ("{}", CURSOR % "1", 10), ValueError,
     "CorrelationCursor decode: invalid type: integer `1`, expected a string ..."),
    ("correlation_query", ("{}", '{"version":"v1","last_ts":"2026-01-01T00:00:00Z"}', 10),
     ValueError, "CorrelationCursor decode: missing field `last_id` ..."),
    # a bad filter hides a bad cursor, and both hide a limit out of range
    ("correlation_query", ("{", "{", 0), ValueError, "CorrelationFilter decode: ..."),
    ("correlation_query", ("{}", "{", 0), ValueError, "CorrelationCursor decode: ..."),
    ("correlation_update_status", ("c1", "Active", None), ValueError,
     "unknown CorrelationStatus: Active"),
    ("correlation_update_status", ("c1", "ACTIVE", None), ValueError,
     "unknown CorrelationStatus: ACTIVE"),
    # the status is read first: with a bad response too, its text is the one raised
    ("correlation_update_status", ("", " active", "{"), ValueError,
     "unknown CorrelationStatus:  active"),
    ("correlation_update_status", ("c1", "active", "{} {}"), ValueError,
     "response_data_json decode: trailing characters ..."),
    ("correlation_update_status", ("c1", "active", '{"a":'), ValueError,
     "response_data_json decode: ..."),
    # The store's refusals: Permanent, with the error's display text.
    ("correlation_get", ("",), p.Permanent, "invalid argument: correlation_id required"),
    ("correlation_update_status", ("", "active", None), p.Permanent,
     "invalid argument: correlation_id required"),
    ("correlation_record", (correlation(""),), p.Permanent,
     "invalid argument: correlation_id required"),
    ("correlation_record", (correlation(service_type="", action_type=""),), p.Permanent,
     "invalid argument: service_type required"),
    ("correlation_record", (correlation(handler_name=""),), p.Permanent,
     "invalid argument: handler_name required"),
    ("correlation_record", (correlation(action_type=""),), p.Permanent,
     "invalid argument: action_type required"),
    ("correlation_record", (correlation(agent_occurrence_id=""),), p.Permanent,
     "invalid argument: agent_occurrence_id required"),
    ("correlation_query", ("{}", CURSOR % '"v2"', 0), p.Permanent, LIMIT.format(0)),
    ("correlation_query", ("{}", None, -1), p.Permanent, LIMIT.format(-1)),
    ("correlation_query", ("{}", None, 10001), p.Permanent, LIMIT.format(10001)),
    ("correlation_query", ("{}", CURSOR % '"v2"', 5), p.Permanent,
     "invalid argument: CorrelationCursor version v2 unsupported"),
    ("correlation_query", ("{}", CURSOR % '"V1"', 5), p.Permanent,
     "invalid argument: CorrelationCursor version V1 unsupported"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    refused_with(cls, text, lambda: getattr(engine, name)(*args))
    assert engine.correlation_query("{}", None, 10) == '{"items":[]}'
    engine.correlation_record(correlation("after"))
    assert json.loads(engine.correlation_get("after"))["correlation_id"] == "after"


def listed(engine, filter_doc=None, cursor=None, limit=100):
    page = json.loads(engine.correlation_query(json.dumps(filter_doc or {}), cursor, limit))
    return [c["correlation_id"] for c in page["items"]], page.get("next_cursor")


def test_a_correlation_is_recorded_once_with_its_defaults(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.correlation_get("c1") is None
    assert e.correlation_record(correlation(tags={"b": 1, "a": [2]})) is None
    assert e.correlation_get("c1") == (
        '{"correlation_id":"c1","service_type":"llm","handler_name":"h","action_type":"call",'
        '"status":"pending","created_at":"2026-01-01T00:00:00Z",'
        '"updated_at":"2026-01-01T00:00:00Z","correlation_type":"service_interaction",'
        '"tags":{"a":[2],"b":1},"retention_policy":"raw","agent_occurrence_id":"occ"}')
    # a second record of the id, whatever it holds, changes nothing and is no error
    assert e.correlation_record(correlation(service_type="other", status="failed",
                                            updated_at="2030-01-01T00:00:00Z")) is None
    assert json.loads(e.correlation_get("c1"))["service_type"] == "llm"
    full = dict(request_data={"q": "x"}, response_data=[1], status="completed",
                correlation_type="metric", timestamp="2026-01-01 02:00:00.25+02:00",
                metric_name="m", metric_value=0.5, log_level="info", trace_id="t",
                span_id="s", parent_span_id="elsewhere", retention_policy="summary")
    e.correlation_record(correlation("c2", **full))
    stored = json.loads(e.correlation_get("c2"))
    assert stored["timestamp"] == "2026-01-01T00:00:00.250Z"
    for member in ("request_data", "response_data", "status", "correlation_type", "metric_name",
                   "metric_value", "log_level", "trace_id", "span_id", "parent_span_id",
                   "retention_policy"):
        assert stored[member] == full[member], member


def test_the_status_update_replaces_or_keeps_the_response(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.correlation_update_status("c1", "active", None) is False
    assert e.correlation_get("c1") is None
    e.correlation_record(correlation(response_data={"old": 1, "kept": 2}))
    assert e.correlation_update_status("c1", "active", None) is True
    row = json.loads(e.correlation_get("c1"))
    assert row["status"] == "active" and row["response_data"] == {"old": 1, "kept": 2}
    assert row["updated_at"] > T0 and row["created_at"] == T0
    # replaced whole, never merged
    assert e.correlation_update_status("c1", "completed", ' {"new": 3} ') is True
    assert json.loads(e.correlation_get("c1"))["response_data"] == {"new": 3}
    # the text null is a value: it overwrites with JSON null
    assert e.correlation_update_status("c1", "active", "null") is True
    row = json.loads(e.correlation_get("c1"))
    assert row["status"] == "active" and row["response_data"] is None
    assert "response_data" in row
    # any status may follow any other
    for status in ("cancelled", "pending", "failed", "completed"):
        assert e.correlation_update_status("c1", status, "[]") is True
        assert json.loads(e.correlation_get("c1"))["status"] == status


def test_filters_pages_and_cursors(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    rows = {
        "a": dict(updated_at="2026-01-01T00:00:01Z", correlation_type="metric", metric_name="m",
                  timestamp="2026-01-01T00:00:10Z", retention_policy="aggregated"),
        "b": dict(updated_at="2026-01-01T00:00:02Z", trace_id="t1", correlation_type="trace",
                  timestamp="2026-01-01T00:00:20Z"),
        "c": dict(updated_at="2026-01-01T00:00:02Z", service_type="tool", trace_id="t1"),
        "d": dict(updated_at="2026-01-01T00:00:04.5Z", agent_occurrence_id="other",
                  correlation_type="log"),
        "e": dict(updated_at="2026-01-01T00:00:05Z", service_type="tool"),
    }
    for cid, members in rows.items():
        e.correlation_record(correlation(cid, **members))
    assert listed(e) == (["e", "d", "c", "b", "a"], None)
    cases = [
        ({"service_type": "tool"}, ["e", "c"]),
        ({"service_type": ""}, []),  # a condition like any other
        ({"correlation_type": "metric"}, ["a"]),
        ({"correlation_type": None, "status": "pending"}, ["e", "d", "c", "b", "a"]),
        ({"trace_id": "t1"}, ["c", "b"]),
        ({"metric_name": "m"}, ["a"]),
        ({"agent_occurrence_id": "other"}, ["d"]),
        ({"retention_policy": "raw"}, ["e", "d", "c", "b"]),
        # timestamp bounds include the bound and drop the rows without a timestamp
        ({"timestamp_after": "2026-01-01T00:00:10Z"}, ["b", "a"]),
        ({"timestamp_before": "2026-01-01T00:00:10Z"}, ["a"]),
        ({"timestamp_after": "2026-01-01T00:00:11Z", "timestamp_before": "2026-01-01T00:00:20Z"},
         ["b"]),
        ({"updated_after": "2026-01-01T00:00:02Z", "updated_before": "2026-01-01T00:00:04.5Z"},
         ["d", "c", "b"]),
        ({"updated_after": "2026-01-01 02:00:04.5+02:00"}, ["e", "d"]),
        ({"trace_id": "t1", "service_type": "llm"}, ["b"]),
    ]
    for filter_doc, expected in cases:
        assert listed(e, filter_doc) == (expected, None), filter_doc
    # a walk of limit 1 meets every row once, the tie of b and c by descending id
    walked, cursor = [], None
    while True:
        ids, next_cursor = listed(e, cursor=cursor, limit=1)
        walked += ids
        if next_cursor is None:
            break
        assert next_cursor["version"] == "v1" and next_cursor["last_id"] == ids[-1]
        cursor = json.dumps(next_cursor)
    assert walked == ["e", "d", "c", "b", "a"]
    ids, cursor = listed(e, limit=2)
    assert ids == ["e", "d"] and cursor == {
        "version": "v1", "last_ts": "2026-01-01T00:00:04.500Z", "last_id": "d"}
    page = json.loads(e.correlation_query("{}", None, 5))
    assert len(page["items"]) == 5 and "next_cursor" in page
    assert e.correlation_query("{}", json.dumps(page["next_cursor"]), 5) == '{"items":[]}'
    assert listed(e, limit=10000)[0] == ["e", "d", "c", "b", "a"]
    # an updated row moves to the front of the order
    e.correlation_update_status("a", "active", None)
    assert listed(e, limit=1)[0] == ["a"]


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_rows_written_by_other_programs(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    table = lens_table(store, "service_correlations")
    store.run(
        f"INSERT INTO {table} (correlation_id, service_type, handler_name, action_type) "
        "VALUES ('d', 's', 'h', 'a')")
    row = json.loads(e.correlation_get("d"))
    assert (row["status"], row["correlation_type"], row["retention_policy"]) == (
        "pending", "service_interaction", "raw")
    assert row["agent_occurrence_id"] == "default"
    # Words outside the vocabularies, as another program may write them past the CHECKs.
    if kind == "postgres":
        store.run(f"ALTER TABLE {table} DROP CONSTRAINT service_correlations_status_check",
                  f"ALTER TABLE {table} DROP CONSTRAINT service_correlations_retention_policy_check")
    past_checks = [] if kind == "postgres" else ["PRAGMA ignore_check_constraints = ON"]
    for column, word in (("status", "Done"), ("retention_policy", "forever")):
        store.run(*past_checks, f"UPDATE {table} SET {column} = '{word}' WHERE correlation_id = 'd'")
        with pytest.raises(p.Transient) as refused:
            e.correlation_get("d")
        assert str(refused.value) == f"backend: unknown {column}: {word}"
        with pytest.raises(p.Transient):
            e.correlation_query("{}", None, 10)
        store.run(f"UPDATE {table} SET {column} = DEFAULT WHERE correlation_id = 'd'"
                  if kind == "postgres" else
                  f"UPDATE {table} SET {column} = "
                  f"'{'pending' if column == 'status' else 'raw'}' WHERE correlation_id = 'd'")
    # updated_at moves on every update, also one that changes nothing else
    for _ in range(2):
        store.run(f"UPDATE {table} SET updated_at = '2026-01-01T00:00:00Z'")
        assert e.correlation_update_status("d", "pending", None) is True
        assert json.loads(e.correlation_get("d"))["updated_at"] > T0


def test_the_store_call_waits_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.correlation_record(correlation())
    calls = {"correlation_record": lambda: e.correlation_record(correlation("c2")),
             "correlation_get": lambda: e.correlation_get("c1"),
             "correlation_update_status": lambda: e.correlation_update_status("c1", "failed",
                                                                                None),
             "correlation_query": lambda: e.correlation_query("{}", None, 10)}
    for name, call in calls.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.service_correlations"], call)
        assert not isinstance(result, Exception), (name, result)
    assert json.loads(e.correlation_get("c1"))["status"] == "failed"


def test_racing_records_of_one_id_leave_one_row(dsn):
    e = p.Engine(dsn, "node-signer")
    outcomes = []
    start = threading.Barrier(4)

    def writer(n):
        start.wait()
        try:
            outcomes.append(e.correlation_record(correlation(handler_name=f"h{n}")))
        except BaseException as error:  # re-raised on the test's thread
            outcomes.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes == [None] * 4
    assert listed(e)[0] == ["c1"]
    assert json.loads(e.correlation_get("c1"))["handler_name"] in {"h0", "h1", "h2", "h3"}
