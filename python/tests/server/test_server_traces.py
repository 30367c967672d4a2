"""The trace plane of a real `fenra-server` over HTTP: batches refused before anything is stored,
the body limit ahead of every route, and signed trace receipts checked by an independent
reader (python3-nacl for Ed25519, committed vectors of an independent ML-DSA-65 implementation
for the node's post-quantum key), under concurrent clients."""

import base64
import hashlib
import json
import sqlite3
import threading

from nacl.signing import VerifyKey

from record_stores import PQC_SEED, pqc_verifying_key_b64
from test_lens_doors import batch, simple

INGEST = "/v1/ingest/accord-events"
LIMIT = 2_097_152


def trace_rows(node):
    db = sqlite3.connect(f"file:{node.home / 'data' / 'fenra_engine.db'}?mode=ro", uri=True)
    try:
        return db.execute("SELECT COUNT(*) FROM trace_events").fetchone()[0]
    finally:
        db.close()


def daily_log(node):
    return "".join(p.read_text(errors="replace") for p in (node.home / "logs").glob("fenra-server.log*"))


def signed_by(key_id, trace_id, ts="2026-03-01T10:00:00Z"):
    t = simple(trace_id, ts)
    t["signature_key_id"] = key_id
    t["pqc_key_id"] = key_id + "-pqc"
    t["signature_ml_dsa_65"] = base64.b64encode(b"\0" * 3309).decode()
    return t


def test_batches_are_refused_whole_before_anything_is_stored(server_nodes):
    node = server_nodes("a")
    # Over the limit: 413 from the body reader; at the limit the handler reads it (and the
    # engine refuses it as JSON).
    status, _, _ = node.call("POST", INGEST, b" " * (LIMIT + 1))
    assert status == 413
    at_limit = b'{"events": [' + b" " * (LIMIT - len(b'{"events": ['))
    status, body = node.call_json("POST", "/lens-api/api/v1/accord/events", at_limit)
    assert status == 422 and body["error"] == "schema_malformed_json" and body["detail"]

    cases = [
        # one unknown signer among known-shaped traces stores nothing of the batch
        ("agent-0123456789ab", 401,
         {"error": "verify_unknown_key", "key_id_namespace": "agent_credits"}),
        ("relay-abcdefgh23", 401,
         {"error": "verify_unknown_key", "key_id_namespace": "federation_derive_key_id"}),
        ("Somebody", 401, {"error": "verify_unknown_key", "key_id_namespace": "unrecognized"}),
    ]
    for key_id, status, expected in cases:
        body = batch(signed_by(key_id, "t1"), signed_by(key_id, "t2", "2026-03-01T10:00:01Z"))
        got_status, got = node.call_json("POST", INGEST, body)
        assert (got_status, got) == (status, expected), key_id
    status, body = node.call_json("POST", INGEST, {"events": [], "batch_timestamp": 7})
    assert status == 422 and body["error"].startswith("schema_"), body
    assert trace_rows(node) == 0

    # The receipt agrees: nothing of that agent is held.
    status, body = node.call_json("GET", "/v1/traces/receipt?agent_id_hash=agent-h")
    assert status == 200 and body["data"]["traces"] == 0 and body["data"]["newest"] is None

    node.stop()  # the daily file is complete once the node has stopped
    logs = daily_log(node)
    # Repeated events fold in the log; the first of each kind is written whole.
    assert ("fenra_server::ingest_http: HTTP ingest rejected error=\"schema: malformed JSON: "
            in logs)
    assert ("HTTP ingest rejected error=\"verify: unknown signing key id: agent-0123456789ab\" "
            "kind=verify_unknown_key key_id_namespace=agent_credits status=401") in logs


def register_full(node, record):
    """The capturing engine's hybrid key record, both public keys, in the node's directory."""
    from test_server_self_login import database

    t0 = "2026-01-01T00:00:00+00:00"
    with database(node) as db:
        db.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, "
            "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
            "valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
            "pqc_completed_at, persist_row_hash, admitted_at) VALUES (?, ?, ?, 'hybrid', 'agent', "
            "?, ?, NULL, ?, X'00ff', ?, ?, ?, ?, ?, ?, ?)",
            (record["key_id"], record["pubkey_ed25519_base64"], record["pubkey_ml_dsa_65_base64"],
             record["key_id"], t0, json.dumps(record["registration_envelope"]),
             record["scrub_signature_classical"], record["scrub_signature_pqc"], record["key_id"],
             t0, t0, record["persist_row_hash"], t0))


def test_a_captured_batch_is_taken_over_http_and_acknowledged_by_a_receipt(server_nodes, data_dir,
                                                                           seeds, tmp_path):
    """A trace captured, sealed and signed by a lens client travels as its batch document to a
    real node, which verifies it against the signer's record before storing it whole, and then
    acknowledges it with a signed receipt."""
    import fenra_lens_core as lens
    import fenra_persist as p
    from test_identity_doors import node_key_record

    ed, pq = seeds
    engine = p.Engine("sqlite:///" + str(tmp_path / "agent.db"), "agent-signer",
                      local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                      local_pqc_key_path=pq)
    record = node_key_record(engine, seeds)
    assert engine.apply_replicated_key_record(json.dumps({"record": record})) == '"inserted"'
    copies = tmp_path / "copies"
    copies.mkdir()
    client = lens.LensClient("2026-01-01T00:00:00Z", "generic", local_copy_dir=str(copies))
    base = {"thought_id": "th-http", "timestamp": "2026-01-01T00:00:00Z",
            "agent_id_hash": "agent-http"}
    client.capture_event(dict(base, event_type="THOUGHT_START"))
    assert client.capture_event(dict(base, event_type="ACTION_RESULT"))["outcome"] == (
        "sealed_and_persisted")
    engine.close_blocking()
    [copy] = sorted(copies.iterdir())
    sent = copy.read_bytes()

    node = server_nodes("ingest")
    # Before the signer is known the batch is refused and nothing is held.
    assert node.call_json("POST", INGEST, sent)[0] == 401
    assert trace_rows(node) == 0
    register_full(node, record)
    # One byte of the signed content changed: refused whole, still nothing stored.
    tampered = sent.replace(b'"agent-http"', b'"agent-HTTP"', 1)
    assert tampered != sent
    status, body = node.call_json("POST", INGEST, tampered)
    assert status == 401 and body["error"].startswith("verify_"), body
    assert trace_rows(node) == 0

    status, body = node.call_json("POST", INGEST, sent)
    assert status == 200, body
    assert (body["signatures_verified"], body["trace_events_inserted"]) == (1, 2), body
    assert trace_rows(node) == 2
    status, body = node.call_json("POST", "/lens-api/api/v1/accord/events", sent)
    assert status == 200 and body["trace_events_inserted"] == 0 and body["deduplicated"] > 0
    assert trace_rows(node) == 2

    _, identity = node.call_json("GET", "/v1/identity")
    status, body = node.call_json(
        "GET", "/v1/traces/receipt?agent_id_hash=agent-http&trace_id=th-http&nonce=n1")
    assert status == 200, body
    data = body["data"]
    assert (data["traces"], data["asked_trace_id"], data["holds_trace"], data["nonce"]) == (
        1, "th-http", True, "n1")
    assert data["newest"]["trace_id"] == "th-http"
    manifest = body["signature"]["manifest"]
    assert manifest["sha256"] == hashlib.sha256(receipt_bytes(data)).hexdigest()
    VerifyKey(base64.b64decode(identity["ed25519_pubkey_b64"])).verify(
        json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode(),
        base64.b64decode(body["signature"]["scrub_signature_classical"]))


def receipt_bytes(data):
    """The signed bytes re-created from the parsed record in the fixed member order."""
    order = ["agent_id_hash", "traces", "newest", "asked_trace_id", "holds_trace", "nonce",
             "read_at"]
    record = {k: data[k] for k in order if k in data}
    if record["newest"] is not None:
        n = record["newest"]
        record["newest"] = {k: n[k] for k in ("trace_id", "started_at", "completed_at")}
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode()


def test_receipts_verify_with_an_independent_reader(server_nodes):
    node = server_nodes("b", start=False)
    identity_dir = node.home / "identity"
    identity_dir.mkdir(parents=True, exist_ok=True)
    (identity_dir / "ml_dsa_65.seed").write_bytes(PQC_SEED)
    node.start()
    _, identity = node.call_json("GET", "/v1/identity")
    # The node's ML-DSA-65 key is the one an independent implementation derives from its seed.
    assert identity["ml_dsa_65_pubkey_b64"] == pqc_verifying_key_b64()
    verify_key = VerifyKey(base64.b64decode(identity["ed25519_pubkey_b64"]))

    nonce = "\u00e9" * 128
    queries = [
        ("agent_id_hash=%20ag%C3%A9nt%20&nonce=" + "%C3%A9" * 128,
         {"agent_id_hash": "ag\u00e9nt", "traces": 0, "newest": None, "nonce": nonce}),
        ("agent_id_hash=a&trace_id=t9",
         {"agent_id_hash": "a", "traces": 0, "newest": None, "asked_trace_id": "t9",
          "holds_trace": False}),
    ]
    for query, expected in queries:
        status, body = node.call_json("GET", "/v1/traces/receipt?" + query)
        assert status == 200, body
        data = dict(body["data"])
        read_at = data.pop("read_at")
        assert read_at.endswith("Z") and data == expected
        manifest = body["signature"]["manifest"]
        signed = receipt_bytes(body["data"])
        assert manifest["sha256"] == hashlib.sha256(signed).hexdigest()
        assert manifest["byte_len"] == len(signed)
        assert manifest["kind"] == "fenra:signed-object:v1"
        assert manifest["label"] == "trace-receipt"
        assert manifest["signer_key_id"] == identity["key_id"]
        assert manifest["signed_at"].endswith("+00:00")
        canonical = json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode()
        classical = base64.b64decode(body["signature"]["scrub_signature_classical"])
        verify_key.verify(canonical, classical)
        assert len(base64.b64decode(body["signature"]["scrub_signature_pqc"])) == 3309

    for query, error in [
        ("nonce=x", "`agent_id_hash` query parameter is required"),
        ("agent_id_hash=a&nonce=" + "n" * 129, "`nonce` is limited to 128 characters"),
    ]:
        assert node.call_json("GET", "/v1/traces/receipt?" + query) == (400, {"error": error})


def test_the_shared_bucket_turns_away_the_31st_concurrent_client(server_nodes):
    node = server_nodes("c")
    start = threading.Barrier(31)
    answers = []
    lock = threading.Lock()

    def ask():
        start.wait()
        status, headers, body = node.call("GET", "/v1/traces/receipt?agent_id_hash=a", timeout=30)
        with lock:
            answers.append((status, headers.get("retry-after"), body))

    threads = [threading.Thread(target=ask) for _ in range(31)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    limited = [a for a in answers if a[0] == 429]
    served = [a for a in answers if a[0] == 200]
    assert len(served) + len(limited) == 31, answers
    # At most 30 pass at once; tokens that refilled while clients connected may admit more.
    assert limited, [a[0] for a in answers]
    for status, retry_after, body in limited:
        assert retry_after == "1"
        assert json.loads(body)["error"] in (
            "receipt rate limit \u2014 try again shortly",
            "4: receipts are being signed right now \u2014 try again shortly")


def test_safety_writes_take_no_session_only_a_signature(server_nodes):
    node = server_nodes("d")
    body = json.dumps({"signer_key_id": "m", "community_key_id": "c", "duty": "moderate",
                       "allegation_type": "spam"})
    for headers in ({}, {"Authorization": "Bearer sess:whatever"}):
        assert node.call_json("POST", "/v1/safety/moderation", body, headers) == (
            401, {"error": "missing x-fenra-signing-key-id"})
    signed = {"x-fenra-signing-key-id": "nobody-abcdefgh23",
              "x-fenra-signature-ed25519": base64.b64encode(b"\0" * 64).decode()}
    assert node.call_json("POST", "/v1/safety/moderation", "not json", signed) == (
        401, {"error": "signature: verify_unknown_key"})


def test_the_conformance_declaration_follows_the_configuration_row(server_nodes):
    node = server_nodes("e")
    status, body = node.call_json("GET", "/v1/federation/conformance")
    assert status == 200
    assert (body["profiles"], body["declared_by_config"]) == (["VRP", "VRC", "VRS"], False)
    assert body["build_profiles"] == ["VRP", "VRC", "VRS"] and body["capabilities"] == []
    node.stop()
    node.configure("node.conformance_profiles", [" vrs ", "VRP"])
    node.start()
    status, body = node.call_json("GET", "/v1/federation/conformance")
    assert (status, body["profiles"], body["declared_by_config"]) == (200, ["VRP", "VRS"], True)
