"""The doors to one thought's features and classification matches, the agent trace erasures and the
trace event pager of fenra_persist.Engine, over a SQLite file, an in-memory SQLite store and PostgreSQL (under
scripts/with-postgres). Traces go in through receive_and_persist."""

import json
import re
import sqlite3

import pytest

import fenra_persist as p
import test_lens_doors as lens
from record_stores import _psql, scratch_postgres_dsn

SIGNATURES = {
    "get_features": "($self, trace_id, thought_id)",
    "set_features": "($self, trace_id, thought_id, features_json)",
    "get_classifications": "($self, trace_id, thought_id)",
    "set_classifications": "($self, trace_id, thought_id, classifications_json)",
    "delete_traces_for_agent":
        "($self, agent_id_hash, signature_key_id, include_federation_key=False)",
    "delete_traces_for_agent_id_hash": "($self, agent_id_hash)",
    "fetch_trace_events_page": "($self, after_event_id=0, limit=1000, agent_id_hash=None)",
}

FEATURES = {
    "declared": {"agent_role": "assistant"}, "step_timestamps": {}, "observation_weights": {},
    "models_used": ["m-1"], "component_blobs": {}, "cost_estimate": 2, "total_tokens": 7,
    "model_class": {"kind": "Unknown", "value": None}, "extra": True}
# What the engine hands back for FEATURES: the codec's text, every nested member present.
FEATURES_TEXT = (
    '{"declared":{"agent_role":"assistant","agent_template":null,"deployment_domain":null,'
    '"deployment_type":null,"deployment_region":null,"deployment_trust_mode":null},'
    '"step_timestamps":{"thought_start":null,"snapshot":null,"dma_results":null,"aspdma":null,'
    '"idma":null,"tsaspdma":null,"conscience":null,"action_result":null},'
    '"observation_weights":{"memory_count":null,"context_tokens":null,"conversation_turns":null,'
    '"alternatives_considered":null,"conscience_checks_count":null},"models_used":["m-1"],'
    '"component_blobs":{},"cost_estimate":2.0,"total_tokens":7,"model_class":{"kind":"Unknown"}}')

MATCHES = ('[[{"class":{"kind":"EmailAddress"},"method":"regex","sensitivity":"high",'
           '"action":"scrub_replace","matcher_id":"email","address":{"kind":"batch_component",'
           '"index":0},"span":[4,20],"confidence":0.5,"learning":null,"secret_uuid":null}],[]]')

INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, tmp_path):
    if request.param == "file":
        return "sqlite:///" + str(tmp_path / "node.db")
    if request.param == "memory":
        return "sqlite::memory:"
    # A database of its own per test: the erasures reach every trace of an agent.
    return scratch_postgres_dsn()


@pytest.fixture
def engine(data_dir, dsn, seeds):
    e = lens.engine(dsn, seeds)
    yield e
    e.close()


def test_every_door_publishes_its_signature():
    for name, signature in SIGNATURES.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


def test_features_are_stored_as_the_codec_writes_them(engine):
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    assert engine.set_features("t1", "th-t1", json.dumps(FEATURES)) is None
    assert engine.get_features("t1", "th-t1") == FEATURES_TEXT
    # What was read writes back to itself.
    engine.set_features("t1", "th-t1", engine.get_features("t1", "th-t1"))
    assert engine.get_features("t1", "th-t1") == FEATURES_TEXT
    # A pair without rows: the write reaches nothing and the read finds nothing.
    engine.set_features("t1", "th-none", FEATURES_TEXT)
    assert engine.get_features("t1", "th-none") is None


def test_classifications_are_stored_as_the_codec_writes_them(engine):
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    assert engine.get_classifications("t1", "th-t1") == "[]"
    assert engine.set_classifications("t1", "th-t1", MATCHES) is None
    assert engine.get_classifications("t1", "th-t1") == MATCHES
    engine.set_classifications("t1", "th-t1", "[]")
    assert engine.get_classifications("t1", "th-t1") == "[]"
    assert engine.get_classifications("t9", "th-t9") == "[]"


def test_classification_matches_keep_their_members_and_nothing_else(engine):
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    # An unknown member is dropped; a match without span, learning and secret_uuid reads them null.
    bare = json.loads(MATCHES)
    for member in ("span", "learning", "secret_uuid"):
        del bare[0][0][member]
    bare[0][0]["note"] = "dropped"
    engine.set_classifications("t1", "th-t1", json.dumps(bare))
    assert engine.get_classifications("t1", "th-t1") == MATCHES.replace("[4,20]", "null")
    # A pair without rows is written nowhere and still reads as the empty list.
    assert engine.set_classifications("t1", "th-none", MATCHES) is None
    assert engine.get_classifications("t1", "th-none") == "[]"


def test_features_reach_every_row_of_the_thought_whatever_form_they_came_in(engine, dsn):
    lens.ingest(engine, lens.trace("t1", "2026-03-01T10:00:00Z", [
        lens.component(step, "2026-03-01T10:00:0%dZ" % n)
        for n, step in enumerate(["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT"])]))
    # The eight members as an array, in field order, with the class as [word, content].
    as_array = [FEATURES[k] for k in list(FEATURES)[:7]] + [["Unknown", None]]
    engine.set_features("t1", "th-t1", json.dumps(as_array))
    assert engine.get_features("t1", "th-t1") == FEATURES_TEXT
    named = FEATURES_TEXT.replace('{"kind":"Unknown"}', '{"kind":"Named","value":"m-1"}')
    engine.set_features("t1", "th-t1", json.dumps(dict(FEATURES, model_class=["Named", "m-1"])))
    assert engine.get_features("t1", "th-t1") == named
    count = "SELECT count(*) FROM {}trace_events WHERE thought_id = 'th-t1' AND " \
            "extracted_features IS NOT NULL"
    if dsn.startswith("sqlite:///"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            assert db.execute(count.format("")).fetchone() == (3,)
    elif not dsn.startswith("sqlite"):
        assert _psql(dsn, "-At", "-c", count.format("fenralens.")).stdout.strip() == "3"
    # Empty ids are ids like any other: they match no row here.
    assert engine.set_features("", "", FEATURES_TEXT) is None
    assert engine.get_features("", "") is None


@pytest.mark.parametrize("method,argument,prefix", [
    ("set_features", '{"declared":{}}', "Features JSON decode: missing field `step_timestamps`"),
    ("set_features", json.dumps(dict(FEATURES, total_tokens=-1)),
     "Features JSON decode: invalid value: integer `-1`, expected u64"),
    ("set_features", json.dumps(dict(FEATURES, model_class={"kind": "Named"})),
     "Features JSON decode: missing field `value`"),
    ("set_features", json.dumps(dict(FEATURES, model_class={"kind": "Other", "value": "m"})),
     "Features JSON decode: unknown variant `Other`, expected `Unknown` or `Named`"),
    ("set_features", json.dumps(dict(FEATURES, model_class={"kind": "Unknown", "value": "m"})),
     'Features JSON decode: invalid type: string "m", expected unit variant ModelClass::Unknown'),
    ("set_features", json.dumps(dict(FEATURES, model_class=["Unknown"])),
     "Features JSON decode: invalid length 1, expected adjacently tagged enum ModelClass"),
    ("set_features", json.dumps(dict(FEATURES, total_tokens=1.5)), "Features JSON decode: "),
    ("set_features", FEATURES_TEXT + " x", "Features JSON decode: trailing characters"),
    ("set_classifications", "{}", "classifications JSON decode: "),
    ("set_classifications", MATCHES + " []", "classifications JSON decode: trailing characters"),
    ("set_classifications", MATCHES.replace('"confidence":0.5,', ""),
     "classifications JSON decode: missing field `confidence`"),
    ("set_classifications", MATCHES.replace("EmailAddress", "emailaddress"),
     "classifications JSON decode: unknown variant `emailaddress`"),
])
def test_undecodable_json_is_a_value_error_and_writes_nothing(engine, method, argument, prefix):
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    engine.set_classifications("t1", "th-t1", MATCHES)
    before = engine.get_features("t1", "th-t1"), engine.get_classifications("t1", "th-t1")
    with pytest.raises(ValueError) as caught:
        getattr(engine, method)("t1", "th-t1", argument)
    assert str(caught.value).startswith(prefix), str(caught.value)
    assert " at line 1 column " in str(caught.value)
    assert (engine.get_features("t1", "th-t1"), engine.get_classifications("t1", "th-t1")) == before


def test_the_erasures_report_their_counts_in_order(engine):
    lens.ingest(engine, lens.trace("t1", "2026-03-01T10:00:00Z", [
        lens.component("THOUGHT_START", "2026-03-01T10:00:00Z"),
        lens.llm_call("2026-03-01T10:00:01Z", 0)]))
    lens.ingest(engine, lens.simple("t2", "2026-03-01T10:00:02Z"))

    # Another key of the same agent reaches nothing.
    other = engine.delete_traces_for_agent("agent-h", "other-key")
    assert list(other) == ["trace_events_deleted", "trace_llm_calls_deleted",
                           "federation_keys_deleted", "federation_attestations_deleted",
                           "federation_revocations_deleted", "deleted_at"]
    assert [other[k] for k in list(other)[:5]] == [0, 0, 0, 0, 0]
    assert INSTANT.match(other["deleted_at"]), other["deleted_at"]

    erased = engine.delete_traces_for_agent_id_hash("agent-h")
    assert list(erased) == ["trace_events", "trace_llm_calls", "detection_events_tombstoned",
                            "erased_at"]
    assert erased["trace_events"] >= 2 and erased["trace_llm_calls"] == 1
    assert erased["detection_events_tombstoned"] == 0
    assert INSTANT.match(erased["erased_at"]), erased["erased_at"]
    assert engine.get_trace_summary("t1") is None

    again = engine.delete_traces_for_agent_id_hash("agent-h")
    assert (again["trace_events"], again["trace_llm_calls"]) == (0, 0)
    keyed = engine.delete_traces_for_agent("agent-h", "agent-key", include_federation_key=True)
    assert [keyed[k] for k in list(keyed)[:5]] == [0, 0, 0, 0, 0]


def test_include_federation_key_must_be_a_bool(engine):
    with pytest.raises(TypeError) as caught:
        engine.delete_traces_for_agent("agent-h", "agent-key", 1)
    assert "'int' object is not an instance of 'bool'" in str(caught.value)
    assert caught.value.__notes__ == ["while processing 'include_federation_key'"]


def test_a_stored_value_that_does_not_decode_is_a_runtime_error_naming_both_steps(engine, dsn):
    if dsn == "sqlite::memory:":
        pytest.skip("nothing outside the engine reaches an in-memory store")
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    if dsn.startswith("sqlite:///"):
        with sqlite3.connect(dsn[len("sqlite:///"):]) as db:
            db.execute("UPDATE trace_events SET extracted_features = 'null', "
                       "classifications = '[[{}]]'")
        form = "TEXT"
    else:
        _psql(dsn, "-c", "UPDATE fenralens.trace_events SET extracted_features = 'null'::jsonb, "
                         "classifications = '[[{}]]'::jsonb")
        form = "JSONB"
    with pytest.raises(RuntimeError) as caught:
        engine.get_features("t1", "th-t1")
    assert str(caught.value).startswith(
        f"read_features: backend: extracted_features {form} decode: invalid type: null"), \
        str(caught.value)
    with pytest.raises(RuntimeError) as caught:
        engine.get_classifications("t1", "th-t1")
    assert str(caught.value).startswith(
        f"read_classifications: backend: classifications {form} decode: missing field `class`"), \
        str(caught.value)


PAGE_KEYS = [
    "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index",
    "ts", "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload",
    "cost_llm_calls", "cost_tokens", "cost_usd", "signature", "signing_key_id",
    "signature_verified", "schema_version", "pii_scrubbed", "agent_role", "agent_template",
    "deployment_domain", "deployment_type", "deployment_region", "deployment_trust_mode"]
OPTIONAL_TEXT = ["task_id", "step_point", "agent_name", "cognitive_state", "agent_role",
                 "agent_template", "deployment_domain", "deployment_type", "deployment_region",
                 "deployment_trust_mode"]


def test_event_pages_stream_the_corpus_in_event_id_order(engine):
    assert engine.fetch_trace_events_page() == []
    lens.ingest(engine, lens.trace("t1", "2026-03-01T10:00:00.250Z", [
        lens.component("THOUGHT_START", "2026-03-01T10:00:00.250Z", zeta={"b": 1, "a": [2]},
                       agent_name="ada"),
        lens.component("DMA_RESULTS", "2026-03-01T10:00:01Z"),
        lens.llm_call("2026-03-01T10:00:02Z", 0)]))
    other = lens.simple("t2", "2026-03-01T10:00:03Z")
    other["agent_id_hash"] = "agent-z"
    lens.ingest(engine, other)

    everything = engine.fetch_trace_events_page()
    assert len(everything) == 4
    ids = [row["event_id"] for row in everything]
    assert ids == sorted(ids) and len(set(ids)) == 4
    for row in everything:
        assert list(row) == PAGE_KEYS
        assert INSTANT.match(row["ts"]), row["ts"]
        assert row["trace_level"] == "detailed"
        assert type(row["signature_verified"]) is bool and type(row["pii_scrubbed"]) is bool
        for key in OPTIONAL_TEXT:
            assert row[key] is None or type(row[key]) is str, key
        for key in ("cost_llm_calls", "cost_tokens"):
            assert row[key] is None or type(row[key]) is int, key
        assert row["cost_usd"] is None or type(row["cost_usd"]) is float
        # Compact, members in key order at every depth.
        assert row["payload"] == json.dumps(json.loads(row["payload"]), sort_keys=True,
                                            separators=(",", ":"))
    # One row per component (the store picks the order of one trace's rows).
    assert sorted((row["trace_id"], row["event_type"]) for row in everything) == [
        ("t1", "DMA_RESULTS"), ("t1", "LLM_CALL"), ("t1", "THOUGHT_START"),
        ("t2", "THOUGHT_START")]
    assert everything[3]["agent_id_hash"] == "agent-z"
    start = next(row for row in everything if row["event_type"] == "THOUGHT_START")
    assert (start["trace_id"], start["thought_id"], start["agent_name"]) == ("t1", "th-t1", "ada")
    assert start["ts"] == "2026-03-01T10:00:00.250+00:00"
    assert json.loads(start["payload"])["zeta"] == {"a": [2], "b": 1}

    # Page by page with the last event_id as the cursor: the same rows, then an empty page.
    walked, after = [], 0
    while page := engine.fetch_trace_events_page(after, 3):
        assert len(page) <= 3
        walked += page
        after = page[-1]["event_id"]
    assert walked == everything
    assert engine.fetch_trace_events_page(after_event_id=ids[1], limit=1) == [everything[2]]
    assert engine.fetch_trace_events_page(limit=0) == []
    assert engine.fetch_trace_events_page(agent_id_hash="agent-z") == [everything[3]]
    assert engine.fetch_trace_events_page(ids[0], 10, "agent-h") == everything[1:3]
    assert engine.fetch_trace_events_page(agent_id_hash="agent-") == []


@pytest.mark.parametrize("kwargs,error,param", [
    ({"after_event_id": "1"}, TypeError, "after_event_id"),
    ({"after_event_id": 2 ** 63}, OverflowError, "after_event_id"),
    ({"limit": 1.0}, TypeError, "limit"),
    ({"agent_id_hash": b"agent-h"}, TypeError, "agent_id_hash"),
])
def test_page_arguments_are_refused_by_name(engine, kwargs, error, param):
    with pytest.raises(error) as caught:
        engine.fetch_trace_events_page(**kwargs)
    assert caught.value.__notes__ == [f"while processing '{param}'"]


def test_a_negative_page_limit_is_refused_on_every_store(engine):
    lens.ingest(engine, lens.simple("t1", "2026-03-01T10:00:00Z"))
    with pytest.raises(ValueError, match="^limit must not be negative, got -1$"):
        engine.fetch_trace_events_page(limit=-1)
