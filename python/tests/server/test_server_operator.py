"""The operator acts of a real node that read its own standing and record the reader's decisions
(GET /v1/admin/self, POST /v1/admin/reader/{honour,decline}), the node's own key record
(GET /v1/federation/self-key-record), and the owner's replication consent, trace erasure and
adoption of a scrubbed key record (POST /v1/federation/consent, /erase-agent-traces,
/adopt-scrubbed). Who may call them, what each answers,
and that a refused act records nothing. The owned node, its delegations and its
evidence rows are those of the administration tests (written straight into its store)."""

import json
import sqlite3

from signin_rows import bearer, sign_in
from test_server_admin import (OWNER, Evidence, engine_db, hard_cases, node_key,  # noqa: F401
                               owned, post, refusal_of, self_act)

DECISION_ROUTES = ["/v1/admin/reader/honour", "/v1/admin/reader/decline"]


def self_view(node, token):
    return node.call_json("GET", "/v1/admin/self", headers=bearer(token) if token else {})


def test_only_the_owners_session_on_an_owned_node_reaches_the_routes(owned, server_nodes):
    before = hard_cases(owned)
    callers = [(None, (401, "session_absent", "admin.refusal.session_absent")),
               ("sess:forged", (401, "session_invalid", "admin.refusal.session_invalid")),
               (owned.authority, (403, "not_owner", "admin.refusal.not_owner"))]
    for token, want in callers:
        assert refusal_of(self_view(owned, token)) == want, token
        for path in DECISION_ROUTES:
            body = {"judgement_id": "q", "delegation_id": "serve-owner", "reason": "r"}
            assert refusal_of(post(owned, path, body, token)) == want, (path, token)
    assert hard_cases(owned) == before

    unowned = server_nodes("b")
    want = (403, "node_unowned", "admin.refusal.node_unowned")
    assert refusal_of(self_view(unowned, None)) == want
    for path in DECISION_ROUTES:
        assert refusal_of(post(unowned, path, {})) == want


def test_the_self_view_folds_each_axis_and_lists_the_owners_serve_grants(owned):
    status, view = self_view(owned, owned.root)
    assert status == 200, view
    assert list(view) == sorted(view) and "unreadable_axes" not in view
    assert (view["tier"], view["source_locale"], view["node_key_id"]) == ("S", "en", owned.key)
    assert list(view["standings"]) == ["accepting", "legal_compulsion", "load_shed"]
    for axis, standing in view["standings"].items():
        assert (standing["axis"], standing["standing"]) == (axis, "never_declared")
        assert standing["counts"] == {"declarations": 0, "lifts": 0}
    assert view["partition"]["id"] == "admin.self.partition"
    assert view["distinct_zeroes"] == {
        "id": "admin.self.distinct_zeroes",
        "text": "Three of the four standings are zeroes and they mean different things: never "
                "declared, declared and lifted, and could not be read. Render them differently."}
    # The owner's serve grant is listed; a third party's one with the same scope is not.
    assert view["owner_delegations_error"] is None
    assert view["owner_delegations"] == [{
        "asserted_at": "2026-01-01T00:00:07+00:00", "cohort_scope": "federation",
        "delegation_id": "serve-owner", "issuer_key_id": OWNER, "owner_binding": False,
        "scope": "infra:serve", "subject_key_id": owned.key}]

    assert self_act(owned, "shed", {"delegation_id": "serve-owner", "reason": "load"})[0] == 200
    status, view = self_view(owned, owned.root)
    shed = view["standings"]["load_shed"]
    assert (status, shed["standing"], shed["reason"]) == (200, "in_force", "load")
    assert view["standings"]["accepting"]["standing"] == "never_declared"

    status, headers, body = owned.call("HEAD", "/v1/admin/self", headers=bearer(owned.root))
    assert (status, body) == (200, b"")
    status, headers, body = owned.call("POST", "/v1/admin/self", "{}", bearer(owned.root))
    assert status == 405 and sorted(headers["allow"].split(",")) == ["GET", "HEAD"]
    assert owned.call("GET", "/v1/admin/reader/honour", headers=bearer(owned.root))[0] == 405


def write_judgements(node):
    node.stop()
    e = Evidence(node)
    e.attest("q-withheld", "stranger", "suspect", "scores",
             {"dimension": "quarantine:withheld:v1", "quarantines_key_id": "suspect",
              "community_id": "c", "delegation_id": "d", "grounds": "spam"},
             "2026-02-01T00:00:00+00:00")
    e.attest("q-subjectless", "stranger", "suspect", "scores",
             {"dimension": "quarantine:withheld:v1", "quarantines_key_id": "",
              "community_id": "c", "delegation_id": "d", "grounds": "spam"},
             "2026-02-02T00:00:00+00:00")
    e.write()
    node.start()
    node.root = sign_in(node, "wa-root", "pw")


def test_a_decision_is_recorded_once_and_answered_with_the_fold_after_it(owned):
    write_judgements(owned)
    body = {"judgement_id": " q-withheld ", "delegation_id": "serve-owner", "reason": "not spam"}
    status, reply = post(owned, "/v1/admin/reader/decline", body, owned.root)
    assert status == 200, reply
    assert list(reply) == sorted(reply)
    assert (reply["op"], reply["tier"], reply["outcome"], reply["refused"]) == (
        "reader_decline", "R", "declined", False)
    assert (reply["judgement_id"], reply["subject_key_id"], reply["delegation_id"]) == (
        "q-withheld", "suspect", "serve-owner")
    assert reply["message"]["id"] == "admin.reader.decision.declined"
    assert reply["required_scope"] == "infra:serve"
    standing = reply["standing"]
    assert {j["judgement_id"]: (j["decision"], j["honoured"])
            for j in standing["judgements"]} == {"q-withheld": ("declined", False),
                                                 "q-subjectless": ("undecided_unsubscribed",
                                                                   False)}
    # A decline is the reader's; the node's serve paths still withhold.
    assert standing["node_fold"]["state"] == "withheld"
    assert "not spam" not in json.dumps(standing)

    rows = [r for r in hard_cases(owned) if r[1] == "admin_action:reader_decline"]
    assert len(rows) == 1 and rows[0][0] == reply["event_id"] and rows[0][2] == "suspect"
    detail = json.loads(rows[0][3])
    assert detail == {"op": "reader_decline", "delegation_id": "serve-owner",
                      "reason": "not spam", "judgement_id": "q-withheld",
                      "judgement_signer_key_id": "stranger",
                      "judgement_dimension": "quarantine:withheld:v1", "decision": "declined"}

    status, reply = post(owned, "/v1/admin/reader/honour", body, owned.root)
    assert (status, reply["outcome"], reply["message"]["id"]) == (
        200, "honoured", "admin.reader.decision.honoured_explicit")
    assert reply["event_id"].startswith("admin_action:reader_honour:suspect:")
    decisions = {j["judgement_id"]: j["decision"] for j in reply["standing"]["judgements"]}
    assert decisions["q-withheld"] == "honoured_explicit"


def test_a_refused_decision_records_nothing(owned):
    write_judgements(owned)
    ok = {"judgement_id": "q-withheld", "delegation_id": "serve-owner", "reason": "r"}
    cases = [
        ("{", (400, "bad_request", "admin.refusal.bad_request")),
        ({"judgement_id": "q-withheld", "reason": "r"},
         (400, "bad_request", "admin.refusal.bad_request")),
        ('{"judgement_id": "a", "judgement_id": "b", "delegation_id": "x", "reason": "r"}',
         (400, "bad_request", "admin.refusal.bad_request")),
        (["q-withheld", "serve-owner"], (400, "bad_request", "admin.refusal.bad_request")),
        # The reason before the authority, the authority before the judgement.
        (dict(ok, reason="  ", delegation_id="serve-third"),
         (400, "attribution_absent", "admin.refusal.reason_absent")),
        (dict(ok, delegation_id="serve-third", judgement_id="nothing-here"),
         (403, "authority_not_the_owner", "admin.refusal.authority_not_the_owner")),
        (dict(ok, judgement_id="nothing-here"),
         (404, "judgement_unresolved", "admin.refusal.judgement_unresolved")),
        (dict(ok, judgement_id="serve-owner"),
         (400, "not_a_judgement", "admin.refusal.not_a_judgement")),
        (dict(ok, judgement_id="q-subjectless"),
         (400, "judgement_subjectless", "admin.refusal.judgement_subjectless")),
    ]
    before = hard_cases(owned)
    for path in DECISION_ROUTES:
        for body, want in cases:
            raw = isinstance(body, str)
            assert refusal_of(post(owned, path, body, owned.root, raw=raw)) == want, (path, body)
    assert hard_cases(owned) == before
    # The array form of the same body is accepted.
    status, reply = post(owned, "/v1/admin/reader/honour", ["q-withheld", "serve-owner", "r"],
                         owned.root)
    assert status == 200, reply


def key_row(node, key_id):
    with sqlite3.connect(engine_db(node)) as db:
        return db.execute("SELECT * FROM federation_keys WHERE key_id = ?", (key_id,)).fetchone()


def test_adopt_scrubbed_takes_only_an_authoritys_record_from_the_owner(owned, server_nodes):
    from test_two_nodes_community_blob import signed_record_of

    record = signed_record_of(engine_db(owned), owned.key)
    row = key_row(owned, owned.key)
    path = "/v1/federation/adopt-scrubbed"
    assert post(owned, path, {"record": record}) == (401, {"error": "missing bearer session token"})
    assert post(owned, path, {"record": record}, owned.authority) == (
        403, {"error": "federation peering requires the owner (SYSTEM_ADMIN) role"})
    status, body = post(owned, path, record, owned.root)
    assert status == 400 and body["error"].startswith("bad request: missing field `record`"), body
    # The node's own self-signed record is no scrub: the engine refuses it, the row stays.
    status, body = post(owned, path, {"record": record}, owned.root)
    assert status == 400, body
    assert body["error"].startswith("adopt-scrubbed rejected for %s: " % owned.key), body
    assert "granting-authority record" in body["error"]
    assert key_row(owned, owned.key) == row
    assert owned.call("GET", path, headers=bearer(owned.root))[0] == 405

    unowned = server_nodes("b")
    assert post(unowned, path, {"record": record}) == (403, {"error": (
        "this node has no responsible party (owner-binding) \u2014 adopt-scrubbed refused. Claim "
        "ownership first via POST /v1/setup/root.")})


def grants_toward(node, peer):
    with sqlite3.connect(engine_db(node)) as db:
        return db.execute("SELECT attestation_id, attestation_envelope FROM "
                          "federation_attestations WHERE attested_key_id = ? ORDER BY "
                          "attestation_id", (peer,)).fetchall()


def test_consent_toward_an_admitted_peer_is_authored_once(owned, server_nodes):
    path = "/v1/federation/consent"
    peer = "peer-node"
    request = {"peer_key_id": peer, "attestation_prefixes": [" trace:", "trace:", ""]}
    # Not yet admitted: refused after the scope checks, nothing written.
    assert post(owned, path, request, owned.root) == (400, {"error": (
        "peer_key_id 'peer-node' is not an admitted federation key \u2014 register it first "
        "(POST /v1/federation/peering) before consenting to replicate to it")})
    owned.stop()
    e = Evidence(owned)
    e.key(peer, "node")
    e.write()
    owned.start()
    root = sign_in(owned, "wa-root", "pw")
    refusals = [
        (None, 401, "missing bearer session token"),
        (owned.authority, 401, "invalid or expired session"),  # sessions end with the serve
        (sign_in(owned, "wa-auth", "pw"), 403,
         "federation peering requires the owner (SYSTEM_ADMIN) role"),
        (root, 400, "consent must name an explicit scope: `attestation_prefixes` is empty "
                    "(e.g. [\"capacity:\"] or [\"trace:\"])"),
    ]
    for token, status, error in refusals:
        assert post(owned, path, {"peer_key_id": peer, "attestation_prefixes": ["  "]},
                    token) == (status, {"error": error})
    assert post(owned, path, dict(request, audience="public"), root) == (400, {"error": (
        "audience public is not one of the closed cohort_scope values "
        "(self/family/community/affiliations/species/biosphere/federation)")})
    for bad in ['{"peer_key_id": 5}', '{"attestation_prefixes": ["trace:"]}',
                '{"peer_key_id": "a", "peer_key_id": "b"}', '{"peer_key_id": "a"} x',
                '{"peer_key_id": "a", "restrictions": [{"op": "nope"}]}']:
        status, body = post(owned, path, bad, root, raw=True)
        assert status == 400 and body["error"].startswith("bad request: "), (bad, body)
    assert grants_toward(owned, peer) == []

    status, first = post(owned, path, request, root)
    assert status == 200, first
    assert list(first) == ["consented", "peer_key_id", "grant_attestation_id",
                           "grant_content_hash", "freshly_emitted", "attestation_prefixes",
                           "audience", "analyze_grant_attestation_id", "reconciler_note"]
    assert (first["consented"], first["freshly_emitted"], first["attestation_prefixes"],
            first["audience"], first["analyze_grant_attestation_id"]) == (
        True, True, ["trace:"], "federation", None)
    rows = grants_toward(owned, peer)
    assert [r[0] for r in rows] == [first["grant_attestation_id"]]
    assert "consent:replication:v1" in rows[0][1]

    status, again = post(owned, path, dict(request, analyze=True), root)
    assert status == 200, again
    assert (again["freshly_emitted"], again["grant_attestation_id"]) == (
        False, first["grant_attestation_id"])
    assert again["analyze_grant_attestation_id"] is not None
    assert len(grants_toward(owned, peer)) == 2

    unowned = server_nodes("b")
    assert post(unowned, path, {}) == (403, {"error": (
        "this node has no responsible party (owner-binding) \u2014 consent refused; an unowned "
        "node authors no cross-node consent. Claim ownership first via POST /v1/setup/root.")})


def test_the_self_key_record_is_served_to_anyone_and_registers_at_a_peer(owned, server_nodes):
    b = server_nodes("b")
    path = "/v1/federation/self-key-record"
    status, headers, body = b.call("GET", path)
    assert status == 200 and headers["content-type"] == "application/json"
    # Any caller, the same bytes.
    assert b.call("GET", path, headers={"Authorization": "Bearer sess:forged"})[2] == body
    assert b.call("GET", path)[2] == body
    record = json.loads(body)
    b_key = record["record"]["key_id"]
    assert b_key == node_key(b)
    with sqlite3.connect(engine_db(b)) as db:
        held = db.execute("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?",
                          (b_key,)).fetchone()
    assert held == (record["record"]["pubkey_ed25519_base64"],)
    status, headers, head = b.call("HEAD", path)
    assert (status, head) == (200, b"")
    assert b.call("POST", path, "{}")[0] == 405
    # What a peer fetches is what its peering door admits.
    status, reply = post(owned, "/v1/federation/peering",
                         {"peer_key_id": b_key, "peer_key_record": record,
                          "attestation_prefixes": ["trace:"]}, owned.root)
    assert status == 200, reply


def test_erasure_takes_the_owner_a_named_agent_and_a_reason(owned, server_nodes):
    path = "/v1/federation/erase-agent-traces"
    owned.stop()
    with sqlite3.connect(engine_db(owned)) as db:
        for agent, trace in [("agent-a", "t1"), ("agent-a", "t2"), ("agent-b", "t3")]:
            db.execute("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, "
                       "trace_level, payload, agent_id_hash) VALUES (?, 'th', 'A', "
                       "'2026-01-01T00:00:00Z', 'generic', '{}', ?)", (trace, agent))
        db.execute("INSERT INTO trace_llm_calls (trace_id, thought_id, ts) VALUES "
                   "('t1', 'th', '2026-01-01T00:00:00Z')")
    owned.start()
    root = sign_in(owned, "wa-root", "pw")

    def traces():
        with sqlite3.connect(engine_db(owned)) as db:
            return db.execute("SELECT agent_id_hash, trace_id FROM trace_events "
                              "ORDER BY trace_id").fetchall()

    before = traces()
    assert post(owned, path, {"agent_id_hash": "agent-a", "reason": "r"}) == (
        401, {"error": "missing bearer session token"})
    cases = [
        ({"agent_id_hash": "  ", "reason": " "},
         "agent_id_hash is required \u2014 erasure is never inferred from context"),
        ({"agent_id_hash": "agent-a", "reason": "  "},
         "reason is required \u2014 an erasure that does not record why it happened is "
         "indistinguishable from an unauthorized one once the actor is gone"),
    ]
    for body, error in cases:
        assert post(owned, path, body, root) == (400, {"error": error})
    for bad in ['{"agent_id_hash": "agent-a"}', '{"agent_id_hash": 1, "reason": "r"}', "["]:
        status, body = post(owned, path, bad, root, raw=True)
        assert status == 400 and body["error"].startswith("bad request: "), (bad, body)
    assert traces() == before

    status, reply = post(owned, path, {"agent_id_hash": "agent-a", "reason": "DSAR 17"}, root)
    assert status == 200, reply
    assert list(reply) == sorted(reply)
    assert (reply["erased"], reply["trace_events"], reply["trace_llm_calls"],
            reply["detection_events_tombstoned"]) == (True, 2, 1, 0)
    assert reply["erased_at"].endswith("+00:00") and "DSAR 17" not in json.dumps(reply)
    assert reply["scope_note"].startswith("traces only")
    assert traces() == [("agent-b", "t3")]
    erasures = [r for r in hard_cases_of(owned) if r[1] == "trace_erasure"]
    assert len(erasures) == 1 and erasures[0][2] == "agent-a"
    # Nothing left: all zeros, no second audit row.
    status, reply = post(owned, path, {"agent_id_hash": "agent-a", "reason": "again"}, root)
    assert (status, reply["trace_events"], reply["trace_llm_calls"]) == (200, 0, 0)
    assert len([r for r in hard_cases_of(owned) if r[1] == "trace_erasure"]) == 1

    unowned = server_nodes("b")
    assert post(unowned, path, {}) == (403, {"error": (
        "this node has no responsible party (owner-binding) \u2014 erasure refused; an unowned "
        "node performs no erasure on anyone's behalf.")})


def hard_cases_of(node):
    with sqlite3.connect(engine_db(node)) as db:
        return db.execute("SELECT event_id, kind, target_key_id, detail FROM hard_case_events "
                          "ORDER BY event_id").fetchall()


def test_the_mesh_status_answers_at_once_and_then_the_counts(server_nodes):
    from waits import eventually

    node = server_nodes("a")
    status, first = node.call_json("GET", "/v1/mesh/status")
    assert status == 200 and list(first) == ["as_of", "stale_after_seconds", "observer_key_id",
                                             "identities", "trace_events", "unavailable"]
    # The counts are taken in the background after the first answer.
    body = first

    def counted():
        nonlocal body
        if body["unavailable"]:
            body = node.call_json("GET", "/v1/mesh/status")[1]
        return not body["unavailable"]

    eventually(counted, 20, interval=0.1)
    assert body["unavailable"] == [] and body["stale_after_seconds"] == 900, body
    assert body["identities"] >= 1 and body["trace_events"] == 0
    assert body["observer_key_id"] == node_key(node)
