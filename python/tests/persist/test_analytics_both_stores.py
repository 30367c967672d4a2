"""The analytics reads and the trace listings over the same traces on a SQLite file and on
PostgreSQL: the same rows must give the same JSON text from both stores, byte for byte, apart
from the instant an aggregate was computed at. The fixture is the hand-worked one of
test_analytics_reads (under one tag in both stores) and LLM calls of test_lens_doors."""

import json
import uuid

import pytest

import test_analytics_reads as hand
import test_lens_doors as lens
import test_repository_statistics as repo
from record_stores import scratch_postgres_dsn

BASELINE, COMPARISON = hand.window("10:00:00", "10:15:00"), hand.window("10:15:00", "11:00:00")
METRICS = ("csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk",
           "conscience_override_rate")
# Members that say when a row was taken in (and the node's seal over that instant) or an answer
# computed, not what the rows hold: each store took the fixture in at its own instant.
COMPUTED = ("evaluated_at_unix_ms", "cache_hit", "admitted_at", "scrub_timestamp",
            "scrub_signature")


def without_computed(text):
    def drop(value):
        if isinstance(value, dict):
            return {k: drop(v) for k, v in value.items() if k not in COMPUTED}
        if isinstance(value, list):
            return [drop(v) for v in value]
        return value
    return json.dumps(drop(json.loads(text)), separators=(",", ":"), ensure_ascii=False)


def equal_instants_in_one_order(text):
    """A trace's detail lists its events and LLM calls by ascending `ts` and leaves rows of one
    instant in the order the database returns them, which two stores need not share: check the
    `ts` order, then put each run of equal instants in one order so the bytes compare."""
    detail = json.loads(text)
    if detail is None:
        return text
    for member in ("components", "llm_calls"):
        rows = detail[member]
        assert [r["ts"] for r in rows] == sorted(r["ts"] for r in rows), member
        rows.sort(key=lambda r: (r["ts"], json.dumps(r, sort_keys=True)))
    return json.dumps(detail, separators=(",", ":"), ensure_ascii=False)


def first_difference(a, b):
    """Both answers around the first place they differ."""
    a, b = str(a), str(b)
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[max(0, i - 80):i + 80], b[max(0, i - 80):i + 80]


def answers(dsn, seeds):
    """Every read's answer on one store holding the fixture, and the pages of a walk through the
    LLM calls. A process hosts one engine at a time: it is closed before the next store's."""
    e = lens.engine(dsn, seeds)
    try:
        fx = hand.Fixture(e)
        rfx = repo.Fixture(e)
        lens.ingest(e, lens.trace("t1", "2026-03-01T10:00:00Z", [
            lens.llm_call("2026-03-01T10:00:01Z", 0),
            lens.llm_call("2026-03-01T10:00:02Z", 1, status="timeout", model="m-2"),
            lens.llm_call("2026-03-01T10:00:02Z", 2)]),
            lens.trace("t2", "2026-03-01T10:00:00Z", [lens.llm_call("2026-03-01T10:00:02Z", 0)]))
        assert e.count_traces(fx.f()) > 0  # the fixture is there to be read
        got = [(what, read(e)) for what, read in reads(fx) + rollup_reads(fx, rfx)]
        cursor, pages = None, []
        while True:
            page = e.list_llm_calls("{}", cursor, 2, None)
            pages.append(page)
            following = json.loads(page)["next_cursor"]
            if following is None:
                break
            cursor = json.dumps(following)
        got.append((("list_llm_calls pages",), pages))
        return got
    finally:
        e.close()


def reads(fx):
    """(what is read, how) for every read that answers in JSON or a count."""
    out = []
    for caller in (None, "node-signer"):
        for members in ({}, {"agent_id_hash": fx.a}):
            f = fx.f(**members)
            out += [
                (("count_traces", f, caller), lambda e, f=f, c=caller: e.count_traces(f, c)),
                (("count_overrides", f, caller), lambda e, f=f, c=caller: e.count_overrides(f, c)),
                (("count_identity_changes", f, caller),
                 lambda e, f=f, c=caller: e.count_identity_changes(f, c)),
                (("aggregate_audit_chain", f, caller),
                 lambda e, f=f, c=caller: e.aggregate_audit_chain(f, c)),
            ]
        for metric in METRICS:
            out.append((("cross_agent_divergence", metric, caller),
                        lambda e, m=metric, c=caller: e.cross_agent_divergence(fx.d, hand.W, m, c)))
        out += [
            (("conscience_override_rates", caller),
             lambda e, c=caller: e.conscience_override_rates(fx.d, hand.W, c)),
            (("temporal_drift", caller),
             lambda e, c=caller: e.temporal_drift(fx.a, BASELINE, COMPARISON, c)),
            (("aggregate_scoring_factors", caller),
             lambda e, c=caller: without_computed(
                 e.aggregate_scoring_factors(fx.a, hand.W, BASELINE, c))),
            (("list_llm_calls", caller), lambda e, c=caller: e.list_llm_calls("{}", None, 2, c)),
            (("aggregate_llm_costs", caller), lambda e, c=caller: e.aggregate_llm_costs("{}", c)),
            (("aggregate_llm_costs", "window", caller),
             lambda e, c=caller: e.aggregate_llm_costs(
                 '{"time_window":{"since":"2026-03-01T10:00:02Z",'
                 '"until":"2026-03-01T11:00:00Z"},"model":"m-1"}', c)),
            (("list_trace_summaries", caller),
             lambda e, c=caller: without_computed(e.list_trace_summaries("{}", None, 100, c))),
            (("get_trace_detail", caller),
             lambda e, c=caller: equal_instants_in_one_order(
                 without_computed(e.get_trace_detail("t1", c)))),
        ]
    out += [
        (("hash_chain_gaps",), lambda e: e.hash_chain_gaps(fx.a, hand.DAY, None)),
        # Without a caller key both stores read the hourly rollup; with one they fold the
        # agents' traces live.
        (("aggregate_scoring_factors_batch", None),
         lambda e: without_computed(e.aggregate_scoring_factors_batch(
             json.dumps([fx.a, fx.b, fx.a]), hand.W, None, None))),
        (("aggregate_scoring_factors_batch", "node-signer"),
         lambda e: without_computed(e.aggregate_scoring_factors_batch(
             json.dumps([fx.a, fx.b, fx.a]), hand.W, None, "node-signer"))),
    ]
    return out


def rollup_reads(fx, rfx):
    """The corpus rollups: repository statistics under each kind of filter, the corpus shape and
    the scrub statistics, for an anonymous caller and for the node's signer."""
    hour = json.loads(hand.W)
    out = []
    for caller in (None, "node-signer"):
        filters = [rfx.f(**members) for members in (
            {}, {"agent_id_hashes": [rfx.b, rfx.a]}, {"cohort_scope_in": ["species"]},
            {"task_classes": ["discord", "qa_eval"]}, {"fragility_only": True})]
        filters.append(json.dumps({"window": hour, "deployment_domains": [fx.d]}))
        for f in filters:
            out.append((("get_repository_statistics", f, caller),
                        lambda e, f=f, c=caller: without_computed(
                            e.get_repository_statistics(f, c))))
        shape = json.dumps({"time_window": hour, "deployment_domain": fx.d})
        out += [
            (("corpus_shape", caller), lambda e, c=caller: e.corpus_shape(shape, c)),
            (("aggregate_scrub_stats", caller),
             lambda e, c=caller: e.aggregate_scrub_stats(hour["since"], hour["until"], c)),
        ]
    return out


def test_every_read_gives_the_same_bytes_from_both_stores(data_dir, seeds, tmp_path,
                                                         monkeypatch):
    pg_dsn = scratch_postgres_dsn()
    tag = uuid.uuid4()
    monkeypatch.setattr(hand.uuid, "uuid4", lambda: tag)  # one tag for both fixtures
    lite = answers("sqlite:///" + str(tmp_path / "node.db"), seeds)
    pg = answers(pg_dsn, seeds)
    assert [what for what, _ in lite] == [what for what, _ in pg]
    for (what, a), (_, b) in zip(lite, pg):
        assert a == b, (what, first_difference(a, b))
    assert len(lite[-1][1]) == 3  # two full pages of LLM calls, then an empty one
