"""The maintenance locks of Engine (lock_try_acquire, lock_release, lock_get): signatures,
argument refusals in the order they are met, the lock's states and its JSON form on a SQLite
file, SQLite in memory and PostgreSQL, rows the test writes by hand (a stale hold, clock forms,
columns that do not decode), and one holder among processes sharing a file or a database."""

import json
import re
import subprocess
import sys

import pytest

import fenra_persist as p
import record_stores
from conftest import pythonpath_env, refused_open_and_closed
from test_ticket_doors import dsn  # noqa: F401 (a fixture)
from waits import wait_for_line

METHODS = {
    "lock_try_acquire": ("($self, lock_key, locked_by, timeout_seconds, metadata_json=None)",
                         ("k", "h", 30)),
    "lock_release": ("($self, lock_key, locked_by)", ("k", "h")),
    "lock_get": ("($self, lock_key)", ("k",)),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def locks_table(store):
    return "fenralens.maintenance_locks" if store.dialect == "postgres" else \
        "fenralens_maintenance_locks"


def test_text_signatures_and_version_tags():
    for name, (signature, _) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith("v1.5.15 \u2014 "), name


# (method, args, class, text or None, the parameter the note names)
BINDING_REFUSALS = [
    ("lock_try_acquire", (b"k", "h", 30), TypeError, None, "lock_key"),
    ("lock_try_acquire", ("k", None, 30), TypeError, None, "locked_by"),
    ("lock_try_acquire", ("k", "h", "30"), TypeError, None, "timeout_seconds"),
    ("lock_try_acquire", ("k", "h", 2**31), OverflowError,
     "out of range integral type conversion attempted", "timeout_seconds"),
    ("lock_try_acquire", ("k", "h", -2**31 - 1), OverflowError,
     "out of range integral type conversion attempted", "timeout_seconds"),
    ("lock_try_acquire", ("k", "h", 30, {}), TypeError, None, "metadata_json"),
    ("lock_release", ("k", 1), TypeError, None, "locked_by"),
    ("lock_get", (1,), TypeError, None, "lock_key"),
]


@pytest.mark.parametrize("name,args,cls,text,note", BINDING_REFUSALS)
def test_arguments_are_converted_before_the_engine_is_checked(engine, name, args, cls, text,
                                                              note):
    refused_open_and_closed(engine, name, args, {}, cls, text, note)


def test_binding_misses_and_keywords(engine):
    with pytest.raises(TypeError):
        engine.lock_try_acquire("k", "h")
    with pytest.raises(TypeError):
        engine.lock_get("k", "extra")
    assert engine.lock_try_acquire(lock_key="k", locked_by="h", timeout_seconds=5,
                                   metadata_json=None) is not None
    assert engine.lock_release(locked_by="h", lock_key="k") is True
    engine.close()
    for name, (_, args) in METHODS.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


# (method, args, class, text): each store check in its order, and the metadata decode ahead of
# them all.
REFUSALS = [
    ("lock_try_acquire", ("", "", 0), p.Permanent, "invalid argument: lock_key required"),
    ("lock_try_acquire", ("k", "", 0), p.Permanent, "invalid argument: locked_by required"),
    ("lock_try_acquire", ("k", "h", 0), p.Permanent,
     "invalid argument: timeout_seconds must be > 0, got 0"),
    ("lock_try_acquire", ("k", "h", -5), p.Permanent,
     "invalid argument: timeout_seconds must be > 0, got -5"),
    ("lock_try_acquire", ("", "", 0, "{"), ValueError, "metadata_json decode: ..."),
    ("lock_try_acquire", ("k", "h", 30, "{} x"), ValueError, "metadata_json decode: ..."),
    ("lock_try_acquire", ("k", "h", 30, ""), ValueError, "metadata_json decode: ..."),
    ("lock_release", ("", ""), p.Permanent, "invalid argument: lock_key required"),
    ("lock_release", ("k", ""), p.Permanent, "invalid argument: locked_by required"),
    ("lock_get", ("",), p.Permanent, "invalid argument: lock_key required"),
]


@pytest.mark.parametrize("name,args,cls,text", REFUSALS)
def test_refusals_store_nothing_and_the_engine_goes_on(engine, name, args, cls, text):
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert engine.lock_get("k") is None
    assert json.loads(engine.lock_try_acquire("k", "h", 30))["locked_by"] == "h"


SQLITE_INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z$")
PG_INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?Z$")


def test_lock_states_and_json_form(dsn):
    e = p.Engine(dsn, "node-signer")
    assert e.lock_get("pass") is None
    assert e.lock_release("pass", "h") is False  # no row

    taken = e.lock_try_acquire("pass", "h", 600, ' { "pid" : 7, "b": [1, {"z":1,"a":2}] } ')
    doc = json.loads(taken)
    assert list(doc) == ["lock_key", "locked_by", "locked_at", "lock_timeout_seconds",
                         "metadata"]
    assert taken.startswith('{"lock_key":"pass","locked_by":"h","locked_at":"')
    assert taken.endswith('","lock_timeout_seconds":600,'
                          '"metadata":{"b":[1,{"a":2,"z":1}],"pid":7}}')
    shape = SQLITE_INSTANT if dsn.startswith("sqlite") or dsn.endswith(".db") else PG_INSTANT
    assert shape.match(doc["locked_at"]), doc["locked_at"]
    assert e.lock_get("pass") == taken

    # Another holder while the hold is live: nothing changes, whatever timeout it asks for.
    assert e.lock_try_acquire("pass", "k", 1, '{"other":true}') is None
    assert e.lock_get("pass") == taken
    # The holder refreshes: its new timeout and metadata replace the old; none stored now.
    refreshed = json.loads(e.lock_try_acquire("pass", "h", 5))
    assert refreshed["lock_timeout_seconds"] == 5 and "metadata" not in refreshed
    assert refreshed["locked_at"] >= doc["locked_at"]

    assert e.lock_release("pass", "k") is False  # not the holder
    assert e.lock_release("pass", "H") is False  # names compare exactly
    assert e.lock_release("pass", "h") is True
    assert e.lock_release("pass", "h") is False  # already free
    assert e.lock_get("pass") == '{"lock_key":"pass","lock_timeout_seconds":5}'
    won = json.loads(e.lock_try_acquire("pass", "k", 30, "null"))
    assert won["locked_by"] == "k" and won["metadata"] is None
    assert e.lock_get("pass").endswith('"lock_timeout_seconds":30,"metadata":null}')

    # Keys and holders are taken as given: blanks are content.
    assert json.loads(e.lock_try_acquire(" ", " ", 1, '"x"'))["metadata"] == "x"
    assert e.lock_try_acquire("pass ", "h", 1) is not None


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_a_stale_hold_is_taken_over_once(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    table = locks_table(store)
    old = "2000-01-01 00:00:00" if kind == "file" else "2000-01-01T00:00:00Z"
    assert e.lock_try_acquire("sweep", "h", 60, '{"w":1}') is not None
    # An hour-long timeout from the year 2000 has long run out; a century's has not, and the
    # row's own timeout is what counts, never the contender's.
    store.run(f"UPDATE {table} SET locked_at = '{old}', lock_timeout_seconds = 2000000000 "
              "WHERE lock_key = 'sweep'")
    held = e.lock_get("sweep")
    assert json.loads(held)["locked_at"] == "2000-01-01T00:00:00Z"
    assert e.lock_try_acquire("sweep", "k", 1) is None
    assert e.lock_get("sweep") == held
    # The same holder refreshes an old hold and moves locked_at to now.
    assert json.loads(e.lock_try_acquire("sweep", "h", 60))["locked_at"] > "2001"

    store.run(f"UPDATE {table} SET locked_at = '{old}', lock_timeout_seconds = 3600 "
              "WHERE lock_key = 'sweep'")
    assert json.loads(e.lock_get("sweep"))["lock_timeout_seconds"] == 3600
    taken = json.loads(e.lock_try_acquire("sweep", "k", 90))
    assert taken["locked_by"] == "k" and taken["lock_timeout_seconds"] == 90
    assert taken["locked_at"] > "2001"
    assert e.lock_try_acquire("sweep", "j", 90) is None  # taken over once
    assert e.lock_release("sweep", "h") is False  # the old holder lost it

    # A holder whose hold went stale, with nobody taking over, still releases it; a read of a
    # stale row reports it as stored.
    store.run(f"UPDATE {table} SET locked_at = '{old}' WHERE lock_key = 'sweep'")
    assert json.loads(e.lock_get("sweep"))["locked_by"] == "k"
    assert e.lock_release("sweep", "k") is True


# (locked_at text, lock_timeout_seconds, metadata, the lock_get outcome: the JSON's locked_at
# member, or the Transient text, its prefix ending in "...")
SQLITE_ROWS = [
    ("'2025-03-01 08:15:30.250'", "60", "NULL", "2025-03-01T08:15:30.250Z"),
    ("'2025-03-01 08:15:30'", "60", "NULL", "2025-03-01T08:15:30Z"),
    ("'2025-03-01T09:15:30+01:00'", "60", "NULL", "2025-03-01T08:15:30Z"),
    ("'soon'", "60", "NULL", "backend: datetime parse: ..."),
    ("'2025-03-01 08:15:30'", "3000000000", "NULL",
     "backend: decode lock_timeout_seconds: ..."),
    ("'2025-03-01 08:15:30'", "'sixty'", "NULL", "backend: decode lock_timeout_seconds: ..."),
    ("X'00'", "60", "NULL", "backend: decode locked_at: ..."),
    ("'2025-03-01 08:15:30'", "60", "'{'", "backend: json decode: ..."),
    ("'2025-03-01 08:15:30'", "60", "X'7b7d'", "backend: decode metadata: ..."),
]


@pytest.mark.parametrize("locked_at,timeout,metadata,outcome", SQLITE_ROWS)
def test_sqlite_rows_written_by_hand(data_dir, tmp_path, locked_at, timeout, metadata, outcome):
    store = record_stores.open_store("file", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    store.run("INSERT INTO fenralens_maintenance_locks (lock_key, locked_by, locked_at, "
              f"lock_timeout_seconds, metadata) VALUES ('k', 'h', {locked_at}, {timeout}, "
              f"{metadata})")
    if not outcome.startswith("backend: "):
        assert json.loads(e.lock_get("k"))["locked_at"] == outcome
        return
    with pytest.raises(p.Transient) as refused:
        e.lock_get("k")
    assert str(refused.value).startswith(outcome[:-3]), str(refused.value)
    if "datetime parse" in outcome:
        assert str(refused.value).endswith("(raw=soon)")
    # The holder's own take reads the row back after its write, so it decodes cleanly.
    assert e.lock_release("k", "h") is True


RACER = """
import sys
import fenra_persist as p
e = p.Engine(sys.argv[1], "node-signer")
print("ready", flush=True)
sys.stdin.readline()
print(e.lock_try_acquire("race", sys.argv[2], 300) is not None, flush=True)
"""


@pytest.mark.parametrize("kind", ["file", "postgres"])
def test_one_holder_among_processes_sharing_the_store(data_dir, tmp_path, kind):
    store = record_stores.open_store(kind, tmp_path)
    p.Engine(store.dsn, "node-signer").close()
    racers = [subprocess.Popen([sys.executable, "-c", RACER, store.dsn, f"worker-{i}"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=pythonpath_env())
              for i in range(4)]
    try:
        for racer in racers:
            wait_for_line(racer, "ready", 60, "a racer opening its engine")
        for racer in racers:
            racer.stdin.write("go\n")
            racer.stdin.flush()
        answers = []
        for racer in racers:
            out, err = racer.communicate(timeout=60)
            assert racer.returncode == 0, err
            answers.append(out.strip())
    finally:
        for racer in racers:
            if racer.poll() is None:
                racer.kill()
                racer.wait()
    assert sorted(answers) == ["False", "False", "False", "True"]
    winner = f"worker-{answers.index('True')}"
    e = p.Engine(store.dsn, "node-signer")
    assert json.loads(e.lock_get("race"))["locked_by"] == winner
