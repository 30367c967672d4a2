"""Engine.aggregate_scoring_factors_stream and the ScoringFactorStream it returns: the batch sweep
computed at call time (its cache and hourly rollup shared with aggregate_scoring_factors_batch),
agents without traces in the window left out and counted, and the texts replayed through one
cursor by `async for` and `for`, on a SQLite file, SQLite in memory and PostgreSQL (the
hand-worked fixture of test_analytics_reads)."""

import asyncio
import json
import sys

import pytest

import fenra_persist as p
from test_analytics_reads import W, node  # noqa: F401  (the fixture)

SUMMARY = ["emitted", "skipped", "aborted", "cache_hit", "evaluated_at_unix_ms"]


def summary(stream):
    out = json.loads(stream.summary())
    assert list(out) == SUMMARY and out["aborted"] is False
    return out


async def drain(stream, stop_after=None):
    """The texts `async for` hands out, leaving the loop after `stop_after` of them."""
    out = []
    async for text in stream:
        out.append(text)
        if stop_after is not None and len(out) == stop_after:
            break
    return out


def test_the_signature_and_a_stream_python_cannot_make():
    assert p.Engine.aggregate_scoring_factors_stream.__text_signature__ == (
        "($self, agent_id_hashes_json, window_json, baseline_window_json=None, "
        "caller_occurrence_key_id=None)")
    with pytest.raises(TypeError):
        p.ScoringFactorStream()


@pytest.mark.parametrize("args,text", [
    (("{}", W), "agent_id_hashes decode: "),
    (('["a", 1]', W), "agent_id_hashes decode: "),
    (("[]", "{"), "TimeWindow decode: "),
    (("[]", W, "[]"), "baseline TimeWindow decode: "),
])
def test_an_argument_that_does_not_decode_raises_from_the_call(node, args, text):  # noqa: F811
    e, _ = node
    with pytest.raises(ValueError) as refused:
        e.aggregate_scoring_factors_stream(*args)
    assert str(refused.value).startswith(text) and len(str(refused.value)) > len(text)
    stream = e.aggregate_scoring_factors_stream("[]", W)  # the engine goes on
    assert len(stream) == 0 and list(stream) == []


def test_an_empty_request_yields_nothing_and_a_zero_summary(node):  # noqa: F811
    e, _ = node
    stream = e.aggregate_scoring_factors_stream("[]", W, None, None)
    assert len(stream) == 0
    assert summary(stream) == {"emitted": 0, "skipped": 0, "aborted": False, "cache_hit": False,
                               "evaluated_at_unix_ms": 0}
    with pytest.raises(StopAsyncIteration):
        asyncio.run(stream.__anext__())
    assert list(stream) == []


@pytest.mark.parametrize("caller", [None, "someone"])
def test_agents_without_traces_are_skipped_and_the_rest_keep_request_order(node, caller):  # noqa: F811
    e, fx = node
    # Without a caller the fleet request reads the rollup, where the self-scoped agent counts
    # nothing; with one, an unknown agent has no traces either way.
    hashes = [fx.a, fx.s, fx.b] if caller is None else [fx.a, "no-such-agent", fx.b]
    batch = json.loads(e.aggregate_scoring_factors_batch(json.dumps(hashes), W, None, caller))
    stream = e.aggregate_scoring_factors_stream(json.dumps(hashes), W, None, caller)
    final = summary(stream)  # final before the first item is handed out
    texts = asyncio.run(drain(stream))
    assert [json.loads(t)["agent_id_hash"] for t in texts] == [fx.a, fx.b]
    assert [json.loads(t)["trace_count"] for t in texts] == [4, 2]
    assert final["emitted"] == 2 and final["skipped"] == 1
    assert len(stream) == 2 and summary(stream) == final
    # The batch computed the same sweep first, so the stream was served from its cache.
    assert final["cache_hit"] is True
    assert final["evaluated_at_unix_ms"] == batch[0]["evaluated_at_unix_ms"]
    assert all(json.loads(t)["cache_hit"] for t in texts)


def test_one_cursor_serves_both_protocols_and_an_early_break_leaves_the_rest(node):  # noqa: F811
    e, fx = node
    hashes = [fx.a, fx.b, fx.a, fx.b]
    stream = e.aggregate_scoring_factors_stream(json.dumps(hashes), W, None, "someone")
    assert summary(stream)["cache_hit"] is False
    before = sys.getrefcount(stream)
    first = asyncio.run(drain(stream, stop_after=1))
    assert sys.getrefcount(stream) == before  # the loop left nothing holding the stream
    second = next(stream)
    rest = asyncio.run(drain(stream))
    handed = first + [second] + rest
    assert [json.loads(t)["agent_id_hash"] for t in handed] == hashes
    assert len(stream) == 4
    # Exhausted stays exhausted, in both protocols.
    assert list(stream) == [] and asyncio.run(drain(stream)) == []
    with pytest.raises(StopIteration):
        next(stream)
    # The same request again is served from the cache; every awaitable was resolved before it
    # was handed out.
    again = e.aggregate_scoring_factors_stream(json.dumps(hashes), W, None, "someone")

    async def one():
        future = again.__anext__()
        assert future.done()
        return await future

    assert json.loads(asyncio.run(one()))["agent_id_hash"] == fx.a
    assert summary(again)["cache_hit"] is True
    assert summary(again)["evaluated_at_unix_ms"] == json.loads(first[0])["evaluated_at_unix_ms"]


def test_a_closed_engine_refuses_before_decoding(data_dir):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    with pytest.raises(p.EngineClosed):
        e.aggregate_scoring_factors_stream("not json", W)
