"""The ticket methods of Engine: their text signatures, the binder's and converters' refusals,
the order of the checks (argument types, then the usable check, then documents, status words and
instants, then the store's own refusals), and the tickets themselves on a SQLite file, SQLite in
memory and PostgreSQL. A refused call stores nothing and the engine stays usable."""

import json
import threading
import time

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed, waits_on_locked_tables

T0 = "2026-01-01T00:00:00Z"
T1 = "2026-01-02T00:00:00Z"


def ticket(ticket_id="t1", **fields):
    """The seven required members plus any others given."""
    doc = {"ticket_id": ticket_id, "sop": "sop-a", "ticket_type": "task", "email": "a@x.org",
           "submitted_at": T0, "last_updated": T0, "created_at": T0}
    doc.update(fields)
    return json.dumps(doc)


# name: (text signature, arguments of a call whose types are right)
METHODS = {
    "ticket_upsert": ("($self, ticket_json)", (ticket(),)),
    "ticket_get": ("($self, ticket_id)", ("t1",)),
    "ticket_list": ("($self, filter_json, cursor_json, limit)", ("{}", None, 10)),
    "ticket_assign": ("($self, ticket_id, user_identifier, new_status=None)", ("t1", "u")),
    "ticket_update_status": (
        "($self, ticket_id, new_status, completed_at_iso=None, notes=None)", ("t1", "pending")),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, data_dir, tmp_path):
    """An empty store of each kind (PostgreSQL: a scratch database of its own)."""
    return record_stores.open_store(request.param, tmp_path).dsn


def lens_table(store, name):
    return "fenralens." + name if store.dialect == "postgres" else "fenralens_" + name


def test_text_signatures_and_version_tags():
    for name, (signature, _) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith("v1.5.13 \u2014 "), name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("ticket_list", ("{}",), {"limit": 5}, TypeError,
     "Engine.ticket_list() missing 1 required positional argument: 'cursor_json'", None),
    ("ticket_assign", ("t1",), {}, TypeError,
     "Engine.ticket_assign() missing 1 required positional argument: 'user_identifier'", None),
    ("ticket_get", ("t1",), {"ticket": "t1"}, TypeError,
     "Engine.ticket_get() got an unexpected keyword argument 'ticket'", None),
    ("ticket_update_status", ("t1", "pending", None, None, None), {}, TypeError,
     "Engine.ticket_update_status() takes 4 positional arguments but 5 were given",
     None),
    ("ticket_get", (1,), {}, TypeError, "'int' object is not an instance of 'str'", "ticket_id"),
    ("ticket_upsert", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "ticket_json"),
    ("ticket_list", ("{}", 3, 10), {}, TypeError, "'int' object is not an instance of 'str'",
     "cursor_json"),
    ("ticket_list", ("{}", None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("ticket_list", ("{}", None, 2 ** 63), {}, OverflowError, None, "limit"),
    ("ticket_assign", ("t1", "u", 2), {}, TypeError, "'int' object is not an instance of 'str'",
     "new_status"),
    ("ticket_update_status", ("t1", "pending"), {"notes": 1}, TypeError,
     "'int' object is not an instance of 'str'", "notes"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


def closed_before_decoding(engine, close, undecodable, methods):
    """Once `close` has run, each of `methods` called with the arguments `undecodable` gives it
    raises EngineClosed: the engine is checked before any argument is decoded."""
    getattr(engine, close)()
    assert set(undecodable) == set(methods)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


@pytest.mark.parametrize("close", ["close", "close_blocking"])
def test_the_engine_is_checked_before_any_argument_is_decoded(engine, close):
    closed_before_decoding(engine, close, {
        "ticket_upsert": ("{",), "ticket_get": ("",), "ticket_list": ("{", "{", 0),
        "ticket_assign": ("", "", "Assigned"), "ticket_update_status": ("", "Done", "yesterday")},
        METHODS)


WORDS = ("one of `proposed`, `pending`, `assigned`, `in_progress`, `blocked`, `deferred`, "
         "`completed`, `cancelled`, `failed`")
LIMIT = "invalid argument: limit must be in [1, 10000], got {}"
CURSOR = '{"version":"%s","last_ts":"2026-01-01T00:00:00Z","last_id":"t"}'

# (method, args, exception class, exact text, or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("ticket_upsert", ('{"ticket_id":"t"}',), ValueError,
     "Ticket decode: missing field `sop` at line 1 column 17"),
    ("ticket_upsert", ('{}',), ValueError, "Ticket decode: missing field `ticket_id` ..."),
    ("ticket_upsert", (ticket(status="Completed"),), ValueError,
     "Ticket decode: unknown variant `Completed`, expected " + WORDS + " ..."),
    # a status refuses null (and any value but a string or an object) at its first byte
    ("ticket_upsert", ('{"status":null}',), ValueError,
     "Ticket decode: expected value at line 1 column 11"),
    ("ticket_upsert", ('["t","s","k",7]',), ValueError,
     "Ticket decode: expected value at line 1 column 14"),
    ("ticket_upsert", (ticket(priority=1.5),), ValueError, "Ticket decode: ..."),
    ("ticket_upsert", (ticket(priority="5"),), ValueError, "Ticket decode: ..."),
    ("ticket_upsert", (ticket()[:-1] + ', "priority": 5e0}',), ValueError,
     "Ticket decode: invalid type: floating point `5.0`, expected i32 ..."),
    ("ticket_upsert", (ticket(priority=2 ** 31),), ValueError,
     "Ticket decode: invalid value: integer `2147483648`, expected i32 ..."),
    ("ticket_upsert", (ticket(created_at="2026-01-01T00:00:00"),), ValueError,
     "Ticket decode: ..."),
    ("ticket_upsert", ('{"email":"a","email":"b"}',), ValueError,
     "Ticket decode: duplicate field `email` at line 1 column 20"),
    ("ticket_upsert", (ticket() + " x",), ValueError, "Ticket decode: trailing characters ..."),
    ("ticket_upsert", ('["t","s","k"]',), ValueError,
     "Ticket decode: invalid length 5, expected struct Ticket with 17 elements ..."),
    # the document is the first of at most 127 levels of nesting
    ("ticket_upsert", (ticket()[:-1] + ', "metadata": ' + "[" * 127 + "]" * 127 + "}",),
     ValueError, "Ticket decode: recursion limit exceeded ..."),
    ("ticket_list", ("null", None, 10), ValueError, "TicketFilter decode: ..."),
    ("ticket_list", ('{"status":"Done"}', None, 10), ValueError,
     "TicketFilter decode: unknown variant `Done`, ..."),
    ("ticket_list", ('{"status":7}', None, 10), ValueError,
     "TicketFilter decode: expected value at line 1 column 11"),
    ("ticket_list", ("{}", "", 10), ValueError, "TicketCursor decode: ..."),
    ("ticket_list", ("{}", "null", 10), ValueError, "TicketCursor decode: ..."),
    ("ticket_list", ("{}", '{"version":"v1","last_ts":"2026-01-01T00:00:00Z"}', 10), ValueError,
     "TicketCursor decode: missing field `last_id` ..."),
    # a bad filter hides a bad cursor, and both hide a limit out of range
    ("ticket_list", ("{", "{", 0), ValueError, "TicketFilter decode: ..."),
    ("ticket_list", ("{}", "{", 0), ValueError, "TicketCursor decode: ..."),
    ("ticket_assign", ("", "", "Assigned"), ValueError, "unknown TicketStatus: Assigned"),
    ("ticket_update_status", ("", " completed", "nonsense"), ValueError,
     "unknown TicketStatus:  completed"),
    ("ticket_update_status", ("t1", "COMPLETED"), ValueError, "unknown TicketStatus: COMPLETED"),
    ("ticket_update_status", ("t1", "completed", "2025-01-02"), ValueError,
     "completed_at_iso parse: ..."),
    # The store's refusals: Permanent, with the error's display text.
    ("ticket_get", ("",), p.Permanent, "invalid argument: ticket_id required"),
    ("ticket_upsert", (ticket(""),), p.Permanent, "invalid argument: ticket_id required"),
    ("ticket_upsert", (ticket(email="", agent_occurrence_id=""),), p.Permanent,
     "invalid argument: email required"),
    ("ticket_upsert", (ticket(agent_occurrence_id=""),), p.Permanent,
     "invalid argument: agent_occurrence_id required"),
    ("ticket_upsert", (ticket(priority=0),), p.Permanent,
     "invalid argument: priority must be in [1, 10], got 0"),
    ("ticket_upsert", (ticket(priority=11),), p.Permanent,
     "invalid argument: priority must be in [1, 10], got 11"),
    ("ticket_list", ("{}", CURSOR % "v2", 0), p.Permanent, LIMIT.format(0)),
    ("ticket_list", ("{}", None, -1), p.Permanent, LIMIT.format(-1)),
    ("ticket_list", ("{}", None, 10001), p.Permanent, LIMIT.format(10001)),
    ("ticket_list", ("{}", CURSOR % "V1", 5), p.Permanent,
     "invalid argument: TicketCursor version V1 unsupported"),
    ("ticket_list", ("{}", CURSOR % "", 5), p.Permanent,
     "invalid argument: TicketCursor version  unsupported"),
    ("ticket_assign", ("", ""), p.Permanent, "invalid argument: ticket_id required"),
    ("ticket_assign", ("t1", ""), p.Permanent, "invalid argument: user_identifier required"),
    ("ticket_update_status", ("", "completed"), p.Permanent,
     "invalid argument: ticket_id required"),
]


def refused_with(cls, text, call):
    """call() raises exactly `cls` with `text`, or with a text that begins with `text` less its
    closing "..."."""
    with pytest.raises(cls) as refused:
        call()
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    refused_with(cls, text, lambda: getattr(engine, name)(*args))
    assert engine.ticket_list("{}", None, 10) == '{"items":[]}'


def listed(engine, filter_doc=None, cursor=None, limit=100):
    page = json.loads(engine.ticket_list(json.dumps(filter_doc or {}), cursor, limit))
    return [t["ticket_id"] for t in page["items"]], page.get("next_cursor")


def test_a_ticket_of_the_seven_required_members_takes_the_defaults(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.ticket_get("t1") is None
    assert e.ticket_upsert(ticket()) is None
    assert e.ticket_get("t1") == (
        '{"ticket_id":"t1","sop":"sop-a","ticket_type":"task","status":"pending","priority":5,'
        '"email":"a@x.org","submitted_at":"2026-01-01T00:00:00Z",'
        '"last_updated":"2026-01-01T00:00:00Z","metadata":{},"automated":false,'
        '"agent_occurrence_id":"__shared__","created_at":"2026-01-01T00:00:00Z"}')
    nested = json.loads("[" * 126 + "]" * 126)  # with the document, 127 levels
    e.ticket_upsert(ticket("deep", metadata=nested))
    assert json.loads(e.ticket_get("deep"))["metadata"] == nested


def test_a_second_upsert_keeps_the_first_submission_and_creation(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    e.ticket_upsert(ticket(deadline=T1, status="proposed", user_identifier="u", notes="n",
                           metadata={"b": [1, {"y": 1, "x": 2}], "a": None}, priority=1,
                           automated=True, correlation_id="c",
                           completed_at="2026-01-01 02:00:00.123456789+02:00"))
    first = json.loads(e.ticket_get("t1"))
    assert first["completed_at"] == "2026-01-01T00:00:00.123456Z" or dsn.startswith("postgres")
    assert list(first["metadata"]) == ["a", "b"]
    assert first["metadata"]["b"][1] == {"x": 2, "y": 1}
    e.ticket_upsert(ticket(sop="sop-b", submitted_at=T1, created_at=T1, last_updated=T1,
                           metadata=None, priority=10, user_identifier=None))
    second = json.loads(e.ticket_get("t1"))
    assert second["submitted_at"] == T0 and second["created_at"] == T0
    assert second["sop"] == "sop-b" and second["last_updated"] == T1
    assert second["metadata"] is None and second["priority"] == 10
    for cleared in ("deadline", "completed_at", "notes", "user_identifier", "correlation_id"):
        assert cleared not in second, cleared
    assert second["status"] == "pending" and second["automated"] is False


def test_pages_filters_and_cursors(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    # t1..t5: t2 and t3 share one last_updated; t4 is automated with a deadline at T1
    stamps = {"t1": "2026-01-01T00:00:01Z", "t2": "2026-01-01T00:00:02Z",
              "t3": "2026-01-01T00:00:02Z", "t4": "2026-01-01T00:00:04Z",
              "t5": "2026-01-01T00:00:05.5Z"}
    for tid, stamp in stamps.items():
        extra = {"automated": True, "deadline": T1, "status": "blocked"} if tid == "t4" else {}
        e.ticket_upsert(ticket(tid, last_updated=stamp, **extra))
    assert listed(e) == (["t5", "t4", "t3", "t2", "t1"], None)
    ids, cursor = listed(e, limit=2)
    assert ids == ["t5", "t4"] and cursor == {
        "version": "v1", "last_ts": "2026-01-01T00:00:04Z", "last_id": "t4"}
    ids, cursor = listed(e, cursor=json.dumps(cursor), limit=2)
    assert ids == ["t3", "t2"]  # the tie is split by ticket_id, descending
    ids, cursor = listed(e, cursor=json.dumps(cursor), limit=2)
    assert (ids, cursor) == (["t1"], None)
    assert listed(e, limit=10000) == (["t5", "t4", "t3", "t2", "t1"], None)
    assert listed(e, limit=1)[0] == ["t5"]
    page = json.loads(e.ticket_list("{}", None, 5))
    assert len(page["items"]) == 5 and "next_cursor" in page
    assert e.ticket_list("{}", json.dumps(page["next_cursor"]), 5) == '{"items":[]}'
    assert listed(e, {"status": "blocked", "automated": True}) == (["t4"], None)
    assert listed(e, {"deadline_before": T1}) == (["t4"], None)
    assert listed(e, {"deadline_before": T0}) == ([], None)
    assert listed(e, {"last_updated_after": "2026-01-01T00:00:02Z",
                      "last_updated_before": "2026-01-01T00:00:04Z"}) == (["t4", "t3", "t2"], None)
    assert listed(e, {"status": None, "user_identifier": "nobody", "sop": "sop-a"})[0] == [
        "t5", "t4", "t3", "t2", "t1"]
    assert listed(e, {"email": "b@x.org"}) == ([], None)
    assert listed(e, [None, None, "blocked"]) == (["t4"], None)


def test_assignment_is_idempotent_on_the_assignee(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.ticket_assign("t1", "u") is False
    e.ticket_upsert(ticket())
    assert e.ticket_assign("t1", "u") is True
    first = json.loads(e.ticket_get("t1"))
    assert first["user_identifier"] == "u" and first["status"] == "assigned"
    assert first["last_updated"] > T0
    # The engine stamps last_updated with its own wall clock, which no test drives: a little
    # later, a write would show in the stamp.
    time.sleep(0.01)
    assert e.ticket_assign("t1", "u", "in_progress") is True
    assert json.loads(e.ticket_get("t1")) == first  # nothing written
    assert e.ticket_assign("t1", "v", "in_progress") is True
    second = json.loads(e.ticket_get("t1"))
    assert (second["user_identifier"], second["status"]) == ("v", "in_progress")
    assert e.ticket_assign("t1", "w", None) is True
    assert json.loads(e.ticket_get("t1"))["status"] == "assigned"


def test_status_updates_set_but_never_clear(dsn, data_dir):
    e = p.Engine(dsn, "node-signer")
    assert e.ticket_update_status("t1", "completed") is False
    assert e.ticket_get("t1") is None
    e.ticket_upsert(ticket(notes="kept"))
    assert e.ticket_update_status("t1", "pending", "2025-01-02 03:04:05+02:00") is True
    row = json.loads(e.ticket_get("t1"))
    assert row["status"] == "pending" and row["completed_at"] == "2025-01-02T01:04:05Z"
    assert row["notes"] == "kept" and row["last_updated"] > T0
    assert e.ticket_update_status("t1", "completed", notes="") is True
    row = json.loads(e.ticket_get("t1"))
    assert row["status"] == "completed" and row["notes"] == ""
    assert row["completed_at"] == "2025-01-02T01:04:05Z"
    assert e.ticket_update_status("t1", "proposed") is True
    assert json.loads(e.ticket_get("t1"))["status"] == "proposed"


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_rows_written_by_other_programs(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    table = lens_table(store, "tickets")
    store.run(
        f"INSERT INTO {table} (ticket_id, sop, ticket_type, status, email, submitted_at, "
        "last_updated) VALUES ('d', 's', 'k', 'pending', 'e', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')",
        f"UPDATE {table} SET created_at = '2026-03-04 05:06:07' WHERE ticket_id = 'd'",
        f"INSERT INTO {table} (ticket_id, sop, ticket_type, status, email, submitted_at, "
        "last_updated) VALUES ('w', 's', 'k', 'pending', 'e', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z')")
    assert json.loads(e.ticket_get("d"))["created_at"] == "2026-03-04T05:06:07Z"
    # A status outside the vocabulary, as another program may write it past the CHECK.
    if kind == "postgres":
        store.run("ALTER TABLE fenralens.tickets DROP CONSTRAINT tickets_status_check",
                  "UPDATE fenralens.tickets SET status = 'Done' WHERE ticket_id = 'w'")
    else:
        store.run("PRAGMA ignore_check_constraints = ON",
                  "UPDATE fenralens_tickets SET status = 'Done' WHERE ticket_id = 'w'")
    with pytest.raises(p.Transient) as refused:
        e.ticket_get("w")
    assert str(refused.value) == "backend: unknown status: Done"
    with pytest.raises(p.Transient):
        e.ticket_list("{}", None, 10)
    assert listed(e, {"status": "pending"}) == (["d"], None)


def test_the_store_call_waits_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.ticket_upsert(ticket())
    calls = {"ticket_upsert": lambda: e.ticket_upsert(ticket()),
             "ticket_get": lambda: e.ticket_get("t1"),
             "ticket_list": lambda: e.ticket_list("{}", None, 10),
             "ticket_assign": lambda: e.ticket_assign("t1", "someone-else"),
             "ticket_update_status": lambda: e.ticket_update_status("t1", "blocked")}
    for name, call in calls.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.tickets"], call)
        assert not isinstance(result, Exception), (name, result)
    assert json.loads(e.ticket_get("t1"))["status"] == "blocked"


def test_concurrent_writers_of_one_ticket_leave_one_row(dsn):
    e = p.Engine(dsn, "node-signer")
    e.ticket_upsert(ticket())
    failures = []

    def writer(n):
        try:
            for i in range(15):
                e.ticket_upsert(ticket(sop=f"sop-{n}-{i}", submitted_at=T1, created_at=T1))
                e.ticket_assign("t1", f"user-{n}")
                e.ticket_update_status("t1", "in_progress", notes=f"{n}")
        except BaseException as error:  # re-raised on the test's thread
            failures.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    ids, _ = listed(e)
    assert ids == ["t1"]
    row = json.loads(e.ticket_get("t1"))
    assert row["submitted_at"] == T0 and row["created_at"] == T0
    assert row["sop"].startswith("sop-")
