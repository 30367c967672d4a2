"""The trace filter as the five trace queries read it: the object and the positional form, null
as not set, unknown members skipped, and the reader's refusals in each caller's words, raised
before any database work and leaving the engine usable."""

import json

import pytest

import fenra_persist as p

# Each caller and the words it puts before the reader's description of a fault.
CALLERS = [("count_traces", "TraceFilter decode: "),
           ("count_overrides", "TraceFilter decode: "),
           ("count_identity_changes", "TraceFilter decode: "),
           ("aggregate_audit_chain", "TraceFilter decode: "),
           ("list_trace_summaries", "TraceFilter JSON decode: ")]
WINDOW = {"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00+02:00"}
TEN = [None] * 10


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


ACCEPTED = [
    "{}",
    ' \n{"agent_name": null}\t',
    '{"agent_nmae": 5, "extra": {"nested": [1, {"deep": null}]}}',
    json.dumps({"trace_level": "full_traces", "signature_verified": False,
                "time_window": WINDOW, "admitted_window": None, "agent_id_hash": "h",
                "agent_name": "a", "deployment_domain": "d", "deployment_type": "t",
                "schema_version": "1", "cognitive_state": "c"}),
    json.dumps({"time_window": dict(WINDOW, other=1)}),
    json.dumps(TEN),
    json.dumps([WINDOW, None, "h", "a", "d", "t", "generic", True, "1", "c"]),
]


@pytest.mark.parametrize("name,_", CALLERS)
def test_accepted_filters(engine, name, _):
    for text in ACCEPTED:
        getattr(engine, name)(text)


REFUSED = [
    # (filter_json, the reader's description, whole or its beginning)
    ('{"agent_name": "a", "agent_name": "a"}', "duplicate field `agent_name`"),
    ('{"trace_level": "full"}',
     "unknown variant `full`, expected one of `generic`, `detailed`, `full_traces`"),
    ('{"agent_name": 5}', "invalid type: integer `5`, expected a string"),
    ('{"signature_verified": "yes"}', 'invalid type: string "yes", expected a boolean'),
    ('{"time_window": {"since": "2026-01-01T00:00:00Z"}}', "missing field `until`"),
    ('{"time_window": {"since": "2026-01-01T00:00:00Z", "since": "2026-01-01T00:00:00Z", '
     '"until": "2026-01-02T00:00:00Z"}}', "duplicate field `since`"),
    ('{"admitted_window": {"since": "then", "until": "2026-01-02T00:00:00Z"}}', ""),
    ('"filter"', 'invalid type: string "filter", expected struct TraceFilter'),
    ("null", "invalid type: null, expected struct TraceFilter"),
    ("{} {}", "trailing characters"),
    ("[]", "invalid length 0, expected struct TraceFilter with 10 elements"),
    (json.dumps(TEN[:9]), "invalid length 9, expected struct TraceFilter with 10 elements"),
    (json.dumps(TEN + [None]), "invalid length 11, expected struct TraceFilter with 10 elements"),
    # Positions follow the declared order: the windows first, the level seventh, the flag eighth.
    (json.dumps(["2026-01-01T00:00:00Z"] + [None] * 9),
     'invalid type: string "2026-01-01T00:00:00Z", expected struct TimeWindow'),
    (json.dumps([None] * 6 + ["full"] + [None] * 3), "unknown variant `full`"),
    (json.dumps([None] * 7 + ["yes"] + [None] * 2),
     'invalid type: string "yes", expected a boolean'),
]


@pytest.mark.parametrize("name,prefix", CALLERS)
def test_refused_filters_are_value_errors_in_the_callers_words(engine, name, prefix):
    for text, fault in REFUSED:
        with pytest.raises(ValueError) as refused:
            getattr(engine, name)(text)
        assert type(refused.value) is ValueError
        message = str(refused.value)
        assert message.startswith(prefix + fault), (text, message)
        assert " at line 1 column " in message, (text, message)
    getattr(engine, name)("{}")
