"""The creation ceremony methods of Engine: their text signatures, the binder's and converters'
refusals, the order of the checks (argument types, then the usable check, then the document,
filter or status word, then the store's own refusals), and the ceremonies themselves on a SQLite
file, SQLite in memory and PostgreSQL: recorded once, read, listed newest first and moved in
status. A refused call stores nothing and the engine stays usable."""

import json
import subprocess
import sys

import pytest

import fenra_persist as p
import record_stores
from claim_calls import assert_refused, race_to_record
from conftest import pythonpath_env, refused_open_and_closed, waits_on_locked_tables

T0 = "2026-05-01T00:00:00Z"
# The members in declaration order, as the positional form takes them.
MEMBERS = ("ceremony_id", "timestamp", "creator_agent_id", "creator_human_id",
           "wise_authority_id", "new_agent_id", "new_agent_name", "new_agent_purpose",
           "new_agent_description", "creation_justification", "expected_capabilities",
           "ethical_considerations", "template_profile_hash", "ceremony_status")
REQUIRED_IN_CHECK_ORDER = ("ceremony_id", "creator_agent_id", "creator_human_id",
                           "wise_authority_id", "new_agent_id", "new_agent_name",
                           "new_agent_purpose", "creation_justification",
                           "ethical_considerations")


def doc(ceremony_id="c1", **members):
    row = {"ceremony_id": ceremony_id, "timestamp": T0, "creator_agent_id": "agent-a",
           "creator_human_id": "human-h", "wise_authority_id": "wa-1", "new_agent_id": "new-1",
           "new_agent_name": "Ada", "new_agent_purpose": "help", "creation_justification": "why",
           "ethical_considerations": "weighed", "ceremony_status": "pending"}
    row.update(members)
    return row


def ceremony(ceremony_id="c1", **members):
    return json.dumps(doc(ceremony_id, **members))


def at(second, fraction=""):
    return f"2026-05-01T00:00:{second:02d}{fraction}Z"


# name: (text signature, version tag or None, arguments of a call whose types are right)
METHODS = {
    "ceremony_record": ("($self, ceremony_json)", "v1.5.16", (ceremony(),)),
    "ceremony_get": ("($self, ceremony_id)", None, ("c1",)),
    "ceremony_list": ("($self, filter_json, limit)", None, ("{}", 10)),
    "ceremony_update_status": ("($self, ceremony_id, new_status)", None, ("c1", "pending")),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


@pytest.fixture
def e(dsn, data_dir):
    return p.Engine(dsn, "node-signer")


def test_text_signatures_and_version_tags():
    names = [n for n in dir(p.Engine) if n.startswith(("ceremony_", "deferral_"))]
    assert set(METHODS) <= set(names)
    for name, (signature, tag, _) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        if tag:
            assert method.__doc__.startswith(tag + " \u2014 "), name
        else:
            assert not method.__doc__.startswith("v1."), name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("ceremony_record", (), {}, TypeError,
     "Engine.ceremony_record() missing 1 required positional argument: 'ceremony_json'", None),
    ("ceremony_list", ("{}",), {}, TypeError,
     "Engine.ceremony_list() missing 1 required positional argument: 'limit'", None),
    ("ceremony_update_status", ("c1", "pending", "x"), {}, TypeError,
     "Engine.ceremony_update_status() takes 2 positional arguments but 3 were given", None),
    ("ceremony_get", (), {"id": "c1"}, TypeError,
     "Engine.ceremony_get() got an unexpected keyword argument 'id'", None),
    ("ceremony_record", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "ceremony_json"),
    ("ceremony_get", (None,), {}, TypeError, "'None' is not an instance of 'str'",
     "ceremony_id"),
    ("ceremony_list", ("{}", 1.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "limit"),
    ("ceremony_list", ("{}", -2 ** 63 - 1), {}, OverflowError, None, "limit"),
    ("ceremony_update_status", ("c1", 2), {}, TypeError,
     "'int' object is not an instance of 'str'", "new_status"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


def test_the_engine_is_checked_before_any_argument_is_decoded(engine):
    engine.close()
    undecodable = {"ceremony_record": ("{",), "ceremony_get": ("",),
                   "ceremony_list": ("{", 0), "ceremony_update_status": ("", "Done")}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


WORDS = "one of `pending`, `in_progress`, `completed`, `failed`, `revoked`"
STATUS = ("unknown ceremony_status `{}`; expected one of "
          "pending|in_progress|completed|failed|revoked")
LIMIT = "invalid argument: limit must be in [1, 10000], got {}"

# (method, args, exception class, exact text, or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("ceremony_record", ('{"ceremony_id":"c"}',), ValueError,
     "CreationCeremony decode: missing field `timestamp` ..."),
    ("ceremony_record", (ceremony(ceremony_status="Pending"),), ValueError,
     "CreationCeremony decode: unknown variant `Pending`, expected " + WORDS + " ..."),
    ("ceremony_record", (ceremony(ceremony_status="done"),), ValueError,
     "CreationCeremony decode: unknown variant `done`, expected " + WORDS + " ..."),
    ("ceremony_record", (ceremony(ceremony_status=None),), ValueError,
     "CreationCeremony decode: ..."),
    ("ceremony_record", (ceremony(expected_capabilities=["speak"]),), ValueError,
     "CreationCeremony decode: invalid type: sequence, expected a string ..."),
    ("ceremony_record", (ceremony(new_agent_name=None),), ValueError,
     "CreationCeremony decode: ..."),
    ("ceremony_record", (ceremony(timestamp="2026-05-01"),), ValueError,
     "CreationCeremony decode: ..."),
    ("ceremony_record", ('{"ceremony_id":"a","ceremony_id":"b"}',), ValueError,
     "CreationCeremony decode: duplicate field `ceremony_id` ..."),
    ("ceremony_record", (ceremony() + "}",), ValueError,
     "CreationCeremony decode: trailing characters ..."),
    # the array ends before new_agent_id; and thirteen values leave out the status
    ("ceremony_record", (json.dumps(["c", T0, "a", "h", "w"]),), ValueError,
     "CreationCeremony decode: invalid length 5, expected struct CreationCeremony with 14 "
     "elements ..."),
    ("ceremony_record", (json.dumps([doc().get(m) for m in MEMBERS][:13]),), ValueError,
     "CreationCeremony decode: invalid length 13, ..."),
    ("ceremony_list", ("null", 10), ValueError, "CeremonyFilter decode: ..."),
    ("ceremony_list", ('{"creator_agent_id":"a","creator_agent_id":"b"}', 10), ValueError,
     "CeremonyFilter decode: duplicate field `creator_agent_id` ..."),
    ("ceremony_list", ('{"ceremony_status":"Completed"}', 10), ValueError,
     "CeremonyFilter decode: unknown variant `Completed`, expected " + WORDS + " ..."),
    ("ceremony_list", ('{"timestamp_after":"noon"}', 10), ValueError,
     "CeremonyFilter decode: ..."),
    ("ceremony_list", ("[" + ",".join(["null"] * 8) + "]", 10), ValueError,
     "CeremonyFilter decode: ..."),
    # a bad filter hides a limit out of range; a bad word hides an empty id
    ("ceremony_list", ("{", 0), ValueError, "CeremonyFilter decode: ..."),
    ("ceremony_update_status", ("", "Completed"), ValueError, STATUS.format("Completed")),
    ("ceremony_update_status", ("c1", "pending "), ValueError, STATUS.format("pending ")),
    ("ceremony_update_status", ("c1", ""), ValueError, STATUS.format("")),
    # The store's refusals: Permanent, with the error's display text.
    ("ceremony_record", (ceremony(creator_agent_id="", creator_human_id=""),), p.Permanent,
     "invalid argument: creator_agent_id required"),
    ("ceremony_record", (ceremony(new_agent_name="", new_agent_description=""),), p.Permanent,
     "invalid argument: new_agent_name required"),
    ("ceremony_get", ("",), p.Permanent, "invalid argument: ceremony_id required"),
    ("ceremony_update_status", ("", "revoked"), p.Permanent,
     "invalid argument: ceremony_id required"),
    ("ceremony_list", ("{}", 0), p.Permanent, LIMIT.format(0)),
    ("ceremony_list", ("{}", 10001), p.Permanent, LIMIT.format(10001)),
] + [
    # each required text, emptied alone
    ("ceremony_record", (ceremony(**{name: ""}),), p.Permanent,
     f"invalid argument: {name} required") for name in REQUIRED_IN_CHECK_ORDER
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    assert_refused(engine, name, args, cls, text)
    assert engine.ceremony_list("{}", 10) == "[]"
    assert json.loads(engine.ceremony_record(ceremony()))["outcome"] == "stored"


def test_a_ceremony_is_recorded_once_and_read_back_as_stored(e):
    assert e.ceremony_get("c1") is None
    first = e.ceremony_record(ceremony(
        timestamp="2026-05-01 02:00:00.1234567+02:00", ceremony_status="completed",
        new_agent_description="", expected_capabilities='["speak", "listen"]', extra={"x": 1}))
    # The answer as a generic object: ceremony before outcome, its members in byte order; the
    # instant in UTC, cut to the microsecond; the capabilities verbatim.
    assert first == (
        '{"ceremony":{"ceremony_id":"c1","ceremony_status":"completed",'
        '"creation_justification":"why","creator_agent_id":"agent-a",'
        '"creator_human_id":"human-h","ethical_considerations":"weighed",'
        '"expected_capabilities":"[\\"speak\\", \\"listen\\"]","new_agent_description":"",'
        '"new_agent_id":"new-1","new_agent_name":"Ada","new_agent_purpose":"help",'
        '"timestamp":"2026-05-01T00:00:00.123456Z","wise_authority_id":"wa-1"},'
        '"outcome":"stored"}')
    again = e.ceremony_record(ceremony(ceremony_status="revoked", new_agent_name="Bea",
                                       timestamp=at(9)))
    assert again == first.replace('"stored"', '"already_claimed"')
    # The read form: members in declaration order, absent optional ones left out.
    assert e.ceremony_get("c1") == (
        '{"ceremony_id":"c1","timestamp":"2026-05-01T00:00:00.123456Z",'
        '"creator_agent_id":"agent-a","creator_human_id":"human-h","wise_authority_id":"wa-1",'
        '"new_agent_id":"new-1","new_agent_name":"Ada","new_agent_purpose":"help",'
        '"new_agent_description":"","creation_justification":"why",'
        '"expected_capabilities":"[\\"speak\\", \\"listen\\"]",'
        '"ethical_considerations":"weighed","ceremony_status":"completed"}')

    # The positional form, optional members as null; a status in its one-member object form.
    values = [doc("c2", timestamp="2026-05-01T00:00:00.5z", template_profile_hash="h",
                  ceremony_status={"failed": None}).get(m) for m in MEMBERS]
    e.ceremony_record(json.dumps(values))
    c2 = json.loads(e.ceremony_get("c2"))
    assert (c2["timestamp"], c2["ceremony_status"], c2["template_profile_hash"]) == (
        "2026-05-01T00:00:00.500Z", "failed", "h")
    assert "new_agent_description" not in c2 and "expected_capabilities" not in c2


def listed(engine, filter_doc=None, limit=100):
    text = filter_doc if isinstance(filter_doc, str) else json.dumps(filter_doc or {})
    return [c["ceremony_id"] for c in json.loads(engine.ceremony_list(text, limit))]


def test_the_history_lists_newest_first_under_its_filters(e):
    assert e.ceremony_list("{}", 10) == "[]"
    rows = [("c1", 1, "agent-a", "wa-1", "pending"), ("c2", 2, "agent-a", "wa-2", "completed"),
            ("c3", 2, "agent-b", "wa-1", "completed"), ("c4", 4, "agent-b", "wa-2", "failed")]
    for cid, second, creator, wa, status in rows:
        e.ceremony_record(ceremony(cid, timestamp=at(second), creator_agent_id=creator,
                                   wise_authority_id=wa, ceremony_status=status))
    # A second ceremony for the same new agent keeps both rows.
    e.ceremony_record(ceremony("c5", timestamp=at(3), creator_human_id="human-x"))

    assert listed(e) == ["c4", "c5", "c3", "c2", "c1"]  # equal instants: greater id first
    assert listed(e, limit=2) == ["c4", "c5"]
    assert listed(e, limit=10000) == listed(e)
    assert listed(e, {"creator_agent_id": "agent-b"}) == ["c4", "c3"]
    assert listed(e, {"creator_human_id": "human-x"}) == ["c5"]
    assert listed(e, {"wise_authority_id": "wa-1", "ceremony_status": "completed"}) == ["c3"]
    assert listed(e, {"new_agent_id": "new-1"}) == listed(e)
    assert listed(e, {"new_agent_id": "new-2"}) == []
    assert listed(e, {"timestamp_after": at(2), "timestamp_before": at(2)}) == ["c3", "c2"]
    assert listed(e, {"timestamp_after": "2026-05-01 02:00:03+02:00"}) == ["c4", "c5"]
    assert listed(e, {"timestamp_after": at(3), "timestamp_before": at(2)}) == []
    assert listed(e, {"ceremony_status": None, "unknown": 1}) == listed(e)
    assert listed(e, '[null, null, null, null, "failed"]') == ["c4"]
    assert listed(e, '["agent-a", null, "wa-2"]') == ["c2"]


def test_status_moves_are_unguarded(e):
    assert e.ceremony_update_status("c1", "pending") is False
    e.ceremony_record(ceremony(ceremony_status="revoked"))
    with pytest.raises(ValueError):
        e.ceremony_update_status("c1", "Completed")
    assert json.loads(e.ceremony_get("c1"))["ceremony_status"] == "revoked"
    for status in ("pending", "pending", "completed", "in_progress", "failed", "revoked"):
        assert e.ceremony_update_status("c1", status) is True
        assert json.loads(e.ceremony_get("c1"))["ceremony_status"] == status
    # Only the status moved.
    assert json.loads(e.ceremony_get("c1")) == json.loads(ceremony(ceremony_status="revoked"))


def test_racing_writers_of_one_ceremony_id_get_one_stored(e):
    offers = [ceremony("race", timestamp=at(n), new_agent_name=f"writer-{n}") for n in range(8)]
    stored = race_to_record(e.ceremony_record, offers, "ceremony")
    assert json.loads(e.ceremony_get("race")) == stored


# A second process recording the same ids, once the parent says go; it prints its outcomes.
CHILD = """
import json, sys
import fenra_persist as p
e = p.Engine(sys.argv[1], "node-signer")
print("ready", flush=True)
sys.stdin.readline()
doc = json.loads(sys.argv[2])
out = []
for n in range(int(sys.argv[3])):
    doc.update(ceremony_id=f"race-{n}", new_agent_name="child")
    out.append(json.loads(e.ceremony_record(json.dumps(doc))))
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_two_processes_recording_the_same_ids_store_each_once(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    count = 40
    child = subprocess.Popen([sys.executable, "-c", CHILD, store.dsn, ceremony(), str(count)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=pythonpath_env())
    try:
        assert child.stdout.readline().strip() == "ready"
        child.stdin.write("go\n")
        child.stdin.flush()
        mine = [json.loads(e.ceremony_record(ceremony(f"race-{n}", new_agent_name="parent")))
                for n in range(count)]
        theirs = json.loads(child.stdout.readline())
    finally:
        child.stdin.close()
        child.wait(30)
    for n, (a, b) in enumerate(zip(mine, theirs)):
        assert sorted([a["outcome"], b["outcome"]]) == ["already_claimed", "stored"], n
        assert a["ceremony"] == b["ceremony"] == json.loads(e.ceremony_get(f"race-{n}")), n
    assert len(json.loads(e.ceremony_list("{}", 100))) == count


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_rows_written_by_other_programs(kind, data_dir, tmp_path):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    pg = kind == "postgres"
    table = "fenralens.creation_ceremonies" if pg else "fenralens_creation_ceremonies"
    insert = (f"INSERT INTO {table} (ceremony_id, timestamp, creator_agent_id, creator_human_id, "
              "wise_authority_id, new_agent_id, new_agent_name, new_agent_purpose, "
              "creation_justification, expected_capabilities, ethical_considerations, "
              "ceremony_status) VALUES ")
    store.run(insert + "('zoneless', '2024-06-01 12:00:00" + ("+00" if pg else "") +
              "', 'a', 'h', 'w', 'n', 'N', 'p', 'j', 'not json', 'e', 'pending')")
    got = json.loads(e.ceremony_get("zoneless"))
    assert (got["timestamp"], got["expected_capabilities"]) == ("2024-06-01T12:00:00Z",
                                                                "not json")
    # A status outside the vocabulary, as another program may write it past the CHECK: the row
    # is never returned.
    if pg:
        store.run("ALTER TABLE fenralens.creation_ceremonies DROP CONSTRAINT "
                  "creation_ceremonies_ceremony_status_check")
    lift = [] if pg else ["PRAGMA ignore_check_constraints = ON"]
    store.run(*lift, insert + "('archived', '2024-06-01T12:00:01Z', 'a', 'h', 'w', 'n', 'N', "
              "'p', 'j', NULL, 'e', 'archived')")
    text = "backend: decode ceremony_status: unknown vocabulary `archived`"
    for call in (lambda: e.ceremony_get("archived"), lambda: e.ceremony_list("{}", 10)):
        with pytest.raises(p.Transient) as refused:
            call()
        assert str(refused.value) == text
    assert listed(e, {"ceremony_status": "pending"}) == ["zoneless"]


def test_the_store_call_waits_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.ceremony_record(ceremony())
    calls = {"ceremony_record": lambda: e.ceremony_record(ceremony("c2")),
             "ceremony_get": lambda: e.ceremony_get("c1"),
             "ceremony_list": lambda: e.ceremony_list("{}", 10),
             "ceremony_update_status": lambda: e.ceremony_update_status("c1", "completed")}
    assert set(calls) == set(METHODS)
    for name, call in calls.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.creation_ceremonies"], call)
        assert not isinstance(result, Exception), (name, result)
    assert listed(e, {"ceremony_status": "completed"}) == ["c1"]
