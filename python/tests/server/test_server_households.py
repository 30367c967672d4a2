"""Households on a real node over HTTP, as the node's owner uses them: founding one alone, the
rule asked for brought to the stored form, the views and the paged list, and every refusal of
the caller, the body and the query with nothing written. The owner's signing seeds sit in the
node's user folder and the owner binding is a directory row written into the stopped node's
store: the claim that makes them is not the subject here."""

import base64
import json
import sqlite3

import pytest

from directory_rows import Rows, device_pubkeys
from signin_rows import add_accounts, bearer, sign_in
from test_server_device_grants import give_owner_identity, node_key

OWNER_MESSAGE = "Households belong to this node's owner. Sign in as the owner."
DELEGATE_MESSAGE = "A delegated session can look at households but can't change them."


def bind_owner(node, owner_key):
    """The delegates_to row by which `owner_key` is the node's responsible owner."""
    rows = Rows("sqlite")
    rows.key(node.key, "node")
    rows.keys.add(owner_key)  # registered for real by give_owner_identity
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, admitted_at) VALUES ('own-1', '%s', '%s', "
        "'delegates_to', '2026-01-01T00:00:00+00:00', '%s', X'00ff', 'sig', '%s', "
        "'2026-01-01T00:00:00+00:00', 'h-own-1', '[]', '2026-01-01T00:00:00+00:00')"
        % (owner_key, node.key, json.dumps({"delegation_purpose": "owner_binding"}), owner_key))
    rows.run_sqlite(node.home / "data" / "fenra_engine.db")


@pytest.fixture
def owned(server_nodes, tmp_path):
    """A node owned by a real hybrid identity whose seeds the node holds, with the owner's root
    account and an authority account."""
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                        {"wa_id": "wa-auth", "name": "Auth", "role": "authority",
                         "password": "pw"}])
    node.owner = give_owner_identity(node, tmp_path)
    bind_owner(node, node.owner)
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.authority = sign_in(node, "wa-auth", "pw")
    return node


def families_rows(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT count(*) FROM federation_families").fetchone()[0]


def create(node, body, token=None, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    status, _, reply = node.call("POST", "/v1/families", data,
                              {"Authorization": "Bearer " + (token or node.root),
                               "Content-Type": "application/json"})
    return status, json.loads(reply) if reply else None


def refusal(status, reply):
    assert list(reply) == ["detail", "error", "reason_id"], reply
    return status, reply["reason_id"]


def delegated_session(node):
    status, grant = node.call_json("POST", "/v1/auth/device/delegate",
                                   {"mode": "create", "label": "helper"}, bearer(node.root))
    assert status == 200, grant
    status, token = node.call_json("POST", "/v1/auth/device/claim", {"pin": grant["pin"]})
    assert status == 200, token
    return token["access_token"]


def test_the_owner_founds_a_household_alone_and_sees_it(owned):
    status, view = create(owned, {"name": "  Garden Street  "})
    assert status == 201, view
    assert list(view) == ["consensus_protocol", "envelope", "family_id", "founded_at", "members",
                          "my_role", "name"]
    family = view["family_id"]
    assert family.startswith("family:v1:") and len(family) == 42
    assert set(family[10:]) <= set("0123456789abcdef") and family[22] == "4"
    assert view["name"] == "Garden Street" and view["consensus_protocol"] == "founder_only"
    assert view["my_role"] == "founder"
    assert view["members"] == [{"joined_at": view["founded_at"], "key_id": owned.owner,
                                "role": "founder"}]
    founded = view["founded_at"]
    assert founded.endswith("+00:00") and "Z" not in founded
    if "." in founded:
        assert len(founded.split(".")[1]) == len("123+00:00")
    assert view["envelope"] == {"attester": owned.owner, "cohort_scope": "family",
                                "dimension": "family",
                                "persist_row_hash": view["envelope"]["persist_row_hash"],
                                "subject": family}
    assert view["envelope"]["persist_row_hash"]

    status, again = owned.call_json("GET", "/v1/families/" + family, headers=bearer(owned.root))
    assert (status, again) == (200, view)
    status, same_name = create(owned, {"name": "Garden Street"})
    assert status == 201 and same_name["family_id"] != family
    status, listed = owned.call_json("GET", "/v1/families", headers=bearer(owned.root))
    assert status == 200 and listed["resume"] is None
    assert [v["family_id"] for v in listed["families"]] == sorted([family, same_name["family_id"]])

    # The stored row carries the owner's hybrid signature; a restart serves it unchanged.
    with sqlite3.connect(owned.home / "data" / "fenra_engine.db") as db:
        (name, members) = db.execute("SELECT family_name, members FROM federation_families "
                                     "WHERE family_key_id = ?", (family,)).fetchone()
    assert name == "Garden Street" and owned.owner in members
    owned.stop()
    owned.start()
    owned.root = sign_in(owned, "wa-root", "pw")  # sessions end with the process
    assert owned.call_json("GET", "/v1/families/" + family, headers=bearer(owned.root)) == (
        200, view)


@pytest.mark.parametrize("asked, stored, detail", [
    ("majority", "quorum:1/1", None),
    ("unanimous", "quorum:1/1", None),
    ("quorum:1/1", "quorum:1/1", None),
    (" founder_only ", "founder_only", None),
    (None, "founder_only", None),
    ("quorum:2/3", None, '"quorum:2/3" names N=3 but the roster has 1 member(s) \u2014 persist\'s '
                         "quorum verifier requires N to equal the roster size"),
    ("quorum:0/1", None, '"quorum:0/1" is not a strict majority (need 2\u00b7M > N and M \u2264 N)'),
    ("weighted:rubric", None, '"weighted:rubric" is not founder_only, majority, unanimous or '
                              "quorum:M/N"),
    ("Majority", None, '"Majority" is not founder_only, majority, unanimous or quorum:M/N'),
])
def test_the_rule_asked_for_is_stored_in_its_one_form_or_refused(owned, asked, stored, detail):
    before = families_rows(owned)
    status, reply = create(owned, {"name": "Rules", "consensus_protocol": asked})
    if stored is not None:
        assert status == 201 and reply["consensus_protocol"] == stored, reply
        assert families_rows(owned) == before + 1
    else:
        assert refusal(status, reply) == (400, "family.bad_consensus_protocol")
        assert reply["detail"] == detail
        assert reply["error"] == "That isn't a rule a household can use."
        assert families_rows(owned) == before


def test_bodies_that_cannot_found_a_household_are_refused_and_store_nothing(owned):
    other_a, other_b = "someone-" + "a" * 8, "someone-" + "b" * 8
    founding = ("POST /v1/families: %s, %s, %s would be founding members without signing the "
                "founding record (membership_founding_member_unsigned) \u2014 found the household "
                "alone, then POST /v1/families/{id}/invites for each" % (other_a, other_b, other_a))
    cases = [
        (None, b"", 400, "family.bad_request", None),
        ({}, None, 400, "family.bad_request", "missing field `name`"),
        (None, b"{\"name\": ", 400, "family.bad_request", None),
        (None, b"[1]", 400, "family.bad_request", None),
        ({"name": 5}, None, 400, "family.bad_request", None),
        ({"name": "x", "members": "nope"}, None, 400, "family.bad_request", None),
        ({"name": "x", "consensus_protocol": 2}, None, 400, "family.bad_request", None),
        (None, b'{"name":"x","name":"y"}', 400, "family.bad_request", None),
        ({"name": " \t\u3000 "}, None, 400, "family.name_empty", None),
        ({"name": "\u00e9" * 201}, None, 400, "family.name_empty", None),
        ({"name": "x", "members": [other_a, owned.owner, other_b, other_a]}, None, 409,
         "membership.founding_member_unsigned", founding),
        ({"name": "x", "members": [owned.owner]}, None, 409, "family.already_member", owned.owner),
    ]
    before = families_rows(owned)
    for body, raw, want_status, reason, detail in cases:
        status, reply = create(owned, body, raw=raw)
        assert refusal(status, reply) == (want_status, reason), (body, raw, reply)
        if detail is not None:
            assert reply["detail"] == detail, reply
    assert families_rows(owned) == before
    status, reply = create(owned, {"name": "\u00e9\u6f22" * 100})
    assert status == 201 and reply["name"] == "\u00e9\u6f22" * 100


def test_callers_other_than_the_owner_are_refused_before_the_body(owned, server_nodes):
    status, made = create(owned, {"name": "Home"})
    assert status == 201
    family = made["family_id"]
    delegate = delegated_session(owned)
    routes = [("GET", "/v1/families", None, True), ("GET", "/v1/families/" + family, None, True),
              ("POST", "/v1/families", b"not json", False)]
    callers = [
        ({}, 401, "family.owner_session_required"),
        ({"Authorization": "bearer " + owned.root}, 401, "family.owner_session_required"),
        ({"Authorization": "Bearer"}, 401, "family.owner_session_required"),
        ({"Authorization": "Bearer    "}, 401, "family.owner_session_required"),
        ({"Authorization": "Bearer sess:not-a-session"}, 401, "family.owner_session_required"),
        (bearer(owned.authority), 403, "family.owner_session_required"),
    ]
    before = families_rows(owned)
    for method, path, body, _ in routes:
        for headers, want_status, reason in callers:
            status, _, reply = owned.call(method, path, body, headers)
            assert refusal(status, json.loads(reply)) == (want_status, reason), (path, headers)
            assert json.loads(reply)["detail"] == OWNER_MESSAGE
    for method, path, body, reads in routes:
        status, _, reply = owned.call(method, path, body, bearer(delegate))
        if reads:
            assert status == 200, reply
        else:
            assert refusal(status, json.loads(reply)) == (403, "family.delegate_may_not_author")
            assert json.loads(reply)["detail"] == DELEGATE_MESSAGE
    status, seen = owned.call_json("GET", "/v1/families/" + family, headers=bearer(delegate))
    assert (status, seen) == (200, made)
    assert families_rows(owned) == before

    # A node without an owner refuses even its root session.
    bare = server_nodes("bare", start=False)
    add_accounts(bare, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    bare.start()
    root = sign_in(bare, "wa-root", "pw")
    for method, path, body, _ in routes:
        status, _, reply = bare.call(method, path, body, bearer(root))
        assert refusal(status, json.loads(reply)) == (403, "family.owner_session_required")


def test_unknown_and_reserved_households_look_alike(owned):
    for family in ["family:v1:00000000000040008000000000000000", "duduzavo-dizivo"]:
        status, reply = owned.call_json("GET", "/v1/families/" + family, headers=bearer(owned.root))
        assert refusal(status, reply) == (404, "family.not_found")
        assert reply["detail"] == ("That household isn't visible to you. It doesn't exist, or "
                                   "you aren't in it.")


def test_the_list_pages_by_key_and_refuses_a_bad_query_as_the_server(owned):
    made = sorted(create(owned, {"name": "H%d" % i})[1]["family_id"] for i in range(3))
    get = lambda query: owned.call_json("GET", "/v1/families" + query, headers=bearer(owned.root))
    status, page = get("?limit=2")
    assert status == 200 and [v["family_id"] for v in page["families"]] == made[:2]
    assert page["resume"] == made[1]
    status, page = get("?limit=2&after=" + page["resume"])
    assert status == 200 and [v["family_id"] for v in page["families"]] == made[2:]
    assert page["resume"] is None
    status, page = get("?limit=0&unknown=1")
    assert status == 200 and len(page["families"]) == 1 and page["resume"] == made[0]
    status, page = get("?limit=100000")
    assert status == 200 and len(page["families"]) == 3
    for query in ["?limit=-1", "?limit=ten", "?limit=1&limit=2"]:
        status, reply = get(query)
        assert status == 400 and "reason_id" not in reply, (query, reply)


def test_a_listed_path_answers_405_for_another_method_and_head_like_get(owned):
    status, _, _ = owned.call("PUT", "/v1/families", b"{}", bearer(owned.root))
    assert status == 405
    status, _, body = owned.call("HEAD", "/v1/families", None, bearer(owned.root))
    assert status == 200 and not body


def change(node, family, step, body, token=None):
    status, _, reply = node.call("POST", "/v1/families/%s/changes/%s" % (family, step),
                                 json.dumps(body).encode(),
                                 {"Authorization": "Bearer " + (token or node.root),
                                  "Content-Type": "application/json"})
    return status, json.loads(reply)


def quorum_household(node):
    status, view = create(node, {"name": "Quorum", "consensus_protocol": "majority"})
    assert status == 201 and view["consensus_protocol"] == "quorum:1/1"
    return view


def table_rows(node, table):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT count(*) FROM %s" % table).fetchone()[0]


MOVED = "the family has changed since this envelope was built (its record hash moved)"


def group_versions(node, family):
    """The household's replaced versions: (version, record hash), oldest first."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT version, persist_row_hash FROM federation_group_versions WHERE "
                          "cohort = 'family' AND group_key_id = ? ORDER BY version",
                          (family,)).fetchall()


def test_a_change_is_written_down_cosigned_and_assembled_once(owned):
    view = quorum_household(owned)
    family = view["family_id"]
    status, built = change(owned, family, "envelope", {"action": "role", "key_id": owned.owner,
                                                       "role": "founder"})
    assert status == 200, built
    assert list(built) == ["change_envelope", "signing_bytes_base64", "required_signatures",
                           "signers"]
    envelope = built["change_envelope"]
    assert built["required_signatures"] == 1 and built["signers"] == [owned.owner]
    assert envelope["family_key_id"] == family and envelope["action"] == "role"
    assert envelope["prior_persist_row_hash"] == view["envelope"]["persist_row_hash"]
    assert envelope["consensus_protocol"] == "quorum:1/1" and envelope["roles"] == {
        owned.owner: "founder"}
    assert envelope["row_at"].endswith("Z") and len(envelope["row_at"].split(".")[1]) == 4
    # The signing bytes are the envelope's RFC 8785 form (no numbers beyond integers here).
    import base64
    assert base64.b64decode(built["signing_bytes_base64"]) == json.dumps(
        envelope, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

    status, dissolving = change(owned, family, "envelope", {"action": "dissolve"})
    assert status == 200 and dissolving["change_envelope"]["target_key_id"] is None
    assert dissolving["change_envelope"]["dissolved_at"].endswith("+00:00")

    status, signed = change(owned, family, "cosign", {"change_envelope": envelope})
    assert status == 200, signed
    assert signed["quorum_met"] is True and signed["required_signatures"] == 1
    mine = signed["signature"]
    assert mine["member_id"] == owned.owner and mine["mldsa65_signature_base64"]
    assert [(r["kind"], r["member_key_id"], r["authority_key_id"])
            for r in mine["row_signatures"]] == [("widening", owned.owner, owned.owner)]
    # Signing again leaves one signature of this node, the newest, last.
    status, again = change(owned, family, "cosign", {"change_envelope": envelope,
                                                     "signatures": signed["signatures"]})
    assert status == 200 and [s["member_id"] for s in again["signatures"]] == [owned.owner]
    status, dissolve_signed = change(owned, family, "cosign",
                                     {"change_envelope": dissolving["change_envelope"]})
    assert status == 200 and "row_signatures" not in dissolve_signed["signature"]

    # Two assemblies at once: one applies, the other finds the household moved.
    import threading
    rows_before = (families_rows(owned), group_versions(owned, family),
                   table_rows(owned, "federation_family_membership_widenings"))
    answers = []
    body = {"change_envelope": envelope, "signatures": again["signatures"]}
    racers = [threading.Thread(target=lambda: answers.append(change(owned, family, "assemble",
                                                                    body)))
              for _ in range(2)]
    for t in racers:
        t.start()
    for t in racers:
        t.join()
    statuses = sorted(status for status, _ in answers)
    assert statuses[0] == 200 and statuses[1] in (403, 409), answers
    applied = next(reply for status, reply in answers if status == 200)
    assert applied["action"] == "role" and applied["family_id"] == family
    assert applied["envelope"]["persist_row_hash"] != view["envelope"]["persist_row_hash"]
    loser = next(reply for status, reply in answers if status != 200)
    # The loser either passed the binding check before the winner wrote, and then one of the
    # directory's two guards refused it (the supersession saw its proof name the replaced
    # version, or, when it read the held record before the winner's write landed, the version
    # store saw its version name a head that is no longer the head), or it started after the
    # winner finished and the binding check saw the moved hash.
    if loser["reason_id"] == "family.not_authorized":
        assert statuses[1] == 403, answers
        assert loser["detail"].startswith("quorum:1/1: ") and (
            "stale supersede_proof" in loser["detail"]
            or "lineage_prev_head_mismatch" in loser["detail"]), loser
    else:
        assert (statuses[1], loser["reason_id"]) == (409, "family.bad_change"), answers
        assert loser["detail"] == MOVED, loser
    # One change: the household is still one record, the version it replaced is kept once,
    # and the founder, already seated, gains no second widening.
    families, versions, widenings = rows_before
    assert families_rows(owned) == families
    assert table_rows(owned, "federation_family_membership_widenings") == widenings
    kept = group_versions(owned, family)
    assert len(kept) == len(versions) + 1, kept
    assert kept[-1][1] == view["envelope"]["persist_row_hash"]
    # Assembled once more, after the race: the binding check refuses it, nothing written.
    status, late = change(owned, family, "assemble", body)
    assert refusal(status, late) == (409, "family.bad_change") and late["detail"] == MOVED
    assert group_versions(owned, family) == kept

    # The dissolution was signed against the old record: stale, refused, nothing written.
    before = (families_rows(owned), table_rows(owned, "federation_family_membership_widenings"))
    status, stale = change(owned, family, "assemble",
                           {"change_envelope": dissolving["change_envelope"],
                            "signatures": dissolve_signed["signatures"]})
    assert refusal(status, stale) == (409, "family.bad_change")
    assert stale["detail"] == MOVED
    assert (families_rows(owned),
            table_rows(owned, "federation_family_membership_widenings")) == before
    status, seen = owned.call_json("GET", "/v1/families/" + family, headers=bearer(owned.root))
    assert status == 200 and seen["envelope"]["persist_row_hash"] == applied["envelope"][
        "persist_row_hash"]

    # A fresh dissolution applies.
    status, fresh = change(owned, family, "envelope", {"action": "dissolve"})
    status, fresh_signed = change(owned, family, "cosign",
                                  {"change_envelope": fresh["change_envelope"]})
    status, done = change(owned, family, "assemble",
                          {"change_envelope": fresh["change_envelope"],
                           "signatures": fresh_signed["signatures"]})
    assert status == 200 and done == {"family_id": family, "dissolved": True,
                                      "dissolved_at": fresh["change_envelope"]["dissolved_at"]}


def test_envelope_requests_that_cannot_become_a_change_are_refused(owned):
    family = quorum_household(owned)["family_id"]
    status, alone = create(owned, {"name": "Alone"})
    cases = [
        (alone["family_id"], {"action": "dissolve"}, 400, "family.bad_consensus_protocol",
         "this family is founder_only \u2014 a founder makes each change in one call; the "
         "envelope flow is for quorum families"),
        (family, {}, 400, "family.bad_request", "missing field `action`"),
        (family, {"action": "Add"}, 400, "family.bad_request",
         'action "Add" is not one of add, remove, role, dissolve'),
        (family, {"action": "add"}, 400, "family.bad_request", "action add needs key_id"),
        (family, {"action": "add", "key_id": owned.owner}, 409, "family.already_member",
         owned.owner),
        (family, {"action": "add", "key_id": "nobody-known"}, 400, "family.unknown_member_key",
         "nobody-known"),
        (family, {"action": "remove", "key_id": "nobody-known"}, 404, "family.not_a_member",
         "nobody-known"),
        (family, {"action": "remove", "key_id": owned.owner}, 409, "family.last_founder", None),
        (family, {"action": "role", "key_id": owned.owner, "role": "member"}, 409,
         "family.last_founder", None),
        (family, {"action": "role", "key_id": owned.owner, "role": " founder"}, 400,
         "family.bad_role", None),
        (family, {"action": "role", "key_id": owned.owner, "role": "x" * 65}, 400,
         "family.bad_role", None),
        (family, {"action": "dissolve", "consensus_protocol": "founder_only"}, 400,
         "family.bad_consensus_protocol",
         '"founder_only" cannot be adopted through a quorum change \u2014 verify\'s '
         "membership-change gate counts only quorum:M/N"),
    ]
    for target, body, want_status, reason, detail in cases:
        status, reply = change(owned, target, "envelope", body)
        assert refusal(status, reply) == (want_status, reason), (body, reply)
        if detail is not None:
            assert reply["detail"] == detail, reply
    status, ok = change(owned, family, "envelope", {"action": "role", "key_id": owned.owner,
                                                    "role": "founder", "consensus_protocol":
                                                    "unanimous"})
    assert status == 200 and ok["change_envelope"]["consensus_protocol"] == "quorum:1/1"


def test_cosign_and_assemble_refuse_envelopes_that_do_not_bind(owned):
    view = quorum_household(owned)
    family = view["family_id"]
    status, built = change(owned, family, "envelope", {"action": "dissolve"})
    envelope = built["change_envelope"]
    cases = [
        (dict(envelope, family_key_id="family:v1:other"), "the envelope names a different family"),
        ({k: v for k, v in envelope.items() if k != "family_key_id"},
         "the envelope names a different family"),
        ({k: v for k, v in envelope.items() if k != "prior_persist_row_hash"},
         "the family has changed since this envelope was built (its record hash moved)"),
        (dict(envelope, action="Add"), "the envelope carries no known action"),
        ({k: v for k, v in envelope.items() if k != "row_at"}, "the envelope carries no row_at"),
    ]
    before = families_rows(owned)
    for bad, detail in cases:
        status, reply = change(owned, family, "cosign", {"change_envelope": bad})
        assert refusal(status, reply) == (409, "family.bad_change") and reply["detail"] == detail
    for body in [{}, {"change_envelope": envelope}, {"change_envelope": envelope,
                                                     "signatures": [{"member_id": "x"}]}]:
        status, reply = change(owned, family, "assemble", body)
        assert refusal(status, reply) == (400, "family.bad_request"), body
    # Without a valid signature the quorum is not met and nothing is written.
    status, reply = change(owned, family, "assemble",
                           {"change_envelope": envelope,
                            "signatures": [{"member_id": owned.owner,
                                            "ed25519_signature_base64": "AAAA"}]})
    assert status in (403, 409) and reply["reason_id"] in ("family.quorum_pending",
                                                            "family.not_authorized"), reply
    delegate = delegated_session(owned)
    for step in ["envelope", "cosign", "assemble"]:
        status, reply = change(owned, family, step, {"change_envelope": envelope}, delegate)
        assert refusal(status, reply) == (403, "family.delegate_may_not_author")
    assert families_rows(owned) == before


def owned_node(server_nodes, tmp_path, name):
    node = server_nodes(name)
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.owner = give_owner_identity(node, tmp_path / name)
    bind_owner(node, node.owner)
    return node


def engine_of(node):
    import fenra_persist as p
    ed, pq = node.home / "identity" / "user" / "owner.ed25519.seed", node.home / "identity" / "user" / "owner.mldsa65.seed"
    return p.Engine("sqlite:///%s" % (node.home / "data" / "fenra_engine.db"), "owner-signer",
                    local_key_id="owner", local_key_path=str(ed), local_pqc_key_id="owner-pqc",
                    local_pqc_key_path=str(pq))


def closed(engine):
    import fenra_persist as p
    del engine
    p.reset_engine(10.0)


def carry_key(source, key_id, target):
    """`key_id`'s self-signed key record, read from the stopped `source`, admitted by the
    stopped `target`."""
    from test_two_nodes_community_blob import signed_record_of
    record = signed_record_of(source.home / "data" / "fenra_engine.db", key_id)
    engine = engine_of(target)
    engine.register_federation_key(json.dumps(record))
    closed(engine)


def carry_household(source, family, target):
    """The signed household rows of `family` as the stopped `source` serves them, admitted by
    the stopped `target`: what replication between the two servers would carry."""
    engine = engine_of(source)
    served = json.loads(engine.list_signed_families_since(None, None, 500))
    closed(engine)
    rows = [entry["family"] for entry in served
            if entry["family"]["family"]["family_key_id"] == family]
    assert rows, served
    engine = engine_of(target)
    for row in rows:
        engine.put_family_json(json.dumps(dict(row["family"], **{
            k: row[k] for k in ("authority_key_id", "scrub_signature_classical",
                                "scrub_signature_pqc")})))
    with sqlite3.connect(source.home / "data" / "fenra_engine.db") as db:
        widenings = db.execute(
            "SELECT member_key_id, joined_at, role, authority_key_id, scrub_signature_classical, "
            "scrub_signature_pqc, cosignatures FROM federation_family_membership_widenings "
            "WHERE family_key_id = ?", (family,)).fetchall()
    for member, joined, role, authority, classical, pqc, cosignatures in widenings:
        engine.cohort_add_member("family", family,
                                 json.dumps({"key_id": member, "joined_at": joined, "role": role}),
                                 json.dumps({"authority_key_id": authority,
                                             "scrub_signature_classical": classical,
                                             "scrub_signature_pqc": pqc,
                                             "cosignatures": json.loads(cosignatures)}))
    closed(engine)


def test_a_change_built_on_one_node_is_cosigned_on_each_members_node_and_assembled_on_another(
        server_nodes, tmp_path):
    a = owned_node(server_nodes, tmp_path, "a")
    b = owned_node(server_nodes, tmp_path, "b")
    # Replication between two servers is not what this test is about: the key records and the
    # household rows are carried between the stopped nodes by the engine's own doors.
    carry_key(a, a.owner, b)
    carry_key(b, b.owner, a)
    # Ada's node knows two of Bob's devices: a phone that published its content keys and a
    # laptop that has not yet.
    devices = Rows("sqlite")
    devices.keys.add(b.owner)
    devices.device(b.owner, "bob-phone", device_pubkeys()).device(b.owner, "bob-laptop")
    devices.run_sqlite(a.home / "data" / "fenra_engine.db")
    for node in (a, b):
        node.start()
        node.root = sign_in(node, "wa-root", "pw")

    # Ada founds alone and stores a file for the household; Bob joins by a co-signed add
    # under quorum:1/1.
    family = quorum_household(a)["family_id"]
    status, _, stored = a.call("POST", "/v1/files", json.dumps({
        "cohort": "family", "room_id": family, "filename": "list.txt",
        "bytes_base64": base64.b64encode(b"for the household").decode()}).encode(),
        {"Authorization": "Bearer " + a.root, "Content-Type": "application/json"})
    assert status == 200, stored
    stored = json.loads(stored)
    status, built = change(a, family, "envelope", {"action": "add", "key_id": b.owner})
    assert status == 200, built
    assert built["change_envelope"]["consensus_protocol"] == "quorum:2/2"
    status, signed = change(a, family, "cosign", {"change_envelope": built["change_envelope"]})
    assert status == 200 and signed["quorum_met"] is True, signed
    status, added = change(a, family, "assemble", {"change_envelope": built["change_envelope"],
                                                  "signatures": signed["signatures"]})
    assert status == 200 and added["added"] == b.owner, added
    # The file stored before the add is re-granted to Bob's phone; his laptop, with no content
    # keys yet, is named as excluded.
    assert stored["granted"] == 1, stored
    assert added["dek_rewrap"] == {"blobs_scanned": 1,
                                   "granted": [{"occurrence_key_id": "bob-phone", "grants": 1}],
                                   "excluded": ["bob-laptop"]}, added
    assert [m["key_id"] for m in added["members"]] == [a.owner, b.owner]

    # Bob's node does not hold the household yet: it looks as unknown as any other.
    status, reply = b.call_json("GET", "/v1/families/" + family, headers=bearer(b.root))
    assert refusal(status, reply) == (404, "family.not_found")
    a.stop()
    b.stop()
    # The re-wrap emitted the file's key grant set again, now with a wrap for Bob's phone.
    with sqlite3.connect(a.home / "data" / "fenra_engine.db") as db:
        sets = [json.loads(envelope) for (envelope,) in db.execute(
            "SELECT attestation_envelope FROM federation_attestations "
            "WHERE attestation_type LIKE 'key_grant:%'")]
    recipients = [sorted(w["recipient_occurrence_key_id"] for w in grant_set["wraps"])
                  for grant_set in sets if grant_set["family_key_id"] == family]
    assert any("bob-phone" in wraps for wraps in recipients), recipients
    assert not any("bob-laptop" in wraps for wraps in recipients), recipients
    carry_household(a, family, b)
    for node in (a, b):
        node.start()
        node.root = sign_in(node, "wa-root", "pw")
    status, seen = b.call_json("GET", "/v1/families/" + family, headers=bearer(b.root))
    assert status == 200, seen
    assert seen["my_role"] == "member" and seen["envelope"]["attester"] == a.owner

    # The change is written down on Ada's node, signed there and on Bob's, assembled on Bob's.
    status, built = change(a, family, "envelope", {"action": "dissolve"})
    assert status == 200, built
    assert built["signers"] == [a.owner, b.owner]
    envelope = built["change_envelope"]
    status, first = change(a, family, "cosign", {"change_envelope": envelope})
    assert status == 200, first
    status, second = change(b, family, "cosign", {"change_envelope": envelope,
                                                  "signatures": first["signatures"]})
    assert status == 200, second
    assert [s["member_id"] for s in second["signatures"]] == [a.owner, b.owner]
    status, done = change(b, family, "assemble", {"change_envelope": envelope,
                                                  "signatures": second["signatures"]})
    assert status == 200 and done["dissolved"] is True, done


def found_room(node, body, token=None, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    status, _, reply = node.call("POST", "/v1/communities", data,
                                 {"Authorization": "Bearer " + (token or node.root),
                                  "Content-Type": "application/json"})
    return status, json.loads(reply) if reply else None


def test_the_owner_founds_a_room_alone_and_sees_it_with_its_details(owned):
    status, room = found_room(owned, {"name": "  Book club  ", "members": [owned.owner,
                                                                          " %s " % owned.owner]})
    assert status == 201, room
    assert list(room) == ["cohort_scope", "community_id", "consensus_protocol", "founded_at",
                          "kind", "member_count", "members", "my_role", "name", "roles", "tier"]
    rid = room["community_id"]
    assert rid.startswith("chat:room:v1:") and len(rid) == 45 and rid[25] == "4"
    assert (room["name"], room["kind"], room["tier"], room["cohort_scope"]) == (
        "Book club", "room", "community", "community")
    assert room["consensus_protocol"] == "founder_only" and room["member_count"] == 1
    assert room["my_role"] == "founder" and room["roles"] == {"founder": [owned.owner]}
    assert room["members"] == [{"joined_at": room["founded_at"], "key_id": owned.owner,
                                "role": "founder"}]
    status, seen = owned.call_json("GET", "/v1/communities/" + rid, headers=bearer(owned.root))
    assert status == 200, seen
    details = ("moderators", "revocations", "widenings")
    assert {k: v for k, v in seen.items() if k not in details} == room
    assert [k for k in seen if k in details] == list(details)
    assert seen["widenings"] >= 0 and seen["revocations"] == 0
    # Which appointments stand is the admission core's matter; here nobody but the founder is
    # in the room to hold one.
    assert set(seen["moderators"]) <= {owned.owner}, seen

    status, wide = found_room(owned, {"name": "Kin", "tier": " affiliations ",
                                      "consensus_protocol": "quorum:1/1"})
    assert status == 201 and wide["tier"] == "affiliations" and wide["cohort_scope"] == "affiliations"
    assert wide["consensus_protocol"] == "quorum:1/1"
    status, missing = owned.call_json("GET", "/v1/communities/chat:room:v1:none",
                                      headers=bearer(owned.root))
    assert (status, missing) == (404, {"error": "no community chat:room:v1:none that you are an "
                                                "active member of",
                                       "reason_id": "community.not_found"})


def test_room_bodies_and_callers_that_cannot_found_a_room_are_refused(owned):
    other = "someone-" + "c" * 8
    cases = [
        (None, b"not json", 400, "community.malformed_body"),
        ({}, None, 400, "community.malformed_body"),
        ({"name": "   "}, None, 400, "community.name_empty"),
        ({"name": "\u00e9" * 201}, None, 400, "community.name_empty"),
        ({"name": "x", "tier": "Affiliations"}, None, 400, "community.bad_tier"),
        ({"name": "x", "members": [other, ""]}, None, 400, "community.malformed_body"),
        ({"name": "x", "members": [other]}, None, 409, "membership.founding_member_unsigned"),
        ({"name": "x", "consensus_protocol": "quorum:2/3"}, None, 400,
         "community.bad_consensus_protocol"),
        ({"name": "x", "consensus_protocol": "quorum:1/2"}, None, 400,
         "community.bad_consensus_protocol"),
        ({"name": "x", "consensus_protocol": "Majority"}, None, 400,
         "community.bad_consensus_protocol"),
    ]
    before = table_rows(owned, "federation_communities")
    for body, raw, want_status, reason in cases:
        status, reply = found_room(owned, body, raw=raw)
        assert (status, reply["reason_id"]) == (want_status, reason), (body, raw, reply)
    status, reply = found_room(owned, {"name": "x", "consensus_protocol": "quorum:2/3"})
    assert reply["error"] == ("quorum:2/3 names 3 member(s) but the room is founded with 1 \u2014 "
                              "a quorum's N is its roster size")
    status, reply = found_room(owned, {}, raw=b"{")
    assert reply["error"].startswith("the request body is not what this route takes: expected "
                                     "{\"name\": ")
    delegate = delegated_session(owned)
    callers = [({}, 401, "auth.owner_gate.missing_bearer"),
               ({"Authorization": "bearer " + owned.root}, 401, "auth.owner_gate.missing_bearer"),
               ({"Authorization": "Bearer sess:nothing"}, 401, "auth.owner_gate.invalid_session"),
               (bearer(owned.authority), 403, "auth.owner_gate.not_owner"),
               (bearer(delegate), 403, "community.delegate_may_not_author")]
    for headers, want_status, reason in callers:
        status, _, reply = owned.call("POST", "/v1/communities", b"broken", headers)
        assert (status, json.loads(reply)["reason_id"]) == (want_status, reason), headers
    assert table_rows(owned, "federation_communities") == before
    status, room = found_room(owned, {"name": "Readable"})
    status, seen = owned.call_json("GET", "/v1/communities/" + room["community_id"],
                                   headers=bearer(delegate))
    assert status == 200 and seen["community_id"] == room["community_id"]
    status, _, _ = owned.call("PUT", "/v1/communities", b"{}", bearer(owned.root))
    assert status == 405
