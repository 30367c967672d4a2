"""The incident methods of Engine: their text signatures and documentation, the binder's and
converters' refusals, the order of the checks (argument types, then the usable check, then the
JSON documents, then the store's own refusals), and the incidents themselves on a SQLite file,
SQLite in memory and PostgreSQL: reports folded by correlation key, forward-only transitions,
correlation and the keyset listing. A refused call stores nothing and the engine stays usable."""

import json
import threading

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed, waits_on_locked_tables

T0 = "2026-03-01T12:00:00Z"


def iid(n):
    return f"00000000-0000-4000-8000-{n:012x}"


def incident(n=1, **fields):
    """An open incident of tenant t, category db, key k1, unless `fields` says otherwise."""
    doc = {"incident_id": iid(n), "tenant_id": "t", "severity": "error", "category": "db",
           "title": "down", "correlation_keys": ["k1"], "state": "open", "first_seen_at": T0,
           "last_seen_at": T0, "occurrences": 1}
    doc.update(fields)
    return json.dumps(doc)


def move(n_or_id, state, notes=None, **extra):
    doc = {"incident_id": n_or_id if isinstance(n_or_id, str) else iid(n_or_id),
           "new_state": state}
    if notes is not None:
        doc["resolution_notes"] = notes
    doc.update(extra)
    return json.dumps(doc)


def listed(engine, tenant="t", limit=100, cursor=None, **filters):
    page = json.loads(engine.incident_list(json.dumps({"tenant_id": tenant, **filters}), cursor,
                                           limit))
    return page["items"], page.get("next_cursor")


def by_id(engine, incident_id, tenant="t"):
    items, _ = listed(engine, tenant)
    found = [i for i in items if i["incident_id"] == incident_id]
    assert len(found) == 1, items
    return found[0]


# name: (text signature, documentation after the signature)
METHODS = {
    "incident_record": (
        "($self, incident_json)",
        "v0.8.3 \u2014 Record an incident (correlation-keyed dedup; bumps\noccurrences on "
        "existing open match). Returns the\n`incident_id` of the row that took the write."),
    "incident_transition": (
        "($self, transition_json)",
        "v0.8.3 \u2014 AV-55 state-machine transition. Notes required for\n"
        "Resolved/Closed targets."),
    "incident_list": ("($self, filter_json, cursor_json, limit)",
                      "v0.8.3 \u2014 Cursor-paged tenant-scoped incident listing."),
    "incident_correlate": (
        "($self, tenant_id, key)",
        "v0.8.3 \u2014 Reverse-lookup incidents naming a given correlation\nkey. Returns JSON "
        "array of `IncidentRef`."),
}


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, data_dir, tmp_path):
    """An empty store of each kind (PostgreSQL: a scratch database of its own)."""
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def e(store):
    return p.Engine(store.dsn, "node-signer")


def table(store):
    return ("fenralens.incident_records" if store.dialect == "postgres" else
            "fenralens_incident_records")


def test_text_signatures_and_documentation():
    for name, (signature, doc) in METHODS.items():
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


# (method, args, kwargs, exception class, text, note)
BINDING_REFUSALS = [
    ("incident_list", ("{}",), {"limit": 5}, TypeError,
     "Engine.incident_list() missing 1 required positional argument: 'cursor_json'", None),
    ("incident_correlate", ("t",), {}, TypeError,
     "Engine.incident_correlate() missing 1 required positional argument: 'key'", None),
    ("incident_record", (), {"incident": "{}"}, TypeError,
     "Engine.incident_record() got an unexpected keyword argument 'incident'", None),
    ("incident_transition", ("{}", "{}"), {}, TypeError,
     "Engine.incident_transition() takes 1 positional argument but 2 were given", None),
    ("incident_record", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "incident_json"),
    ("incident_transition", (None,), {}, TypeError,
     "'None' is not an instance of 'str'", "transition_json"),
    ("incident_list", ("{}", 3, 10), {}, TypeError, "'int' object is not an instance of 'str'",
     "cursor_json"),
    ("incident_list", ("{}", None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("incident_list", ("{}", None, 2 ** 63), {}, OverflowError, None, "limit"),
    ("incident_correlate", ("t", 1), {}, TypeError, "'int' object is not an instance of 'str'",
     "key"),
]


@pytest.mark.parametrize("name,args,kwargs,cls,text,note", BINDING_REFUSALS)
def test_binding_refusals_come_first_even_on_a_closed_engine(engine, name, args, kwargs, cls,
                                                            text, note):
    refused_open_and_closed(engine, name, args, kwargs, cls, text, note)


@pytest.mark.parametrize("close", ["close", "close_blocking"])
def test_the_engine_is_checked_before_any_argument_is_decoded(engine, close):
    getattr(engine, close)()
    undecodable = {"incident_record": ("{",), "incident_transition": ("{",),
                   "incident_list": ("{", "{", 0), "incident_correlate": ("", "")}
    assert set(undecodable) == set(METHODS)
    for name, args in undecodable.items():
        with pytest.raises(p.EngineClosed):
            getattr(engine, name)(*args)


SEVERITIES = "`info`, `warning`, `error`, `critical`, `low`, `medium`, `high`"
STATES = "`open`, `investigating`, `resolved`, `closed`, `recurring`"
LIMIT = "invalid argument: limit must be in [1, 10000], got {}"
CURSOR = '{"version":"%s","last_ts":"2026-01-01T00:00:00Z","last_id":"%s"}'
KEYS_32 = ["k%02d" % i + "x" * 253 for i in range(32)]  # 256 bytes each

# (method, args, exception class, exact text, or a prefix ending in "...")
CONTENT_REFUSALS = [
    ("incident_record", ('{"incident_id":"x"}',), ValueError,
     "Incident decode: missing field `tenant_id` ..."),
    ("incident_record", (incident()[:-1] + ',"title":"again"}',), ValueError,
     "Incident decode: duplicate field `title` ..."),
    ("incident_record", (json.dumps({k: v for k, v in json.loads(incident()).items()
                                     if k != "correlation_keys"}),), ValueError,
     "Incident decode: missing field `correlation_keys` ..."),
    ("incident_record", (incident(severity="Critical"),), ValueError,
     "Incident decode: unknown variant `Critical`, expected one of " + SEVERITIES + " ..."),
    ("incident_record", (incident(severity="warn"),), ValueError,
     "Incident decode: unknown variant `warn`, ..."),
    ("incident_record", (incident(state="Open"),), ValueError,
     "Incident decode: unknown variant `Open`, expected one of " + STATES + " ..."),
    ("incident_record", (incident() + " x",), ValueError,
     "Incident decode: trailing characters ..."),
    ("incident_record", (incident(first_seen_at="yesterday"),), ValueError, "Incident decode: ..."),
    ("incident_transition", ('{"new_state":"closed"}',), ValueError,
     "IncidentTransition decode: missing field `incident_id` ..."),
    ("incident_transition", (move(1, "done"),), ValueError,
     "IncidentTransition decode: unknown variant `done`, expected one of " + STATES + " ..."),
    ("incident_transition", (move(1, "closed", "n")[:-1] + ',"new_state":"resolved"}',),
     ValueError, "IncidentTransition decode: duplicate field `new_state` ..."),
    ("incident_transition", (move(1, "closed") + "}",), ValueError,
     "IncidentTransition decode: trailing characters ..."),
    ("incident_list", ("{}", None, 10), ValueError,
     "IncidentFilter decode: missing field `tenant_id` ..."),
    ("incident_list", ('{"tenant_id":"t","has_correlation_keys":null}', None, 10), ValueError,
     "IncidentFilter decode: ..."),
    ("incident_list", ('{"tenant_id":"t","state":"x"}', None, 10), ValueError,
     "IncidentFilter decode: unknown variant `x`, ..."),
    ("incident_list", ('{"tenant_id":"t","tenant_id":"u"}', None, 10), ValueError,
     "IncidentFilter decode: duplicate field `tenant_id` ..."),
    ("incident_list", ('{"tenant_id":"t"}', "", 10), ValueError, "IncidentCursor decode: ..."),
    ("incident_list", ('{"tenant_id":"t"}', "null", 10), ValueError, "IncidentCursor decode: ..."),
    # a bad filter hides a bad cursor, and both hide a limit out of range
    ("incident_list", ("{", "{", 0), ValueError, "IncidentFilter decode: ..."),
    ("incident_list", ('{"tenant_id":""}', "{", 0), ValueError, "IncidentCursor decode: ..."),
    # The store's refusals: Permanent, with the error's display text.
    ("incident_record", (incident(tenant_id="", category="", title=""),), p.Permanent,
     "invalid argument: tenant_id required"),
    ("incident_record", (incident(category="", title=""),), p.Permanent,
     "invalid argument: category required"),
    ("incident_record", (incident(title=""),), p.Permanent, "invalid argument: title required"),
    ("incident_record", (incident(state="investigating"),), p.Permanent,
     "invalid argument: record_incident: initial state must be Open or Recurring, got "
     "Investigating"),
    ("incident_record", (incident(state="closed"),), p.Permanent,
     "invalid argument: record_incident: initial state must be Open or Recurring, got Closed"),
    ("incident_record", (incident(correlation_keys=[""] * 33),), p.Permanent,
     "invalid argument: correlation_keys: 33 exceeds MAX_CORRELATION_KEYS=32"),
    ("incident_record", (incident(correlation_keys=["a", ""]),), p.Permanent,
     "invalid argument: correlation_keys: empty strings not allowed"),
    ("incident_record", (incident(correlation_keys=["x" * 257, ""]),), p.Permanent,
     "invalid argument: correlation_keys: one key is 257 bytes, exceeds "
     "MAX_CORRELATION_KEY_BYTES=256"),
    ("incident_record", (incident(correlation_keys=["\u20ac" * 100]),), p.Permanent,
     "invalid argument: correlation_keys: one key is 300 bytes, exceeds "
     "MAX_CORRELATION_KEY_BYTES=256"),
    ("incident_record", (incident(incident_id="not-a-uuid"),), p.Permanent,
     "invalid argument: incident_id parse: ..."),
    ("incident_transition", (move(1, "resolved"),), p.Permanent,
     "invalid argument: resolution_notes required for transition to Resolved"),
    ("incident_transition", (move(1, "closed", resolution_notes=None),), p.Permanent,
     "invalid argument: resolution_notes required for transition to Closed"),
    ("incident_transition", (move(99, "investigating"),), p.NotFound,
     "not found: incident_id " + iid(99)),
    ("incident_list", ('{"tenant_id":""}', None, 10), p.Permanent,
     "invalid argument: tenant_id required (no cross-tenant reads)"),
    ("incident_list", ('{"tenant_id":"t"}', None, 0), p.Permanent, LIMIT.format(0)),
    ("incident_list", ('{"tenant_id":"t"}', None, -5), p.Permanent, LIMIT.format(-5)),
    ("incident_list", ('{"tenant_id":"t"}', None, 10001), p.Permanent, LIMIT.format(10001)),
    ("incident_list", ('{"tenant_id":"t"}', CURSOR % ("v2", iid(1)), 5), p.Permanent,
     "invalid argument: IncidentCursor version v2 unsupported"),
    ("incident_list", ('{"tenant_id":"t"}', CURSOR % ("v1", "t-1"), 5), p.Permanent,
     "invalid argument: incident_id parse: ..."),
    ("incident_correlate", ("", ""), p.Permanent, "invalid argument: tenant_id required"),
    ("incident_correlate", ("t", ""), p.Permanent, "invalid argument: key must be non-empty"),
]


@pytest.mark.parametrize("name,args,cls,text", CONTENT_REFUSALS)
def test_content_refusals_store_nothing_and_leave_the_engine_usable(engine, name, args, cls,
                                                                   text):
    engine.incident_record(incident(50, correlation_keys=["other"]))
    before = engine.incident_list('{"tenant_id":"t"}', None, 100)
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text
    assert engine.incident_list('{"tenant_id":"t"}', None, 100) == before
    # 32 keys of 256 bytes each are the most a report may carry.
    assert engine.incident_record(incident(51, correlation_keys=KEYS_32)) == iid(51)


def test_a_page_leaves_out_every_absent_member(engine):
    engine.incident_record(incident(1, correlation_keys=[], occurrences=-3,
                                    resolved_at=T0, resolution_notes="ignored"))
    engine.incident_record(incident(2, first_seen_at="2026-03-01T13:00:00+01:00",
                                    severity="low", description="d", incident_type="EXCEPTION",
                                    source_component="c", handler_name="h", exception_type="E",
                                    stack_trace="tb", filename="f.py", line_number=7,
                                    function_name="fn", impact="wide", urgency="now",
                                    detection_method="probe"))
    page = engine.incident_list('{"tenant_id":"t"}', None, 5)
    assert page == (
        '{"items":[{"incident_id":"' + iid(2) + '","tenant_id":"t","severity":"low",'
        '"category":"db","title":"down","description":"d","correlation_keys":["k1"],'
        '"state":"open","first_seen_at":"2026-03-01T12:00:00Z",'
        '"last_seen_at":"2026-03-01T12:00:00Z","occurrences":1,"incident_type":"EXCEPTION",'
        '"source_component":"c","handler_name":"h","exception_type":"E","stack_trace":"tb",'
        '"filename":"f.py","line_number":7,"function_name":"fn","impact":"wide",'
        '"urgency":"now","detection_method":"probe"},'
        '{"incident_id":"' + iid(1) + '","tenant_id":"t","severity":"error","category":"db",'
        '"title":"down","correlation_keys":[],"state":"open",'
        '"first_seen_at":"2026-03-01T12:00:00Z","last_seen_at":"2026-03-01T12:00:00Z",'
        '"occurrences":1}]}')


# ---- every store ----------------------------------------------------------------------------

def test_a_report_sharing_a_key_with_an_open_incident_is_folded_into_it(e):
    assert e.incident_record(incident(1, correlation_keys=["k1", "k2"])) == iid(1)
    # Another id, other keys in another order, any count: the first incident takes the report.
    assert e.incident_record(incident(2, correlation_keys=["k9", "k2"], occurrences=40,
                                      title="other", severity="critical")) == iid(1)
    items, _ = listed(e)
    assert [i["incident_id"] for i in items] == [iid(1)]
    assert items[0]["occurrences"] == 2 and items[0]["title"] == "down"
    assert items[0]["last_seen_at"] > T0 and items[0]["first_seen_at"] == "2026-03-01T12:00:00Z"
    # A recurring report of the same problem folds too: no recurring row is stored.
    assert e.incident_record(incident(3, state="recurring")) == iid(1)
    assert by_id(e, iid(1))["occurrences"] == 3
    # Investigating incidents still absorb reports.
    e.incident_transition(move(1, "investigating"))
    assert e.incident_record(incident(4)) == iid(1)
    assert by_id(e, iid(1))["occurrences"] == 4


def test_which_reports_make_a_row_of_their_own(e):
    e.incident_record(incident(1))                                      # open, db, k1
    e.incident_record(incident(2, category="net", correlation_keys=["r"]))
    e.incident_record(incident(3, category="net", correlation_keys=["r"]))  # folds into 2
    e.incident_record(incident(4, category="old", correlation_keys=["z"]))
    e.incident_transition(move(4, "resolved", "fixed"))
    e.incident_record(incident(5, category="rec", correlation_keys=["q"], state="recurring"))
    fresh = [
        incident(10, correlation_keys=[]),                # no key: never folded
        incident(11, correlation_keys=[]),
        incident(12, category="DB"),                     # category matched exactly
        incident(13, tenant_id="u"),                      # another tenant
        incident(14, correlation_keys=["K1"]),            # keys matched exactly
        incident(15, category="old", correlation_keys=["z"]),  # only a resolved incident
        incident(16, category="rec", correlation_keys=["q"]),  # only a recurring one
    ]
    for n, doc in zip(range(10, 17), fresh):
        assert e.incident_record(doc) == iid(n)
    ids = {i["incident_id"] for i in listed(e)[0]} | {i["incident_id"] for i in listed(e, "u")[0]}
    assert ids == {iid(n) for n in (1, 2, 4, 5, *range(10, 17))}
    assert by_id(e, iid(2))["occurrences"] == 2


def test_the_newest_candidate_takes_the_report(e, store):
    e.incident_record(incident(1, correlation_keys=["a"]))
    e.incident_record(incident(2, correlation_keys=["b"]))
    stamp = ("2026-03-02 00:00:00+00" if store.dialect == "postgres" else
             "2026-03-02T00:00:00.000000Z")
    store.run(f"UPDATE {table(store)} SET last_seen_at = '{stamp}' "
              f"WHERE incident_id = '{iid(2)}'")
    assert e.incident_record(incident(3, correlation_keys=["a", "b"])) == iid(2)
    assert by_id(e, iid(1))["occurrences"] == 1


def test_concurrent_reports_folded_into_one_incident_each_count_once(e):
    e.incident_record(incident(1))
    results, failures = [], []

    def report(n):
        try:
            results.append(e.incident_record(incident(n, occurrences=5)))
        except Exception as error:  # noqa: BLE001 - the assertion shows it
            failures.append(error)

    threads = [threading.Thread(target=report, args=(n,)) for n in range(2, 18)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and results == [iid(1)] * 16
    items, _ = listed(e)
    assert [(i["incident_id"], i["occurrences"]) for i in items] == [(iid(1), 17)]


# (from, to, legal)
LADDER = [
    ("open", "investigating", True), ("open", "resolved", True), ("open", "closed", True),
    ("open", "open", False), ("open", "recurring", False),
    ("recurring", "investigating", True), ("recurring", "closed", True),
    ("recurring", "open", False), ("recurring", "recurring", False),
    ("investigating", "investigating", False), ("investigating", "open", False),
    ("investigating", "resolved", True), ("resolved", "closed", True),
    ("resolved", "investigating", False), ("closed", "open", False),
    ("closed", "resolved", False), ("closed", "closed", False),
]
NAMES = {"open": "Open", "investigating": "Investigating", "resolved": "Resolved",
         "closed": "Closed", "recurring": "Recurring"}
PATH = {"open": [], "recurring": [], "investigating": ["investigating"],
        "resolved": ["resolved"], "closed": ["closed"]}


def test_transitions_only_climb_the_ladder(e):
    for n, (start, target, legal) in enumerate(LADDER, start=1):
        e.incident_record(incident(n, correlation_keys=[f"k{n}"],
                                   state="recurring" if start == "recurring" else "open"))
        for step in PATH[start]:
            e.incident_transition(move(n, step, "n"))
        before = by_id(e, iid(n))
        if legal:
            assert e.incident_transition(move(n, target, "n")) is None
            assert by_id(e, iid(n))["state"] == target, (start, target)
            continue
        with pytest.raises(p.Permanent) as refused:
            e.incident_transition(move(n, target, "n"))
        assert str(refused.value) == (f"invalid transition: {NAMES[start]} \u2192 "
                                      f"{NAMES[target]} is not a legal forward transition")
        assert by_id(e, iid(n)) == before


def test_what_each_target_writes(e):
    e.incident_record(incident(1, correlation_keys=["a"]))
    e.incident_transition(move(1, "investigating", "ignored"))
    first = by_id(e, iid(1))
    assert first["state"] == "investigating" and first["last_seen_at"] > T0
    assert "resolution_notes" not in first and "resolved_at" not in first
    e.incident_transition(move(1, "resolved", "restarted"))
    resolved = by_id(e, iid(1))
    assert resolved["resolution_notes"] == "restarted"
    assert resolved["resolved_at"] == resolved["last_seen_at"] >= first["last_seen_at"]
    e.incident_transition(move(1, "closed", "root cause found"))
    closed = by_id(e, iid(1))
    assert closed["state"] == "closed" and closed["resolution_notes"] == "root cause found"
    assert closed["resolved_at"] == resolved["resolved_at"]
    assert closed["last_seen_at"] >= resolved["last_seen_at"]
    assert closed["occurrences"] == 1 and closed["first_seen_at"] == "2026-03-01T12:00:00Z"
    # Straight from open to closed: resolved now; an empty text counts as notes.
    e.incident_record(incident(2, correlation_keys=["b"]))
    e.incident_transition(move(2, "closed", ""))
    straight = by_id(e, iid(2))
    assert straight["resolution_notes"] == "" and straight["resolved_at"] == \
        straight["last_seen_at"] > T0
    # A closed incident absorbs nothing: the next report of its problem is a new row.
    assert e.incident_record(incident(3, correlation_keys=["b"])) == iid(3)


def test_two_concurrent_resolving_moves_one_wins(e):
    e.incident_record(incident(1))
    e.incident_transition(move(1, "investigating"))
    outcomes = []

    def resolve():
        try:
            e.incident_transition(move(1, "resolved", "x"))
            outcomes.append("ok")
        except p.Permanent as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=resolve) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == sorted(
        ["ok", "invalid transition: Resolved \u2192 Resolved is not a legal forward transition"])


def test_the_backends_own_identifiers(e, store):
    upper = iid(0xABC).upper()
    pg = store.dialect == "postgres"
    assert e.incident_record(incident(incident_id=upper, correlation_keys=["u"])) == \
        (iid(0xABC) if pg else upper)
    # The notes check comes first on PostgreSQL, the id parse first on SQLite.
    with pytest.raises(p.Permanent) as refused:
        e.incident_transition(move("nope", "resolved"))
    assert str(refused.value).startswith(
        "invalid argument: resolution_notes required" if pg else
        "invalid argument: incident_id parse: ")
    # PostgreSQL finds the row by value, SQLite by the text it holds.
    lower = move(iid(0xABC), "investigating")
    if pg:
        e.incident_transition(lower)
        e.incident_transition(move("{" + upper + "}", "resolved", "n"))
        assert by_id(e, iid(0xABC))["state"] == "resolved"
    else:
        with pytest.raises(p.NotFound) as missing:
            e.incident_transition(lower)
        assert str(missing.value) == "not found: incident_id " + iid(0xABC)
        e.incident_transition(move(upper, "investigating"))
        assert by_id(e, upper)["state"] == "investigating"
    refs = json.loads(e.incident_correlate("t", "u"))
    assert [r["incident_id"] for r in refs] == [iid(0xABC) if pg else upper]
    # An id already stored, not folded: PostgreSQL says backend, SQLite invalid argument.
    cls = p.Transient if pg else p.Permanent
    with pytest.raises(cls) as twice:
        e.incident_record(incident(incident_id=upper if not pg else iid(0xABC),
                                   correlation_keys=[]))
    assert str(twice.value).startswith(
        "backend: record_incident insert: " if pg else "invalid argument: record_incident insert: ")


def test_correlation_names_every_incident_of_the_tenant_newest_first(e):
    e.incident_record(incident(1, correlation_keys=["shared", "a"]))
    e.incident_record(incident(2, category="net", correlation_keys=["shared"]))
    e.incident_record(incident(3, category="io", correlation_keys=["b", "shared"],
                               severity="high"))
    e.incident_record(incident(4, tenant_id="u", correlation_keys=["shared"]))
    e.incident_record(incident(5, correlation_keys=["a"]))
    # Each move stamps last_seen_at: 3, then 2 (closed), then 1 are seen last.
    e.incident_transition(move(3, "investigating"))
    e.incident_transition(move(2, "closed", "done"))
    e.incident_transition(move(1, "investigating"))
    refs = json.loads(e.incident_correlate("t", "shared"))
    assert [(r["incident_id"], r["state"]) for r in refs] == [
        (iid(1), "investigating"), (iid(2), "closed"), (iid(3), "investigating")]
    assert list(refs[2]) == ["incident_id", "severity", "category", "state", "last_seen_at"]
    assert refs[2]["severity"] == "high" and refs[2]["category"] == "io"
    assert refs[0]["last_seen_at"] == by_id(e, iid(1))["last_seen_at"]
    assert e.incident_correlate("t", "none") == "[]"
    assert e.incident_correlate("t", "x" * 300) == "[]"
    assert [r["incident_id"] for r in json.loads(e.incident_correlate("u", "shared"))] == [iid(4)]


def test_pages_walk_every_incident_once_newest_first(e):
    # Five incidents, two of them seen at one instant (ordered by id, descending).
    seen = {1: "2026-03-01T10:00:00Z", 2: "2026-03-01T11:00:00Z", 3: "2026-03-01T11:00:00Z",
            4: "2026-03-01T12:00:00.5Z", 5: "2026-03-01T09:00:00Z"}
    for n, at in seen.items():
        e.incident_record(incident(n, first_seen_at=at, correlation_keys=[f"k{n}"]))
    e.incident_record(incident(9, tenant_id="u", first_seen_at="2026-03-01T11:30:00Z"))
    order = [iid(n) for n in (4, 3, 2, 1, 5)]
    walked, cursor, pages = [], None, 0
    while True:
        items, cursor = listed(e, limit=2, cursor=cursor and json.dumps(cursor))
        pages += 1
        walked += [i["incident_id"] for i in items]
        if cursor is None:
            break
        assert cursor["version"] == "v1" and cursor["last_id"] == items[-1]["incident_id"]
        assert cursor["last_ts"] == items[-1]["first_seen_at"]
    assert walked == order and pages == 3
    # A full last page yields one more cursor, whose page is empty and has none.
    items, cursor = listed(e, limit=5)
    assert [i["incident_id"] for i in items] == order
    assert e.incident_list('{"tenant_id":"t"}', json.dumps(cursor), 5) == '{"items":[]}'
    # A page with a cursor still writes items first.
    text = e.incident_list('{"tenant_id":"t"}', None, 1)
    assert text.startswith('{"items":[{') and '],"next_cursor":{"version":"v1",' in text


def test_filters_narrow_the_tenants_incidents(e):
    e.incident_record(incident(1, correlation_keys=["b", "c", "a"], severity="high",
                               first_seen_at="2026-03-01T10:00:00Z"))
    e.incident_record(incident(2, correlation_keys=["a"], category="net",
                               first_seen_at="2026-03-01T11:00:00Z"))
    e.incident_record(incident(3, correlation_keys=["z"], state="recurring",
                               first_seen_at="2026-03-01T12:00:00Z"))
    e.incident_record(incident(4, tenant_id="u", correlation_keys=["a", "b"]))
    e.incident_transition(move(2, "investigating"))
    cases = [
        ({}, [3, 2, 1]),
        ({"has_correlation_keys": ["a", "b"]}, [1]),
        ({"has_correlation_keys": []}, [3, 2, 1]),
        ({"has_correlation_keys": ["a"]}, [2, 1]),
        ({"state": "investigating"}, [2]),
        ({"state": None, "severity": None, "category": None}, [3, 2, 1]),
        ({"state": "recurring"}, [3]),
        ({"severity": "high"}, [1]),
        ({"category": "net"}, [2]),
        ({"first_seen_after": "2026-03-01T11:00:00Z"}, [3, 2]),
        ({"first_seen_before": "2026-03-01T11:00:00Z"}, [2, 1]),
        ({"first_seen_after": "2026-03-01T12:00:00+01:00"}, [3, 2]),  # 11:00 UTC
        ({"first_seen_after": "2026-03-01T10:30:00Z", "first_seen_before":
          "2026-03-01T11:30:00Z", "has_correlation_keys": ["a"], "unknown": 1}, [2]),
    ]
    for filters, expected in cases:
        items, _ = listed(e, **filters)
        assert [i["incident_id"] for i in items] == [iid(n) for n in expected], filters
    assert [i["incident_id"] for i in listed(e, "u", has_correlation_keys=["a"])[0]] == [iid(4)]
    assert listed(e, "nobody") == ([], None)


def test_stored_rows_the_reader_takes_and_those_it_refuses(e, store):
    e.incident_record(incident(1))
    where = f"WHERE incident_id = '{iid(1)}'"
    if store.dialect == "sqlite":
        # The clock form of a column default reads as UTC.
        store.run(f"UPDATE {table(store)} SET last_seen_at = '2026-03-01 12:00:00.123' {where}")
        assert by_id(e, iid(1))["last_seen_at"] == "2026-03-01T12:00:00.123Z"
        assert json.loads(e.incident_correlate("t", "k1"))[0]["last_seen_at"] == \
            "2026-03-01T12:00:00.123Z"
        faults = [("last_seen_at = 'yesterday'", "backend: datetime parse: ", "(raw=yesterday)"),
                  ("correlation_keys = '{\"a\":1}'", "backend: correlation_keys JSON decode: ",
                   ""),
                  ("correlation_keys = '[1]'", "backend: correlation_keys JSON decode: ", ""),
                  ("state = 'paused'", "backend: unknown state: paused", "")]
        for assignment, prefix, suffix in faults:
            store.run("PRAGMA ignore_check_constraints = 1",
                      f"UPDATE {table(store)} SET {assignment} {where}")
            with pytest.raises(p.Transient) as refused:
                listed(e)
            assert str(refused.value).startswith(prefix), str(refused.value)
            assert str(refused.value).endswith(suffix), str(refused.value)
            store.run(f"UPDATE {table(store)} SET last_seen_at = '{T0}', "
                      f"correlation_keys = '[\"k1\"]', state = 'open' {where}")
        store.run("PRAGMA ignore_check_constraints = 1",
                  f"UPDATE {table(store)} SET state = 'paused' {where}")
    else:
        store.run(f"ALTER TABLE {table(store)} DROP CONSTRAINT incident_records_state_check",
                  f"UPDATE {table(store)} SET state = 'paused' {where}")
    for call in (lambda: listed(e), lambda: e.incident_correlate("t", "k1")):
        with pytest.raises(p.Transient) as refused:
            call()
        assert str(refused.value) == "backend: unknown state: paused"
    with pytest.raises(p.Transient) as refused:
        e.incident_transition(move(1, "closed", "n"))
    assert str(refused.value) == "backend: unknown current state: paused"
    # Nothing moved, and a row the reader takes still lists.
    e.incident_record(incident(2, tenant_id="u"))
    assert [i["incident_id"] for i in listed(e, "u")[0]] == [iid(2)]


def test_the_store_call_waits_with_the_interpreter_lock_released(data_dir, tmp_path):
    store = record_stores.open_store("postgres", tmp_path)
    e = p.Engine(store.dsn, "node-signer")
    e.incident_record(incident(1))
    calls = {"incident_record": lambda: e.incident_record(incident(2)),
             "incident_transition": lambda: e.incident_transition(move(1, "investigating")),
             "incident_list": lambda: e.incident_list('{"tenant_id":"t"}', None, 10),
             "incident_correlate": lambda: e.incident_correlate("t", "k1")}
    assert set(calls) == set(METHODS)
    for name, call in calls.items():
        result = waits_on_locked_tables(store.dsn, ["fenralens.incident_records"], call)
        assert not isinstance(result, Exception), (name, result)
    assert by_id(e, iid(1))["occurrences"] == 2 and by_id(e, iid(1))["state"] == "investigating"
