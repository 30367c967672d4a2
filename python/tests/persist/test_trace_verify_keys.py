"""verify_trace against the directory rows of the engine's own store: the signer's live
Ed25519 key decides, a row that is malformed or past its valid_until does not, the post-quantum
members are not read. Ed25519 signatures are made by PyNaCl, an
implementation independent of the engine's."""

import base64
import json

import nacl.signing
import pytest

import fenra_persist as p
from record_stores import engine_keys, open_store, pqc_verifying_key_b64

AGENT = nacl.signing.SigningKey(bytes([7]) * 32)
AGENT_B64 = base64.b64encode(bytes(AGENT.verify_key)).decode()


def signed_bytes(t):
    """The nine-field layout of a 2.7.0 trace in Python's json.dumps form."""
    shape = {k: t[k] for k in ("trace_id", "thought_id", "agent_id_hash", "started_at",
                               "completed_at", "trace_level", "trace_schema_version",
                               "components")}
    shape["task_id"] = None
    return json.dumps(shape, sort_keys=True, separators=(",", ":")).encode()


def trace(key_id, **changes):
    """A 2.7.0 trace signed by AGENT over its nine-field layout in Python's json.dumps form."""
    t = {
        "trace_id": "t-1", "thought_id": "th-1", "agent_id_hash": "ah",
        "started_at": "2026-01-01T00:00:00Z", "completed_at": "2026-01-01T00:00:01Z",
        "trace_level": "generic", "trace_schema_version": "2.7.0",
        "components": [{"component_type": "observation", "event_type": "THOUGHT_START",
                        "timestamp": "2026-01-01T00:00:00Z", "data": {"note": "caf\u00e9"}}],
        "signature": "", "signature_key_id": key_id,
    }
    t["signature"] = base64.b64encode(AGENT.sign(signed_bytes(t)).signature).decode()
    t.update(changes)
    return t


@pytest.fixture(params=["file", "postgres"])
def keyed(request, data_dir, tmp_path):
    store = open_store(request.param, tmp_path / "store")
    done = ("c2ln", "2026-01-01T00:00:00Z")  # post-quantum half complete: the sweep passes by
    store.key("agent", AGENT_B64, pqc=done)
    store.key("expired", AGENT_B64, valid_until="2025-01-01T00:00:00+00:00", pqc=done)
    # 44 characters that decode to 33 bytes, and 32 bytes that are no curve point (y = 2).
    store.key("too-long", "A" * 44, pqc=done)
    store.key("off-curve", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", pqc=done)
    # The post-quantum half of AGENT's traces is made by the engine's own ML-DSA-65 key, whose
    # verifying key comes from the independently generated vectors.
    store.key("agent-pqc", AGENT_B64, mldsa_b64=pqc_verifying_key_b64(), pqc=done)
    ed, pq = engine_keys(tmp_path)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield store, e
    e.close_blocking()


CASES = [
    ("live key", trace("agent"), None),
    ("classical only, corrupt post-quantum half",
     trace("agent", signature_ml_dsa_65="bm90IGEgc2lnbmF0dXJl", pqc_key_id="agent"), None),
    ("past valid_until", trace("expired"), "verify_unknown_key"),
    ("stored key of 33 bytes", trace("too-long"), "verify_invalid_signature"),
    ("stored key off the curve", trace("off-curve"), "verify_invalid_signature"),
    # The stored key is judged before the trace's own version.
    ("malformed key before version", trace("too-long", trace_schema_version="9.9"),
     "verify_invalid_signature"),
    ("edited", trace("agent", thought_id="th-2"), "verify_signature_mismatch"),
]


@pytest.mark.parametrize("name, t, token", CASES, ids=[c[0] for c in CASES])
def test_the_live_stored_key_decides(keyed, name, t, token):
    store, e = keyed
    if token is None:
        assert e.verify_trace(json.dumps(t)) == {"verified": True, "schema_version": "2.7.0"}
    else:
        with pytest.raises(ValueError) as refused:
            e.verify_trace(json.dumps(t))
        assert str(refused.value) == token
    # Trailing white space is allowed, trailing text is not.
    assert e.verify_trace(json.dumps(trace("agent")) + " \t\r\n") == {
        "verified": True, "schema_version": "2.7.0"}
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: "):
        e.verify_trace(json.dumps(trace("agent")) + "x")


def batch(t):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": "generic"}],
        "batch_timestamp": "2026-03-01T12:00:00Z", "consent_timestamp": "2026-03-01T09:00:00Z",
        "trace_level": "generic", "trace_schema_version": "2.7.0"}).encode()


def test_ingest_takes_what_verify_trace_takes_and_asks_the_post_quantum_half_too(keyed):
    _, e = keyed
    classical = trace("agent")
    hybrid = dict(classical, pqc_key_id="agent-pqc", signature_ml_dsa_65=base64.b64encode(
        e.local_pqc_sign(signed_bytes(classical) + base64.b64decode(classical["signature"])))
        .decode())
    for t in (classical, hybrid):
        assert e.verify_trace(json.dumps(t))["verified"] is True
    # Ingest verifies both halves: the classical-only trace is refused, the hybrid one stored.
    with pytest.raises(ValueError) as refused:
        e.receive_and_persist(batch(classical))
    assert "verify_hybrid_required" in str(refused.value)
    counts = e.receive_and_persist(batch(hybrid))
    assert (counts["signatures_verified"], counts["trace_events_inserted"]) == (1, 1)


def test_an_unreadable_directory_is_an_invalid_signature_and_the_engine_stays_usable(keyed):
    store, e = keyed
    store.run(f"ALTER TABLE {store.table('federation_keys')} RENAME TO keys_away")
    with pytest.raises(ValueError) as refused:
        e.verify_trace(json.dumps(trace("agent")))
    assert str(refused.value) == "verify_invalid_signature"
    store.run(f"ALTER TABLE {store.table('keys_away')} RENAME TO federation_keys")
    assert e.verify_trace(json.dumps(trace("agent")))["verified"] is True
