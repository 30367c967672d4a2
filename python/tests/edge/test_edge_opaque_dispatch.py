"""Inbound dispatch from Python: `Edge.dispatch_inbound_bytes` runs given bytes through the
edge's receive path and answers that frame's outcome word, under the runtime trust threshold of
`Edge.set_trust_threshold` and the resolver of `Edge.install_trust_resolver`. The envelopes
come from a second node in a process of its own, which signs opaque events to this one."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import fenra_edge as fe
from conftest import TESTS_PATH, pythonpath_env
from test_edge_mesh_announce import identity_folder, open_engine

# The signing node: it learns this node's key, queues `count` events to it and prints its own
# key record and the queued envelopes (hex) as JSON.
SIGNER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    folder, target, count = pathlib.Path(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
    engine, key = open_engine(folder, "s", "seed_files")
    engine.register_federation_key(json.dumps({"record": target}))
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0")
    rows = [engine.outbound_status(edge.send_opaque_event(target["key_id"], 5, b"hi").queue_id)
            for _ in range(count)]
    out = {"record": json.loads(engine.lookup_public_key(key)),
           "envelopes": [bytes(row["envelope_bytes"]).hex() for row in rows]}
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


@pytest.fixture
def receiver(data_dir, tmp_path):
    """(edge, signer's key id, envelopes the signer addressed to this node)."""
    engine, key = open_engine(identity_folder(tmp_path / "r"), "r", "seed_files")
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-s")
    made = subprocess.run(
        [sys.executable, "-c", SIGNER, str(identity_folder(tmp_path / "s")),
         engine.lookup_public_key(key), "6"],
        env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr[-4000:]
    out = json.loads(made.stdout.strip().splitlines()[-1])
    engine.register_federation_key(json.dumps({"record": out["record"]}))
    edge = fe.init_edge_runtime(engine, str(tmp_path / "r" / "identity"),
                                listen_addr="127.0.0.1:0")
    yield edge, out["record"]["key_id"], [bytes.fromhex(e) for e in out["envelopes"]]
    edge.close()
    engine.close_blocking()


def test_each_frame_answers_its_own_outcome_under_the_runtime_trust_settings(receiver):
    edge, signer, envelopes = receiver
    asked = []

    def scored(value):
        def resolver(key_id, depth):
            asked.append((key_id, depth))
            if isinstance(value, Exception):
                raise value
            return value
        return resolver

    def outcome(envelope):
        answer = edge.dispatch_inbound_bytes(envelope)
        assert list(answer) == ["outcome"]
        return answer["outcome"]

    assert outcome(b"not an envelope") == "verify_failed"
    assert outcome(envelopes[0]) == "received"
    assert outcome(envelopes[0]) == "verify_failed"  # the same envelope again is a replay
    # (threshold, resolver, word): the threshold switches the short-circuit on; a resolver that
    # raises or answers no number scores 0.0; a score is clamped into 0..1; a negative
    # threshold returns to the configured settings, which drop nothing.
    cases = [
        (0.5, scored(0.1), "trust_short_circuited"),
        (0.5, scored(7.0), "received"),
        (0.5, scored(RuntimeError("down")), "trust_short_circuited"),
        (0.5, scored("high"), "trust_short_circuited"),
        (-1.0, scored(0.0), "received"),
    ]
    for envelope, (threshold, resolver, word) in zip(envelopes[1:], cases):
        edge.set_trust_threshold(threshold)
        edge.install_trust_resolver(resolver)
        asked.clear()
        assert outcome(envelope) == word, (threshold, word)
        assert asked == ([(signer, 0)] if threshold >= 0 else [])


def test_the_trust_controls_refuse_what_they_cannot_hold(receiver):
    edge, _, envelopes = receiver
    for bad in (float("nan"), float("inf"), float("-inf")):
        with pytest.raises(ValueError, match="^trust_threshold must be a finite f64; got "):
            edge.set_trust_threshold(bad)
    with pytest.raises(ValueError, match="got NaN$"):
        edge.set_trust_threshold(float("nan"))
    with pytest.raises(TypeError, match="^install_trust_resolver: callback must be a Python "
                       "callable$"):
        edge.install_trust_resolver(5)
    # None clears the resolver: with the threshold set and nothing to score by, all pass.
    edge.set_trust_threshold(0.9)
    edge.install_trust_resolver(lambda key_id, depth: 0.0)
    edge.install_trust_resolver(None)
    assert edge.dispatch_inbound_bytes(envelopes[0], "lora") == {"outcome": "received"}
    with pytest.raises(TypeError):
        edge.dispatch_inbound_bytes("text")
    edge.close()
    with pytest.raises(RuntimeError, match="Edge is closed"):
        edge.dispatch_inbound_bytes(envelopes[1])
