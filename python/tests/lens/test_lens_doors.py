"""The lens read doors of fenra_persist.Engine: trace summaries, one trace's detail and the LLM
call listing, over a SQLite file, an in-memory SQLite store and PostgreSQL (under
scripts/with-postgres). Traces go in through receive_and_persist and are read back.
"""

import json
import sqlite3

import pytest

import fenra_persist as p
from record_stores import ed25519_public_b64, open_store, scratch_postgres_dsn
from conftest import spins_while

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"

METHODS = [
    # name, text signature, doc, arguments that pass conversion
    ("list_trace_summaries",
     "($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)",
     "Lens-bleeding endpoint /repository/traces driver.\nReturns a JSON string of `TraceListPage`.",
     ("{}",)),
    ("get_trace_summary", "($self, trace_id, caller_occurrence_key_id=None)",
     "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.", ("t",)),
    ("get_trace_detail", "($self, trace_id, caller_occurrence_key_id=None)",
     "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`. Drives "
     "`/repository/traces/{trace_id}`.", ("t",)),
    ("list_llm_calls", "($self, filter_json, cursor_json, limit, caller_occurrence_key_id)",
     "Page through `fenralens.trace_llm_calls` rows. Filters compose\nAND-style; cursor-paged "
     "newest-first. Returns JSON-encoded\n`LlmCallListPage`.", ("{}", None, 10, None)),
    ("aggregate_llm_costs", "($self, filter_json, caller_occurrence_key_id=None)",
     "Cost rollup by model / agent / deployment domain + window\ntotals. Returns JSON-encoded "
     "`LlmCostAggregate`.", ("{}",)),
]


def engine(dsn, seeds):
    ed, pq = seeds
    return p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, tmp_path):
    if request.param == "file":
        return "sqlite:///" + str(tmp_path / "node.db")
    if request.param == "memory":
        return "sqlite::memory:"
    # A database of its own per test, so no test reads another's traces.
    return scratch_postgres_dsn()


# ---- traces as an agent sends them -----------------------------------------------------------


def component(event_type, ts, **data):
    return {"component_type": "rationale", "event_type": event_type, "timestamp": ts, "data": data}


def llm_call(ts, attempt, status="ok", model="m-1"):
    return component("LLM_CALL", ts, attempt_index=attempt, handler_name="h", service_name="s",
                     duration_ms=12.5, status=status, model=model, prompt_tokens=7,
                     parent_event_type="DMA_RESULTS", parent_attempt_index=0)


def trace(trace_id, start, components, scope=None, task_id="task-1"):
    t = {"trace_id": trace_id, "thought_id": "th-" + trace_id, "agent_id_hash": "agent-h",
         "started_at": start, "completed_at": start, "trace_level": "detailed",
         "trace_schema_version": "2.7.0", "components": components,
         "signature": "c2ln", "signature_key_id": "agent-key"}
    if task_id is not None:
        t["task_id"] = task_id
    if scope is not None:
        t["cohort_scope"] = scope
    return t


def simple(trace_id, ts, scope=None, **data):
    """A trace of one THOUGHT_START event at `ts`."""
    return trace(trace_id, ts, [component("THOUGHT_START", ts, agent_name="ada", **data)], scope)


def batch(*traces):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "detailed"}
                   for t in traces],
        "batch_timestamp": "2026-03-01T12:00:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
        "trace_level": "detailed", "trace_schema_version": "2.7.0"}).encode()


def ingest(e, *traces):
    # The relay's verdict is taken: these tests read what was stored, not who signed it.
    counts = e.receive_and_persist(batch(*traces), pre_verified=True)
    assert counts["envelopes_processed"] == len(traces)
    return counts


def page(e, filter_json="{}", cursor=None, limit=100, caller=None):
    return json.loads(e.list_trace_summaries(filter_json, cursor, limit, caller))


def walk(fetch, limit):
    """Every item of a paged listing and the sizes of its pages."""
    items, sizes, cursor = [], [], None
    while True:
        got = fetch(None if cursor is None else json.dumps(cursor), limit)
        items += got["items"]
        sizes.append(len(got["items"]))
        cursor = got["next_cursor"]
        if cursor is None:
            return items, sizes


# ---- the method frame ------------------------------------------------------------------------


def test_every_lens_method_publishes_its_signature_and_docstring():
    for name, signature, doc, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


ARGUMENT_CASES = [
    # method, args, kwargs, exception, text fragment, the parameter the note names (or None)
    ("list_trace_summaries", (), {}, TypeError,
     "Engine.list_trace_summaries() missing 1 required positional argument: 'filter_json'", None),
    ("list_trace_summaries", (b"{}",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     "filter_json"),
    ("list_trace_summaries", ("{}", 7), {}, TypeError, "'int' object is not an instance of 'str'",
     "cursor_json"),
    ("list_trace_summaries", ("{}", None, None), {}, TypeError,
     "'NoneType' object cannot be interpreted as an integer", "limit"),
    ("list_trace_summaries", ("{}", None, 1.5), {}, TypeError,
     "'float' object cannot be interpreted as an integer", "limit"),
    ("list_trace_summaries", ("{}", None, 2 ** 63), {}, OverflowError, "", "limit"),
    ("list_trace_summaries", ("{}",), {"caller_occurrence_key_id": 3}, TypeError,
     "is not an instance of 'str'", "caller_occurrence_key_id"),
    ("list_trace_summaries", ("{}",), {"page": 2}, TypeError,
     "Engine.list_trace_summaries() got an unexpected keyword argument 'page'", None),
    ("get_trace_summary", (None,), {}, TypeError, "'None' is not an instance of 'str'",
     "trace_id"),
    ("get_trace_summary", ("t", "k", "x"), {}, TypeError,
     "Engine.get_trace_summary() takes 2 positional arguments but 3 were given", None),
    ("get_trace_detail", (), {}, TypeError,
     "Engine.get_trace_detail() missing 1 required positional argument: 'trace_id'", None),
    ("list_llm_calls", ("{}",), {}, TypeError,
     "Engine.list_llm_calls() missing 3 required positional arguments: 'cursor_json', 'limit', "
     "and 'caller_occurrence_key_id'", None),
    ("list_llm_calls", ("{}", None, -(2 ** 63) - 1, None), {}, OverflowError, "", "limit"),
    ("list_llm_calls", ("{}", None, "10", None), {}, TypeError,
     "'str' object cannot be interpreted as an integer", "limit"),
    ("aggregate_llm_costs", (), {}, TypeError,
     "Engine.aggregate_llm_costs() missing 1 required positional argument: 'filter_json'", None),
    ("aggregate_llm_costs", (None,), {}, TypeError, "'None' is not an instance of 'str'",
     "filter_json"),
    ("aggregate_llm_costs", ("{}", b"k"), {}, TypeError, "is not an instance of 'str'",
     "caller_occurrence_key_id"),
    ("aggregate_llm_costs", ("{}", None, None), {}, TypeError,
     "Engine.aggregate_llm_costs() takes 2 positional arguments but 3 were given", None),
]


@pytest.mark.parametrize("name,args,kwargs,exc,text,param", ARGUMENT_CASES)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, seeds, name, args,
                                                                kwargs, exc, text, param):
    e = engine("sqlite::memory:", seeds)
    e.close()
    with pytest.raises(exc) as caught:
        getattr(e, name)(*args, **kwargs)
    assert text in str(caught.value)
    notes = getattr(caught.value, "__notes__", [])
    assert notes == ([f"while processing '{param}'"] if param else [])


def test_a_closed_engine_refuses_every_lens_method(data_dir, seeds):
    e = engine("sqlite::memory:", seeds)
    e.close()
    # The engine is checked before any JSON argument is decoded.
    undecodable = [("list_trace_summaries", ("{", "[", 0)),
                   ("list_llm_calls", ("{", "[", 0, "nobody"))]
    for name, args in [(m[0], m[3]) for m in METHODS] + undecodable:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*args)
        assert str(caught.value) == CLOSED, name


CURSOR_V2 = json.dumps({"version": "v2", "last_started_at": "2026-03-01T10:00:00Z",
                        "last_trace_id": "t"})
LLM_V2 = json.dumps({"version": "v2", "last_ts": "2026-03-01T10:00:00Z", "last_trace_id": "t",
                     "last_attempt_index": 0})


def llm_cursor(index):
    return json.dumps({"version": "v1", "last_ts": "2026-03-01T10:00:00Z", "last_trace_id": "t",
                       "last_attempt_index": index})


REFUSALS = [
    # method, args, exception, exact text or a prefix ending in ": "
    ("list_trace_summaries", ("{",), ValueError, "TraceFilter JSON decode: "),
    ("list_trace_summaries", ('{"trace_level": "verbose"}',), ValueError,
     "TraceFilter JSON decode: "),
    # Words match exactly; the one-member object form takes null as its value only.
    ("list_trace_summaries", ('{"trace_level": "Detailed"}',), ValueError,
     "TraceFilter JSON decode: "),
    ("list_trace_summaries", ('{"trace_level": {"detailed": 1}}',), ValueError,
     "TraceFilter JSON decode: "),
    ("list_trace_summaries", ('{"agent_name": "a", "agent_name": "b"}',), ValueError,
     "TraceFilter JSON decode: "),
    ("list_trace_summaries", ('{"time_window": {"since": "2026-03-01T00:00:00Z"}}',), ValueError,
     "TraceFilter JSON decode: "),
    # The filter is decoded before the cursor, the limit checked before the cursor's version.
    ("list_trace_summaries", ("[", "{"), ValueError, "TraceFilter JSON decode: "),
    ("list_trace_summaries", ("{}", "not json"), ValueError, "TraceCursor JSON decode: "),
    ("list_trace_summaries", ("{}", '{"version": "v1", "last_started_at": "2026-03-01T10:00:00Z"}'),
     ValueError, "TraceCursor JSON decode: "),
    ("list_trace_summaries", ("{}", CURSOR_V2, 0), ValueError, "read_invalid_argument"),
    ("list_trace_summaries", ("{}", CURSOR_V2), ValueError, "read_invalid_cursor"),
    ("list_trace_summaries", ("{}", None, -1), ValueError, "read_invalid_argument"),
    ("list_trace_summaries", ("{}", None, 10001), ValueError, "read_invalid_argument"),
    ("list_llm_calls", ('{"status": "late"}', None, 10, None), ValueError,
     "LlmCallFilter JSON decode: "),
    ("list_llm_calls", ("{}", "", 10, None), ValueError, "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", '{"version": "v1", "last_trace_id": "t", "last_attempt_index": 0}',
                        10, None), ValueError, "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", llm_cursor(4294967296), 10, None), ValueError,
     "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", llm_cursor(-1), 10, None), ValueError, "LlmCallCursor JSON decode: "),
    ("list_llm_calls", ("{}", LLM_V2, 0, None), ValueError, "read_invalid_argument"),
    ("list_llm_calls", ("{}", LLM_V2, 10, None), ValueError, "read_invalid_cursor"),
    ("list_llm_calls", ("{}", None, 10001, None), ValueError, "read_invalid_argument"),
    ("list_llm_calls", ("{}", None, -1, None), ValueError, "read_invalid_argument"),
    ("aggregate_llm_costs", ('{"status": "late"}',), ValueError, "LlmCallFilter JSON decode: "),
    ("aggregate_llm_costs", ('{"model": 3}',), ValueError, "LlmCallFilter JSON decode: "),
    ("aggregate_llm_costs", ("{} x",), ValueError, "LlmCallFilter JSON decode: "),
]


@pytest.mark.parametrize("name,args,exc,text", REFUSALS)
def test_refusals_carry_their_text_store_nothing_and_leave_the_engine_usable(data_dir, seeds, dsn,
                                                                             name, args, exc,
                                                                             text):
    e = engine(dsn, seeds)
    ingest(e, simple("kept", "2026-03-01T10:00:00Z"))
    before = page(e)
    with pytest.raises(exc) as caught:
        getattr(e, name)(*args)
    got = str(caught.value)
    assert type(caught.value) is exc
    if text.endswith(": "):
        assert got.startswith(text) and " at line " in got, got
    else:
        assert got == text
    assert page(e) == before


def test_the_cursor_attempt_index_fits_the_postgres_column_only(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    args = ("{}", llm_cursor(2147483648), 10, None)
    if dsn.startswith("sqlite"):
        assert json.loads(e.list_llm_calls(*args)) == {"items": [], "next_cursor": None}
    else:
        with pytest.raises(ValueError) as caught:
            e.list_llm_calls(*args)
        assert str(caught.value) == "read_invalid_cursor"
    # A positional cursor and a member of another name are both read.
    array = json.dumps(["v1", "2026-03-01T10:00:00Z", "t", 3])
    extra = json.dumps({"version": "v1", "last_ts": "2026-03-01T10:00:00+02:00",
                        "last_trace_id": "t", "last_attempt_index": 0, "note": 1})
    for cursor in (array, extra):
        assert json.loads(e.list_llm_calls("{}", cursor, 10, None))["items"] == []


def test_a_failing_store_read_is_read_backend_and_the_engine_goes_on(data_dir, seeds, tmp_path,
                                                                     capfd):
    dsn = "sqlite:///" + str(tmp_path / "node.db")
    e = engine(dsn, seeds)
    ingest(e, simple("t1", "2026-03-01T10:00:00Z"))
    with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
        db.execute("DROP TABLE trace_llm_calls")
    capfd.readouterr()
    # The step that meets the missing table (prepare, or the first step on a reader that
    # prepared against its cached schema) names itself after the read.
    for call, detail in ((lambda: e.list_llm_calls("{}", None, 10, None), "list_llm_calls "),
                         (lambda: e.get_trace_detail("t1"), "get_trace_detail llm ")):
        with pytest.raises(RuntimeError) as caught:
            call()
        # Only the token reaches Python; the detail goes to the log, after the kind's prefix.
        assert str(caught.value) == "read_backend"
        log = capfd.readouterr().err
        assert "read error" in log and f'error="backend: {detail}' in log, log
        assert "no such table: trace_llm_calls" in log and "kind=read_backend" in log, log
    assert [s["trace_id"] for s in page(e)["items"]] == ["t1"]


def test_lens_reads_let_other_threads_run_while_they_work(data_dir, seeds):
    e = engine("sqlite::memory:", seeds)
    ts = "2026-03-01T10:00:00Z"
    for n in range(0, 3000, 500):
        ingest(e, *[trace(f"t{n + i:05}", ts, [component("THOUGHT_START", ts), llm_call(ts, 0)])
                    for i in range(500)])
    for call in (lambda: e.list_trace_summaries("{}", None, 10000),
                 lambda: e.list_llm_calls("{}", None, 10000, None)):
        # With the lock held for the whole call the loop could not turn until it ended.
        assert spins_while(call) > 1000


# ---- trace summaries -------------------------------------------------------------------------


def test_a_summary_folds_the_trace_and_writes_its_members_in_order(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    t = trace("t1", "2026-03-01T10:00:00Z", [
        component("THOUGHT_START", "2026-03-01T10:00:00Z", agent_name="ada", thought_type="plan",
                  thought_depth=2),
        component("DMA_RESULTS", "2026-03-01T10:00:01.5Z", attempt_index=0,
                  csdma_plausibility_score=0.25),
        component("DMA_RESULTS", "2026-03-01T10:00:02Z", attempt_index=1,
                  csdma_plausibility_score=0.75),
        component("ACTION_RESULT", "2026-03-01T10:00:03Z", action_executed="speak", success=True,
                  llm_calls=3, tokens_total=120, cost_usd=0.5),
    ], task_id=None)
    ingest(e, t)
    summary = json.loads(e.get_trace_summary("t1"), object_pairs_hook=list)
    names = [k for k, _ in summary]
    # No task: null; the admission time is stamped at ingest; trace_level sits after it.
    assert names[:4] == ["trace_id", "agent_key_id", "thought_id", "task_id"]
    assert names.index("trace_level") == names.index("admitted_at") + 1
    assert names.index("schema_version") == names.index("trace_level") + 1
    assert names[-3:] == ["llm_calls", "tokens_total", "cost_usd"]
    s = dict(summary)
    assert s["task_id"] is None and s["agent_key_id"] == "agent-key"
    assert s["started_at"] == "2026-03-01T10:00:00Z"
    assert s["completed_at"] == "2026-03-01T10:00:03Z"
    assert s["trace_level"] == "detailed" and s["agent_name"] == "ada"
    assert (s["thought_type"], s["thought_depth"]) == ("plan", 2)
    assert s["csdma_plausibility_score"] == pytest.approx(0.5)
    assert (s["selected_action"], s["action_success"]) == ("speak", True)
    assert (s["llm_calls"], s["tokens_total"], s["cost_usd"]) == (3, 120, 0.5)
    assert s["idma_k_eff"] is None and s["conscience_passed"] is None
    # The listing carries the same summary.
    assert page(e)["items"] == [dict(summary)]
    assert e.get_trace_summary("nope") is None


def test_pages_walk_newest_first_without_skips_or_repeats(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    # Two traces start at the same instant: the larger id comes first, across a page boundary.
    ingest(e, simple("a", "2026-03-01T10:00:00Z"), simple("b", "2026-03-01T10:00:05Z"),
           simple("c", "2026-03-01T10:00:05Z"), simple("d", "2026-03-01T10:00:09Z"))
    order = ["d", "c", "b", "a"]
    for limit, sizes in ((1, [1, 1, 1, 1, 0]), (2, [2, 2, 0]), (3, [3, 1]), (4, [4, 0]),
                         (10000, [4])):
        items, got = walk(lambda cursor, n: page(e, "{}", cursor, n), limit)
        assert [s["trace_id"] for s in items] == order, limit
        assert got == sizes, limit
    first = page(e, "{}", None, 2)
    assert first["next_cursor"] == {"version": "v1", "last_started_at": "2026-03-01T10:00:05Z",
                                    "last_trace_id": "c"}
    # An omitted limit is 100.
    assert len(json.loads(e.list_trace_summaries("{}"))["items"]) == 4


def test_filters_apply_to_events_before_they_are_folded(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    ingest(e, trace("w", "2026-03-01T10:00:00Z", [
        component("THOUGHT_START", "2026-03-01T10:00:00Z", agent_name="ada"),
        component("DMA_RESULTS", "2026-03-01T10:00:10Z", attempt_index=0),
        component("ACTION_RESULT", "2026-03-01T10:00:20Z", action_executed="speak"),
    ]), simple("x", "2026-03-01T11:00:00Z"))
    window = {"time_window": {"since": "2026-03-01T10:00:10Z", "until": "2026-03-01T10:00:20Z"}}
    items = page(e, json.dumps(window))["items"]
    # Only the middle event of w lies in the window: it starts and ends there.
    assert [(s["trace_id"], s["started_at"], s["completed_at"], s["selected_action"])
            for s in items] == [("w", "2026-03-01T10:00:10Z", "2026-03-01T10:00:10Z", None)]
    # The same window in another offset is the same instant range.
    shifted = {"time_window": {"since": "2026-03-01T12:00:10+02:00",
                               "until": "2026-03-01T12:00:20+02:00"}}
    assert page(e, json.dumps(shifted))["items"] == items
    cases = [({"agent_name": "ada"}, ["x", "w"]), ({"agent_name": "bob"}, []),
             ({"trace_level": "detailed", "schema_version": "2.7.0"}, ["x", "w"]),
             ({"trace_level": "generic"}, []), ({"trace_level": {"detailed": None}}, ["x", "w"]),
             ({"signature_verified": True}, ["x", "w"]),
             ({"unknown_member": 1}, ["x", "w"])]
    for filt, ids in cases:
        assert [s["trace_id"] for s in page(e, json.dumps(filt))["items"]] == ids, filt


def test_the_caller_scope_narrows_what_summaries_and_details_show(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    ingest(e, simple("public", "2026-03-01T10:00:00Z"),
           simple("mine", "2026-03-01T10:00:01Z", scope="self"))
    # Unauthenticated, and a key that is nobody in particular: only the broad scopes.
    for caller in (None, "stranger-key"):
        assert [s["trace_id"] for s in page(e, caller=caller)["items"]] == ["public"]
        for read in (e.get_trace_summary, e.get_trace_detail):
            assert read("mine", caller) is None
            assert read("public", caller) is not None
    # A self-scoped row belongs to the node that wrote it (its signer key): that key sees it.
    assert [s["trace_id"] for s in page(e, caller="node-signer")["items"]] == ["mine", "public"]
    assert json.loads(e.get_trace_summary("mine", "node-signer"))["trace_id"] == "mine"
    assert json.loads(e.get_trace_detail("mine", "node-signer"))["summary"]["trace_id"] == "mine"


# ---- trace detail ----------------------------------------------------------------------------


def test_a_detail_reconstructs_the_trace_in_time_order(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    # Written out of order; one payload member holds nested members out of byte order.
    ingest(e, trace("t1", "2026-03-01T10:00:00Z", [
        llm_call("2026-03-01T10:00:07Z", 1, status="timeout"),
        component("DMA_RESULTS", "2026-03-01T10:00:05Z", attempt_index=0, step_point="dma",
                  z={"b": 1, "a": 2}),
        component("THOUGHT_START", "2026-03-01T10:00:00Z", agent_name="ada"),
        llm_call("2026-03-01T10:00:06Z", 0),
    ]), simple("bare", "2026-03-01T11:00:00Z"))
    detail = json.loads(e.get_trace_detail("t1"), object_pairs_hook=list)
    assert [k for k, _ in detail] == ["summary", "components", "llm_calls", "envelope"]
    d = json.loads(e.get_trace_detail("t1"))
    assert d["summary"] == json.loads(e.get_trace_summary("t1"))
    assert [(c["event_type"], c["ts"]) for c in d["components"]] == [
        ("THOUGHT_START", "2026-03-01T10:00:00Z"), ("DMA_RESULTS", "2026-03-01T10:00:05Z"),
        ("LLM_CALL", "2026-03-01T10:00:06Z"), ("LLM_CALL", "2026-03-01T10:00:07Z")]
    first, dma = d["components"][0], d["components"][1]
    assert list(first) == ["step_point", "event_type", "attempt_index", "ts", "payload"]
    assert first["step_point"] is None and dma["step_point"] == "dma"
    assert json.dumps(dma["payload"]["z"]) == '{"a": 2, "b": 1}'
    assert [(c["attempt_index"], c["status"], c["ts"]) for c in d["llm_calls"]] == [
        (0, "ok", "2026-03-01T10:00:06Z"), (1, "timeout", "2026-03-01T10:00:07Z")]
    assert len(d["llm_calls"][0]) == 26 and d["llm_calls"][0]["parent_event_type"] == "DMA_RESULTS"
    envelope = d["envelope"]
    assert list(envelope) == ["signature", "signature_key_id", "original_content_hash",
                              "scrub_signature", "scrub_key_id", "scrub_timestamp", "pii_scrubbed"]
    assert (envelope["signature"], envelope["signature_key_id"]) == ("c2ln", "agent-key")
    # A trace without LLM calls answers an empty list; an unknown trace answers None.
    assert json.loads(e.get_trace_detail("bare"))["llm_calls"] == []
    assert e.get_trace_detail("nope") is None


# ---- LLM call listing ------------------------------------------------------------------------


def calls_page(e, filt="{}", cursor=None, limit=100, caller=None):
    return json.loads(e.list_llm_calls(filt, cursor, limit, caller))


def test_llm_calls_page_newest_first_and_filter_together(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    assert calls_page(e, limit=50) == {"items": [], "next_cursor": None}
    ingest(e, trace("t1", "2026-03-01T10:00:00Z", [
        llm_call("2026-03-01T10:00:01Z", 0),
        llm_call("2026-03-01T10:00:02Z", 1, status="timeout", model="m-2"),
        llm_call("2026-03-01T10:00:03Z", 2),
    ]), trace("t2", "2026-03-01T10:00:00Z", [llm_call("2026-03-01T10:00:03Z", 0)]))
    order = [("t2", 0), ("t1", 2), ("t1", 1), ("t1", 0)]
    for limit, sizes in ((4, [4, 0]), (3, [3, 1]), (1, [1, 1, 1, 1, 0])):
        items, got = walk(lambda cursor, n: calls_page(e, "{}", cursor, n), limit)
        assert [(c["trace_id"], c["attempt_index"]) for c in items] == order, limit
        assert got == sizes, limit
    full = calls_page(e, limit=4)
    assert full["next_cursor"] == {"version": "v1", "last_ts": "2026-03-01T10:00:01Z",
                                   "last_trace_id": "t1", "last_attempt_index": 0}
    assert list(full["items"][0])[:3] == ["trace_id", "thought_id", "task_id"]
    cases = [
        ({"status": "timeout"}, [("t1", 1)]),
        ({"status": {"timeout": None}}, [("t1", 1)]),
        ({"model": "m-1", "trace_id": "t1"}, [("t1", 2), ("t1", 0)]),
        ({"thought_id": "th-t2"}, [("t2", 0)]),
        # since is inside, until is outside the window.
        ({"time_window": {"since": "2026-03-01T10:00:02Z", "until": "2026-03-01T10:00:03Z"}},
         [("t1", 1)]),
        # Calls stored without an issuing event drop out of an agent filter.
        ({"agent_name": "ada"}, []),
        ({"status": None, "other": 1}, order),
    ]
    for filt, expected in cases:
        got = calls_page(e, json.dumps(filt))["items"]
        assert [(c["trace_id"], c["attempt_index"]) for c in got] == expected, filt
    # A resolved caller and no caller see the same calls.
    assert calls_page(e, caller="node-signer") == calls_page(e)


# ---- stored words --------------------------------------------------------------------------


def detail_of(e):
    return json.loads(e.get_trace_detail("t1"))


def first_call(e):
    return calls_page(e)["items"][0]


STORED_WORDS = [
    # statement over a stored trace, read, expected on SQLite, expected on PostgreSQL (an
    # exception class raises with the text "read_backend")
    ("UPDATE {trace_events} SET event_type = 'thought_start' WHERE event_type = 'THOUGHT_START'",
     detail_of, RuntimeError, RuntimeError),
    ("UPDATE {trace_llm_calls} SET status = 'late'", first_call, RuntimeError, RuntimeError),
    # A row's parent event type outside the words fails the read on both stores.
    ("UPDATE {trace_llm_calls} SET parent_event_type = 'dma_results'",
     lambda e: first_call(e)["parent_event_type"], RuntimeError, RuntimeError),
    # A payload that is not an object is served as the empty object.
    ("UPDATE {trace_events} SET payload = '[1]' WHERE event_type = 'THOUGHT_START'",
     lambda e: detail_of(e)["components"][0]["payload"], {}, {}),
]


@pytest.mark.parametrize("kind", ["file", "postgres"])
@pytest.mark.parametrize("statement,read,on_sqlite,on_postgres", STORED_WORDS)
def test_stored_words_are_matched_exactly(data_dir, seeds, tmp_path, kind, statement, read,
                                          on_sqlite, on_postgres):
    store = open_store(kind, tmp_path / "store")
    e = engine(store.dsn, seeds)
    ts = "2026-03-01T10:00:00Z"
    later = "2026-03-01T10:00:01Z"
    ingest(e, trace("t1", ts, [component("THOUGHT_START", ts), llm_call(later, 0)]))
    if store.dialect == "postgres" and "payload" in statement:
        statement = statement.replace("'[1]'", "'[1]'::jsonb")
    store.run(statement.format(trace_events=store.table("trace_events"),
                               trace_llm_calls=store.table("trace_llm_calls")))
    expected = on_sqlite if store.dialect == "sqlite" else on_postgres
    if isinstance(expected, type):
        with pytest.raises(expected) as caught:
            read(e)
        assert str(caught.value) == "read_backend"
    else:
        assert read(e) == expected


# ---- the caller's identity -------------------------------------------------------------------

BOUND_AT = "2026-01-01T00:00:00Z"


@pytest.mark.parametrize("kind", ["file", "postgres"])
@pytest.mark.parametrize("revoked_from,sees", [
    (None, True),
    ("2026-06-01T00:00:00Z", False),  # effective now: the key speaks for itself again
    ("2099-01-01T00:00:00Z", True),   # not effective yet
    ("2025-06-01T00:00:00Z", True),   # older than the binding: it ended an earlier one
])
def test_a_device_key_reads_as_the_identity_it_is_bound_to(data_dir, seeds, tmp_path, kind,
                                                           revoked_from, sees):
    store = open_store(kind, tmp_path / "store")
    e = engine(store.dsn, seeds)
    ingest(e, simple("mine", "2026-03-01T10:00:01Z", scope="self"))
    for n, key in enumerate(("node-signer", "dev-1")):
        store.key(key, ed25519_public_b64(bytes([n + 1]) * 32))
    store.run(
        f"INSERT INTO {store.table('federation_identity_occurrences')} (identity_key_id, "
        "occurrence_key_id, device_class, asserted_at, persist_row_hash, admitted_at) VALUES "
        f"('node-signer', 'dev-1', 'laptop', '{BOUND_AT}', 'h', '{BOUND_AT}')")
    if revoked_from:
        store.run(
            f"INSERT INTO {store.table('federation_identity_occurrence_revocations')} "
            "(identity_key_id, occurrence_key_id, revoked_at, effective_at, persist_row_hash, "
            f"admitted_at) VALUES ('node-signer', 'dev-1', '{revoked_from}', '{revoked_from}', "
            f"'h', '{revoked_from}')")
    # The self row belongs to the writing node's identity, which the bound device speaks for.
    assert (e.get_trace_summary("mine", "dev-1") is not None) is sees
    assert [s["trace_id"] for s in page(e, caller="dev-1")["items"]] == (["mine"] if sees else [])


# ---- LLM cost rollup -------------------------------------------------------------------------


def costs(e, filt="{}", caller=None):
    return json.loads(e.aggregate_llm_costs(filt, caller))


def test_llm_costs_roll_up_ingested_calls_by_model_and_window(data_dir, seeds, dsn):
    e = engine(dsn, seeds)
    zero = {"call_count": 0, "prompt_tokens": 0, "completion_tokens": 0, "cost_usd": 0.0,
            "error_count": 0}
    assert e.aggregate_llm_costs("{}") == (
        '{"time_window":null,"by_model":{},"by_agent":{},"by_domain":{},"totals":'
        '{"call_count":0,"prompt_tokens":0,"completion_tokens":0,"cost_usd":0.0,"error_count":0}}')
    ingest(e, trace("t1", "2026-03-01T10:00:00Z", [
        llm_call("2026-03-01T10:00:01Z", 0),
        llm_call("2026-03-01T10:00:02Z", 1, status="timeout", model="m-2"),
        llm_call("2026-03-01T10:00:03Z", 2),
    ]), trace("t2", "2026-03-01T10:00:00Z", [llm_call("2026-03-01T10:00:03Z", 0)]))
    got = costs(e)
    assert list(got) == ["time_window", "by_model", "by_agent", "by_domain", "totals"]
    assert got["by_model"] == {
        "m-1": {"model": "m-1", "call_count": 3, "prompt_tokens": 21, "completion_tokens": 0,
                "cost_usd": 0.0, "error_count": 0},
        "m-2": {"model": "m-2", "call_count": 1, "prompt_tokens": 7, "completion_tokens": 0,
                "cost_usd": 0.0, "error_count": 1}}
    # Ingested calls name no issuing event: they count in by_model and totals only.
    assert got["by_agent"] == {} and got["by_domain"] == {}
    assert got["totals"] == dict(zero, call_count=4, prompt_tokens=28, error_count=1)
    window = {"since": "2026-03-01T10:00:02Z", "until": "2026-03-01T10:00:03Z"}
    narrowed = costs(e, json.dumps({"time_window": window}))
    assert narrowed["time_window"] == window
    assert narrowed["totals"] == dict(zero, call_count=1, prompt_tokens=7, error_count=1)
    # An agent member joins the issuing event, which these calls lack.
    assert costs(e, '{"agent_id_hash": "agent-h"}')["totals"] == zero
    # A resolved caller sees the same rollup as no caller.
    assert costs(e, caller="node-signer") == got

