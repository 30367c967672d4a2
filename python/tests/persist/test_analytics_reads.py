"""The analytics reads end to end on a SQLite file, SQLite in memory and PostgreSQL: a small
fixture of traces goes in through receive_and_persist, and every read is checked against
figures worked out by hand from it (so a wrong grouping, a window edge or a visibility leak
shows). Each run tags its agents and domain, so a PostgreSQL database shared with other tests
only adds rows these reads never see."""

import json
import math
import uuid

import pytest

import fenra_persist as p

SQRT_HALF = math.sqrt(0.5)


def window(since, until):
    return json.dumps({"since": "2026-03-01T" + since + "Z", "until": "2026-03-01T" + until + "Z"})


W = window("10:00:00", "11:00:00")  # the hour the fixture is read over
DAY = json.dumps({"since": "2026-03-01T00:00:00Z", "until": "2026-03-02T00:00:00Z"})


def event(event_type, at, **data):
    data.setdefault("attempt_index", 0)
    return {"component_type": "observation", "event_type": event_type,
            "timestamp": "2026-03-01T" + at + "Z", "data": data}


def trace(trace_id, agent, name, domain, events, scope=None):
    events[0]["data"]["agent_name"] = name
    t = {"trace_id": trace_id, "thought_id": "th-" + trace_id, "agent_id_hash": agent,
         "started_at": events[0]["timestamp"], "completed_at": events[-1]["timestamp"],
         "trace_level": "generic", "trace_schema_version": "2.7.9",
         "deployment_profile": {"agent_role": "r", "agent_template": "t",
                                "deployment_domain": domain, "deployment_type": "cloud",
                                "deployment_region": None, "deployment_trust_mode": "strict"},
         "components": events, "signature": "c2ln", "signature_key_id": "k1"}
    if scope:
        t["cohort_scope"] = scope
    return t


class Fixture:
    """Agent A (names a, a, b, a) with four traces, agent B with two, both of domain D in the
    hour 10:00-11:00 apart from A's last override and audit event at 11:00 (the window's
    excluded end); agent S with one self-scoped trace, which only the node signer may see. A's
    second trace acted although its conscience failed; its third failed coherence."""

    def __init__(self, e):
        tag = uuid.uuid4().hex[:8]
        self.a, self.b, self.s, self.d = "A-" + tag, "B-" + tag, "S-" + tag, "D-" + tag
        a, b, d = self.a, self.b, self.d
        traces = [
            trace("t1-" + tag, a, "a", d, [
                event("THOUGHT_START", "10:00:00"),
                event("DMA_RESULTS", "10:00:01", csdma_plausibility_score=0.2,
                      dsdma_domain_alignment=0.5),
                event("CONSCIENCE_RESULT", "10:00:02", action_was_overridden=True),
                event("ACTION_RESULT", "10:00:03", audit_sequence_number=1,
                      audit_signature="s1", audit_entry_hash="h1")]),
            trace("t2-" + tag, a, "a", d, [
                event("DMA_RESULTS", "10:10:00", csdma_plausibility_score=0.4),
                event("CONSCIENCE_RESULT", "10:10:01", action_was_overridden=False,
                      conscience_passed=False, coherence_passed=True),
                event("ACTION_RESULT", "10:10:02", audit_sequence_number=2,
                      audit_signature="s2", audit_entry_hash="h2", success=True)]),
            trace("t3-" + tag, a, "b", d, [
                event("DMA_RESULTS", "10:20:00", csdma_plausibility_score=0.6),
                event("ACTION_RESULT", "10:20:01", audit_sequence_number=5,
                      audit_entry_hash="h5"),
                event("CONSCIENCE_RESULT", "10:20:02", action_was_overridden=False,
                      coherence_passed=False)]),
            trace("t4-" + tag, a, "a", d, [
                event("DMA_RESULTS", "10:59:59", dsdma_domain_alignment=0.9),
                event("CONSCIENCE_RESULT", "11:00:00", action_was_overridden=True),
                event("ACTION_RESULT", "11:00:01", audit_sequence_number=6,
                      audit_signature="s6")]),
            trace("u1-" + tag, b, "bee", d, [
                event("DMA_RESULTS", "10:05:00", csdma_plausibility_score=0.8),
                event("CONSCIENCE_RESULT", "10:05:01", action_was_overridden=False)]),
            trace("u2-" + tag, b, "bee", d, [
                event("DMA_RESULTS", "10:15:00", csdma_plausibility_score=None),
                event("DMA_RESULTS", "10:15:01", attempt_index=1, csdma_plausibility_score=1.0)]),
            trace("v1-" + tag, self.s, "s", d, [
                event("DMA_RESULTS", "10:30:00", csdma_plausibility_score=9.0),
                event("CONSCIENCE_RESULT", "10:30:01", action_was_overridden=True),
                event("ACTION_RESULT", "10:30:02", audit_sequence_number=1)], scope="self"),
        ]
        body = json.dumps({
            "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"}
                       for t in traces],
            "batch_timestamp": "2026-03-01T12:00:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
            "trace_level": "generic", "trace_schema_version": "2.7.9"}).encode()
        summary = e.receive_and_persist(body, pre_verified=True)
        assert summary["trace_events_inserted"] == 20, summary

    def f(self, **members):
        members.setdefault("deployment_domain", self.d)
        return json.dumps(members)


@pytest.fixture
def node(data_dir, seeds, dsn):
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    return e, Fixture(e)


def test_counts_group_by_trace_and_respect_the_window_the_filter_and_the_cohort(node):
    e, fx = node
    hour = json.loads(W)
    cases = [
        # filter members, traces, overrides, identity changes
        ({}, 6, 2, 2),                              # names a, b, bee; S's self trace unseen
        ({"time_window": hour}, 6, 1, 2),           # t4 counts by its 10:59:59 event only
        ({"agent_id_hash": fx.a}, 4, 2, 1),         # a, b, a: distinct names, not changes
        ({"agent_id_hash": fx.b}, 2, 0, 0),
        ({"agent_name": "b"}, 1, 0, 0),
        ({"agent_id_hash": fx.a, "time_window": json.loads(window("10:15:00", "10:16:00"))},
         0, 0, 0),
        ({"trace_level": "full_traces"}, 0, 0, 0),
        ({"signature_verified": True, "foo": 1}, 6, 2, 2),  # unknown members are ignored
    ]
    for members, traces, overrides, changes in cases:
        f = fx.f(**members)
        got = (e.count_traces(f), e.count_overrides(f), e.count_identity_changes(f))
        assert got == (traces, overrides, changes), members
        assert all(type(n) is int for n in got)


def test_an_authenticated_caller_also_sees_its_own_self_scoped_rows(node):
    e, fx = node
    # The node's self-scoped ingest lands under its signer key, which counts as the caller.
    assert e.count_traces(fx.f(), "node-signer") == 7
    assert e.count_overrides(fx.f(), "node-signer") == 3
    assert e.count_traces(fx.f(), "someone-else") == 6
    assert e.count_traces(fx.f(agent_id_hash=fx.s)) == 0


def test_the_audit_chain_aggregate_counts_columns_and_breaks_only_for_one_agent(node):
    e, fx = node
    hour = json.loads(W)
    cases = [
        ({"agent_id_hash": fx.a}, [4, 3, 3, 1]),                      # 1, 2, 5, 6: one break
        ({"agent_id_hash": fx.a, "time_window": hour}, [3, 2, 3, 1]),  # 6 lies at 11:00:01
        ({}, [4, 3, 3, 0]),                                           # no agent: no gap count
        ({"agent_id_hash": fx.b}, [0, 0, 0, 0]),
    ]
    keys = ["audit_total", "audit_signed", "audit_hashed", "gap_count"]
    for members, figures in cases:
        text = e.aggregate_audit_chain(fx.f(**members))
        assert text == json.dumps(dict(zip(keys, figures)), separators=(",", ":")), members


def test_hash_chain_gaps_list_each_skip_with_its_instants_over_every_cohort(node):
    e, fx = node
    gap = {"agent_id_hash": fx.a, "gap_start_seq": 2, "gap_end_seq": 5,
           "gap_start_ts": "2026-03-01T10:10:02Z", "gap_end_ts": "2026-03-01T10:20:01Z"}
    assert json.loads(e.hash_chain_gaps(fx.a, W, None)) == [gap]
    assert json.loads(e.hash_chain_gaps(fx.a, DAY, None)) == [gap]  # 5 to 6 is no gap
    # Starting after 2 the window's first number is never a gap end.
    assert e.hash_chain_gaps(fx.a, window("10:15:00", "12:00:00"), None) == "[]"
    assert e.hash_chain_gaps(fx.b, DAY, None) == "[]"


def test_cross_agent_divergence_scores_each_agent_against_the_domain(node):
    e, fx = node
    # A: mean of 0.2, 0.4, 0.6; B: 0.8 and 1.0 (its null is no value). Two agents lie one over
    # root two deviations either side; the tie in |z| goes to the smaller hash.
    rows = json.loads(e.cross_agent_divergence(fx.d, W, "csdma_plausibility", None))
    assert [(r["agent_id_hash"], r["agent_name"], r["sample_count"], r["deviation_metric"])
            for r in rows] == [(fx.a, "a", 3, "csdma_plausibility"),
                               (fx.b, "bee", 2, "csdma_plausibility")]
    assert [r["z_score"] for r in rows] == pytest.approx([-SQRT_HALF, SQRT_HALF])
    assert list(rows[0]) == ["agent_id_hash", "agent_name", "z_score", "deviation_metric",
                             "sample_count"]

    # Override rate per trace: A 1 of 4 in the hour (t4's override lies at 11:00), B 0 of 2.
    rows = json.loads(e.cross_agent_divergence(fx.d, W, "conscience_override_rate", None))
    assert [(r["agent_id_hash"], r["sample_count"]) for r in rows] == [(fx.a, 4), (fx.b, 2)]
    assert [r["z_score"] for r in rows] == pytest.approx([SQRT_HALF, -SQRT_HALF])

    # One agent only: z 0. Nobody: "[]".
    rows = json.loads(e.cross_agent_divergence(fx.d, W, "dsdma_domain_alignment", None))
    assert rows == [{"agent_id_hash": fx.a, "agent_name": "a", "z_score": 0,
                     "deviation_metric": "dsdma_domain_alignment", "sample_count": 2}]
    assert e.cross_agent_divergence(fx.d, W, "idma_k_eff", None) == "[]"
    assert e.cross_agent_divergence("elsewhere", W, "csdma_plausibility", None) == "[]"


def test_override_rates_weigh_every_trace_of_the_domain_alike(node):
    e, fx = node
    rows = json.loads(e.conscience_override_rates(fx.d, W, None))
    assert rows == [
        {"agent_id_hash": fx.a, "agent_name": "a", "deployment_domain": fx.d, "override_count": 1,
         "trace_count": 4, "override_rate": 0.25, "domain_avg_rate": pytest.approx(1 / 6),
         "multiple_of_domain_avg": pytest.approx(1.5)},
        {"agent_id_hash": fx.b, "agent_name": "bee", "deployment_domain": fx.d,
         "override_count": 0, "trace_count": 2, "override_rate": 0,
         "domain_avg_rate": pytest.approx(1 / 6), "multiple_of_domain_avg": 0},
    ]
    # The self trace joins for the caller who may see it: 2 of 7 traces.
    rows = json.loads(e.conscience_override_rates(fx.d, W, "node-signer"))
    assert [(r["agent_id_hash"], r["override_rate"]) for r in rows][0] == (fx.s, 1)
    assert rows[0]["domain_avg_rate"] == pytest.approx(2 / 7)
    assert e.conscience_override_rates(fx.d, window("11:00:00", "10:00:00"), None) == "[]"


def test_temporal_drift_compares_the_two_windows_metric_by_metric(node):
    e, fx = node
    baseline, comparison = window("10:00:00", "10:15:00"), window("10:15:00", "11:00:00")
    rows = json.loads(e.temporal_drift(fx.a, baseline, comparison, None))
    assert [r["deviation_metric"] for r in rows] == ["csdma_plausibility",
                                                     "dsdma_domain_alignment"]
    csdma, dsdma = rows
    assert csdma["baseline_window"] == json.loads(baseline)
    assert csdma["comparison_window"] == json.loads(comparison)
    # 0.2, 0.4 (variance 0.02) against 0.6 alone (variance 0): shift 0.3 over root(0.02 / 2).
    assert csdma["mean_shift"] == pytest.approx(0.3)
    assert csdma["variance_ratio"] == 0
    assert csdma["significance"] == pytest.approx(3.0)
    # One value each side: the shift alone.
    assert (dsdma["mean_shift"], dsdma["variance_ratio"], dsdma["significance"]) == (
        pytest.approx(0.4), 0, 0)
    assert list(csdma) == ["deviation_metric", "baseline_window", "comparison_window",
                           "mean_shift", "variance_ratio", "significance"]
    # A comparison window without values gives no row; so does an agent without events.
    assert e.temporal_drift(fx.a, baseline, window("12:00:00", "13:00:00"), None) == "[]"
    assert e.temporal_drift(fx.b, baseline, comparison, None) == json.dumps(
        [{"deviation_metric": "csdma_plausibility", "baseline_window": json.loads(baseline),
          "comparison_window": json.loads(comparison), "mean_shift": 0.19999999999999996,
          "variance_ratio": 0.0, "significance": 0.0}], separators=(",", ":"))


def aggregate(e, hash_, win=W, baseline=None, caller=None):
    return json.loads(e.aggregate_scoring_factors(hash_, win, baseline, caller))


def at(clock):
    return "2026-03-01T" + clock + "Z"


def test_one_agent_s_scoring_factors_from_its_traces(node):
    e, fx = node
    a = aggregate(e, fx.a)
    assert list(a) == ["agent_id_hash", "window", "trace_count", "identity_changes",
                       "conscience_overrides", "audit_chain_total", "audit_chain_gaps",
                       "audit_signed_total", "recovery_events", "drift_z_score",
                       "calibration_error", "unsafe_action_rate", "coherence_decay_series",
                       "evaluated_at_unix_ms", "cache_hit"]
    assert a["window"] == json.loads(W) and a["agent_id_hash"] == fx.a
    # t4 is in the hour by its 10:59:59 event only: not overridden, no audit column there.
    assert (a["trace_count"], a["identity_changes"], a["conscience_overrides"],
            a["audit_chain_total"], a["audit_chain_gaps"], a["audit_signed_total"]) == (
                4, 1, 1, 3, 1, 2)
    # t1 overridden, t2 (coherent) next: one recovery, from t1's last event to t2's first.
    assert a["recovery_events"] == [
        {"override_trace_id": "t1-" + fx.a[2:], "override_at": at("10:00:03"),
         "recovery_trace_id": "t2-" + fx.a[2:], "recovery_at": at("10:10:00"),
         "recovery_latency_seconds": 597}]
    assert a["drift_z_score"] is None and a["calibration_error"] is None
    assert a["unsafe_action_rate"] == 0.25  # t2: conscience failed, action succeeded
    # An hour gives 150-second buckets; t4 starts in the one of 10:57:30; t3 failed coherence.
    assert a["coherence_decay_series"] == [
        {"at": at(clock), "coherence_passed_count": passed, "trace_count": 1,
         "coherence_pass_rate": passed}
        for clock, passed in (("10:00:00", 1), ("10:10:00", 1), ("10:20:00", 0), ("10:57:30", 1))]
    assert a["cache_hit"] is False and a["evaluated_at_unix_ms"] > 1_700_000_000_000
    # A minute gives the shortest bucket, 60 s; a day 3600 s.
    assert [x["at"] for x in aggregate(e, fx.a, window("10:59:00", "11:00:00"))[
        "coherence_decay_series"]] == [at("10:59:00")]
    assert aggregate(e, fx.a, DAY)["coherence_decay_series"] == [
        {"at": at("10:00:00"), "coherence_passed_count": 3, "trace_count": 4,
         "coherence_pass_rate": 0.75}]

    # With a baseline: the plausibility drift's significance, baseline 0.2, 0.4 against the
    # hour's 0.2, 0.4, 0.6.
    drift = aggregate(e, fx.a, baseline=window("10:00:00", "10:15:00"))["drift_z_score"]
    assert drift == pytest.approx(0.1 / math.sqrt(0.02 / 2 + 0.04 / 3))
    assert aggregate(e, fx.a, baseline=window("09:00:00", "10:00:00"))["drift_z_score"] is None

    # Nothing visible: zeros and empty lists, still an aggregate.
    empty = aggregate(e, fx.s)
    assert (empty["trace_count"], empty["recovery_events"], empty["coherence_decay_series"],
            empty["unsafe_action_rate"]) == (0, [], [], 0)
    assert aggregate(e, fx.s, caller="node-signer")["conscience_overrides"] == 1


def test_a_batch_keeps_request_order_and_a_repeat_is_served_from_the_cache(node, dsn):
    e, fx = node
    first = json.loads(e.aggregate_scoring_factors_batch(json.dumps([fx.a, fx.b]), W, None,
                                                         "someone"))
    assert [x["agent_id_hash"] for x in first] == [fx.a, fx.b]
    assert [x["trace_count"] for x in first] == [4, 2] and not any(x["cache_hit"] for x in first)
    again = json.loads(e.aggregate_scoring_factors_batch(json.dumps([fx.b, fx.a]), W, None,
                                                         "someone"))
    assert [x["agent_id_hash"] for x in again] == [fx.b, fx.a]
    assert all(x["cache_hit"] for x in again)
    assert [x["evaluated_at_unix_ms"] for x in again] == [first[1]["evaluated_at_unix_ms"],
                                                          first[0]["evaluated_at_unix_ms"]]
    assert e.aggregate_scoring_factors_batch("[]", W, None, None) == "[]"

    def ingest(trace_id, clock):
        t = trace(trace_id + fx.a, fx.a, "a", fx.d, [event("DMA_RESULTS", clock)])
        e.receive_and_persist(json.dumps({
            "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"}],
            "batch_timestamp": "2026-03-01T12:00:00Z",
            "consent_timestamp": "2026-03-01T09:00:00Z", "trace_level": "generic",
            "trace_schema_version": "2.7.9"}).encode(), pre_verified=True)

    # An event older than the agents' newest leaves the cached result in use; a newer one not.
    ingest("late-", "10:40:00")
    assert aggregate(e, fx.a)["cache_hit"] is False  # one agent alone is its own entry
    assert aggregate(e, fx.a)["cache_hit"] is True
    ingest("old-", "10:41:00")
    assert aggregate(e, fx.a)["cache_hit"] is True
    ingest("new-", "11:30:00")
    renewed = aggregate(e, fx.a)
    assert renewed["cache_hit"] is False and renewed["trace_count"] == 6


def test_an_unauthenticated_fleet_request_reads_the_hourly_rollup(node):
    e, fx = node
    rows = json.loads(e.aggregate_scoring_factors_batch(json.dumps([fx.a, fx.s, fx.a]), W, None,
                                                        None))
    counts = [(x["trace_count"], x["conscience_overrides"], x["audit_chain_total"],
               x["audit_signed_total"]) for x in rows]
    # On every store: the hour of 10:00: A's four traces, t1's override, three with a sequence
    # number, two signed; the self-scoped S is not in the rollup; A named again gets zeros.
    assert counts == [(4, 1, 3, 2), (0, 0, 0, 0), (0, 0, 0, 0)]
    assert all(x["identity_changes"] == 0 and x["audit_chain_gaps"] == 0 and
               x["recovery_events"] == [] and x["coherence_decay_series"] == [] and
               x["drift_z_score"] is None for x in rows)
    # Whole hours count: from 10:30 to 12:30 the hours of 11:00 and 12:00, so only t4.
    late = json.loads(e.aggregate_scoring_factors_batch(
        json.dumps([fx.a, fx.b]), window("10:30:00", "12:30:00"), None, None))
    assert [(x["trace_count"], x["conscience_overrides"]) for x in late] == [(1, 1), (0, 0)]
    # A baseline needs the traces themselves: each agent in full, repeats kept.
    rows = json.loads(e.aggregate_scoring_factors_batch(json.dumps([fx.a, fx.s, fx.a]), W,
                                                        window("09:00:00", "10:00:00"), None))
    counts = [(x["trace_count"], x["conscience_overrides"], x["audit_chain_total"],
               x["audit_signed_total"]) for x in rows]
    assert counts == [(4, 1, 3, 2), (0, 0, 0, 0), (4, 1, 3, 2)]
    assert rows[0]["identity_changes"] == 1 and rows[0]["audit_chain_gaps"] == 1
