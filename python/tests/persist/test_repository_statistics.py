"""get_repository_statistics end to end on a SQLite file, SQLite in memory and PostgreSQL: a
fixture of traces whose every figure is worked out by hand goes in through receive_and_persist,
and the rollup, each filter, the cache and the refusals are checked against it. Each run tags
its agents and domains and reads only those domains, so rows of other tests never count."""

import json
import uuid

import pytest

import fenra_persist as p
import test_analytics_reads as hand

DAY = "2026-04-07T"
WINDOW = {"since": DAY + "10:00:00Z", "until": DAY + "11:00:00Z"}


def event(event_type, at, **data):
    e = hand.event(event_type, "10:00:00", **data)
    e["timestamp"] = DAY + at + "Z"
    return e


def trace(trace_id, agent, domain, events, task_id=None, scope=None):
    t = hand.trace(trace_id, agent, "n-" + agent, domain, events, scope)
    if task_id is not None:
        t["task_id"] = task_id
    return t


class Fixture:
    """r1 and r2 of agent A in domain D1, r3 and r4 of agent B in D2, s1 self-scoped to the
    node. r2's conscience results disagree (one passed and one failed and overrode); r3 is at
    the species scope and its discord task id names a wakeup; r4's only score lies at 11:00,
    the window's excluded end."""

    def __init__(self, e):
        tag = uuid.uuid4().hex[:8]
        self.a, self.b, self.s = "A-" + tag, "B-" + tag, "S-" + tag
        self.d1, self.d2 = "D1-" + tag, "D2-" + tag
        a, b, d1, d2 = self.a, self.b, self.d1, self.d2
        traces = [
            trace("r1-" + tag, a, d1, [
                event("DMA_RESULTS", "10:00:00", csdma_plausibility_score=0.2,
                      dsdma_domain_alignment=0.4),
                event("CONSCIENCE_RESULT", "10:00:01", conscience_passed=True,
                      action_was_overridden=False, entropy_passed=True, coherence_passed=True,
                      optimization_veto_passed=True, epistemic_humility_passed=True),
                event("ACTION_RESULT", "10:00:02", action_executed="SPEAK", success=True),
                event("IDMA_RESULT", "10:00:03", idma_fragility_flag=False, idma_phase="Early")],
                task_id="qa_en_1"),
            trace("r2-" + tag, a, d1, [
                event("DMA_RESULTS", "10:10:00", csdma_plausibility_score=0.4),
                event("CONSCIENCE_RESULT", "10:10:01", conscience_passed=True,
                      action_was_overridden=False),
                event("CONSCIENCE_RESULT", "10:10:02", attempt_index=1, conscience_passed=False,
                      action_was_overridden=True, entropy_passed=False),
                event("ACTION_RESULT", "10:10:03", action_executed="speak", success=False)],
                task_id="discord_42"),
            trace("r3-" + tag, b, d2, [
                event("DMA_RESULTS", "10:20:00", csdma_plausibility_score=0.9,
                      dsdma_domain_alignment=0.8),
                event("ACTION_RESULT", "10:20:01", action_executed="Tool", success=True),
                event("IDMA_RESULT", "10:20:02", idma_fragility_flag=True, idma_phase="late")],
                task_id="discord_wakeup_7", scope="species"),
            trace("r4-" + tag, b, d2, [
                event("IDMA_RESULT", "10:30:00", idma_fragility_flag=True),
                event("DMA_RESULTS", "11:00:00", csdma_plausibility_score=5.0)]),
            trace("s1-" + tag, self.s, d1, [
                event("DMA_RESULTS", "10:40:00", csdma_plausibility_score=0.1)], scope="self"),
        ]
        body = json.dumps({
            "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"}
                       for t in traces],
            "batch_timestamp": DAY + "12:00:00Z", "consent_timestamp": DAY + "09:00:00Z",
            "trace_level": "generic", "trace_schema_version": "2.7.9"}).encode()
        summary = e.receive_and_persist(body, pre_verified=True)
        assert summary["trace_events_inserted"] == 14, summary

    def f(self, **members):
        members.setdefault("window", WINDOW)
        members.setdefault("deployment_domains", [self.d1, self.d2])
        return json.dumps(members)


@pytest.fixture
def node(data_dir, seeds, dsn):
    ed, pq = seeds
    e = p.Engine(dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    return e, Fixture(e)


def stats(e, filter_json, caller=None):
    return json.loads(e.get_repository_statistics(filter_json, caller))


def test_the_rollup_of_the_fixture_member_by_member(node):
    e, fx = node
    s = stats(e, fx.f())
    assert list(s) == ["period", "totals", "scores", "conscience", "actions", "fragility",
                       "by_domain", "sample_count", "evaluated_at_unix_ms", "cache_hit"]
    assert s["period"] == WINDOW
    # The self trace stays unseen without a caller; r4 counts by its IDMA event alone.
    assert s["totals"] == {"traces": 4, "agents": 2, "domains": 2}
    assert s["sample_count"] == 4 and s["cache_hit"] is False
    assert s["scores"]["plausibility"] == {
        "mean": pytest.approx(0.5), "std": pytest.approx(0.2943920288775949), "p50": 0.4,
        "p95": 0.9, "sample_count": 3}
    assert s["scores"]["alignment"] == {
        "mean": pytest.approx(0.6), "std": pytest.approx(0.2), "p50": 0.4, "p95": 0.8,
        "sample_count": 2}
    # r1 passed; r2 failed once, so it did not pass, and overrode once, so it was overridden.
    assert s["conscience"] == {
        "pass_rate": 0.5, "override_rate": 0.5,
        "by_check": {"coherence": {"pass_rate": 1, "sample_count": 1},
                     "entropy": {"pass_rate": 0.5, "sample_count": 2},
                     "epistemic_humility": {"pass_rate": 1, "sample_count": 1},
                     "optimization_veto": {"pass_rate": 1, "sample_count": 1}},
        "sample_count": 2}
    assert list(s["conscience"]["by_check"]) == ["coherence", "entropy", "epistemic_humility",
                                                 "optimization_veto"]
    assert s["actions"] == {"distribution": {"speak": pytest.approx(2 / 3),
                                             "tool": pytest.approx(1 / 3)},
                            "success_rate": pytest.approx(2 / 3), "sample_count": 3}
    # r4 is a fragility row without a phase: in the divisor of the phase shares only.
    assert s["fragility"] == {"fragile_trace_rate": pytest.approx(2 / 3),
                              "phase_distribution": {"early": pytest.approx(1 / 3),
                                                     "late": pytest.approx(1 / 3)},
                              "sample_count": 3}
    assert s["by_domain"] == [
        {"domain": fx.d1, "traces": 2, "avg_plausibility": pytest.approx(0.3),
         "avg_alignment": 0.4, "sample_count": 2},
        {"domain": fx.d2, "traces": 2, "avg_plausibility": 0.9, "avg_alignment": 0.8,
         "sample_count": 1}]


def test_each_filter_narrows_the_traces(node):
    e, fx = node
    cases = [
        # filter members, traces
        ({"agent_id_hashes": [fx.b]}, 2),
        ({"agent_id_hashes": []}, 4),                 # an empty list sets no restriction
        ({"deployment_domains": [fx.d1]}, 2),
        ({"cohort_scope_in": ["species"]}, 1),
        ({"task_classes": ["qa_eval"]}, 1),
        ({"task_classes": ["discord"]}, 1),           # r3's task id names a wakeup
        ({"task_classes": ["wakeup_ritual"]}, 1),
        ({"task_classes": ["other"]}, 0),             # r4 has no task id
        ({"task_classes": ["qa_eval", "discord"]}, 2),
        ({"fragility_only": True}, 2),                # r3 and r4; r1's flag is false
        ({"task_classes": ["wakeup_ritual"], "fragility_only": True}, 1),
        ({"window": {"since": DAY + "10:15:00Z", "until": DAY + "10:25:00Z"}}, 1),
    ]
    for members, traces in cases:
        assert stats(e, fx.f(**members))["totals"]["traces"] == traces, members
    # The node's signer sees its self-scoped trace too; a stranger sees only the public ones.
    assert stats(e, fx.f(), "node-signer")["totals"]["traces"] == 5
    assert stats(e, fx.f(), "someone-else")["totals"]["traces"] == 4


def test_a_repeated_request_is_served_from_the_cache(node):
    e, fx = node
    first = stats(e, fx.f(agent_id_hashes=[fx.a, fx.b]))
    again = stats(e, fx.f(agent_id_hashes=[fx.a, fx.b]))
    assert first["cache_hit"] is False and again["cache_hit"] is True
    assert again == dict(first, cache_hit=True)  # evaluated_at_unix_ms included
    # Another list order or another caller scope is another entry.
    assert stats(e, fx.f(agent_id_hashes=[fx.b, fx.a]))["cache_hit"] is False
    assert stats(e, fx.f(agent_id_hashes=[fx.a, fx.b]), "node-signer")["cache_hit"] is False
    # The array form of the same filter is the same request.
    array = json.dumps([WINDOW, [fx.a, fx.b], [fx.d1, fx.d2], [], [], False])
    assert stats(e, array)["cache_hit"] is True
    # Bounds that differ below the millisecond are the same entry: the answer is the first
    # request's, its period included (computed afresh, r4's score at 11:00 would count).
    finer = {"since": DAY + "10:00:00.0001Z", "until": DAY + "11:00:00.0009Z"}
    served = stats(e, fx.f(agent_id_hashes=[fx.a, fx.b], window=finer))
    assert served == dict(first, cache_hit=True)


def test_an_empty_window_gives_zeros_and_the_four_checks(node):
    e, fx = node
    s = stats(e, fx.f(window={"since": DAY + "12:00:00Z", "until": DAY + "13:00:00Z"}))
    zero = {"mean": 0, "std": 0, "p50": 0, "p95": 0, "sample_count": 0}
    assert s["totals"] == {"traces": 0, "agents": 0, "domains": 0}
    assert s["scores"] == {"plausibility": zero, "alignment": zero}
    assert s["conscience"]["by_check"] == {
        name: {"pass_rate": 0, "sample_count": 0}
        for name in ("coherence", "entropy", "epistemic_humility", "optimization_veto")}
    assert (s["actions"]["distribution"], s["fragility"]["phase_distribution"],
            s["by_domain"]) == ({}, {}, [])


DECODE = "RepositoryFilter JSON decode: "


@pytest.mark.parametrize("filter_json, detail", [
    ("{}", "missing field `window`"),
    ('{"window": %s, "agent_id_hashes": null}' % json.dumps(WINDOW), "invalid type: null"),
    ('{"window": %s, "task_classes": ["bogus"]}' % json.dumps(WINDOW), "unknown variant `bogus`"),
    ('{"window": %s, "window": %s}' % (json.dumps(WINDOW), json.dumps(WINDOW)),
     "duplicate field `window`"),
    ("[%s]" % json.dumps(WINDOW), "struct RepositoryFilter with 6 elements"),
    ('{"window": %s} x' % json.dumps(WINDOW), "trailing characters"),
])
def test_a_filter_that_does_not_decode_is_a_value_error(filter_json, detail):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(ValueError) as info:
        e.get_repository_statistics(filter_json)
    assert str(info.value).startswith(DECODE) and detail in str(info.value), str(info.value)
