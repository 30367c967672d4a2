"""The owner's commons writes on a real node over HTTP: objections, ballots and dismissals of a
reverse-quorum community, the refusals of the caller and of the body with nothing written, and
the rows the admitted writes leave in the node's store. The community, its roster (the node's
own key) and the action under objection are directory rows written into the stopped node's
store; the owner binding and sign-in accounts are laid out as the household tests lay them."""

import datetime
import hashlib
import json
import sqlite3
import urllib.parse

import pytest

from directory_rows import Rows, T0, literal
from signin_rows import add_accounts, bearer, sign_in
from test_server_device_grants import give_owner_identity, node_key
from test_server_households import bind_owner, delegated_session

GOVERNED = "community:governed"
UNGOVERNED = "community:plain"
STEWARDED = "community:stewarded"
OWN_ACTION = "action-own"
ACTOR = "actor-commons"
ACTION = "action-1"
FRESH = "action-fresh"
FRESH_STEWARDED = "action-fresh-stewarded"
FUTURE = "action-future"
OBJECTION_ROUTES = ["/v1/commons/objections", "/v1/commons/ballots", "/v1/commons/dismissals"]


def community(rows, key_id, members, protocol):
    rows.community(key_id, members)
    rows.statements.append(
        f"UPDATE federation_communities SET consensus_protocol = {literal(protocol)} "
        f"WHERE community_key_id = {literal(key_id)}")


def action_row(rows, attestation_id, author, asserted_at=T0):
    rows.key(author)
    rows.statements.append(
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, admitted_at) VALUES "
        f"({literal(attestation_id)}, {literal(author)}, {literal(author)}, 'scores', "
        f"{literal(asserted_at)}, {literal(json.dumps({'dimension': 'decision:taken:v1'}))}, X'00ff', "
        f"'sig', {literal(author)}, {literal(T0)}, {literal('h-' + attestation_id)}, '[]', "
        f"{literal(T0)})")


@pytest.fixture
def commons(server_nodes, tmp_path):
    """An owned node whose own key is the whole roster of a community governed by
    reverse_quorum:1/1:3600 and of one that is not; an action by another key is held."""
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                        {"wa_id": "wa-auth", "name": "Auth", "role": "authority",
                         "password": "pw"}])
    node.owner = give_owner_identity(node, tmp_path)
    bind_owner(node, node.owner)
    rows = Rows("sqlite")
    rows.keys.add(node.key)
    community(rows, GOVERNED, [node.key], "reverse_quorum:1/1:3600")
    community(rows, UNGOVERNED, [node.key], "founder_only")
    community(rows, STEWARDED, [node.key], "reverse_quorum:1/1:3600+escalate:60:3")
    action_row(rows, ACTION, ACTOR)
    action_row(rows, OWN_ACTION, node.key)
    # An action whose objection window is still open while the test runs.
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    action_row(rows, FRESH, ACTOR, now)
    action_row(rows, FRESH_STEWARDED, ACTOR, now)
    # An action stamped later than any ballot the test can cast.
    action_row(rows, FUTURE, ACTOR, "2100-01-01T00:00:00+00:00")
    rows.run_sqlite(node.home / "data" / "fenra_engine.db")
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.authority = sign_in(node, "wa-auth", "pw")
    return node


def commons_rows(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT count(*) FROM federation_attestations WHERE "
                          "attestation_envelope LIKE '%objection:%'").fetchone()[0]


def post(node, path, body, token=None, headers=None, raw=None):
    sent = {"Content-Type": "application/json"}
    if token is not None:
        sent["Authorization"] = "Bearer " + token
    sent.update(headers or {})
    data = raw if raw is not None else json.dumps(body).encode()
    status, _, reply = node.call("POST", path, data, sent)
    try:
        return status, json.loads(reply)
    except ValueError:
        return status, reply


def target(cohort_key_id=GOVERNED, **extra):
    body = {"cohort": "community", "cohort_key_id": cohort_key_id, "action_id": ACTION,
            "grounds": "it was rushed"}
    body.update(extra)
    return body


BODIES = {
    "/v1/commons/objections": target(),
    "/v1/commons/ballots": target(objection_id="o-1", upholds=True),
    "/v1/commons/dismissals": target(objection_id="o-1", dry_run=True),
}


def test_only_the_owners_own_session_reaches_the_routes_and_nothing_is_written(commons):
    delegated = delegated_session(commons)
    cases = [
        ({}, 401, "session_absent"),
        ({"Authorization": "bearer " + commons.root}, 401, "session_absent"),
        ({"Authorization": "Bearer"}, 401, "session_absent"),
        ({"Authorization": "Bearer not-a-session"}, 401, "session_invalid"),
        (bearer(commons.authority), 403, "not_owner"),
    ]
    for path in OBJECTION_ROUTES:
        for headers, status, refused in cases:
            got, reply = post(commons, path, BODIES[path], headers=headers)
            assert reply == {"refused": refused, "source_locale": "en", "message": {
                "id": "commons_surface.refusal." + refused, "text": reply["message"]["text"]}}, \
                (path, headers, reply)
            assert got == status, (path, headers, reply)
            assert reply["message"]["id"] == "commons_surface.refusal." + refused
        # A delegated session never carries the wipe a commons write declares.
        got, reply = post(commons, path, BODIES[path], token=delegated)
        assert got == 403 and reply["error"] == "delegation_denied", (path, reply)
    assert commons_rows(commons) == 0


def test_a_node_without_an_owner_answers_unowned_to_everyone(server_nodes):
    node = server_nodes("a")
    for path in OBJECTION_ROUTES:
        status, reply = post(node, path, BODIES[path], token="whatever")
        assert (status, reply["refused"]) == (403, "node_unowned"), reply


def test_bodies_that_do_not_fit_are_refused_before_and_after_the_gate(commons):
    path = "/v1/commons/objections"
    extractor = [
        (post(commons, path, None, token=commons.root, raw=b"{", headers={}), 400),
        (post(commons, path, None, token=commons.root, raw=json.dumps(target()).encode(),
              headers={"Content-Type": "text/plain"}), 415),
        (post(commons, path, {k: v for k, v in target().items() if k != "grounds"},
              token=commons.root), 422),
        (post(commons, path, None, token=commons.root,
              raw=b'{"cohort":"community","cohort":"family","cohort_key_id":"c",'
                  b'"action_id":"a","grounds":"g"}'), 422),
        (post(commons, path, target(grounds=7), token=commons.root), 422),
        (post(commons, path, [target()], token=commons.root), 422),
        (post(commons, "/v1/commons/ballots", target(objection_id="o", upholds="yes"),
              token=commons.root), 422),
        (post(commons, "/v1/commons/dismissals", target(objection_id="o", dry_run="no"),
              token=commons.root), 422),
        (post(commons, path, target(grounds="x" * (3 << 20)), token=commons.root), 413),
    ]
    for i, ((status, reply), expected) in enumerate(extractor):
        assert status == expected, (i, reply)
    # The extractor answers before the gate: no session and a broken body is still a 400.
    assert post(commons, path, None, raw=b"[1,")[0] == 400

    refusals = [
        (target(cohort="Family"), 400, "cohort_unrecognized", "`Family` is not a rostered cohort."),
        (target(cohort="  "), 400, "cohort_unrecognized", "`` is not a rostered cohort."),
        (target(cohort="self"), 400, "cohort_not_a_commons", None),
        (target(cohort_key_id=" "), 400, "cohort_absent", None),
        (target(action_id=""), 400, "action_absent", None),
        (target(grounds=" \t "), 400, "grounds_absent", None),
        (target(action_id="no-such-action"), 404, "action_unknown", None),
    ]
    for body, status, refused, text in refusals:
        got, reply = post(commons, path, body, token=commons.root)
        assert (got, reply["refused"]) == (status, refused), reply
        if text:
            assert reply["message"]["text"] == text
    # The objection-id test comes only after the target checks passed.
    got, reply = post(commons, "/v1/commons/ballots", target(objection_id="  ", upholds=False),
                      token=commons.root)
    assert (got, reply["refused"]) == (400, "objection_absent")
    got, reply = post(commons, "/v1/commons/ballots",
                      target(action_id="no-such", objection_id="  ", upholds=False),
                      token=commons.root)
    assert (got, reply["refused"]) == (404, "action_unknown")
    got, reply = post(commons, "/v1/commons/dismissals", target(objection_id=" "),
                      token=commons.root)
    assert (got, reply["message"]["id"]) == (
        400, "commons_surface.refusal.objection_absent_dismissal")
    assert commons_rows(commons) == 0


def test_an_objection_is_stored_once_and_the_owner_lifts_it_alone(commons):
    # Padded cohort word, an unknown member: read, trimmed, ignored.
    status, reply = post(commons, "/v1/commons/objections",
                         target(cohort="  community ", colour="blue"), token=commons.root)
    assert status == 200, reply
    assert list(reply) == ["source_locale", "objection_id", "action_id", "objector",
                           "threshold", "admitted", "message"]
    assert (reply["action_id"], reply["objector"], reply["threshold"]) == (ACTION, commons.key, 1)
    assert reply["message"]["id"] == "commons_surface.objection.admitted"
    objection = reply["objection_id"]
    assert commons_rows(commons) == 1

    status, again = post(commons, "/v1/commons/objections", target(), token=commons.root)
    assert (status, again["refused"], again["refusal"]) == (409, True, "duplicate_objection")
    assert again["message"]["id"] == "commons_surface.refusal.duplicate_objection"
    assert commons_rows(commons) == 1

    # No steward tier is declared, so no ballot is taken.
    status, ballot = post(commons, "/v1/commons/ballots",
                          target(objection_id=objection, upholds=True), token=commons.root)
    assert (status, ballot["refusal"]) == (409, "steward_tier_not_adopted"), ballot
    assert list(ballot)[:5] == ["source_locale", "ballot_id", "objection_id", "upholds", "voter"]

    # The dry run answers the bytes to co-sign and writes nothing; co-signers are ignored.
    status, dry = post(commons, "/v1/commons/dismissals",
                       target(objection_id=objection, dry_run=True,
                              additional_scrubs=[{"scrub_key_id": "k",
                                                  "scrub_signature_classical": "AA=="}]),
                       token=commons.root)
    assert status == 200 and dry["dry_run"] is True, dry
    canonical = json.dumps(dry["envelope"], sort_keys=True, separators=(",", ":"),
                           ensure_ascii=False).encode()
    assert dry["payload_sha256"] == hashlib.sha256(canonical).hexdigest()
    assert dry["envelope"]["dimension"] == "objection:dismissed:v1"
    assert dry["envelope"]["dismisses_objection_id"] == objection
    assert commons_rows(commons) == 1

    # Co-signatures without the envelope they were made over are refused.
    status, reply = post(commons, "/v1/commons/dismissals",
                         target(objection_id=objection,
                                additional_scrubs=[{"scrub_key_id": "k",
                                                    "scrub_signature_classical": "AA=="}]),
                         token=commons.root)
    assert (status, reply["refused"]) == (400, "stamped_envelope_required")
    # An echoed envelope for another dismissal is refused before anything is signed.
    status, reply = post(commons, "/v1/commons/dismissals",
                         target(objection_id=objection, grounds="other grounds",
                                stamped_envelope=dry["envelope"],
                                additional_scrubs=[{"scrub_key_id": "k",
                                                    "scrub_signature_classical": "AA=="}]),
                         token=commons.root)
    assert (status, reply["refused"]) == (409, "stamped_envelope_mismatch")

    # A dismissal naming a row that is not an objection lifts nothing.
    status, reply = post(commons, "/v1/commons/dismissals", target(objection_id=ACTION),
                         token=commons.root)
    assert (status, reply["refusal"]) == (409, "objection_unknown"), reply
    assert reply["quorum"] == {"counted": 0, "required": 1, "roster_size": 1}

    # The objector lifts its own objection: one signature, its own, is the whole threshold.
    status, lifted = post(commons, "/v1/commons/dismissals", target(objection_id=objection),
                          token=commons.root)
    assert status == 200, lifted
    assert lifted["admitted"] is True and lifted["objection_id"] == objection
    assert lifted["quorum"] == {"counted": 1, "required": 1, "roster_size": 1}
    assert lifted["message"]["id"] == "commons_surface.dismissal.admitted"
    assert len(lifted["payload_sha256"]) == 64
    assert commons_rows(commons) == 2


def test_a_commons_without_a_declaration_is_not_governed(commons):
    status, reply = post(commons, "/v1/commons/objections", target(UNGOVERNED),
                         token=commons.root)
    assert (status, reply["refusal"]) == (409, "not_governed"), reply
    status, reply = post(commons, "/v1/commons/dismissals",
                         target(UNGOVERNED, objection_id="o-1"), token=commons.root)
    assert (status, reply["refusal"]) == (409, "not_governed"), reply
    assert reply["quorum"] == {"counted": 0, "required": 0, "roster_size": 1}
    status, reply = post(commons, "/v1/commons/objections", target("community:nowhere"),
                         token=commons.root)
    assert (status, reply["refusal"]) == (409, "cohort_unknown"), reply
    assert commons_rows(commons) == 0


def test_ballots_under_a_steward_tier(commons):
    status, raised = post(commons, "/v1/commons/objections", target(STEWARDED),
                          token=commons.root)
    assert status == 200, raised
    objection = raised["objection_id"]

    status, ballot = post(commons, "/v1/commons/ballots",
                          target(STEWARDED, objection_id="  " + objection + " ", upholds=False),
                          token=commons.root)
    assert status == 200, ballot
    assert list(ballot) == ["source_locale", "ballot_id", "objection_id", "upholds", "voter",
                            "admitted", "message"]
    assert (ballot["objection_id"], ballot["upholds"], ballot["voter"]) == (
        objection, False, commons.key)
    assert ballot["message"]["id"] == "commons_surface.ballot.admitted"
    assert commons_rows(commons) == 2

    refused = [
        # A row that is no objection, and an objection against another action.
        (target(STEWARDED, objection_id=ACTION, upholds=True), "objection_unknown"),
        (target(STEWARDED, action_id=OWN_ACTION, objection_id=objection, upholds=True),
         "actor_recused"),
        # Stamped before the action it concerns (tested before the objection is read).
        (target(STEWARDED, action_id=FUTURE, objection_id=objection, upholds=True),
         "ballot_predates_action"),
    ]
    for body, token in refused:
        status, reply = post(commons, "/v1/commons/ballots", body, token=commons.root)
        assert (status, reply["refusal"], reply["refused"]) == (409, token, True), reply
        assert reply["message"]["text"].startswith(
            "The substrate refused this row at the " + token + " gate.")
    assert commons_rows(commons) == 2


def standing(node, token=None, **query):
    headers = {} if token is None else {"Authorization": "Bearer " + token}
    status, _, reply = node.call("GET", "/v1/commons/standing?" + urllib.parse.urlencode(query),
                                 None, headers)
    try:
        return status, json.loads(reply)
    except ValueError:
        return status, reply.decode()


def test_the_standing_read_shows_the_fold_and_says_what_it_cannot_know(commons):
    def read(cohort_key_id=GOVERNED, action_id=FRESH, **extra):
        return standing(commons, commons.root, cohort="community", cohort_key_id=cohort_key_id,
                        action_id=action_id, **extra)

    status, view = read()
    assert status == 200, view
    assert list(view) == ["source_locale", "generated_at", "cohort", "cohort_key_id", "action_id",
                          "standing", "standing_message", "objection_threshold",
                          "escalation_respondent_floor", "asymmetry_message", "dimensions",
                          "action_author", "action_asserted_at", "fold", "escalation"]
    assert (view["standing"], view["action_author"]) == ("quiet", ACTOR)
    fold = view["fold"]
    assert fold["policy"] == "reverse_quorum:1/1:3600" and fold["window_open"] is True
    assert (fold["substrate_standing"], fold["distinct_objectors"], fold["required"],
            fold["roster_size"]) == ("window_open", 0, 1, 1)
    assert view["escalation"]["standing"] == "not_adopted"
    assert view["generated_at"].endswith("+00:00")

    # The window of the old action closed long ago with nobody objecting.
    status, view = read(action_id=ACTION)
    assert (status, view["standing"], view["fold"]["substrate_standing"]) == (200, "quiet", "stood")
    status, view = read(action_id=ACTION, now="2026-01-01T00:30:00Z")
    assert view["fold"]["window_open"] is True and view["generated_at"] == "2026-01-01T00:30:00+00:00"

    status, view = read(UNGOVERNED)
    assert (status, view["standing"], view["fold"]["policy"]) == (200, "not_governed", None)
    status, view = read("community:nowhere")
    assert (status, view["standing"], view["fold"], view["action_author"]) == (
        404, "cohort_unknown", None, ACTOR)
    status, view = read(action_id="no-such-action")
    assert (status, view["standing"], view["escalation"]) == (404, "action_unknown", None)
    assert "action_author" not in view

    # One member's objection is the whole threshold of a 1-of-1 roster.
    status, raised = post(commons, "/v1/commons/objections", target(action_id=FRESH),
                          token=commons.root)
    assert status == 200, raised
    status, view = read()
    assert (status, view["standing"]) == (200, "reversed"), view
    assert view["fold"]["counted_objection_ids"] == [raised["objection_id"]]
    assert view["standing_message"]["id"] == "commons_surface.standing.reversed"

    # Under a steward tier the objection waits on the moderators until the steward deadline
    # (window plus 60 s); with none appointed, it escalates then.
    status, raised = post(commons, "/v1/commons/objections",
                          target(STEWARDED, action_id=FRESH_STEWARDED), token=commons.root)
    assert status == 200, raised
    status, view = read(STEWARDED, FRESH_STEWARDED)
    assert (status, view["escalation"]["standing"]) == (200, "awaiting"), view
    [objection] = view["escalation"]["objections"]
    assert (objection["steward"], objection["escalation_open"]) == ("awaiting", False)
    later = datetime.datetime.fromisoformat(view["action_asserted_at"]) + datetime.timedelta(
        hours=2)
    status, view = read(STEWARDED, FRESH_STEWARDED, now=later.isoformat())
    escalation = view["escalation"]
    assert (status, escalation["standing"]) == (200, "open"), view
    assert escalation["steward_deadline"].endswith("+00:00")
    [objection] = escalation["objections"]
    assert (objection["objection_id"], objection["steward"], objection["escalation_open"]) == (
        raised["objection_id"], "no_duty_holders", True)
    assert commons_rows(commons) == 2


def test_the_standing_read_is_the_owners_and_its_delegates(commons):
    query = {"cohort": "community", "cohort_key_id": GOVERNED, "action_id": FRESH}
    # The query is read before the gate: these answer without a session.
    for bad, text in [
            ({"cohort": "community", "cohort_key_id": GOVERNED},
             "Failed to deserialize query string: missing field `action_id`"),
            ({**query, "grounds": "x"},
             "Failed to deserialize query string: unknown field `grounds`, expected one of "
             "`cohort`, `cohort_key_id`, `action_id`, `now`")]:
        assert standing(commons, **bad) == (400, text)
    assert standing(commons, **query)[1]["refused"] == "session_absent"
    assert standing(commons, commons.authority, **query)[1]["refused"] == "not_owner"
    for now in ["soon", "2027-01-01"]:
        status, reply = standing(commons, commons.root, **{**query, "now": now})
        assert (status, reply["refused"], reply["message"]["id"]) == (
            400, "bad_request", "commons_surface.refusal.bad_now"), (now, reply)
        assert list(reply) == ["message", "refused", "source_locale"]
        assert reply["message"]["text"].startswith("`now` must be RFC 3339: ")
    status, reply = standing(commons, commons.root, **{**query, "cohort": "self"})
    assert (status, reply["refused"]) == (400, "cohort_not_a_commons")
    # Reading node state is not on the never-list: a delegated session reads the standing.
    status, view = standing(commons, delegated_session(commons), **query)
    assert (status, view["standing"]) == (200, "quiet"), view
    status, _, _ = commons.call("POST", "/v1/commons/standing", b"{}",
                                {"Content-Type": "application/json"})
    assert status == 405
