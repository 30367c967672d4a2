"""The histogram of the time-series edges through Engine: the refusals in their order (the two
instants parsed in turn, then the window checked before any database work), and the counts per
relationship of the ENVIRONMENT edges created in [from, to) on a SQLite file, SQLite in memory
and PostgreSQL, SQLite at whole seconds."""

import inspect
import json
import re
import uuid

import pytest

import fenra_persist as p
from conftest import refused_open_and_closed
from test_graph_writes import engine, store  # noqa: F401

METHOD = "tsdb_count_edges_by_relationship_in_window"
CLOSED = "engine has been closed — construct a new Engine(...)"
A, B = "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z"


def histogram(e, start=A, end=B):
    text = getattr(e, METHOD)(start, end)
    assert isinstance(text, str)
    return json.loads(text)


def add(e, n, relationship, created_at, scope="ENVIRONMENT"):
    e.ruvevavuza_upsert_edge(json.dumps({
        "edge_id": str(uuid.UUID(int=n)), "source_node_id": "s%d" % n,
        "target_node_id": "t%d" % n, "scope": scope, "relationship": relationship,
        "created_at": created_at}))


@pytest.fixture
def memory(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_signature_and_binding_refusals(memory):
    method = getattr(p.Engine, METHOD)
    assert method.__text_signature__ == "($self, from_rfc3339, to_rfc3339)"
    assert list(inspect.signature(method).parameters) == ["self", "from_rfc3339", "to_rfc3339"]
    assert getattr(memory, METHOD)(to_rfc3339=B, from_rfc3339=A) == "{}"
    for args, text in [((A,), f"{METHOD}() missing required argument 'to_rfc3339' (pos 2)"),
                       ((A, 5), f"{METHOD}() argument 'to_rfc3339' must be str, not int"),
                       ((None, B), f"{METHOD}() argument 'from_rfc3339' must be str, not NoneType")]:
        with pytest.raises(TypeError) as refused:
            getattr(memory, METHOD)(*args)
        assert str(refused.value) == text
    memory.close()
    with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
        getattr(memory, METHOD)(A, B)
    # A closed engine is reported before a bad instant is looked at.
    with pytest.raises(p.EngineClosed):
        getattr(memory, METHOD)("yesterday", B)


REFUSALS = [
    # (from, to, exception, text or prefix)
    ("2026-01-01", B, ValueError, "from parse: "),
    ("soon", "later", ValueError, "from parse: "),
    (A, "2026-01-01T01:00", ValueError, "to parse: "),
    (A, A, p.Permanent,
     "invalid argument: from (2026-01-01 00:00:00 UTC) must be < to (2026-01-01 00:00:00 UTC)"),
    (B, A, p.Permanent,
     "invalid argument: from (2026-01-01 01:00:00 UTC) must be < to (2026-01-01 00:00:00 UTC)"),
    ("2026-01-01T02:00:00.5+02:00", "2026-01-01T00:00:00.500Z", p.Permanent,
     "invalid argument: from (2026-01-01 00:00:00.500 UTC) must be < to "
     "(2026-01-01 00:00:00.500 UTC)"),
]


@pytest.mark.parametrize("start,end,exc,text", REFUSALS)
def test_refusals_come_in_order_and_leave_the_engine_usable(memory, start, end, exc, text):
    with pytest.raises(exc) as refused:
        getattr(memory, METHOD)(start, end)
    assert type(refused.value) is exc
    assert str(refused.value).startswith(text)
    if not text.endswith(": "):
        assert str(refused.value) == text
    assert histogram(memory) == {}


def test_counts_per_relationship_inside_the_window(engine, store):
    e = engine
    assert histogram(e) == {}
    add(e, 1, "TEMPORAL_NEXT", A)  # at from: inside
    add(e, 2, "TEMPORAL_NEXT", "2026-01-01T00:30:00Z")
    add(e, 3, "SUMMARIZES", "2026-01-01T00:59:59Z")
    add(e, 4, "SUMMARIZES", B)  # at to: outside
    add(e, 5, "TEMPORAL_NEXT", "2025-12-31T23:59:59Z")
    add(e, 6, "label \"quoted\" é", "2026-01-01T00:10:00Z")
    for n, scope in enumerate(["LOCAL", "IDENTITY", "COMMUNITY"], start=10):
        add(e, n, "TEMPORAL_NEXT", "2026-01-01T00:20:00Z", scope)
    want = {"TEMPORAL_NEXT": 2, "SUMMARIZES": 1, "label \"quoted\" é": 1}
    assert histogram(e) == want
    # The same instants written at another offset are the same window.
    assert histogram(e, "2026-01-01T02:00:00+02:00", "2026-01-01T03:00:00+02:00") == want
    # One microsecond is a window; SQLite, at whole seconds, finds it empty.
    assert histogram(e, "2026-01-01T00:30:00Z", "2026-01-01T00:30:00.000001Z") == (
        {"TEMPORAL_NEXT": 1} if store.dialect == "postgres" else {})
    assert histogram(e, "2027-01-01T00:00:00Z", "2027-01-02T00:00:00Z") == {}


def test_sqlite_compares_whole_seconds_and_reads_its_own_clock_form(engine, store):
    e = engine
    add(e, 1, "r", "2026-01-01T00:00:10.400Z")
    inside = histogram(e, "2026-01-01T00:00:10.900Z", "2026-01-01T00:00:11Z")
    if store.dialect == "postgres":
        assert inside == {}
        return
    assert inside == {"r": 1}
    if store.kind == "memory":
        return
    # A row stamped by SQLite's own clock default ("YYYY-MM-DD HH:MM:SS.SSS") is counted; one it
    # cannot read as a time never is.
    store.run("INSERT INTO ruvevavuza_edges (edge_id, source_node_id, target_node_id, scope, "
              "relationship, created_at) VALUES ('e-clock', 'a', 'b', 'ENVIRONMENT', 'clock', "
              "'2026-01-01 00:20:00.250')",
              "INSERT INTO ruvevavuza_edges (edge_id, source_node_id, target_node_id, scope, "
              "relationship, created_at) VALUES ('e-junk', 'a', 'c', 'ENVIRONMENT', 'junk', "
              "'not a time')")
    assert histogram(e) == {"r": 1, "clock": 1}
