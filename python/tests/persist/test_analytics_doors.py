"""The analytics methods of fenra_persist.Engine as doors: their text signatures, the argument
refusals and their classes and texts, the order in which the checks run, a failed statement as
the caller sees it, and the interpreter lock let go while a read runs."""

import inspect
import json
import sqlite3

import pytest

import fenra_persist as p
from conftest import spins_while

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
W = json.dumps({"since": "2026-03-01T10:00:00Z", "until": "2026-03-01T11:00:00Z"})
METRICS = ("`csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, "
           "`idma_correlation_risk`, `conscience_override_rate`")

# name, text signature, a valid call's arguments
METHODS = [
    ("count_traces", "($self, filter_json, caller_occurrence_key_id=None)", ("{}",)),
    ("count_overrides", "($self, filter_json, caller_occurrence_key_id=None)", ("{}",)),
    ("count_identity_changes", "($self, filter_json, caller_occurrence_key_id=None)", ("{}",)),
    ("aggregate_audit_chain", "($self, filter_json, caller_occurrence_key_id=None)", ("{}",)),
    ("cross_agent_divergence",
     "($self, deployment_domain, window_json, metric, caller_occurrence_key_id)",
     ("d", W, "csdma_plausibility", None)),
    ("temporal_drift",
     "($self, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)",
     ("a", W, W, None)),
    ("conscience_override_rates", "($self, deployment_domain, window_json, caller_occurrence_key_id)",
     ("d", W, None)),
    ("hash_chain_gaps", "($self, agent_id_hash, window_json, caller_occurrence_key_id)",
     ("a", W, None)),
    ("aggregate_scoring_factors",
     "($self, agent_id_hash, window_json, baseline_window_json=None, "
     "caller_occurrence_key_id=None)", ("a", W)),
    ("aggregate_scoring_factors_batch",
     "($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
     "caller_occurrence_key_id=None)", ('["a"]', W)),
    ("get_repository_statistics", "($self, filter_json, caller_occurrence_key_id=None)",
     (json.dumps({"window": json.loads(W)}),)),
    ("corpus_shape", "($self, filter_json, caller_occurrence_key_id)",
     (json.dumps({"time_window": json.loads(W)}), None)),
    ("aggregate_scrub_stats", "($self, since_iso8601, until_iso8601, caller_occurrence_key_id)",
     ("2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", None)),
]


def engine(dsn="sqlite::memory:"):
    return p.Engine(dsn, "node-signer")


def test_every_method_publishes_its_text_signature():
    for name, signature, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert str(inspect.signature(method)).replace("self, /", "$self") == signature, name


ARGUMENT_CASES = [
    # method, args, kwargs, text
    ("count_traces", (), {}, "count_traces() missing required argument 'filter_json' (pos 1)"),
    ("count_traces", ({},), {}, "count_traces() argument 'filter_json' must be str, not dict"),
    ("count_overrides", ("{}", 7), {},
     "count_overrides() argument 'caller_occurrence_key_id' must be str, not int"),
    ("count_identity_changes", ("{}",), {"caller": "k"},
     "count_identity_changes() got an unexpected keyword argument 'caller'"),
    ("aggregate_audit_chain", ("{}", None, 1), {}, "aggregate_audit_chain() takes at most 2"),
    ("cross_agent_divergence", ("d", W, "csdma_plausibility"), {},
     "cross_agent_divergence() missing required argument 'caller_occurrence_key_id' (pos 4)"),
    ("cross_agent_divergence", ("d", W, None, None), {},
     "cross_agent_divergence() argument 'metric' must be str, not None"),
    ("temporal_drift", ("a", b"{}", W, None), {},
     "temporal_drift() argument 'baseline_json' must be str, not bytes"),
    ("conscience_override_rates", (1, W, None), {},
     "conscience_override_rates() argument 'deployment_domain' must be str, not int"),
    ("aggregate_scoring_factors_batch", (["a"], W), {},
     "aggregate_scoring_factors_batch() argument 'agent_id_hashes_json' must be str, not list"),
    ("aggregate_scoring_factors", ("a", W, None, None, None), {},
     "aggregate_scoring_factors() takes at most 4 arguments (5 given)"),
    ("hash_chain_gaps", ("a", W), {"window_json": W, "caller_occurrence_key_id": None},
     "argument for hash_chain_gaps() given by name ('window_json') and position (2)"),
]


@pytest.mark.parametrize("name,args,kwargs,text", ARGUMENT_CASES)
def test_bad_arguments_are_type_errors_raised_before_the_engine_is_checked(data_dir, name, args,
                                                                          kwargs, text):
    e = engine()
    e.close()
    with pytest.raises(TypeError) as caught:
        getattr(e, name)(*args, **kwargs)
    assert str(caught.value).startswith(text)


DECODE_CASES = [
    # method, args, the text the ValueError has (whole, or its head when it ends in ": ")
    ("count_traces", ("null",), "TraceFilter decode: "),
    ("count_traces", ("{",), "TraceFilter decode: "),
    ("count_overrides", ('{"agent_name": 3}',), "TraceFilter decode: "),
    ("count_identity_changes", ('{"agent_name": "a", "agent_name": "b"}',),
     "TraceFilter decode: duplicate field `agent_name`"),
    ("aggregate_audit_chain", ('{"time_window": {"since": "2026-03-01T10:00:00Z"}}',),
     "TraceFilter decode: missing field `until`"),
    ("count_traces", ('{"trace_level": "FULL"}',), "TraceFilter decode: unknown variant `FULL`"),
    ("count_traces", ("{} {}",), "TraceFilter decode: trailing characters"),
    ("cross_agent_divergence", ("d", "{}", "csdma_plausibility", None),
     "TimeWindow JSON decode: missing field `since`"),
    ("cross_agent_divergence", ("d", W, "CSDMA_PLAUSIBILITY", None),
     "DeviationMetric decode: unknown variant `CSDMA_PLAUSIBILITY`, expected one of " + METRICS),
    ("cross_agent_divergence", ("d", W, "csdma_plausibility_score", None),
     "DeviationMetric decode: unknown variant `csdma_plausibility_score`"),
    ("temporal_drift", ("a", "[]", W, None), "baseline TimeWindow decode: "),
    ("temporal_drift", ("a", W, '{"since": "yesterday", "until": "today"}', None),
     "comparison TimeWindow decode: "),
    ("conscience_override_rates", ("d", "", None), "TimeWindow decode: "),
    ("hash_chain_gaps", ("a", '{"until": "2026-03-01T11:00:00Z"}', None),
     "TimeWindow decode: missing field `since`"),
    ("aggregate_scoring_factors", ("a", "{}"), "TimeWindow decode: missing field `since`"),
    ("aggregate_scoring_factors", ("a", W, "null"), "baseline TimeWindow decode: "),
    ("aggregate_scoring_factors_batch", ('["a", 1]', W), "agent_id_hashes decode: "),
    ("aggregate_scoring_factors_batch", ('"a"', W), "agent_id_hashes decode: "),
    ("aggregate_scoring_factors_batch", ("[]", W, "{}"), "baseline TimeWindow decode: "),
    ("get_repository_statistics", ('{"window": %s, "fragility_only": 1}' % W,),
     "RepositoryFilter JSON decode: invalid type: integer `1`, expected a boolean"),
    ("corpus_shape", ("{}", None), "CorpusShapeFilter JSON decode: missing field `time_window`"),
    ("corpus_shape", ("[]", None),
     "CorpusShapeFilter JSON decode: invalid length 0, expected struct CorpusShapeFilter with 4 "
     "elements"),
]


def test_scrub_window_bounds_are_read_as_rfc3339_since_first(capfd):
    e = engine()
    cases = [
        (("yesterday at 10:00:00Z", "also bad", None),
         "since RFC3339: input contains invalid characters"),
        (("yesterday", "also bad", None), "since RFC3339: premature end of input"),
        (("2026-03-01T10:00:00Z", "2026-03-01T11:00", None), "until RFC3339: premature end of "
                                                               "input"),
        (("2026-03-01T10:00:00Z ", "2026-03-01T11:00:00Z", None), "since RFC3339: trailing input"),
        (("2026-01-01", "2026-01-02T00:00:00Z", None), "since RFC3339: premature end of input"),
        (("2026-13-01T00:00:00Z", "2027-01-01T00:00:00Z", None),
         "since RFC3339: input is out of range"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as caught:
            e.aggregate_scrub_stats(*args)
        assert str(caught.value) == text
    # A window that holds no instant is refused, equal instants in other offsets included.
    for since, until in [("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"),
                         ("2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z"),
                         ("2026-03-01T11:00:00Z", "2026-03-01T10:00:00Z")]:
        with pytest.raises(ValueError, match="^read_invalid_argument$"):
            e.aggregate_scrub_stats(since, until, None)
    # Lower-case separators are read; the window comes back in UTC.
    answer = json.loads(e.aggregate_scrub_stats("2026-01-01t01:00:00+01:00",
                                                "2026-01-01 02:00:00z", None))
    assert answer["window"] == {"since": "2026-01-01T00:00:00Z", "until": "2026-01-01T02:00:00Z"}
    assert answer["envelopes_scrubbed"] == 0 and answer["by_trace_level"] == {}
    assert ("TimeWindow: since (2026-03-01 11:00:00 UTC) must be < until (2026-03-01 10:00:00 "
            "UTC)") in capfd.readouterr().err


def found_nothing(result):
    """A read over an empty store: a zero count, zero aggregates or no rows."""
    if isinstance(result, int):
        return result == 0
    value = json.loads(result)
    rows = value if isinstance(value, list) else [value]
    return all(r.get("trace_count", 0) == 0 and r.get("audit_total", 0) == 0 for r in rows)


@pytest.mark.parametrize("name,args,text", DECODE_CASES)
def test_an_argument_that_does_not_decode_is_a_value_error_and_the_engine_stays_usable(
        data_dir, name, args, text):
    e = engine()
    with pytest.raises(ValueError) as caught:
        getattr(e, name)(*args)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(text), str(caught.value)
    assert " at line " in str(caught.value) or name == "cross_agent_divergence"
    for method, _, good in METHODS:
        assert found_nothing(getattr(e, method)(*good)), method


def test_the_checks_run_in_order_types_then_the_engine_then_the_arguments_in_turn(data_dir):
    e = engine()
    # The arguments in their order; the filter before the caller is resolved.
    first_bad = [
        ("cross_agent_divergence", ("d", "bad", "BAD", None), "TimeWindow JSON decode: "),
        ("temporal_drift", ("a", "bad", "bad", None), "baseline TimeWindow decode: "),
        ("count_traces", ("null", "some-caller"), "TraceFilter decode: "),
        ("aggregate_scoring_factors", ("a", "bad", "bad"), "TimeWindow decode: "),
        ("aggregate_scoring_factors_batch", ("bad", "bad", "bad"), "agent_id_hashes decode: "),
    ]
    for name, args, text in first_bad:
        with pytest.raises(ValueError, match="^" + text):
            getattr(e, name)(*args)
    e.close()
    for name, _, good in METHODS:
        # A closed engine refuses before any argument is decoded...
        bad_json = ("null",) if len(good) == 1 else good[:1] + ("x",) + good[2:]
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)(*bad_json)
        assert str(caught.value) == CLOSED, name
    # ...and after a wrong type has been refused.
    with pytest.raises(TypeError):
        e.hash_chain_gaps("a", None, None)


def test_a_failing_statement_reaches_python_as_read_backend_with_the_cause_in_the_log(
        data_dir, tmp_path, capfd):
    path = tmp_path / "node.db"
    e = engine("sqlite:///" + str(path))
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE trace_events")
    calls = [(name, good) for name, _, good in METHODS]
    for name, good in calls:
        with pytest.raises(RuntimeError) as caught:
            getattr(e, name)(*good)
        assert type(caught.value) is RuntimeError and str(caught.value) == "read_backend", name
    log = capfd.readouterr().err
    assert "read error" in log and "no such table: trace_events" in log
    assert "count_traces query: " in log and "hash_chain_gaps prepare: " in log


def fill(path, n):
    """n events of one agent straight into the table, enough to keep a read busy."""
    rows = []
    for i in range(n):
        ts = "2026-03-01T10:%02d:%02d.%06d+00:00" % (i // 60000 % 60, i // 1000 % 60, i % 1000)
        event = ("DMA_RESULTS", "IDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT")[i % 4]
        payload = json.dumps({"csdma_plausibility_score": i % 7 / 7, "idma_k_eff": i % 5,
                              "action_was_overridden": i % 3 == 0})
        rows.append(("t%d" % (i // 4), "th", event, ts, "a", "d", "generic", payload,
                     i if event == "ACTION_RESULT" and i % 9 else None))
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, "
                       "agent_id_hash, deployment_domain, trace_level, payload, "
                       "audit_sequence_number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def test_every_method_lets_other_threads_run_while_it_reads(data_dir, tmp_path):
    path = tmp_path / "node.db"
    e = engine("sqlite:///" + str(path))
    fill(path, 40_000)
    wide = json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2027-01-01T00:00:00Z"})
    for name, _, good in METHODS:
        args = tuple(wide if a == W else ("a" if a == "a" else a) for a in good)
        if name == "cross_agent_divergence":
            args = ("d", wide, "conscience_override_rate", None)
        elif name == "conscience_override_rates":
            args = ("d", wide, None)
        elif name == "aggregate_scoring_factors_batch":
            args = ('["a", "b"]', wide)  # not the entry the single read just cached
        # With the lock held for the whole read the loop could not turn until it ended.
        assert spins_while(lambda: getattr(e, name)(*args)) > 1000, name
