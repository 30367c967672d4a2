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


def test_a_signed_self_declaration_is_written_locally_and_waits_for_its_subject(server_nodes):
    """The hybrid signature over the raw body is the only authority; each refusal answers before
    anything is stored; a good declaration is one unsigned local row that waits for its subject's
    signature before it enters the mesh, logged, and answered 200."""
    from test_server_self_login import Key, database, register, signed_call

    subject, other = Key("subject-aaaaaaaaaa", 21), Key("other-bbbbbbbbbb", 22)
    node = server_nodes("age")
    register(node, subject, other)
    path = "/v1/safety/age-assurance"
    good = json.dumps({"subject_key_id": subject.key_id, "band": "adult"}).encode()

    def local_rows():
        with database(node) as db:
            return db.execute(
                "SELECT attestation_id, attesting_key_id, attested_key_id, tier, "
                "scrub_signature_classical, attestation_envelope FROM federation_attestations "
                "WHERE attesting_key_id = ?", (subject.key_id,)).fetchall()

    forged = dict(subject.headers(good))
    forged["x-fenra-signature-ed25519"] = other.headers(good)["x-fenra-signature-ed25519"]
    refused = [
        # headers, body, status, error (prefix)
        (forged, good, 401, "signature: "),
        # the signature covers the body exactly: one more space fails it
        ({**subject.headers(good)}, good + b" ", 401, "signature: "),
        ({"x-fenra-signing-key-id": "subj\u00e9ct"}, good, 401,
         "missing x-fenra-signing-key-id"),
        (None, json.dumps({"subject_key_id": subject.key_id, "band": 7}).encode(), 400,
         "bad request: "),
        (None, b'{"subject_key_id": "x"', 400, "bad request: "),
        (other.headers(good), good, 403,
         "age assurance must be signed by the subject or an admitted occurrence of it"),
        (None, json.dumps({"subject_key_id": subject.key_id, "band": "adult",
                           "level": "government"}).encode(), 400,
         "only self-declared level is supported via this route; "),
    ]
    for headers, body, status, error in refused:
        if headers is None:
            headers = subject.headers(body)
        headers = {k: v.encode("utf-8").decode("latin-1") for k, v in headers.items()}
        got, answer = node.call_json("POST", path, body,
                                     {"Content-Type": "application/json", **headers})
        assert got == status and answer["error"].startswith(error), (error, answer)
    assert local_rows() == []

    status, answer = signed_call(node, subject, path, good)
    assert status == 200, answer
    assert list(answer) == ["attestation_id", "dimension"]
    assert answer["dimension"] == "age_self_declared:band:adult:v1"
    [(row_id, attesting, attested, tier, signature, envelope)] = local_rows()
    assert (row_id, attesting, attested, tier) == (
        answer["attestation_id"], subject.key_id, subject.key_id, "local")
    assert not signature  # the node never signs in the subject's place
    assert json.loads(envelope)["dimension"] == answer["dimension"]

    # A second declaration on the same dimension replaces the waiting row.
    status, again = signed_call(node, subject, path, good)
    assert status == 200 and len(local_rows()) == 1

    node.stop()
    logs = "".join(p.read_text(errors="replace")
                   for p in (node.home / "logs").glob("fenra-server.log*"))
    waiting = [line for line in logs.splitlines()
               if "age assurance row awaits its subject's signer before entering the mesh" in line]
    assert waiting and f"attestation_id={answer['attestation_id']}" in waiting[0], waiting
    assert f"subject_key_id={subject.key_id}" in waiting[0] and "age_ms=" in waiting[0]


# ---- the engine's call of a host scrubber ----------------------------------------------------


def test_the_engine_runs_its_host_scrubber_on_every_batch_above_generic(data_dir, seeds, tmp_path,
                                                                       capfd):
    """Engine(scrubber=...) hands each ingested batch above generic to the callable, under the
    interpreter lock it takes itself (a busy thread keeps running meanwhile), and refuses the batch
    whole when the callable fails or breaks what it may not change."""
    import sqlite3
    import threading

    import fenra_persist as p

    seen, mode = [], {"now": "egress"}

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class BadCount:
        def __index__(self):
            raise Unprintable()

    def dumps_once_to_bytes(env):
        # The bridge serialises the scrubbed batch with the host's json.dumps: this one answers
        # bytes once, then puts the real one back.
        real = json.dumps

        def fake(*args, **kwargs):
            json.dumps = real
            return b"{}"

        json.dumps = fake
        return env, 0

    returns = {
        "egress": fenra_server.egress_scrub,
        "legacy": lambda env: (env, 3),
        "raises": lambda env: {}["boom"],
        "drops": lambda env: (dict(env, events=env["events"][:-1]), 0),
        "renames": lambda env: (dict(env, trace_schema_version="9", trace_level="generic"), 0),
        "three": lambda env: (env, 0, False),
        "bare": lambda env: env,
        "bad_count": lambda env: (env, BadCount()),
        "dumps_bytes": dumps_once_to_bytes,
        "raises_level": lambda env: (env, 0, False, None, "full_traces"),
        "capital": lambda env: (env, 0, False, None, "Detailed"),
        "lowers": lambda env: (env, 1, False, "m-1", "generic"),
    }

    def scrubber(env):
        seen.append((env["trace_level"], len(env["events"])))
        return returns[mode["now"]](env)

    ed, pq = seeds
    db = tmp_path / "scrub.db"
    e = p.Engine("sqlite:///" + str(db), "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq, scrubber=scrubber)

    def ingest(level, *ids):
        given = envelope(*[simple(i, "2026-03-01T10:00:0%dZ" % n, reasoning=EMAIL)
                           for n, i in enumerate(ids)], level=level)
        for event in given["events"]:
            event["trace"]["trace_level"] = level
        return e.receive_and_persist(json.dumps(given).encode(), pre_verified=True)

    def rows():
        with sqlite3.connect(db) as conn:
            return conn.execute("SELECT COUNT(*) FROM trace_events").fetchone()[0]

    # The egress scrub as the engine's scrubber, with another thread busy: no deadlock, and the
    # scrubber's count is the batch's.
    stop, ticks, out = threading.Event(), [0], {}

    def busy():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=busy)
    spinner.start()
    worker = threading.Thread(target=lambda: out.update(counts=ingest("detailed", "t1", "t2")))
    try:
        worker.start()
        worker.join(timeout=60)  # the watchdog: a deadlock leaves the worker alive
        assert not worker.is_alive(), "the ingest deadlocked on its scrubber"
    finally:
        stop.set()
        spinner.join()
    assert seen == [("detailed", 2)] and out["counts"]["scrubbed_fields"] > 0, out
    assert ticks[0] > 0
    # A generic batch never reaches the callable; the legacy two-element shape is taken.
    assert ingest("generic", "g1")["scrubbed_fields"] == 0 and len(seen) == 1
    mode["now"] = "legacy"
    assert ingest("detailed", "l1")["scrubbed_fields"] == 3
    mode["now"] = "lowers"
    assert ingest("detailed", "w1")["envelopes_processed"] == 1
    stored = rows()

    refused = [
        ("raises", "scrubber call: KeyError: 'boom'"),
        ("drops", "scrubber altered events[] count \u2014 rejected"),
        ("renames", "scrubber altered trace_schema_version \u2014 rejected"),
        ("three", "scrubber return shape: expected (dict, count, ner_ran, model_digest, "
                  "applied_trace_level), the 4-tuple without the level, or the legacy "
                  "(dict, count): TypeError: expected a tuple of size 2, got one of size 3"),
        ("bare", "scrubber return shape: expected (dict, count, ner_ran, model_digest, "
                 "applied_trace_level), the 4-tuple without the level, or the legacy "
                 "(dict, count): TypeError: expected a tuple, got dict"),
        # An exception whose str() itself fails is rendered by its type name alone.
        ("bad_count", "scrubber return shape: expected (dict, count, ner_ran, model_digest, "
                      "applied_trace_level), the 4-tuple without the level, or the legacy "
                      "(dict, count): Unprintable: fields_modified: <exception str() failed>"),
        ("dumps_bytes", "dumps extract: TypeError: expected a str, got bytes"),
        ("raises_level", "scrubber declared applied_trace_level=full_traces but the batch is"
                         + " " * 30 + "labelled detailed \u2014 a scrubber may REDUCE the level it "
                         "treated" + " " * 30 + "content at, never raise it"),
        ("capital", "scrubber declared applied_trace_level=\"Detailed\", which is not a trace "
                    "level (expected generic | detailed | full_traces)"),
    ]
    capfd.readouterr()
    for name, text in refused:
        mode["now"] = name
        with pytest.raises(ValueError) as caught:
            ingest("detailed", "r-" + name, "r2-" + name)
        assert caught.value.args == ("scrub_external",), name
        logged = capfd.readouterr()
        assert f'ingest rejected error="scrub: {text}'.replace('"Detailed"', '\\"Detailed\\"') in (
            logged.out + logged.err), (name, logged.err[-600:])
    assert rows() == stored  # nothing of a refused batch
    e.close_blocking()
