"""Administration of a real node over HTTP: the admin gate's refusals in their order, the preview
of a selection and its hash (recomputed here from the hash text with hashlib), the graded commit
with its validation stages, and the owner gates. Directory facts (keys, the owner binding, the
delegations, the evidence rows) are written straight into the stopped node's store: the doors
that admit them from signed records are not the subject here."""

import hashlib
import json
import sqlite3

import pytest

from directory_rows import Rows, literal
from signin_rows import add_accounts, bearer, sign_in

OWNER = "owner-user"
ISSUER = "issuer-user"


def node_key(node):
    status, identity = node.call_json("GET", "/v1/identity")
    assert status == 200
    return identity["key_id"]


class Evidence:
    """Attestation rows written past the engine, with ids and instants of the test's choosing."""

    def __init__(self, node):
        self.db = node.home / "data" / "fenra_engine.db"
        self.rows = Rows("sqlite")

    def key(self, key_id, identity_type="user"):
        self.rows.key(key_id, identity_type)

    def attest(self, aid, attester, subject, kind, envelope, asserted_at, expires_at=None):
        self.rows.key(attester)
        self.rows.statements.append(
            "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
            "attested_key_id, attestation_type, asserted_at, expires_at, attestation_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, subject_key_ids, admitted_at) VALUES "
            f"({literal(aid)}, {literal(attester)}, {literal(subject)}, {literal(kind)}, "
            f"{literal(asserted_at)}, {literal(expires_at) if expires_at else 'NULL'}, "
            f"{literal(json.dumps(envelope))}, X'00ff', 'sig', {literal(attester)}, "
            f"{literal(asserted_at)}, {literal('h-' + aid)}, '[]', {literal(asserted_at)})")
        # The score plane reads attestations through their subject projection.
        dimension = envelope.get("dimension")
        self.rows.statements.append(
            "INSERT INTO attestation_subjects (subject_key_id, dimension, asserted_at, "
            f"attestation_id, tier, cohort_scope) VALUES ({literal(subject)}, "
            f"{literal(dimension) if isinstance(dimension, str) else 'NULL'}, "
            f"{literal(asserted_at)}, {literal(aid)}, 'federation', 'federation')")

    def write(self):
        self.rows.run_sqlite(self.db)


def hard_cases(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT event_id, kind, target_key_id, detail FROM hard_case_events "
                          "WHERE kind LIKE 'admin_action:%' ORDER BY event_id").fetchall()


@pytest.fixture
def owned(server_nodes):
    """A node owned by OWNER, with two accounts (the owner's root and an authority), the
    delegations the commits walk and four evidence rows by two keys."""
    node = server_nodes("a")
    key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                        {"wa_id": "wa-auth", "name": "Auth", "role": "authority",
                         "password": "pw"}])
    e = Evidence(node)
    e.key(key, "node")
    e.key(OWNER)
    e.attest("own-1", OWNER, key, "delegates_to", {"delegation_purpose": "owner_binding"},
             "2026-01-01T00:00:00+00:00")
    e.attest("del-moderate", ISSUER, key, "delegates_to", {"scope": "moderate"},
             "2026-01-01T00:00:01+00:00")
    e.attest("del-review", ISSUER, key, "delegates_to", {"scope": ["review", "slash"]},
             "2026-01-01T00:00:02+00:00")
    e.attest("del-other", ISSUER, "someone-else", "delegates_to", {"scope": "moderate"},
             "2026-01-01T00:00:03+00:00")
    # Held and granted to this node with the scope, but withdrawn by its issuer since.
    e.attest("del-withdrawn", "other-issuer", key, "delegates_to", {"scope": "moderate"},
             "2026-01-01T00:00:04+00:00")
    e.attest("withdrawal", "other-issuer", key, "withdraws", {}, "2026-01-01T00:00:06+00:00")
    e.attest("serve-owner", OWNER, key, "delegates_to", {"scope": "infra:serve"},
             "2026-01-01T00:00:07+00:00")
    e.attest("serve-third", ISSUER, key, "delegates_to", {"scope": ["infra:serve"]},
             "2026-01-01T00:00:08+00:00")
    e.attest("not-a-delegation", ISSUER, key, "vouches_for", {"scope": "moderate"},
             "2026-01-01T00:00:05+00:00")
    for aid, attester, at in [("ev-b2", "k-beta", "2026-03-01T00:00:00+00:00"),
                              ("ev-a1", "k-alpha", "2026-03-02T00:00:00+00:00"),
                              ("ev-a2", "k-alpha", "2026-03-03T00:00:00+00:00"),
                              ("ev-c1", "k-gamma", "2026-03-04T00:00:00+00:00")]:
        e.attest(aid, attester, "subject-1", "holds_bytes", {"dimension": "spam:v1"}, at)
    e.write()
    node.start()
    node.key = key
    node.root = sign_in(node, "wa-root", "pw")
    node.authority = sign_in(node, "wa-auth", "pw")
    return node


def hash_text(s, row_ids, limit=500):
    lines = ["fenra-admin-selection:v1"]
    for name, member in [("attesting", "attesting_key_id"), ("attested", "attested_key_id"),
                         ("type", "attestation_type"), ("dimension_exact", "dimension_exact"),
                         ("subject", "subject_key_id"), ("after", "after"),
                         ("before", "before")]:
        lines.append(name + "=" + s.get(member, "-"))
    lines.append("limit=%d" % limit)
    lines += ["prefix=" + p for p in s.get("dimension_prefixes", [])]
    lines.append("rows=%d" % len(row_ids))
    lines += ["row=" + r for r in sorted(row_ids)]
    return "".join(line + "\n" for line in lines)


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def post(node, path, body, token=None, raw=False):
    headers = {"Content-Type": "application/json", **(bearer(token) if token else {})}
    data = body if raw else json.dumps(body)
    status, _, text = node.call("POST", path, data, headers=headers)
    return status, json.loads(text) if text else None


def refusal_of(reply):
    status, body = reply
    return status, body.get("refusal") or body.get("error"), (body.get("message") or {}).get("id")


def test_an_unowned_node_refuses_before_looking_at_the_bearer(server_nodes):
    node = server_nodes("a")
    status, body = post(node, "/v1/admin/preview", {})
    assert status == 403 and list(body) == ["message", "refusal", "refused", "source_locale"]
    assert body["refusal"] == "node_unowned" and body["refused"] is True
    assert body["message"] == {
        "id": "admin.refusal.node_unowned",
        "text": "This node has no responsible party (owner-binding), so it performs no graded "
                "admin operation on anyone's behalf. Claim ownership first."}


@pytest.mark.parametrize("authorization, want", [
    (None, (401, "session_absent", "admin.refusal.session_absent")),
    ("bearer abc", (401, "session_absent", "admin.refusal.session_absent")),
    ("BEARER abc", (401, "session_absent", "admin.refusal.session_absent")),
    ("Bearer", (401, "session_absent", "admin.refusal.session_absent")),
    ("Bearer   sess:x  ", (401, "session_invalid", "admin.refusal.session_invalid")),
    ("Bearer sess:not-a-session", (401, "session_invalid", "admin.refusal.session_invalid")),
    ("authority", (403, "not_owner", "admin.refusal.not_owner")),
])
def test_the_admin_gate_refuses_in_its_order(owned, authorization, want):
    if authorization == "authority":
        authorization = "Bearer " + owned.authority
    headers = {"Authorization": authorization} if authorization is not None else None
    before = hard_cases(owned)
    for path, body in [("/v1/admin/preview", {}),
                       ("/v1/admin/throttle", {"selection": {}, "selection_hash": "",
                                               "delegation_id": "", "reason": ""})]:
        status, text = owned.call_json("POST", path, body, headers=headers)
        assert refusal_of((status, text)) == want, (path, text)
    assert hard_cases(owned) == before


def test_preview_shows_rows_targets_and_a_hash_a_reader_can_recompute(owned):
    selection = {"attestation_type": " holds_bytes ", "after": "2026-03-01T00:00:00Z",
                 "attesting_key_ids": ["k-beta", " k-alpha", "k-alpha", ""]}
    status, body = post(owned, "/v1/admin/preview", selection, owned.root)
    assert status == 200, body
    assert list(body) == sorted(body)
    ids = {row["attestation_id"] for row in body["rows"]}
    assert ids == {"ev-b2", "ev-a1", "ev-a2"}
    assert body["targets"] == ["k-alpha", "k-beta"]
    assert body["count"] == {"per_attester": {"k-alpha": 2, "k-beta": 1}, "rows": 3,
                             "targets": 2, "truncated": False}
    assert body["note"]["id"] == "admin.preview.note" and body["source_locale"] == "en"
    want = hash_text({"attestation_type": "holds_bytes", "after": "2026-03-01T00:00:00+00:00"},
                     ids)
    assert body["selection_hash"] == digest(want)
    row = next(r for r in body["rows"] if r["attestation_id"] == "ev-b2")
    assert row == {"asserted_at": "2026-03-01T00:00:00+00:00", "attestation_id": "ev-b2",
                   "attestation_type": "holds_bytes", "attested_key_id": "subject-1",
                   "attesting_key_id": "k-beta", "cohort_scope": "federation",
                   "dimension": "spam:v1"}
    # The key-id lists reach the hash only through the rows they pick.
    again = post(owned, "/v1/admin/preview", dict(selection, attesting_key_ids=[
        "k-alpha", "k-beta"]), owned.root)[1]
    assert again["selection_hash"] == body["selection_hash"]

    # `after` keeps a row asserted at it; `before` drops one asserted at it.
    window = {"attestation_type": "holds_bytes", "before": "2026-03-03T00:00:00Z",
              "after": "2026-03-02T00:00:00Z"}
    body = post(owned, "/v1/admin/preview", window, owned.root)[1]
    assert [r["attestation_id"] for r in body["rows"]] == ["ev-a1"]
    assert body["window_enforced"] in ("substrate", "application")
    assert ("window_note" in body) == (body["window_enforced"] == "application")

    # The limit is clamped into 1..2000 and written into the hash text.
    for limit, effective in [(0, 1), (-5, 1), (2001, 2000), (1999, 1999)]:
        body = post(owned, "/v1/admin/preview", {"subject_key_id": "nobody", "limit": limit},
                    owned.root)[1]
        assert body["selection_hash"] == digest(
            hash_text({"subject_key_id": "nobody"}, [], effective)), limit
    body = post(owned, "/v1/admin/preview", {"attestation_type": "holds_bytes", "limit": 2},
                owned.root)[1]
    assert body["count"]["rows"] == 2 and body["count"]["truncated"] is True


@pytest.mark.parametrize("raw, fragment", [
    ("", None),
    ('{} {}', None),
    ('{"limit": 1, "limit": 2}', "duplicate field `limit`"),
    ('{"after": "2026-13-01T00:00:00Z"}', "after"),
    ('{"attesting_key_ids": "k-alpha"}', "attesting_key_ids"),
    ('"selection"', None),
])
def test_preview_refuses_a_body_that_is_no_selection(owned, raw, fragment):
    status, body = post(owned, "/v1/admin/preview", raw, owned.root, raw=True)
    assert (status, body["refusal"], body["message"]["id"]) == (
        400, "bad_request", "admin.refusal.bad_request")
    assert body["message"]["text"].startswith("The request body could not be parsed: ")
    if fragment:
        assert fragment in body["message"]["text"], body
    # Blanks after the value are no second value; a positional array is a selection.
    assert post(owned, "/v1/admin/preview", '{}  \n', owned.root, raw=True)[0] == 200
    assert post(owned, "/v1/admin/preview", '[null, null, [], [], "holds_bytes"]', owned.root,
                raw=True)[1]["count"]["rows"] == 4


def commit(selection, selection_hash, delegation_id="del-moderate", reason="spam wave"):
    return {"selection": selection, "selection_hash": selection_hash,
            "delegation_id": delegation_id, "reason": reason}


SPAM = {"attestation_type": "holds_bytes", "dimension_prefixes": ["spam:"]}


def test_commit_validation_refuses_in_stage_order_and_writes_nothing(owned):
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    cases = [
        # reason before delegation, both before the selection is looked at
        (commit({}, "x", delegation_id=" ", reason=" "),
         (400, "attribution_absent", "admin.refusal.reason_absent")),
        (commit(SPAM, current, delegation_id="  "),
         (400, "attribution_absent", "admin.refusal.attribution_absent")),
        (commit({"limit": 3, "attesting_key_id": "   "}, current),
         (400, "selection_unpredicated", "admin.refusal.selection_unpredicated")),
        (commit(SPAM, current, delegation_id="no-such-row"),
         (403, "authority_unresolved", "admin.refusal.authority_unresolved")),
        (commit(SPAM, current, delegation_id="not-a-delegation"),
         (403, "authority_not_a_delegation", "admin.refusal.authority_not_a_delegation")),
        (commit(SPAM, current, delegation_id="del-other"),
         (403, "authority_not_to_actor", "admin.refusal.authority_not_to_actor")),
        (commit(SPAM, current, delegation_id="del-review"),
         (403, "authority_scope_absent", "admin.refusal.authority_scope_absent")),
        (commit(SPAM, current, delegation_id="del-withdrawn"),
         (403, "authority_scope_unreachable", "admin.refusal.authority_scope_unreachable")),
        (commit(SPAM, "0" * 64),
         (409, "preview_hash_mismatch", "admin.refusal.preview_hash_mismatch")),
        ({"selection": SPAM, "selection_hash": current, "delegation_id": "del-moderate"},
         (400, "bad_request", "admin.refusal.bad_request")),
        ([SPAM, current, "del-moderate"], (400, "bad_request", "admin.refusal.bad_request")),
    ]
    for body, want in cases:
        reply = post(owned, "/v1/admin/throttle", body, owned.root)
        assert refusal_of(reply) == want, (body, reply)
    assert hard_cases(owned) == []
    status, body = post(owned, "/v1/admin/throttle", commit(SPAM, "0" * 64), owned.root)
    assert body["presented_selection_hash"] == "0" * 64
    assert body["current_selection_hash"] == current == body["current"]["selection_hash"]
    assert "note" not in body["current"] and body["current"]["count"]["rows"] == 4
    status, body = post(owned, "/v1/admin/throttle", {"selection": SPAM, "reason": "r",
                                                      "selection_hash": current},
                        owned.root)
    assert "missing field `delegation_id`" in body["message"]["text"]


def test_a_selection_that_changed_since_its_preview_is_refused_with_the_fresh_hash(owned):
    previewed = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    owned.stop()
    e = Evidence(owned)
    e.attest("ev-d1", "k-delta", "subject-1", "holds_bytes", {"dimension": "spam:v2"},
             "2026-03-05T00:00:00+00:00")
    e.write()
    owned.start()
    root = sign_in(owned, "wa-root", "pw")
    status, body = post(owned, "/v1/admin/throttle", commit(SPAM, previewed), root)
    assert (status, body["refusal"]) == (409, "preview_hash_mismatch")
    fresh = body["current_selection_hash"]
    assert fresh != previewed and "k-delta" in body["current"]["targets"]
    assert hard_cases(owned) == []
    status, body = post(owned, "/v1/admin/throttle", commit(SPAM, " %s " % fresh), root)
    assert status == 200 and len(body["recorded"]) == 4


def test_graded_commits_record_one_attributed_event_per_target(owned):
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    status, body = post(owned, "/v1/admin/throttle",
                        commit(SPAM, current, delegation_id=" del-moderate ",
                               reason="  spam wave"), owned.root)
    assert status == 200, body
    assert list(body) == sorted(body) and "reversal" not in body
    assert (body["op"], body["tier"], body["required_scope"]) == ("throttle", 1, "moderate")
    assert body["counts"] == {"rows": 4, "targets": 3, "truncated": False}
    assert body["enforcement"]["id"] == "admin.enforcement.throttle" and body["failed"] == []
    targets = [r["target_key_id"] for r in body["recorded"]]
    assert targets == ["k-alpha", "k-beta", "k-gamma"]
    seconds = int(body["recorded"][0]["event_id"].rsplit(":", 1)[1])
    assert [r["event_id"] for r in body["recorded"]] == [
        "admin_action:throttle:%s:%d" % (t, seconds) for t in targets]
    rows = hard_cases(owned)
    assert [(r[1], r[2]) for r in rows] == [("admin_action:throttle", t) for t in targets]
    detail = json.loads(rows[0][3])
    assert detail["delegation_id"] == "del-moderate" and detail["reason"] == "  spam wave"
    assert detail["op"] == "throttle" and detail["selection_hash"] == current
    assert detail["quorum_roots"] == [ISSUER] and detail["quorum_delegation_ids"] == [
        "del-moderate"]
    assert detail["selection_rows"] == 4 and detail["selection_after"] is None

    # The release carries the throttle note and the symmetric reversal.
    status, body = post(owned, "/v1/admin/un-throttle", commit(SPAM, current), owned.root)
    assert status == 200 and body["op"] == "throttle_release"
    assert body["enforcement"]["id"] == "admin.enforcement.throttle"
    assert body["reversal"]["reach"] == "symmetric"
    assert body["reversal"]["note"]["id"] == "admin.reversal.symmetric"
    # Re-admission takes `slash`: a moderate-only delegation does not confer it.
    assert refusal_of(post(owned, "/v1/admin/re-admit", commit(SPAM, current), owned.root))[:2] == (
        403, "authority_scope_absent")
    status, body = post(owned, "/v1/admin/re-admit",
                        [SPAM, current, "del-review", "reinstated"], owned.root)
    assert status == 200 and body["reversal"]["reach"] == "evidence_only", body
    status, body = post(owned, "/v1/admin/annotate", commit(SPAM, current, "del-review"),
                        owned.root)
    assert status == 200 and body["tier"] == 0 and "reversal" not in body

    # A selection matching nothing still commits, recording nothing.
    empty = {"subject_key_id": "nobody"}
    h = post(owned, "/v1/admin/preview", empty, owned.root)[1]["selection_hash"]
    status, body = post(owned, "/v1/admin/throttle", commit(empty, h), owned.root)
    assert status == 200 and body["counts"]["targets"] == 0 and body["recorded"] == []


def self_act(node, route, body):
    return post(node, "/v1/admin/self/" + route, body, node.root)


def test_self_directed_acts_record_declarations_and_lifts_on_their_axes(owned):
    body = {"delegation_id": " serve-owner ", "reason": "maintenance window",
            "compelled_by": "ignored here"}
    # A lift with no declaration before it is its own recorded act.
    status, reply = self_act(owned, "resume-accepting", body)
    assert status == 200, reply
    assert reply["standing"]["standing"] == "lifted"
    assert reply["standing"]["counts"] == {"declarations": 0, "lifts": 1}
    assert reply["lift"]["id"] == "admin.self.lift.voluntary"

    status, reply = self_act(owned, "shed", body)
    assert status == 200, reply
    assert list(reply) == sorted(reply) and "reversal" not in reply and "lift" not in reply
    assert (reply["op"], reply["axis"], reply["tier"], reply["required_scope"]) == (
        "self_shed", "load_shed", "S", "infra:serve")
    assert reply["delegation_id"] == "serve-owner"
    assert reply["enforcement"]["id"] == "admin.self.enforcement.shed"
    assert reply["partition"]["id"] == "admin.self.partition"
    standing = reply["standing"]
    assert standing["standing"] == "in_force" and standing["counts"]["declarations"] == 1
    assert standing["message"]["id"] == "admin.self.standing.in_force"
    assert standing["event_id"] == reply["event_id"]
    assert reply["event_id"] == "admin_action:self_shed:%s:%s" % (
        owned.key, reply["event_id"].rsplit(":", 1)[1])
    assert standing["since"].endswith("+00:00") and standing["reason"] == "maintenance window"

    status, reply = self_act(owned, "resume-load", body)
    assert status == 200 and reply["op"] == "self_shed_release"
    assert reply["enforcement"]["id"] == "admin.self.enforcement.shed"
    assert reply["reversal"]["reach"] == "symmetric"
    assert reply["lift"]["id"] == "admin.self.lift.voluntary"
    # Both may land in one second: then the declaration is taken as the newer.
    assert reply["standing"]["counts"] == {"declarations": 1, "lifts": 1}
    assert reply["standing"]["standing"] in ("lifted", "in_force")

    status, reply = self_act(owned, "compelled", dict(body, compelled_by="  court order  "))
    assert status == 200 and reply["enforcement"]["id"] == "admin.self.enforcement.compelled"
    status, reply = self_act(owned, "compulsion-lifted", body)
    assert status == 200 and reply["lift"]["id"] == "admin.self.lift.compelled"

    details = {r[1]: json.loads(r[3]) for r in hard_cases(owned)}
    assert details["admin_action:self_compelled"]["compelled_by"] == "court order"
    for kind in ("self_shed", "self_accepting_resumed", "self_compulsion_lifted"):
        assert "compelled_by" not in details["admin_action:" + kind], kind
    shed = details["admin_action:self_shed"]
    assert (shed["axis"], shed["act"], shed["self_directed"], shed["issuer_key_id"]) == (
        "load_shed", "declaration", True, OWNER)
    assert details["admin_action:self_shed_release"]["act"] == "lift"
    assert all(r[2] == owned.key for r in hard_cases(owned))


def test_self_directed_acts_take_the_owners_serve_grant_and_a_reason(owned):
    cases = [
        ({"delegation_id": "serve-third", "reason": "r"},
         (403, "authority_not_the_owner", "admin.refusal.authority_not_the_owner")),
        ({"delegation_id": "del-moderate", "reason": "r"},
         (403, "authority_scope_absent", "admin.refusal.authority_scope_absent")),
        ({"delegation_id": " ", "reason": "r"},
         (400, "attribution_absent", "admin.refusal.attribution_absent")),
        ({"delegation_id": " ", "reason": "  "},
         (400, "attribution_absent", "admin.refusal.reason_absent")),
        ({"delegation_id": "serve-owner"}, (400, "bad_request", "admin.refusal.bad_request")),
        ({"delegation_id": "serve-owner", "reason": 7},
         (400, "bad_request", "admin.refusal.bad_request")),
    ]
    for body, want in cases:
        assert refusal_of(self_act(owned, "shed", body)) == want, body
    status, reply = post(owned, "/v1/admin/self/shed", '{"delegation_id": "serve-owner", '
                         '"reason": "a", "reason": "b"}', owned.root, raw=True)
    assert status == 400 and "duplicate field `reason`" in reply["message"]["text"]
    assert refusal_of(post(owned, "/v1/admin/self/shed", {"delegation_id": "serve-owner",
                                                           "reason": "r"}, owned.authority)) == (
        403, "not_owner", "admin.refusal.not_owner")
    assert hard_cases(owned) == []


# ---- federation peering ------------------------------------------------------------------------

UNOWNED_PEERING = (
    "this node has no responsible party (owner-binding) \u2014 federation peering refused; an "
    "unowned node serves cleartext from the canonical root only (VR 3.2 / VR 1.13.5). Claim "
    "ownership first via POST /v1/setup/root.")


def engine_db(node):
    return node.home / "data" / "fenra_engine.db"


def peer_rows(node, peer_key):
    with sqlite3.connect(engine_db(node)) as db:
        keys = db.execute("SELECT COUNT(*) FROM federation_keys WHERE key_id = ?",
                          (peer_key,)).fetchone()[0]
        grants = db.execute("SELECT attestation_id, attestation_envelope FROM "
                            "federation_attestations WHERE attested_key_id = ? AND "
                            "attestation_envelope LIKE '%consent:replication:v1%'",
                            (peer_key,)).fetchall()
    return keys, grants


def test_peering_on_an_unowned_node_is_refused_before_the_bearer_and_body(server_nodes):
    node = server_nodes("a")
    assert post(node, "/v1/federation/peering", "not json", raw=True) == (
        403, {"error": UNOWNED_PEERING})


def test_peering_registers_the_peer_and_records_consent_once(owned, server_nodes):
    from test_two_nodes_community_blob import signed_record_of

    b = server_nodes("b")
    b_key = node_key(b)
    record = signed_record_of(engine_db(b), b_key)
    request = {"peer_key_id": b_key, "peer_key_record": record}

    assert post(owned, "/v1/federation/peering", request) == (
        401, {"error": "missing bearer session token"})
    assert post(owned, "/v1/federation/peering", request, owned.authority) == (
        403, {"error": "federation peering requires the owner (SYSTEM_ADMIN) role"})
    status, body = post(owned, "/v1/federation/peering", "{", owned.root, raw=True)
    assert status == 400 and body["error"].startswith("bad request: ")
    status, body = post(owned, "/v1/federation/peering", {"peer_key_id": b_key}, owned.root)
    assert status == 400 and "peer_key_record" in body["error"], body
    status, body = post(owned, "/v1/federation/peering",
                        '{"peer_key_id": "x", "peer_key_id": "y", "peer_key_record": {}}',
                        owned.root, raw=True)
    assert status == 400 and "duplicate field `peer_key_id`" in body["error"]

    wire_cases = [
        ({"mrg_wire_version": "v1"}, "wire_version_malformed", "v1"),
        ({"mrg_wire_version": "2.0.0"}, "wire_version_incompatible", "2.0.0"),
        ({"mrg_wire_version": "1.1.0-rc2"}, "wire_version_incompatible", "1.1.0-rc2"),
        ({"mrg_wire_version": "1.0.7-rc2+build.5"}, None, None),
        ({"wire_vocabulary_sha256": "ab" * 32}, "wire_vocabulary_mismatch", "1.0.0-rc2"),
        ({"wire_vocabulary_sha256": "xyz"}, "wire_vocabulary_mismatch", "1.0.0-rc2"),
    ]
    for extra, code, peer_text in wire_cases:
        if code is None:
            continue
        status, body = post(owned, "/v1/federation/peering", dict(request, **extra), owned.root)
        assert status == 409, body
        assert list(body) == ["error", "local_mrg_wire_version", "peer_mrg_wire_version",
                              "local_wire_vocabulary_sha256", "peer_wire_vocabulary_sha256",
                              "detail"]
        assert (body["error"], body["peer_mrg_wire_version"]) == (code, peer_text)
        assert body["local_mrg_wire_version"] == "1.0.0-rc2"
        assert body["peer_wire_vocabulary_sha256"] == extra.get("wire_vocabulary_sha256")
    assert post(owned, "/v1/federation/peering", dict(request, peer_key_id=b_key.upper()),
                owned.root) == (
        400, {"error": "peer_key_id does not match peer_key_record.record.key_id"})
    assert peer_rows(owned, b_key) == (0, [])

    # No prefixes and no live grant: the consent is refused, the key stays registered.
    status, body = post(owned, "/v1/federation/peering", request, owned.root)
    assert status == 500 and body["error"].startswith("emit replication consent: refusing to "
                                                      "ensure coverage for an empty"), body
    assert peer_rows(owned, b_key) == (1, [])

    prefixed = dict(request, attestation_prefixes=[" fenra:", "fenra:", "", "agent:"],
                    mrg_wire_version="1.0.7-rc2+build.5")
    status, first = post(owned, "/v1/federation/peering", prefixed, owned.root)
    assert status == 200, first
    assert list(first) == ["peer_key_id", "grant_attestation_id", "grant_content_hash",
                           "freshly_emitted", "attestation_prefixes", "reconciler_note",
                           "negotiated_mrg_wire_version", "conformance"]
    assert first["freshly_emitted"] is True and first["peer_key_id"] == b_key
    assert first["attestation_prefixes"] == ["agent:", "fenra:"]
    assert first["negotiated_mrg_wire_version"] == "1.0.7-rc2"
    assert set(first["conformance"]["profiles"]) == {"MCP", "MCC", "MCS"}
    keys, grants = peer_rows(owned, b_key)
    assert keys == 1 and [g[0] for g in grants] == [first["grant_attestation_id"]]
    envelope = json.loads(grants[0][1])
    assert envelope["payload"]["attestation_prefixes"] == ["agent:", "fenra:"]

    status, again = post(owned, "/v1/federation/peering", prefixed, owned.root)
    assert status == 200 and again["freshly_emitted"] is False
    assert again["grant_attestation_id"] == first["grant_attestation_id"]
    assert again["grant_content_hash"] == first["grant_content_hash"]
    assert peer_rows(owned, b_key) == (keys, grants)
    with sqlite3.connect(engine_db(owned)) as db:
        assert db.execute("SELECT peer_key_id FROM consent_peer_set WHERE node_key_id = ?",
                          (owned.key,)).fetchall() == [(b_key,)]


def test_peering_needs_every_conformance_profile_and_refuses_accord_holders(owned, server_nodes):
    from test_two_nodes_community_blob import signed_record_of

    b = server_nodes("b")
    b_key = node_key(b)
    record = signed_record_of(engine_db(b), b_key)
    holder = json.loads(json.dumps(record))
    holder["record"]["identity_type"] = "accord_holder"
    status, body = post(owned, "/v1/federation/peering",
                        {"peer_key_id": b_key, "peer_key_record": holder,
                         "attestation_prefixes": ["fenra:"]}, owned.root)
    assert status == 400 and "refusing to register an accord_holder key via the peering " \
                             "route" in body["error"]
    assert peer_rows(owned, b_key) == (0, [])

    owned.stop()
    owned.configure("node.conformance_profiles", ["MCP", "MCC"])
    owned.start()
    root = sign_in(owned, "wa-root", "pw")
    status, body = post(owned, "/v1/federation/peering",
                        {"peer_key_id": b_key, "peer_key_record": record,
                         "attestation_prefixes": ["fenra:"]}, root)
    assert status == 403 and body["verb"] == "peer" and body["missing"] == ["MCS"], body
    assert body["error"].startswith("'peer' requires the VR 2.2 conformance profile(s)")
    assert peer_rows(owned, b_key) == (0, [])


ADMIN_ROUTES = ["/v1/admin/preview", "/v1/admin/annotate", "/v1/admin/throttle",
                "/v1/admin/un-throttle", "/v1/admin/re-admit", "/v1/admin/self/shed",
                "/v1/admin/self/resume-load", "/v1/admin/self/stop-accepting",
                "/v1/admin/self/resume-accepting", "/v1/admin/self/compelled",
                "/v1/admin/self/compulsion-lifted", "/v1/admin/reader/fold",
                "/v1/admin/refuse-writes", "/v1/admin/accept-writes", "/v1/admin/quarantine",
                "/v1/admin/un-quarantine", "/v1/admin/deadmit", "/v1/admin/descend"]


def test_every_route_refuses_callers_that_are_not_the_owner_and_writes_nothing(owned):
    callers = [
        (None, (401, "session_absent"), (401, "missing bearer session token")),
        ({"Authorization": "Bearer sess:forged"}, (401, "session_invalid"),
         (401, "invalid or expired session")),
        (bearer(owned.authority), (403, "not_owner"),
         (403, "federation peering requires the owner (SYSTEM_ADMIN) role")),
    ]
    # A signed-out session is no session.
    gone = sign_in(owned, "wa-root", "pw")
    assert owned.call("POST", "/v1/auth/logout", None, headers=bearer(gone))[0] in (200, 204)
    callers.append((bearer(gone), (401, "session_invalid"), (401, "invalid or expired session")))
    before = (hard_cases(owned), peer_rows(owned, "any-peer"))
    for headers, admin_want, federation_want in callers:
        for path in ADMIN_ROUTES:
            status, body = owned.call_json("POST", path, {}, headers=headers)
            assert (status, body["refusal"]) == admin_want, (path, headers, body)
        status, body = owned.call_json("POST", "/v1/federation/peering", {}, headers=headers)
        assert (status, body) == (federation_want[0], {"error": federation_want[1]}), headers
    assert (hard_cases(owned), peer_rows(owned, "any-peer")) == before
    # A listed path with an unlisted method is refused by the router.
    for path in ADMIN_ROUTES + ["/v1/federation/peering"]:
        assert owned.call("GET", path, headers=bearer(owned.root))[0] == 405, path


def deadmissions(node):
    with sqlite3.connect(engine_db(node)) as db:
        return db.execute("SELECT attestation_id, attested_key_id, attestation_type FROM "
                          "federation_attestations WHERE attesting_key_id = ? AND "
                          "(attestation_envelope LIKE '%revocation:peer_admission:v1%' OR "
                          "attestation_type = 'withdraws') ORDER BY asserted_at",
                          (node.key,)).fetchall()


def test_a_served_node_declares_its_identity_so_the_deadmission_gate_is_armed(owned):
    # The node declares its own key to its store at boot: refuse-writes gets past the gate to the
    # body's own checks, and a writing act reports the gate armed.
    status, reply = post(owned, "/v1/admin/refuse-writes", "not json", owned.root, raw=True)
    assert (status, reply["refusal"]) == (400, "bad_request"), reply
    assert deadmissions(owned) == [] and hard_cases(owned) == []
    # The owner gate still comes first.
    assert refusal_of(post(owned, "/v1/admin/refuse-writes", "x", owned.authority, raw=True))[
        :2] == (403, "not_owner")
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    assert refusal_of(post(owned, "/v1/admin/accept-writes", commit(SPAM, current),
                           owned.root))[:2] == (403, "authority_scope_absent")
    status, body = post(owned, "/v1/admin/accept-writes", commit(SPAM, current, "del-review"),
                        owned.root)
    assert status == 200 and body["deadmission_gate"] == "armed", body
    assert (body["op"], body["tier"], body["required_scope"]) == ("accept_writes", 4, "slash")
    assert [e["outcome"] for e in body["results"]] == ["not_refused"] * 3
    assert body["results"][0]["message"]["id"] == "admin.accept_writes.not_refused"
    assert body["not_reached"]["id"] == "admin.accept_writes.not_reached"
    assert deadmissions(owned) == [] and hard_cases(owned) == []
    # A restart declares it again: the gate stays armed.
    owned.stop()
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    status, reply = post(owned, "/v1/admin/refuse-writes", "not json", owned.root, raw=True)
    assert (status, reply["refusal"]) == (400, "bad_request"), reply


def test_the_reader_fold_sets_decisions_and_subscription_beside_the_nodes_own_fold(owned):
    fold = lambda subject: post(owned, "/v1/admin/reader/fold", {"subject_key_id": subject},
                                owned.root)
    status, body = fold(" suspect ")
    assert status == 200, body
    assert list(body) == sorted(body)
    assert (body["tier"], body["subject_key_id"], body["standing"]) == (
        "R", "suspect", "no_judgements_held")
    assert body["message"]["id"] == "admin.reader.standing.none_held"
    assert body["judgements"] == [] and body["counts"] == {"judgements_held": 0}
    assert body["reader_fold"]["state"] == body["node_fold"]["state"] == "not_quarantined"
    assert body["diverges"] is False and body["advisory"]["id"] == "admin.reader.advisory"

    owned.stop()
    e = Evidence(owned)
    e.attest("q-withheld", "stranger", "suspect", "scores",
             {"dimension": "quarantine:withheld:v1", "quarantines_key_id": "suspect",
              "community_id": "c", "delegation_id": "d", "grounds": "spam"},
             "2026-02-01T00:00:00+00:00")
    e.attest("q-elsewhere", "stranger", "suspect", "scores",
             {"dimension": "quarantine:released:v1", "quarantines_key_id": "someone-else",
              "community_id": "c", "delegation_id": "d", "grounds": "x",
              "releases_marker_id": "q-withheld"}, "2026-02-02T00:00:00+00:00")
    e.attest("not-a-judgement", "stranger", "suspect", "scores", {"dimension": "spam:v1"},
             "2026-02-03T00:00:00+00:00")
    e.write()
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")

    status, body = fold("suspect")
    assert status == 200 and body["standing"] == "decided", body
    assert [j["judgement_id"] for j in body["judgements"]] == ["q-elsewhere", "q-withheld"]
    assert {j["decision"] for j in body["judgements"]} == {"undecided_unsubscribed"}
    assert body["judgements"][1]["asserted_at"] == "2026-02-01T00:00:00+00:00"
    assert body["judgements"][1]["honoured"] is False
    assert body["node_fold"]["state"] == "withheld"
    assert body["node_fold"]["marker_id"] == "q-withheld"
    assert body["reader_fold"]["state"] == "not_quarantined" and body["diverges"] is True
    assert "marker_ids" not in body["reader_fold"]

    def decide(event_id, kind, judgement_id, at):
        owned.stop()
        with sqlite3.connect(engine_db(owned)) as db:
            db.execute("INSERT INTO hard_case_events (event_id, kind, target_key_id, "
                       "subject_key_id, detail, emitted_at) VALUES (?, ?, ?, ?, ?, ?)",
                       (event_id, "admin_action:" + kind, owned.key, "suspect",
                        json.dumps({"judgement_id": judgement_id, "delegation_id": "d",
                                    "reason": "r"}), at))
        owned.start()
        owned.root = sign_in(owned, "wa-root", "pw")
        return {j["judgement_id"]: j["decision"] for j in fold("suspect")[1]["judgements"]}

    # At one instant an honour prevails over a decline; a later decline replaces it.
    assert decide("d1", "reader_decline", "q-withheld", "2026-03-01T00:00:00Z")["q-withheld"] == (
        "declined")
    assert decide("h1", "reader_honour", "q-withheld", "2026-03-01T00:00:00Z")["q-withheld"] == (
        "honoured_explicit")
    body = fold("suspect")[1]
    assert body["reader_fold"]["state"] == "withheld" and body["diverges"] is False
    assert decide("d2", "reader_decline", "q-withheld", "2026-03-02T00:00:00Z")["q-withheld"] == (
        "declined")
    assert decide("h2", "reader_honour", " ", "2026-03-03T00:00:00Z")["q-withheld"] == "declined"

    for body, want in [({"subject_key_id": "  "}, (400, "subject_absent")),
                       ({}, (400, "bad_request")),
                       ({"subject_key_id": 5}, (400, "bad_request"))]:
        assert refusal_of(post(owned, "/v1/admin/reader/fold", body, owned.root))[:2] == want
    assert post(owned, "/v1/admin/reader/fold", ["suspect"], owned.root)[0] == 200


@pytest.fixture
def held_owner(server_nodes, tmp_path):
    """A node whose owner's identity is held on it, so the owner may delegate a device."""
    from test_server_device_grants import give_owner_identity
    from test_server_households import bind_owner
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    bind_owner(node, give_owner_identity(node, tmp_path))
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    return node


def test_a_delegated_session_is_refused_on_every_admin_route_whatever_it_allows(held_owner):
    from test_server_households import delegated_session
    delegate = delegated_session(held_owner)
    before = (hard_cases(held_owner), deadmissions(held_owner))
    denied = {"error": "delegation_denied", "denied_by": "never_list", "verb": "wipe",
              "goal": None,
              "detail": "'wipe' can never be performed by a delegate \u2014 it stays the "
                        "owner's alone"}
    for path in ADMIN_ROUTES:
        # The gate answers before the body is read: a good commit and no JSON meet one reply.
        for body in ('{"selection": {}, "selection_hash": "", "delegation_id": "del-moderate", '
                     '"reason": "r"}', "not json"):
            status, reply = post(held_owner, path, body, delegate, raw=True)
            assert (status, reply) == (403, denied), (path, reply)
    assert (hard_cases(held_owner), deadmissions(held_owner)) == before
    # The owner's own session is not refused by the delegation step.
    assert post(held_owner, "/v1/admin/preview", {}, held_owner.root)[0] == 200


def test_a_descent_takes_two_distinct_roots_checked_after_authority_and_before_the_hash(owned):
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]

    def descend(delegation_id, quorum=None, selection_hash=current):
        body = commit(SPAM, selection_hash, delegation_id)
        if quorum is not None:
            body["quorum_delegation_ids"] = quorum
        return post(owned, "/v1/admin/descend", body, owned.root)

    insufficient = (403, "quorum_insufficient", "admin.refusal.quorum_insufficient")
    cases = [
        # (delegation id, further delegations, presented hash, refusal, distinct roots)
        ("del-moderate", None, current,
         (403, "authority_scope_absent", "admin.refusal.authority_scope_absent"), None),
        ("del-review", None, current, insufficient, 1),
        ("del-review", ["del-review"], current, insufficient, 1),
        # A second delegation by the same issuer is the same authority wearing another hat.
        ("del-review", ["del-review-2"], current, insufficient, 1),
        # The quorum is counted before the selection is ratified.
        ("del-review", [], "0" * 64, insufficient, 1),
        ("del-review", ["del-other-root"], "0" * 64,
         (409, "preview_hash_mismatch", "admin.refusal.preview_hash_mismatch"), None),
        ("del-review", ["no-such-row"], current,
         (403, "authority_unresolved", "admin.refusal.authority_unresolved"), None),
    ]
    owned.stop()
    e = Evidence(owned)
    e.attest("del-review-2", ISSUER, owned.key, "delegates_to", {"scope": "slash"},
             "2026-01-01T00:00:09+00:00")
    e.attest("del-other-root", "second-issuer", owned.key, "delegates_to", {"scope": "slash"},
             "2026-01-01T00:00:10+00:00")
    e.write()
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")
    for delegation_id, quorum, presented, want, roots in cases:
        reply = descend(delegation_id, quorum, presented)
        assert refusal_of(reply) == want, (delegation_id, quorum, reply)
        if roots is not None:
            assert (reply[1]["quorum_required"], reply[1]["quorum_distinct_roots"]) == (2, roots)
            assert reply[1]["message"]["text"] == (
                "This operation is irreversible and takes a quorum of distinct authorities, not "
                "one delegation chain. Two chains from the same root are one authority wearing "
                "two hats.")
    assert hard_cases(owned) == []

    # Two issuers: the descent runs, one recorded attempt per target.
    status, body = descend("del-review", ["del-other-root"])
    assert status == 200, body
    assert body["quorum"]["required"] == 2 and body["quorum"]["distinct_roots"] == 2
    assert body["quorum"]["roots"] == sorted([ISSUER, "second-issuer"])
    assert body["quorum"]["delegation_ids"][0] == "del-review"
    assert [r["target_key_id"] for r in body["results"]] == ["k-alpha", "k-beta", "k-gamma"]
    assert [(r[1], r[2]) for r in hard_cases(owned)] == [
        ("admin_action:descend", t) for t in ["k-alpha", "k-beta", "k-gamma"]]


def test_refused_writes_are_one_row_per_key_once_and_accepting_withdraws_them(owned):
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    targets = ["k-alpha", "k-beta", "k-gamma"]
    # Refusing writes takes `slash`, like every write-gate act.
    assert refusal_of(post(owned, "/v1/admin/refuse-writes", commit(SPAM, current),
                           owned.root))[:2] == (403, "authority_scope_absent")
    assert deadmissions(owned) == [] and hard_cases(owned) == []

    status, body = post(owned, "/v1/admin/refuse-writes", commit(SPAM, current, "del-review"),
                        owned.root)
    assert status == 200, body
    assert [r["target_key_id"] for r in body["results"]] == targets
    assert [r["outcome"] for r in body["results"]] == ["refused"] * 3, body
    for result in body["results"]:
        assert result["standing_before"]["standing"] == "admitted"
        assert result["standing_after"]["standing"] == "refused"
        assert result["standing_after"]["message"]["id"] == "admin.admission.standing.refused"
    rows = deadmissions(owned)
    # One de-admission row per key, signed by this node, each the one its result names.
    assert sorted(r[1] for r in rows) == targets and {r[2] for r in rows} == {"scores"}
    assert sorted(r[0] for r in rows) == sorted(r["deadmission_id"] for r in body["results"])
    assert [(h[1], h[2]) for h in hard_cases(owned)] == [
        ("admin_action:refuse_writes", t) for t in targets]

    # Again: every key is already refused, nothing more is written.
    events = hard_cases(owned)
    status, again = post(owned, "/v1/admin/refuse-writes", commit(SPAM, current, "del-review"),
                         owned.root)
    assert status == 200, again
    assert [r["outcome"] for r in again["results"]] == ["already_refused"] * 3
    assert again["results"][0]["message"]["id"] == "admin.refuse_writes.already_refused"
    assert deadmissions(owned) == rows and hard_cases(owned) == events

    # Accepting withdraws each live row: the keys are admitted again.
    status, accepted = post(owned, "/v1/admin/accept-writes",
                            commit(SPAM, current, "del-review"), owned.root)
    assert status == 200, accepted
    assert [r["target_key_id"] for r in accepted["results"]] == targets
    assert [r["outcome"] for r in accepted["results"]] == ["accepted"] * 3, accepted
    withdrawals = [r for r in deadmissions(owned) if r[2] == "withdraws"]
    # One withdrawal per key, naming the row refused-writes wrote for it.
    assert sorted(w[1] for w in withdrawals) == targets
    written = {r[1]: r[0] for r in rows}
    for result in accepted["results"]:
        [withdrew] = result["withdrew"]
        assert withdrew["deadmission_id"] == written[result["target_key_id"]], result
        assert withdrew["withdraws_id"] in {w[0] for w in withdrawals}
        assert result["errors"] == [] and result["standing_after"]["standing"] == "admitted"
    status, after = post(owned, "/v1/admin/accept-writes", commit(SPAM, current, "del-review"),
                         owned.root)
    assert [r["outcome"] for r in after["results"]] == ["not_refused"] * 3, after
    assert [r for r in deadmissions(owned) if r[2] == "withdraws"] == withdrawals
