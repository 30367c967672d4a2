"""The node's verdicts and settings through the Engine: node_state_json, resolve_quarantine_json,
resolve_key_statement_standing_json, is_load_bearing_json, may_release_copy_json,
resolve_reverse_quorum_json, cache_budget_bytes and disk_pressure_state. Markers, key
records and revocations are written straight into the store (record_stores.py); every clock leg
is moved by a `now` the test passes. Each verdict is read-only: the rows a test wrote are all the
store holds afterwards."""

import base64
import json

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from record_stores import ed25519_public_b64, subject_sha256
from test_hold_decision_doors import attestation_row

UNBOUNDED = 2**64 - 1
KEY = "key-q"
T = "2026-03-01T00:00:00Z"


def pub(n):
    return ed25519_public_b64(bytes([n]) * 32)


@pytest.fixture(params=["file", "memory", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path)


@pytest.fixture
def engine(data_dir, store):
    e = p.Engine(store.dsn, "k")
    yield e
    e.close_blocking()


# ---- the binding surface ------------------------------------------------------------------


@pytest.mark.parametrize("name,signature", [
    ("node_state_json", "($self, self_key_id=None, root_key_id=None, now=None, sla_seconds=None)"),
    ("resolve_quarantine_json", "($self, key_id, now=None)"),
    ("resolve_key_statement_standing_json", "($self, key_id, statement_at=None, now=None)"),
    ("cache_budget_bytes", "($self)"),
    ("disk_pressure_state", "($self)"),
    ("set_storage_budget_bytes", "($self, budget)"),
    ("is_load_bearing_json", "($self, object_kind, object_id, object_id2=None)"),
    ("may_release_copy_json", "($self, object_kind, object_id, object_id2=None)"),
    ("resolve_reverse_quorum_json",
     "($self, cohort, cohort_key_id, action_attestation_id, now=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(p.Engine, name).__text_signature__ == signature


# Refused by the binder, on an open engine and again on a closed one (the arguments come first).
@pytest.mark.parametrize("name,args,kwargs,cls,text", [
    ("resolve_quarantine_json", (), {}, TypeError,
     "resolve_quarantine_json() missing required argument 'key_id' (pos 1)"),
    ("resolve_quarantine_json", (1,), {}, TypeError,
     "resolve_quarantine_json() argument 'key_id' must be str, not int"),
    ("resolve_quarantine_json", ("k",), {"now": 5}, TypeError,
     "resolve_quarantine_json() argument 'now' must be str, not int"),
    ("resolve_key_statement_standing_json", ("k",), {"statement_at": b"x"}, TypeError,
     "resolve_key_statement_standing_json() argument 'statement_at' must be str, not bytes"),
    ("node_state_json", (), {"self_key_id": 1, "now": 2}, TypeError,
     "node_state_json() argument 'self_key_id' must be str, not int"),
    ("node_state_json", (), {"sla_seconds": "1"}, TypeError,
     "node_state_json() argument 'sla_seconds' must be int, not str"),
    ("node_state_json", (), {"sla_seconds": -1}, OverflowError, None),
    ("node_state_json", (), {"sla_seconds": 2**64}, OverflowError, None),
    ("set_storage_budget_bytes", (-1,), {}, OverflowError, None),
    ("set_storage_budget_bytes", (2**64,), {}, OverflowError, None),
    ("set_storage_budget_bytes", ("10",), {}, TypeError,
     "set_storage_budget_bytes() argument 'budget' must be int, not str"),
    ("cache_budget_bytes", (1,), {}, TypeError, "cache_budget_bytes() takes no arguments (1 given)"),
    ("is_load_bearing_json", ("attestation",), {}, TypeError,
     "is_load_bearing_json() missing required argument 'object_id' (pos 2)"),
    ("may_release_copy_json", ("attestation", "a", 2), {}, TypeError,
     "may_release_copy_json() argument 'object_id2' must be str, not int"),
])
def test_argument_refusals_come_before_the_engine(data_dir, name, args, kwargs, cls, text):
    refused_open_and_closed(p.Engine("sqlite::memory:", "k"), name, args, kwargs, cls, text, "")


def test_a_bad_instant_is_named_checked_in_order_and_the_engine_stays_usable(engine):
    cases = [
        (lambda: engine.resolve_quarantine_json("k", now="yesterday"), "now"),
        (lambda: engine.resolve_key_statement_standing_json("k", statement_at="soon", now="x"),
         "statement_at"),
        (lambda: engine.resolve_key_statement_standing_json("k", now="2026-13-01T00:00:00Z"),
         "now"),
        (lambda: engine.node_state_json(now="2026-01-01"), "now"),
    ]
    for call, name in cases:
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value).startswith(name + " RFC 3339 parse: "), refused.value
    assert json.loads(engine.resolve_quarantine_json("k"))["state"] == "not_quarantined"


def test_a_closed_engine_refuses_every_door(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    for call in (lambda: e.node_state_json(), lambda: e.resolve_quarantine_json("k"),
                 lambda: e.resolve_key_statement_standing_json("k"), e.cache_budget_bytes,
                 e.disk_pressure_state):
        with pytest.raises(p.EngineClosed):
            call()


# ---- quarantine ---------------------------------------------------------------------------


def author(store, key_id):
    """The author's key record, once per store (the PostgreSQL rows reference it)."""
    written = store.__dict__.setdefault("authors", set())
    if key_id not in written:
        store.key(key_id, pub(len(written) + 100))
        written.add(key_id)


def marker(store, attestation_id, dimension, asserted_at, key=KEY, **extra):
    author(store, "steward-s")
    envelope = {"dimension": dimension, "quarantines_key_id": key, **extra}
    store.run(attestation_row(store, attestation_id, "steward-s", KEY, "quarantine", envelope,
                              asserted_at))


WITHHELD, RELEASED = "quarantine:withheld:v1", "quarantine:released:v1"
A1 = "aaaaaaaa-0000-4000-8000-000000000001"
A2 = "aaaaaaaa-0000-4000-8000-000000000002"
A3 = "aaaaaaaa-0000-4000-8000-000000000003"


def quarantine(engine, now):
    return json.loads(engine.resolve_quarantine_json(KEY, now=now))


def test_no_marker_is_two_members_exactly(engine):
    assert engine.resolve_quarantine_json("k1") == '{"key_id":"k1","state":"not_quarantined"}'


def test_a_withholding_marker_counts_from_its_instant_on(engine, store):
    marker(store, A1, WITHHELD, "2026-01-01T00:00:01+00:00", delegation_id="d-1", grounds=7)
    assert quarantine(engine, "2026-01-01T00:00:00Z") == {"key_id": KEY,
                                                          "state": "not_quarantined"}
    at_the_instant = engine.resolve_quarantine_json(KEY, now="2026-01-01T00:00:01Z")
    # Members in order; grounds that is no string is left out.
    assert at_the_instant == (
        '{"key_id":"key-q","state":"withheld","marker_id":"' + A1 + '","decided_by":"steward-s",'
        '"delegation_id":"d-1","effective_at":"2026-01-01T00:00:01Z","marker_ids":["' + A1 +
        '"]}')
    # Any offset is the same instant in UTC.
    assert quarantine(engine, "2026-01-01T02:00:01+02:00")["state"] == "withheld"


@pytest.mark.parametrize("markers,governing,state", [
    # A later release lifts the withholding.
    ([(A1, WITHHELD, "01"), (A2, RELEASED, "02")], A2, "released"),
    # At one instant the withholding prevails over the release.
    ([(A2, WITHHELD, "01"), (A1, RELEASED, "01")], A2, "withheld"),
    # Two withholdings at one instant: the greater attestation id governs.
    ([(A3, WITHHELD, "01"), (A2, WITHHELD, "01")], A3, "withheld"),
    # A release with no withholding before it.
    ([(A1, RELEASED, "01")], A1, "released"),
])
def test_the_governing_marker(engine, store, markers, governing, state):
    for attestation_id, dimension, hour in markers:
        marker(store, attestation_id, dimension, f"2026-01-01T{hour}:00:00+00:00")
    fold = quarantine(engine, "2026-01-02T00:00:00Z")
    assert (fold["state"], fold["marker_id"]) == (state, governing)
    assert fold["marker_ids"] == sorted(m[0] for m in markers)


def test_markers_of_another_key_or_dimension_are_ignored(engine, store):
    marker(store, A1, WITHHELD, "2026-01-01T00:00:00+00:00", key="someone-else")
    marker(store, A2, "quarantine:withheld:v2", "2026-01-01T00:00:00+00:00")
    assert quarantine(engine, "2026-01-02T00:00:00Z") == {"key_id": KEY,
                                                          "state": "not_quarantined"}


# ---- key-statement standing -----------------------------------------------------------------


def revoke(store, revocation_id, pubkey, effective_at, revoked_after=None):
    author(store, "revoker")
    store.revocation(revocation_id, subject_sha256(pubkey), "revoker", effective_at)
    if revoked_after is not None:
        store.run(f"UPDATE {store.table('federation_revocations')} SET revoked_after = "
                  f"'{revoked_after}' WHERE revocation_id = '{revocation_id}'")


def standing(engine, statement_at, now="2026-06-01T00:00:00Z", key=KEY):
    return json.loads(engine.resolve_key_statement_standing_json(key, statement_at, now))


def test_an_unknown_key_stands_with_four_members(engine):
    assert engine.resolve_key_statement_standing_json(
        "k1", statement_at="2025-03-01T02:00:00+02:00", now="2026-01-01T00:00:00Z") == (
        '{"key_id":"k1","statement_at":"2025-03-01T00:00:00Z","standing":"stands",'
        '"considered":0}')


def test_a_bound_spares_what_was_said_up_to_it(engine, store):
    store.key(KEY, pub(3))
    revoke(store, "r-b", pub(3), "2026-01-01T00:00:00+00:00", revoked_after=T)
    at_bound = standing(engine, T)
    assert (at_bound["standing"], at_bound["considered"]) == ("stands", 1)
    assert "covered_by" not in at_bound
    after = standing(engine, "2026-03-01T00:00:00.000000001Z")
    assert (after["standing"], after["covered_by"]) == ("suspect_after_bound", ["r-b"])
    # An unbounded one beside it covers everything the key said.
    revoke(store, "r-a", pub(3), "2026-01-01T00:00:00+00:00")
    both = standing(engine, "2026-04-01T00:00:00Z")
    assert (both["standing"], both["covered_by"], both["considered"]) == (
        "suspect_unbounded", ["r-a", "r-b"], 2)


def test_a_revocation_counts_once_in_effect_and_only_for_the_keys_material(engine, store):
    store.key(KEY, pub(3))
    revoke(store, "r-later", pub(3), "2026-07-01T00:00:00+00:00")
    revoke(store, "r-other", pub(4), "2026-01-01T00:00:00+00:00")
    assert standing(engine, T)["considered"] == 0
    later = standing(engine, T, now="2026-07-01T00:00:00Z")
    assert (later["standing"], later["considered"]) == ("suspect_unbounded", 1)


def test_a_malformed_stored_key_is_a_backend_fault(engine, store):
    store.key(KEY, base64.b64encode(bytes(31)).decode())
    with pytest.raises(RuntimeError) as fault:
        engine.resolve_key_statement_standing_json(KEY)
    assert str(fault.value) == "federation_backend"


# ---- the node state -----------------------------------------------------------------------


CLOCK_DEPENDENT = ["trust_root.drill_band", "trust_root.standing", "key_statements.standing",
                   "quarantine.state", "consent_sla.overdue"]
TARGETED = [
    {"signal": "transit_eligibility", "requires": "a peer key id",
     "binding": "resolve_transit_eligibility_json"},
    {"signal": "load_bearing", "requires": "a MRG object (kind + id)",
     "binding": "is_load_bearing_json"},
    {"signal": "reverse_quorum_standing", "requires": "a cohort and an action attestation id",
     "binding": "resolve_reverse_quorum_json"},
    {"signal": "steward_tier_standing",
     "requires": "a cohort and an action attestation id (per-objection)",
     "binding": "resolve_reverse_quorum_json"},
]
RANK = {"green": 0, "yellow": 1, "unknown": 2, "red": 3}
LEGS = ["genesis", "trust_root", "trust_root.drill_band", "key_statements", "quarantine",
        "consent_sla", "peer_quota"]


def leg_bands(state):
    bands = {name: state[name]["band"] for name in LEGS if "." not in name}
    bands["trust_root.drill_band"] = state["trust_root"]["drill_band"]
    return bands


def check_roll_up(state):
    """The headline is the most severe leg, and `unknown` names every unknown leg in order."""
    bands = leg_bands(state)
    assert state["band"] == max(bands.values(), key=RANK.__getitem__), bands
    unknown = [name for name in LEGS if bands[name] == "unknown"]
    assert state.get("unknown") == (unknown or None), bands
    assert state["clock_dependent"] == CLOCK_DEPENDENT
    assert state["targeted"] == TARGETED


def node_state(engine, **kwargs):
    kwargs.setdefault("now", "2026-06-01T00:00:00Z")
    text = engine.node_state_json(**kwargs)
    state = json.loads(text)
    if "self_key_id" in state:
        assert list(state)[:3] == ["as_of", "self_key_id", "band"]
    check_roll_up(state)
    return state


def test_a_fresh_node_names_what_it_cannot_answer(engine):
    state = node_state(engine, now="2026-06-01T02:00:00+02:00")
    assert state["as_of"] == "2026-06-01T00:00:00Z"
    assert "self_key_id" not in state
    assert list(state) == ["as_of", "band", "unknown", "genesis", "trust_root", "key_statements",
                           "quarantine", "consent_sla", "peer_quota", "clock_dependent",
                           "targeted"]
    # The posture names its state first, then the leg, its detail and the reason.
    posture = state["genesis"]["posture"]
    order = ["state", "leg", "detail", "reason"]
    assert list(posture) == [k for k in order if k in posture], posture
    if "reason" in posture:
        assert list(posture["reason"])[0] == "kind"
    assert state["genesis"]["band"] == {"entrenched": "green", "pre_genesis": "yellow",
                                        "divergent": "red",
                                        "unreadable": "unknown"}[posture["state"]]
    assert state["trust_root"] == {"band": "unknown", "standing": "no_self_key",
                                   "roots_considered": 0, "drill_band": "unknown"}
    assert state["quarantine"] == {"band": "unknown"}
    assert "standing" not in state["key_statements"]
    assert state["unknown"][:4] == ["trust_root", "trust_root.drill_band", "key_statements",
                                    "quarantine"]
    assert RANK[state["band"]] >= RANK["unknown"]
    # No writer was charged in this process: the quota tripwire is untested, not clean.
    assert state["peer_quota"]["band"] == "unknown"
    assert state["peer_quota"]["observation"]["tracked_peers"] == 0
    assert state["consent_sla"] == {"band": "green", "overdue": 0, "sla_seconds": 86400,
                                    "read_only": True}
    assert node_state(engine, sla_seconds=0)["consent_sla"]["sla_seconds"] == 0


def test_the_declared_self_key_is_read_and_an_argument_overrides_it(engine, store):
    store.key(KEY, pub(3))
    engine.set_self_key_id(KEY)
    declared = node_state(engine)
    assert declared["self_key_id"] == KEY
    assert (declared["trust_root"]["standing"], declared["trust_root"]["band"]) == (
        "no_trust_edges", "red")
    assert declared["key_statements"]["standing"] == "stands"
    assert declared["quarantine"]["state"] == "not_quarantined"
    assert declared["band"] == "red"
    # Given for one call only, then the declared one again; an empty text is none.
    assert node_state(engine, self_key_id="other")["self_key_id"] == "other"
    assert node_state(engine)["self_key_id"] == KEY
    assert "self_key_id" not in node_state(engine, self_key_id="")
    engine.set_self_key_id(None)
    assert "self_key_id" not in node_state(engine)


def test_the_legs_move_with_the_clock_alone(engine, store):
    store.key(KEY, pub(3))
    # Held against the key's material, recorded without its id text.
    revoke(store, "r-1", pub(3), "2026-06-01T00:00:00+00:00", revoked_after=T)
    marker(store, A1, WITHHELD, "2026-07-01T00:00:00+00:00", grounds="compromised")
    before = node_state(engine, self_key_id=KEY, now="2026-05-31T23:59:59Z")
    assert before["key_statements"]["standing"] == "stands"
    assert before["quarantine"] == {"band": "green", "state": "not_quarantined"}
    revoked = node_state(engine, self_key_id=KEY, now="2026-06-01T00:00:00Z")
    assert revoked["key_statements"] == {
        "band": "yellow", "standing": "suspect_after_bound",
        "statement_at": "2026-06-01T00:00:00Z", "covered_by": ["r-1"], "considered": 1}
    withheld = node_state(engine, self_key_id=KEY, now="2026-07-01T00:00:00Z")
    assert withheld["quarantine"] == {"band": "red", "state": "withheld", "marker_id": A1,
                                      "decided_by": "steward-s", "grounds": "compromised"}
    assert withheld["band"] == "red" and "peer_quota" in withheld["unknown"]


# ---- cache and disk pressure ----------------------------------------------------------------


def test_the_cache_budget_and_the_threshold_are_kept_apart(engine):
    assert engine.cache_budget_bytes() == UNBOUNDED
    engine.set_storage_budget_bytes(10_000_000)
    engine.set_trust_threshold(0.7)
    assert engine.cache_budget_bytes() == 10_000_000
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            engine.set_storage_budget_bytes(bad)
        assert engine.cache_budget_bytes() == 10_000_000
    engine.set_storage_budget_bytes(UNBOUNDED)
    assert engine.cache_budget_bytes() == UNBOUNDED


def test_without_a_monitor_disk_pressure_is_inactive_and_normal(engine, monkeypatch):
    state = engine.disk_pressure_state()
    assert list(state.items()) == [
        ("active", False), ("free_bytes", UNBOUNDED), ("tier", "normal"),
        ("refuses_proxy_writes", False), ("refuses_proxy_serves", False),
        ("force_evicts_proxy", False)]


def test_the_constructor_installs_a_monitor_that_is_read_fresh(data_dir, tmp_path):
    # The file system's free bytes lie under the crit threshold and above the stop one.
    e = p.Engine("sqlite::memory:", "k", disk_pressure={
        "warn_free_bytes": 2**62, "crit_free_bytes": 2**61, "stop_free_bytes": 1,
        "host_at_risk_bytes": 0, "monitor_path": str(tmp_path)})
    try:
        state = e.disk_pressure_state()
        assert (state["active"], state["tier"], state["force_evicts_proxy"],
                state["refuses_proxy_writes"], state["refuses_proxy_serves"]) == (
            True, "crit", True, False, False)
        assert 0 < state["free_bytes"] < 2**61
    finally:
        e.close_blocking()


# ---- object retention ---------------------------------------------------------------------


KINDS = '["attestation", "key_record", "transport_destination", "fountain_content", ' \
        '"hard_case_event"]'


@pytest.mark.parametrize("args,text", [
    (("blob", "x"), 'unknown object_kind "blob" \u2014 expected one of ' + KINDS),
    (("Attestation", "x"), 'unknown object_kind "Attestation" \u2014 expected one of ' + KINDS),
    (("transport_destination", "o1"),
     'object_kind "transport_destination" is keyed on (id, transport_kind) \u2014 '
     'transport_kind is required'),
    (("fountain_content", "c1"),
     'object_kind "fountain_content" is keyed on (id, corpus_kind) \u2014 corpus_kind is required'),
])
def test_a_retention_question_about_no_object_is_refused(engine, args, text):
    for name in ("is_load_bearing_json", "may_release_copy_json"):
        with pytest.raises(ValueError) as refused:
            getattr(engine, name)(*args)
        assert str(refused.value) == text, name
    assert engine.is_load_bearing_json("attestation", "a1") == '"no"'


def test_release_is_never_granted_and_names_both_halves(engine, store):
    # Nothing depends on the attestation; the second key of a single-keyed class is ignored.
    assert engine.is_load_bearing_json("attestation", A1, "ignored") == '"no"'
    released = json.loads(engine.may_release_copy_json("attestation", A1))
    assert list(released) == ["no"] and released["no"]["load_bearing"] == "no"
    assert released["no"]["anti_entropy"]["unverifiable"]["reason"].startswith(
        "persist cannot verify that attestation " + A1)
    # A class whose dependents this node cannot see is unknown, never "no".
    assert list(json.loads(engine.is_load_bearing_json("hard_case_event", "h1"))) == ["unknown"]
    # A key a held attestation names bears load; release still says no, with both halves.
    marker(store, A1, WITHHELD, "2026-01-01T00:00:00+00:00")
    bearing = json.loads(engine.is_load_bearing_json("key_record", KEY))
    assert [r["kind"] for r in bearing["yes"]["because"]][:1] == ["naming_row"], bearing
    assert list(bearing["yes"]["because"][0]) == ["kind", "object_id", "detail"]
    release = json.loads(engine.may_release_copy_json("key_record", KEY))
    assert release["no"]["load_bearing"] == bearing
    assert list(release["no"]["anti_entropy"]) == ["unverifiable"]


# ---- governance -----------------------------------------------------------------------------


@pytest.mark.parametrize("cohort,action,text", [
    ("tribe", A1, 'resolve_reverse_quorum: "tribe" is not a rostered cohort '
                  '(expected self/family/community/affiliations)'),
    ("Family", A1, 'resolve_reverse_quorum: "Family" is not a rostered cohort '
                   '(expected self/family/community/affiliations)'),
    ("", A1, 'resolve_reverse_quorum: "" is not a rostered cohort '
             '(expected self/family/community/affiliations)'),
    ("family", "missing", "resolve_reverse_quorum: this node holds no attestation \"missing\" "
                          "\u2014 cannot fold a brake over an action it has never seen"),
])
def test_a_reverse_quorum_question_about_nothing_is_refused(engine, cohort, action, text):
    with pytest.raises(ValueError) as refused:
        engine.resolve_reverse_quorum_json(cohort, "fam-x", action, "2026-01-01T00:00:00Z")
    assert str(refused.value) == text
    # The cohort is read before the instant, and the instant before the store.
    with pytest.raises(ValueError) as bad_now:
        engine.resolve_reverse_quorum_json("family", "fam-x", "missing", now="later")
    assert str(bad_now.value).startswith("now RFC 3339 parse: ")


def test_an_action_no_brake_governs(engine, store):
    marker(store, A1, WITHHELD, "2026-01-01T00:00:00+00:00")
    fold = json.loads(engine.resolve_reverse_quorum_json("family", "fam-x", A1,
                                                         "2026-01-02T00:00:00Z"))
    assert fold["standing"] == "not_governed"
    assert "policy" not in fold and "escalation" not in fold
    assert list(fold)[:2] == ["standing", "distinct_objectors"]
