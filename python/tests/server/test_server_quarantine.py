"""Quarantine and its release on a real node over HTTP: the refusals of the gate, the body
reader, the community check and the validation, each writing nothing; markers signed by the
node, admitted through its own marker door and folded by its reader fold; a release naming the
governing marker; keys with nothing to release; and a community whose slash duty the node does
not hold. The authority facts (the community, the slash delegation to the node) are written
straight into the stopped node's store, as in test_server_admin.py."""

import json
import sqlite3

from signin_rows import sign_in
from test_server_admin import (ISSUER, OWNER, SPAM, Evidence, commit, engine_db, hard_cases,
                               owned, post, refusal_of)

COMMUNITY = "c-moderated"


def markers(node):
    with sqlite3.connect(engine_db(node)) as db:
        rows = db.execute("SELECT attestation_id, attesting_key_id, attested_key_id, "
                          "attestation_type, attestation_envelope FROM federation_attestations "
                          "WHERE attestation_envelope LIKE '%quarantine:%' "
                          "ORDER BY asserted_at, attestation_id").fetchall()
    return [(aid, by, about, kind, json.loads(envelope)) for aid, by, about, kind, envelope in rows]


def quarantine_body(selection, selection_hash, community_id=COMMUNITY, delegation_id="del-review",
                    reason="  spam wave"):
    body = commit(selection, selection_hash, delegation_id, reason)
    body["community_id"] = community_id
    return body


def node_fold(node, key):
    status, body = post(node, "/v1/admin/reader/fold", {"subject_key_id": key}, node.root)
    assert status == 200, body
    return body["node_fold"]


def test_quarantine_refusals_come_in_stage_order_and_write_nothing(owned):
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    valid = json.dumps(quarantine_body(SPAM, current))
    cases = [
        # The gate answers before the body is read, malformed or not.
        ("{", owned.authority, (403, "not_owner", "admin.refusal.not_owner"), None),
        # community_id is read, and its absence reported, before the commit's members.
        ("{}", owned.root, (400, "bad_request", "admin.refusal.bad_request"),
         "missing field `community_id`"),
        ('{"community_id": "a", "community_id": "b"}', owned.root,
         (400, "bad_request", "admin.refusal.bad_request"), "duplicate field `community_id`"),
        ('{"community_id": 5}', owned.root, (400, "bad_request", "admin.refusal.bad_request"),
         "invalid type"),
        ('{"community_id": null}', owned.root, (400, "bad_request", "admin.refusal.bad_request"),
         "invalid type"),
        ('["c", {}]', owned.root, (400, "bad_request", "admin.refusal.bad_request"), None),
        (valid + " x", owned.root, (400, "bad_request", "admin.refusal.bad_request"), None),
        ('{"community_id": "c"}', owned.root, (400, "bad_request", "admin.refusal.bad_request"),
         "missing field `selection`"),
        (json.dumps(quarantine_body(SPAM, current, community_id=" \t ")), owned.root,
         (400, "community_absent", "admin.refusal.community_absent"), None),
        # The commit's own validation, with the scope of this rung.
        (json.dumps(quarantine_body(SPAM, current, delegation_id="del-moderate")), owned.root,
         (403, "authority_scope_absent", "admin.refusal.authority_scope_absent"), None),
        (json.dumps(quarantine_body(SPAM, "0" * 64)), owned.root,
         (409, "preview_hash_mismatch", "admin.refusal.preview_hash_mismatch"), None),
    ]
    for route in ["/v1/admin/quarantine", "/v1/admin/un-quarantine"]:
        for body, token, want, fragment in cases:
            reply = post(owned, route, body, token, raw=True)
            assert refusal_of(reply) == want, (route, body, reply)
            if fragment:
                assert fragment in reply[1]["message"]["text"], (body, reply)
    assert markers(owned) == [] and hard_cases(owned) == []
    status, body = post(owned, "/v1/admin/quarantine", {"community_id": " "}, owned.root)
    assert body["message"]["text"] == (
        "The request body could not be parsed: missing field `selection`"), body


def authorize(node):
    """The node's owner founds COMMUNITY and passes its slash duty to the node's key; a key
    outside the spam selection gives the release something never quarantined."""
    node.stop()
    e = Evidence(node)
    e.rows.community(COMMUNITY, [OWNER])
    e.attest("slash-to-node", OWNER, node.key, "delegates_to", {"scope": ["slash"]},
             "2026-01-02T00:00:00+00:00")
    e.attest("ev-fresh", "k-fresh", "subject-2", "holds_bytes", {"dimension": "other:v1"},
             "2026-03-06T00:00:00+00:00")
    e.write()
    node.start()
    node.root = sign_in(node, "wa-root", "pw")


def test_withhold_files_a_signed_marker_per_key_and_release_names_the_governing_one(owned):
    authorize(owned)
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    targets = ["k-alpha", "k-beta", "k-gamma"]

    status, body = post(owned, "/v1/admin/quarantine",
                        quarantine_body(SPAM, current, " %s " % COMMUNITY), owned.root)
    assert status == 200, body
    assert list(body) == sorted(body) and "reversal" not in body
    assert (body["op"], body["tier"], body["required_scope"], body["source_locale"]) == (
        "quarantine", 2, "slash", "en")
    assert body["selection_hash"] == current and body["community_id"] == COMMUNITY
    assert body["enforcement"]["id"] == "admin.enforcement.quarantine"
    assert [(r["target_key_id"], r["outcome"]) for r in body["results"]] == [
        (t, "admitted") for t in targets]
    seconds = int(body["results"][0]["event_id"].rsplit(":", 1)[1])
    assert [r["event_id"] for r in body["results"]] == [
        "admin_action:quarantine:%s:%d" % (t, seconds) for t in targets]
    first = {r["target_key_id"]: r["marker_id"] for r in body["results"]}
    held = markers(owned)
    assert sorted(m[0] for m in held) == sorted(first.values())
    for aid, by, about, kind, envelope in held:
        assert (by, kind, first[about]) == (owned.key, "scores", aid)
        assert envelope["dimension"] == "quarantine:withheld:v1"
        assert (envelope["quarantines_key_id"], envelope["community_id"]) == (about, COMMUNITY)
        assert (envelope["delegation_id"], envelope["grounds"]) == ("del-review", "  spam wave")
    detail = json.loads(hard_cases(owned)[0][3])
    assert (detail["op"], detail["reason"], detail["selection_hash"]) == (
        "quarantine", "  spam wave", current)
    assert detail["quorum_roots"] == [ISSUER]
    fold = node_fold(owned, "k-alpha")
    assert (fold["state"], fold["marker_id"]) == ("withheld", first["k-alpha"])

    # Withholding a withheld key files a second marker, which then governs.
    status, body = post(owned, "/v1/admin/quarantine", quarantine_body(SPAM, current), owned.root)
    assert [r["outcome"] for r in body["results"]] == ["admitted"] * 3, body
    second = {r["target_key_id"]: r["marker_id"] for r in body["results"]}
    assert len(markers(owned)) == 6
    assert node_fold(owned, "k-beta")["marker_id"] == second["k-beta"]

    status, body = post(owned, "/v1/admin/un-quarantine",
                        quarantine_body(SPAM, current, reason="appeal upheld"), owned.root)
    assert status == 200, body
    assert body["op"] == "quarantine_release" and body["tier"] == 2
    assert body["enforcement"]["id"] == "admin.enforcement.quarantine"
    assert body["reversal"] == {
        "reach": "substrate",
        "note": {"id": "admin.reversal.substrate",
                 "text": "The substrate state is reversed: this node stops withholding the "
                         "key's rows."}}
    assert [(r["target_key_id"], r["outcome"]) for r in body["results"]] == [
        (t, "admitted") for t in targets]
    assert body["results"][0]["event_id"].startswith("admin_action:quarantine_release:k-alpha:")
    released = {m[0]: m[4] for m in markers(owned) if m[0] in
                {r["marker_id"] for r in body["results"]}}
    for r in body["results"]:
        envelope = released[r["marker_id"]]
        assert envelope["dimension"] == "quarantine:released:v1"
        assert envelope["releases_marker_id"] == second[r["target_key_id"]]
        assert (envelope["community_id"], envelope["grounds"]) == (COMMUNITY, "appeal upheld")
    fold = node_fold(owned, "k-gamma")
    assert fold["state"] == "released", fold

    # Nothing is withheld any more, and k-fresh never was: nothing to release, nothing written.
    written = (markers(owned), hard_cases(owned))
    for selection, state in [(SPAM, "released"), ({"attesting_key_id": "k-fresh"},
                                                   "not_quarantined")]:
        h = post(owned, "/v1/admin/preview", selection, owned.root)[1]["selection_hash"]
        status, body = post(owned, "/v1/admin/un-quarantine", quarantine_body(selection, h),
                            owned.root)
        assert status == 200 and body["results"], body
        for r in body["results"]:
            assert (r["outcome"], r["reason"], r["state"]) == ("skipped", "not_withheld", state)
            assert r["message"] == {
                "id": "admin.quarantine.not_withheld",
                "text": "This key is not currently withheld here, so there is nothing to release."}
            assert "marker_id" not in r and "event_id" not in r
    assert (markers(owned), hard_cases(owned)) == written

    # A withholding after the release governs again.
    status, body = post(owned, "/v1/admin/quarantine", quarantine_body(SPAM, current), owned.root)
    assert node_fold(owned, "k-alpha")["state"] == "withheld"


def test_a_community_whose_slash_duty_the_node_lacks_refuses_each_key_inside_a_200(owned):
    authorize(owned)
    current = post(owned, "/v1/admin/preview", SPAM, owned.root)[1]["selection_hash"]
    status, body = post(owned, "/v1/admin/quarantine",
                        quarantine_body(SPAM, current, community_id="c-elsewhere"), owned.root)
    assert status == 200, body
    assert body["community_id"] == "c-elsewhere"
    assert [(r["outcome"], r["reason"]) for r in body["results"]] == [
        ("refused", "slash_unauthorized")] * 3
    assert all(set(r) == {"outcome", "reason", "target_key_id"} for r in body["results"])
    assert markers(owned) == [] and hard_cases(owned) == []

    # A selection with no target keys still answers, with no rows.
    empty = {"subject_key_id": "nobody"}
    h = post(owned, "/v1/admin/preview", empty, owned.root)[1]["selection_hash"]
    for route, op in [("/v1/admin/quarantine", "quarantine"),
                      ("/v1/admin/un-quarantine", "quarantine_release")]:
        status, body = post(owned, route, quarantine_body(empty, h), owned.root)
        assert (status, body["op"], body["results"]) == (200, op, []), body
