"""fenra_server.egress_scrub, the scrubber a host hands to the Engine: every trace of a batch
scrubbed at the batch's level, the level really applied reported, and all or nothing: one trace
that fails the scrubber's checks fails the batch with the scrubber's own text."""

import json

import pytest

import fenra_server
from test_lens_doors import batch, simple

EMAIL = "write to ada.lovelace@example.org"


def envelope(*traces, level="detailed"):
    data = json.loads(batch(*traces))
    data["trace_level"] = level
    for event in data["events"]:
        event["trace_level"] = level
    return data


def test_levels_and_the_honest_downgrade():
    cases = [
        # level, applied, something redacted
        ("generic", "generic", False),
        ("detailed", "detailed", True),
        ("full_traces", "detailed", True),  # no named-entity model on this node
    ]
    for level, applied, redacted in cases:
        given = envelope(simple("t1", "2026-03-01T10:00:00Z", reasoning=EMAIL),
                         simple("t2", "2026-03-01T10:00:01Z"), level=level)
        out, modified, ner_ran, digest, applied_level = fenra_server.egress_scrub(given)
        assert (applied_level, ner_ran, digest) == (applied, False, None), level
        assert out["trace_level"] == level  # the label stays; the engine relabels
        assert [e["trace_level"] for e in out["events"]] == [applied, applied]
        text = out["events"][0]["trace"]["components"][0]["data"]["reasoning"]
        assert ("ada.lovelace@example.org" not in text) == redacted, (level, text)
        assert (modified > 0) == redacted
        assert len(out["events"]) == 2


def test_one_failing_trace_fails_the_whole_batch(monkeypatch):
    monkeypatch.setenv("FENRALENS_LEAK_PROBES", "zebra-canary-7\n")
    clean = simple("t1", "2026-03-01T10:00:00Z", reasoning=EMAIL)
    leaking = simple("t2", "2026-03-01T10:00:01Z", reasoning="the zebra-canary-7 walks")
    with pytest.raises(ValueError) as refused:
        fenra_server.egress_scrub(envelope(clean, leaking))
    assert str(refused.value) == (
        "egress_scrub: operator probe matched in scrubbed output (FENRALENS_LEAK_PROBES)")
    assert fenra_server.egress_scrub(envelope(clean))[4] == "detailed"
    # A value json.dumps refuses is not JSON, with the writer's error as its cause; a
    # non-envelope is a scrub failure.
    with pytest.raises(ValueError, match="^envelope is not JSON: ") as refused:
        fenra_server.egress_scrub({"events": {1, 2}})
    assert isinstance(refused.value.__cause__, TypeError)
    with pytest.raises(ValueError) as bad:
        fenra_server.egress_scrub({"events": []})
    assert str(bad.value).startswith("egress_scrub: ")


def test_the_safety_routes_answer_on_a_real_node(server_nodes):
    node = server_nodes("s")
    assert node.call_json("GET", "/v1/safety/age-assurance/k%201") == (
        200, {"key_id": "k 1", "assurance": None})
    status, body = node.call_json("GET", "/v1/safety/status/k1")
    assert status == 200 and body["age_assurance"] is None
    assert body["honesty"]["misdeclaration_routes_to_adjudication"] == "age_assurance_misdeclaration"
    assert node.call_json("GET", "/v1/safety/named-moderator/c1") == (
        200, {"community_key_id": "c1", "fails_secure": True,
              "existence": {"verdict": "quiesce", "hard_case": "community_unmoderated"}})
    status, body = node.call_json("GET", "/v1/safety/watchlist/g1")
    assert status == 200 and body["enables"] == [] and len(body["honesty"]) == 4
    for path in ("/v1/safety/age-assurance", "/v1/safety/watchlist", "/v1/safety/flag",
                 "/v1/safety/reveal"):
        assert node.call_json("POST", path, b"{}") == (
            401, {"error": "missing x-fenra-signing-key-id"}), path
    status, headers, _ = node.call("GET", "/v1/safety/flag")
    assert status == 405 and headers["allow"] == "POST"
