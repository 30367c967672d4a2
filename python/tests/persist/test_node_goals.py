"""Engine node goals (doveverer_put_goal_json, doveverer_get_goal_json, doveverer_list_goals_json,
doveverer_retire_goal_json) on a SQLite file, SQLite in memory and PostgreSQL: a goal is put once
under its id (the identical goal again is no change, other content a conflict), read back in its
written form, listed by a filter in declaration order and retired for good with its first
instant. Every refused argument is refused before the directory, writes nothing and leaves the
engine usable."""

import json

import pytest

import fenra_persist as p
import record_stores
from test_steward_doors import hybrid

GOAL_ID = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b"


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


@pytest.fixture
def engine(data_dir, tmp_path, store):
    e = hybrid(store.dsn, tmp_path)
    return e, e.register_self_federation_key("agent", "ref:declarer")


def goal(who, goal_id=GOAL_ID, **changes):
    value = {"goal_id": goal_id, "declared_by_key_id": who,
             "declared_at": "2026-03-01T10:00:00Z", "goal_text": "keep  the\tmesh whole",
             "scope": {"kind": "single_declarer"},
             "meta_goal_alignment": {"dimension": "coherence", "rationale": "one mesh"}}
    value.update(changes)
    return value


def put(e, value):
    return e.doveverer_put_goal_json(json.dumps(value))


def listed(e, **filter_members):
    return [g["goal_id"] for g in json.loads(e.doveverer_list_goals_json(json.dumps(filter_members)))]


def test_text_signatures():
    for name, signature in [
            ("doveverer_put_goal_json", "($self, goal_json)"),
            ("doveverer_get_goal_json", "($self, goal_id)"),
            ("doveverer_list_goals_json", "($self, goals_filter_json)"),
            ("doveverer_retire_goal_json", "($self, goal_id, retired_at_rfc3339)")]:
        assert getattr(p.Engine, name).__text_signature__ == signature


def test_a_goal_reads_back_in_its_written_form(engine):
    e, who = engine
    value = goal(who, GOAL_ID.upper(), declared_at="2026-03-01T12:00:00.250+02:00",
                 scope={"cohort_id": "c1", "kind": "cohort", "extra": 1},
                 meta_goal_alignment={"rationale": "why", "dimension": "justice",
                                      "deliberation_ref": {"artifact_type": "accord",
                                                           "artifact_id": "a-1"}},
                 unknown_member=True)
    assert put(e, value) is None
    text = e.doveverer_get_goal_json("{" + GOAL_ID + "}")
    assert text == (
        '{"goal_id":"' + GOAL_ID + '","declared_by_key_id":"' + who + '",'
        '"declared_at":"2026-03-01T10:00:00.250Z","goal_text":"keep  the\\tmesh whole",'
        '"scope":{"kind":"cohort","cohort_id":"c1"},"meta_goal_alignment":{"dimension":"justice",'
        '"rationale":"why","deliberation_ref":{"artifact_type":"accord","artifact_id":"a-1"}}}')
    for form in (GOAL_ID, GOAL_ID.replace("-", ""), "urn:uuid:" + GOAL_ID.upper()):
        assert e.doveverer_get_goal_json(form) == text
    # The text a get returns puts again as identical; so do another offset and unknown members.
    assert e.doveverer_put_goal_json(text) is None
    assert put(e, dict(value, declared_at="2026-03-01T10:00:00.25Z")) is None
    assert e.doveverer_get_goal_json("00000000-0000-0000-0000-000000000000") is None


def test_scope_and_array_forms(engine):
    e, who = engine
    ids = [f"00000000-0000-0000-0000-00000000000{i}" for i in range(3)]
    put(e, goal(who, ids[0], scope={"kind": "federation", "cohort_id": "c1"}))
    assert json.loads(e.doveverer_get_goal_json(ids[0]))["scope"] == {"kind": "federation"}
    # The positional form of a Goal and of its alignment.
    positional = [ids[1], who, "2026-03-02T00:00:00Z", "t", ["cohort", "c2"],
                  ["wonder", "r"]]
    e.doveverer_put_goal_json(json.dumps(positional))
    read = json.loads(e.doveverer_get_goal_json(ids[1]))
    assert read["scope"] == {"kind": "cohort", "cohort_id": "c2"}
    assert read["meta_goal_alignment"] == {"dimension": "wonder", "rationale": "r"}
    assert "retired_at" not in read


def test_content_under_a_taken_id_is_a_conflict(engine):
    e, who = engine
    put(e, goal(who))
    for change in [{"goal_text": "other"}, {"declared_at": "2026-03-01T10:00:01Z"},
                   {"scope": {"kind": "federation"}},
                   {"meta_goal_alignment": {"dimension": "coherence", "rationale": "two"}},
                   {"retired_at": "2026-04-01T00:00:00Z"}]:
        with pytest.raises(ValueError) as refused:
            put(e, goal(who, **change))
        assert str(refused.value) == "federation_conflict", change
    assert json.loads(e.doveverer_get_goal_json(GOAL_ID)) == goal(who)


def test_a_declarer_without_a_key_record(engine):
    e, who = engine
    with pytest.raises(ValueError) as refused:
        put(e, goal(who, declared_by_key_id="nobody"))
    assert str(refused.value) == "federation_invalid_argument"
    assert e.doveverer_get_goal_json(GOAL_ID) is None
    put(e, goal(who))
    assert e.doveverer_get_goal_json(GOAL_ID) is not None


def test_listing_filters_and_order(engine):
    e, who = engine
    a, b, c, d = (f"0000000{i}-0000-0000-0000-000000000000" for i in "abcd")
    put(e, goal(who, c, declared_at="2026-01-02T00:00:00Z"))
    put(e, goal(who, b, declared_at="2026-01-01T00:00:00Z", scope={"kind": "cohort", "cohort_id": "k"}))
    put(e, goal(who, a, declared_at="2026-01-02T00:00:00Z",
                meta_goal_alignment={"dimension": "wonder", "rationale": "r"}))
    put(e, goal(who, d, declared_at="2025-12-01T00:00:00Z", retired_at="2025-12-02T00:00:00Z"))
    cases = [
        ({}, [b, a, c]),
        ({"include_retired": True}, [d, b, a, c]),
        ({"declared_by_key_id": who}, [b, a, c]),
        ({"declared_by_key_id": "someone-else", "include_retired": True}, []),
        ({"m1_dimension": "wonder"}, [a]),
        ({"m1_dimension": "coherence", "include_retired": True}, [d, b, c]),
        ({"scope_kind": "cohort"}, [b]),
        ({"scope_kind": "team"}, []),
        ({"cohort_id": "k"}, [b]),
        ({"scope_kind": "single_declarer", "cohort_id": "k"}, []),
        ({"declared_by_key_id": None, "m1_dimension": None}, [b, a, c]),
    ]
    for filter_members, ids in cases:
        assert listed(e, **filter_members) == ids, filter_members
    text = e.doveverer_list_goals_json("[null, \"wonder\"]")
    assert text == "[" + e.doveverer_get_goal_json(a) + "]"


def test_an_empty_directory_lists_nothing(engine):
    assert engine[0].doveverer_list_goals_json("{}") == "[]"


def test_retirement_keeps_its_first_instant(engine):
    e, who = engine
    first = goal(who)
    put(e, first)
    assert e.doveverer_retire_goal_json(GOAL_ID.upper(), "2026-01-01T00:00:00+02:00") is None
    assert e.doveverer_retire_goal_json(GOAL_ID, "2030-01-01T00:00:00Z") is None
    retired = e.doveverer_get_goal_json(GOAL_ID)
    assert json.loads(retired)["retired_at"] == "2025-12-31T22:00:00Z"
    assert listed(e) == [] and listed(e, include_retired=True) == [GOAL_ID]
    # The goal as first put is still identical; the retired form is other content.
    assert put(e, first) is None
    with pytest.raises(ValueError, match="^federation_conflict$"):
        e.doveverer_put_goal_json(retired)
    with pytest.raises(ValueError) as refused:
        e.doveverer_retire_goal_json("11111111-1111-1111-1111-111111111111",
                                     "2026-01-01T00:00:00Z")
    assert str(refused.value) == "federation_invalid_argument"


ALIGNMENT = {"dimension": "coherence", "rationale": "one mesh"}
REFUSALS = [
    # (method, arguments, message pattern)
    ("put", lambda who: json.dumps({k: v for k, v in goal(who).items() if k != "meta_goal_alignment"}),
     r"^Goal JSON decode: missing field `meta_goal_alignment` at line 1 column \d+$"),
    ("put", lambda who: json.dumps(goal(who, meta_goal_alignment={"dimension": "coherence"})),
     r"^Goal JSON decode: missing field `rationale`"),
    ("put", lambda who: json.dumps(goal(who, meta_goal_alignment=dict(ALIGNMENT, dimension="Justice"))),
     r"^Goal JSON decode: unknown variant `Justice`, expected one of `sustainability`, "
     r"`adaptivity`, `coherence`, `plurality`, `flourishing`, `justice`, `wonder`"),
    ("put", lambda who: json.dumps(goal(who, meta_goal_alignment=dict(ALIGNMENT, dimension=""))),
     r"^Goal JSON decode: unknown variant ``"),
    ("put", lambda who: json.dumps(goal(who, scope={"kind": "cohort"})),
     r"^Goal JSON decode: missing field `cohort_id`"),
    ("put", lambda who: json.dumps(goal(who, scope={"cohort_id": "c"})),
     r"^Goal JSON decode: missing field `kind`"),
    ("put", lambda who: json.dumps(goal(who, scope={"kind": "team"})),
     r"^Goal JSON decode: unknown variant `team`, expected one of `single_declarer`, `cohort`, "
     r"`federation`"),
    ("put", lambda who: json.dumps(goal(who, goal_id="not-a-uuid")),
     r"^Goal JSON decode: UUID parsing failed: invalid length 10 at line 1 column \d+$"),
    ("put", lambda who: json.dumps(goal(who, goal_id=GOAL_ID.replace("-", "_"))),
     r"^Goal JSON decode: UUID parsing failed: invalid group separator at position 8"),
    ("put", lambda who: json.dumps(goal(who, goal_id=5)),
     r"^Goal JSON decode: invalid type: integer `5`, expected a formatted UUID string"),
    ("put", lambda who: json.dumps(goal(who, declared_at="yesterday")), r"^Goal JSON decode: "),
    ("put", lambda who: json.dumps(goal(who)) + " x", r"^Goal JSON decode: trailing characters"),
    ("put", lambda who: json.dumps(goal(who))[:-1] + ',"goal_text":"again"}',
     r"^Goal JSON decode: duplicate field `goal_text`"),
    ("get", lambda who: "not-a-uuid", r"^goal_id is not a valid UUID: "),
    ("get", lambda who: GOAL_ID + "0", r"^goal_id is not a valid UUID: invalid length 37$"),
    ("get", lambda who: GOAL_ID[:-1] + "g", r"^goal_id is not a valid UUID: invalid character$"),
    ("list", lambda who: '{"include_retired": null}', r"^GoalsFilter JSON decode: "),
    ("list", lambda who: '{"include_retired": 1}', r"^GoalsFilter JSON decode: invalid type"),
    ("list", lambda who: '{"m1_dimension": "Wonder"}', r"^unknown m1_dimension: Wonder$"),
    ("list", lambda who: '{"scope_kind": 3}', r"^GoalsFilter JSON decode: invalid type"),
    ("retire", lambda who: ("not-a-uuid", "nonsense"), r"^goal_id is not a valid UUID: "),
    ("retire", lambda who: (GOAL_ID, "2026-01-01"), r"^retired_at is not valid RFC3339: "),
    ("retire", lambda who: (GOAL_ID, "2026-01-01T00:00:00"), r"^retired_at is not valid RFC3339: "),
    ("retire", lambda who: (GOAL_ID, "2026-01-01T00:00:00Z "), r"^retired_at is not valid RFC3339: "),
]


@pytest.mark.parametrize("method,arguments,message", REFUSALS)
def test_refused_arguments_store_nothing(data_dir, tmp_path, method, arguments, message):
    e = hybrid("sqlite::memory:", tmp_path)
    who = e.register_self_federation_key("agent", "ref:declarer")
    call = {"put": e.doveverer_put_goal_json, "get": e.doveverer_get_goal_json,
            "list": e.doveverer_list_goals_json, "retire": e.doveverer_retire_goal_json}[method]
    args = arguments(who)
    with pytest.raises(ValueError, match=message):
        call(*args) if isinstance(args, tuple) else call(args)
    assert e.doveverer_list_goals_json('{"include_retired": true}') == "[]"
    put(e, goal(who))
    assert listed(e) == [GOAL_ID]


def test_argument_types_and_the_closed_engine(data_dir, tmp_path):
    e = hybrid("sqlite::memory:", tmp_path)
    for call, name in [(lambda: e.doveverer_put_goal_json(b"{}"), "goal_json"),
                       (lambda: e.doveverer_get_goal_json(None), "goal_id"),
                       (lambda: e.doveverer_list_goals_json({}), "goals_filter_json"),
                       (lambda: e.doveverer_retire_goal_json(GOAL_ID, 5), "retired_at_rfc3339")]:
        with pytest.raises(TypeError, match=name):
            call()
    assert e.doveverer_list_goals_json(goals_filter_json="{}") == "[]"
    e.close()
    with pytest.raises(p.EngineClosed):
        e.doveverer_put_goal_json("{")
    with pytest.raises(p.EngineClosed):
        e.doveverer_retire_goal_json("x", "y")
