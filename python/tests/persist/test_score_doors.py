"""The score methods of fenra_persist.Engine as doors: their text signatures, the argument
refusals with their classes and texts, the order in which the checks run, the store's own
refusals as the caller sees them, and the interpreter lock let go while a read runs."""

import inspect
import json
import sqlite3

import pytest

import fenra_persist as p
from conftest import spins_while

# Every store holds the built-in genesis rows; this filter names a subject none of them has.
NOBODY = '{"subject_key_id": "nobody"}'
EMPTY = '{"items":[],"next_cursor":null}'
CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
CURSOR = json.dumps({"version": "v1", "last_asserted_at": "2026-03-01T00:00:00Z",
                     "last_attestation_id": "x"})

# name, text signature, a valid call's arguments
METHODS = [
    ("list_scores", "($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)",
     ("{}",)),
    ("resolve_scores", "($self, filter_json, policy, trace=False, caller_occurrence_key_id=None)",
     ("{}", "signed-mean")),
]


def engine(dsn="sqlite::memory:"):
    return p.Engine(dsn, "node-signer")


def test_every_method_publishes_its_text_signature():
    for name, signature, _ in METHODS:
        method = getattr(p.Engine, name)
        assert method.__text_signature__ == signature, name
        assert str(inspect.signature(method)).replace("self, /", "$self") == signature, name


ARGUMENT_CASES = [
    # method, args, kwargs, exception, text
    ("list_scores", (), {}, TypeError,
     "list_scores() missing required argument 'filter_json' (pos 1)"),
    ("list_scores", ({},), {}, TypeError,
     "list_scores() argument 'filter_json' must be str, not dict"),
    ("list_scores", ("{}", 5), {}, TypeError,
     "list_scores() argument 'cursor_json' must be str, not int"),
    # The limit goes through the interpreter's index protocol, whose texts these are.
    ("list_scores", ("{}", None, "10"), {}, TypeError,
     "'str' object cannot be interpreted as an integer"),
    ("list_scores", ("{}", None, 1.0), {}, TypeError,
     "'float' object cannot be interpreted as an integer"),
    ("list_scores", ("{}", None, 2 ** 63), {}, OverflowError, ""),
    ("list_scores", ("{}",), {"caller_occurrence_key_id": b"k"}, TypeError,
     "list_scores() argument 'caller_occurrence_key_id' must be str, not bytes"),
    ("list_scores", ("{}", None, 1, None, None), {}, TypeError,
     "list_scores() takes at most 4 arguments (5 given)"),
    ("resolve_scores", ("{}",), {}, TypeError,
     "resolve_scores() missing required argument 'policy' (pos 2)"),
    ("resolve_scores", ("{}", None), {}, TypeError,
     "resolve_scores() argument 'policy' must be str, not None"),
    ("resolve_scores", ("{}", "p"), {"trace": "yes"}, TypeError,
     "resolve_scores() argument 'trace' must be bool, not str"),
    ("resolve_scores", ("{}", "p"), {"tracing": True}, TypeError,
     "resolve_scores() got an unexpected keyword argument 'tracing'"),
    ("resolve_scores", ("{}", "p"), {"filter_json": "{}"}, TypeError,
     "argument for resolve_scores() given by name ('filter_json') and position (1)"),
]


@pytest.mark.parametrize("name,args,kwargs,exception,text", ARGUMENT_CASES)
def test_bad_arguments_are_refused_before_the_engine_is_checked(data_dir, name, args, kwargs,
                                                                exception, text):
    e = engine()
    e.close()
    with pytest.raises(exception) as caught:
        getattr(e, name)(*args, **kwargs)
    assert type(caught.value) is exception
    assert str(caught.value).startswith(text), str(caught.value)


DECODE_CASES = [
    # method, args, the ValueError's text (whole, or its head when it ends in ": ")
    ("list_scores", ("",), "AttestationFilter JSON decode: "),
    ("list_scores", ("null",), "AttestationFilter JSON decode: "),
    ("list_scores", ('{"attestation_type": 3}',), "AttestationFilter JSON decode: "),
    ("list_scores", ('{"tier": "Any", "tier": "Local"}',),
     "AttestationFilter JSON decode: duplicate field `tier`"),
    ("list_scores", ('{"lifecycle": "Dead"}',), "AttestationFilter JSON decode: unknown variant"),
    ("list_scores", ("{} []",), "AttestationFilter JSON decode: trailing characters"),
    ("list_scores", ("{}", "null"), "AttestationCursor JSON decode: "),
    ("list_scores", ("{}", '{"version": "v1", "last_attestation_id": "x"}'),
     "AttestationCursor JSON decode: missing field `last_asserted_at`"),
    ("list_scores", ("{}", CURSOR[:-1] + ', "version": "v1"}'),
     "AttestationCursor JSON decode: duplicate field `version`"),
    ("resolve_scores", ("[", "p"), "AttestationFilter JSON decode: "),
    # The filter is decoded first, whatever else is wrong.
    ("list_scores", ("{", "null", 0), "AttestationFilter JSON decode: "),
    ("list_scores", ("{}", "null", 0), "AttestationCursor JSON decode: "),
]


@pytest.mark.parametrize("name,args,text", DECODE_CASES)
def test_an_argument_that_does_not_decode_is_a_value_error_and_the_engine_stays_usable(
        data_dir, name, args, text):
    e = engine()
    with pytest.raises(ValueError) as caught:
        getattr(e, name)(*args)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(text), str(caught.value)
    assert " at line " in str(caught.value)
    assert e.list_scores(NOBODY) == EMPTY
    assert json.loads(e.resolve_scores(NOBODY, ""))["band"] == "InsufficientWitnesses"


STORE_REFUSALS = [
    # args, exception, text: the store's kind token alone; the detail goes to the log
    (("{}", None, 0), ValueError, "limit must be in [1, 10000], got 0"),
    (("{}", None, -1), ValueError, "limit must be in [1, 10000], got -1"),
    (("{}", None, 10001), ValueError, "limit must be in [1, 10000], got 10001"),
    (("{}", CURSOR.replace('"v1"', '"v2"')), ValueError,
     "AttestationCursor version v2 unsupported; v1 only"),
]


@pytest.mark.parametrize("args,exception,detail", STORE_REFUSALS)
def test_the_stores_refusals_reach_python_as_the_kind_token_with_the_detail_logged(
        data_dir, capfd, args, exception, detail):
    e = engine()
    capfd.readouterr()
    with pytest.raises(exception) as caught:
        e.list_scores(*args)
    assert type(caught.value) is exception
    assert str(caught.value) == "federation_invalid_argument"
    log = capfd.readouterr().err
    # The read is audited before it is checked.
    assert "scores-plane read" in log and "site=list_scores" in log
    assert "federation error" in log and detail in log
    for limit in (1, 10000):
        assert e.list_scores(NOBODY, None, limit) == EMPTY


def test_the_checks_run_in_order_types_then_the_engine_then_the_arguments(data_dir):
    e = engine()
    with pytest.raises(ValueError, match="^AttestationFilter JSON decode: "):
        e.list_scores("bad", "bad", 0)
    with pytest.raises(ValueError, match="^AttestationCursor JSON decode: "):
        e.list_scores("{}", "bad", 0)
    with pytest.raises(ValueError, match="^federation_invalid_argument$"):
        e.list_scores("{}", CURSOR, 0)
    e.close()
    for name, _, good in METHODS:
        with pytest.raises(p.EngineClosed) as caught:
            getattr(e, name)("bad", *good[1:])
        assert str(caught.value) == CLOSED, name
    with pytest.raises(TypeError):
        e.list_scores("{}", None, "1")


def test_a_failing_statement_reaches_python_as_federation_backend(data_dir, tmp_path, capfd):
    path = tmp_path / "node.db"
    e = engine("sqlite:///" + str(path))
    with sqlite3.connect(path) as db:
        db.execute("DROP TABLE attestation_subjects")
    for name, _, good in METHODS:
        with pytest.raises(RuntimeError) as caught:
            getattr(e, name)(*good)
        assert type(caught.value) is RuntimeError and str(caught.value) == "federation_backend"
    log = capfd.readouterr().err
    assert "no such table: attestation_subjects" in log
    assert "list_scores: " in log and "resolve_scores: " in log


def fill(path, n):
    """n scores rows of as many attesters about one subject, straight into the tables."""
    attestations, subjects = [], []
    for i in range(n):
        at = "2026-03-01T%02d:%02d:%02d+00:00" % (i // 3600 % 24, i // 60 % 60, i % 60)
        envelope = json.dumps({"dimension": "trust:x:v1", "score": i % 7 / 7})
        attestations.append(("s%06d" % i, "k%d" % i, "subj", "scores", at, envelope, b"\0",
                             "sig", "k%d" % i, at, "h", at))
        subjects.append(("subj", "trust:x:v1", at, "s%06d" % i, "federation", "federation"))
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
                       "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
                       "original_content_hash, scrub_signature_classical, scrub_key_id, "
                       "scrub_timestamp, persist_row_hash, admitted_at) VALUES "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", attestations)
        db.executemany("INSERT INTO attestation_subjects (subject_key_id, dimension, asserted_at, "
                       "attestation_id, tier, cohort_scope) VALUES (?, ?, ?, ?, ?, ?)", subjects)


def test_every_method_lets_other_threads_run_while_it_reads(data_dir, tmp_path):
    path = tmp_path / "node.db"
    e = engine("sqlite:///" + str(path))
    fill(path, 5_000)
    calls = [("list_scores", ('{"dimension_prefixes": ["trust:"]}', None, 10000)),
             ("resolve_scores", ('{"subject_key_id": "subj"}', "signed-mean", True))]
    for name, args in calls:
        # With the lock held for the whole read the loop could not turn until it ended.
        assert spins_while(lambda: getattr(e, name)(*args)) > 1000, name
    verdict = json.loads(e.resolve_scores('{"subject_key_id": "subj"}', "", True))
    assert verdict["contributor_count"] == 4096 and verdict["trace"]["candidates_truncated"]
