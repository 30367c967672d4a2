"""Household invitations over HTTP on real nodes: a member invites a person by key id, the
invitation's refusals (caller, body, role, lifetime, roster, unknown key) write nothing, the
sender withdraws it once, and the invitee answers only on their own node with their own key,
once: a repeated answer writes no second row.
Across two replicating nodes the invitation reaches the invitee's node, the acceptance comes
back, and the founder's listing seats the invitee and shows the invitation joined."""

import datetime
import json
import sqlite3

import pytest

from signin_rows import bearer
from test_server_households import create, delegated_session, owned, refusal  # noqa: F401

PROPOSAL = "membership:proposal:v1"
DAY = 86400


def invite(node, family, body, token=None, raw=None, path="invites"):
    data = raw if raw is not None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if token != "":
        headers["Authorization"] = "Bearer " + (token or node.root)
    status, _, reply = node.call("POST", "/v1/families/%s/%s" % (family, path), data, headers)
    return status, json.loads(reply) if reply else None


def listing(node, family, token=None):
    return node.call_json("GET", "/v1/families/%s/invites" % family,
                          headers=bearer(token or node.root))


def withdraw(node, family, proposal, token=None):
    status, _, reply = node.call("DELETE", "/v1/families/%s/invites/%s" % (family, proposal), b"",
                                 bearer(token or node.root))
    return status, json.loads(reply) if reply else None


def answer(node, proposal, verb, token=None):
    headers = {} if token == "" else bearer(token or node.root)
    status, _, reply = node.call("POST", "/v1/self/invites/%s/%s" % (proposal, verb), b"", headers)
    return status, json.loads(reply) if reply else None


def proposals(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return [row[0] for row in db.execute(
            "SELECT attestation_envelope FROM federation_attestations")
            if json.loads(row[0]).get("dimension") == PROPOSAL]


def answers_to(node, proposal):
    """The ids of the acceptance and decline rows that answer `proposal` on `node`."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return sorted(
            attestation_id for attestation_id, envelope in db.execute(
                "SELECT attestation_id, attestation_envelope FROM federation_attestations")
            if json.loads(envelope).get("references_attestation_id") == proposal
            and json.loads(envelope).get("dimension") in (
                "membership:acceptance:v1", "membership:decline:v1"))


def admitted(node, ids):
    """{attestation id: the instant the node's directory admitted it} for those of `ids` it
    holds."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return dict(db.execute(
            "SELECT attestation_id, admitted_at FROM federation_attestations WHERE "
            "attestation_id IN (%s)" % ",".join("?" * len(ids)), list(ids)))


def instant(text):
    return datetime.datetime.fromisoformat(text)


def household(node, protocol=None):
    body = {"name": "Home"}
    if protocol:
        body["consensus_protocol"] = protocol
    status, created = create(node, body)
    assert status == 201, created
    return created["family_id"]


def test_an_invitation_is_proposed_with_its_role_and_lifetime(owned):
    family = household(owned)
    now = datetime.datetime.now(datetime.timezone.utc)
    status, sent = invite(owned, family, {"key_id": owned.key})
    assert status == 202, sent
    assert list(sent) == ["status", "proposal_id", "group_kind", "group_id", "invitee_key_id",
                          "role", "expires_at"]
    assert (sent["status"], sent["group_kind"], sent["group_id"], sent["invitee_key_id"],
            sent["role"]) == ("invited", "family", family, owned.key, "member")
    assert abs((instant(sent["expires_at"]) - now).total_seconds() - 14 * DAY) < 30
    # The members path is the same handler; a null role is a member; 30 days stop a minute
    # short of the directory's bound; a role of 64 characters of any script is kept as given.
    status, thirty = invite(owned, family, {"key_id": owned.key, "role": None,
                                            "expires_in_days": 30}, path="members")
    assert status == 202 and thirty["role"] == "member", thirty
    assert abs((instant(thirty["expires_at"]) - now).total_seconds() - 2591940) < 30
    status, long_role = invite(owned, family, [owned.key, "\u00e9" * 64, 1])
    assert status == 202 and long_role["role"] == "\u00e9" * 64, long_role
    assert refusal(*invite(owned, family, [owned.key, None])) == (400, "family.bad_request")

    status, listed = listing(owned, family)
    assert status == 200, listed
    assert (listed["family_id"], listed["seated_now"], listed["dek_rewrap"]) == (family, [], {})
    assert [i["proposal_id"] for i in listed["invites"]] == [
        sent["proposal_id"], thirty["proposal_id"], long_role["proposal_id"]]
    first = listed["invites"][0]
    assert list(first) == ["proposal_id", "invitee_key_id", "role", "proposer_key_id",
                           "proposed_at", "expires_at", "state", "reply_id"]
    assert (first["invitee_key_id"], first["proposer_key_id"], first["state"],
            first["reply_id"], first["expires_at"]) == (
        owned.key, owned.owner, "pending", None, sent["expires_at"])


@pytest.mark.parametrize("body, status, reason", [
    (None, 400, "family.bad_request"),  # an empty body lacks key_id
    ({"key_id": "k", "key_id ": 1, "role": 5}, 400, "family.bad_request"),
    ({"role": "member"}, 400, "family.bad_request"),
    ({"key_id": "OWNER", "role": " member"}, 400, "family.bad_role"),
    ({"key_id": "OWNER", "role": ""}, 400, "family.bad_role"),
    ({"key_id": "OWNER", "role": "r" * 65}, 400, "family.bad_role"),
    ({"key_id": "OWNER"}, 409, "family.already_member"),
    ({"key_id": " NODE"}, 400, "family.unknown_member_key"),
    ({"key_id": "NODE", "expires_in_days": 0}, 400, "membership.bad_expiry"),
    ({"key_id": "NODE", "expires_in_days": 31}, 400, "membership.bad_expiry"),
    ({"key_id": "NODE", "expires_in_days": -1}, 400, "family.bad_request"),
])
def test_invitations_that_cannot_be_sent_are_refused_and_write_nothing(owned, body, status,
                                                                       reason):
    family = household(owned)
    before = proposals(owned)
    keys = {"OWNER": owned.owner, "NODE": owned.key, " NODE": " " + owned.key}
    if body is not None:
        body = {k: keys.get(v, v) if k == "key_id" else v for k, v in body.items()}
    raw = b"" if body is None else None
    got_status, reply = invite(owned, family, body, raw=raw)
    assert refusal(got_status, reply) == (status, reason), reply
    if reason == "membership.bad_expiry":
        assert reply["detail"] == ("expires_in_days %d is outside 1..=30 (persist bounds a "
                                   "proposal at 2592000 s)" % body["expires_in_days"])
    if reason == "family.already_member":
        assert reply["detail"] == owned.owner
    assert proposals(owned) == before


def test_callers_other_than_the_owner_cannot_invite_or_answer(owned):
    family = household(owned)
    status, sent = invite(owned, family, {"key_id": owned.key})
    assert status == 202, sent
    delegate = delegated_session(owned)
    assert refusal(*invite(owned, family, {"key_id": owned.key}, token="")) == (
        401, "family.owner_session_required")
    assert refusal(*invite(owned, family, {"key_id": owned.key}, token=delegate)) == (
        403, "family.delegate_may_not_author")
    assert refusal(*invite(owned, "family:v1:unknown", {"key_id": owned.key})) == (
        404, "family.not_found")
    assert refusal(*withdraw(owned, family, sent["proposal_id"], token=delegate)) == (
        403, "family.delegate_may_not_author")
    # A delegate may look at the household's invitations and the owner's own.
    status, listed = listing(owned, family, token=delegate)
    assert status == 200 and listed["invites"][0]["state"] == "pending", listed
    status, mine = owned.call_json("GET", "/v1/self/invites", headers=bearer(delegate))
    assert status == 200 and mine == {"invitee_key_id": owned.owner, "invites": []}, mine
    status, mine = owned.call_json("GET", "/v1/self/invites")
    assert refusal(status, mine) == (401, "membership.owner_session_required")

    # Only the invitee answers, on their own session, an invitation held here.
    assert refusal(*answer(owned, sent["proposal_id"], "accept", token="")) == (
        401, "membership.owner_session_required")
    assert refusal(*answer(owned, sent["proposal_id"], "accept", token=delegate)) == (
        403, "membership.delegate_may_not_answer")
    status, reply = answer(owned, "no-such-proposal", "decline")
    assert refusal(status, reply) == (404, "membership.invite_not_found")
    assert reply["detail"] == "no-such-proposal is not an invitation held here"
    status, reply = answer(owned, sent["proposal_id"], "accept")
    assert refusal(status, reply) == (403, "membership.not_the_invitee")
    assert reply["detail"] == '%s invites Some("%s"), not this node\'s owner' % (
        sent["proposal_id"], owned.key)


def test_the_sender_withdraws_an_open_invitation_once(owned):
    family = household(owned)
    status, sent = invite(owned, family, {"key_id": owned.key})
    assert status == 202, sent
    proposal = sent["proposal_id"]
    status, gone = withdraw(owned, family, proposal)
    assert status == 200, gone
    assert list(gone) == ["status", "proposal_id", "withdrawal_id"]
    assert (gone["status"], gone["proposal_id"]) == ("withdrawn", proposal)
    status, reply = withdraw(owned, family, proposal)
    assert refusal(status, reply) == (409, "membership.invite_closed")
    assert reply["detail"] == proposal + " was already withdrawn"
    status, listed = listing(owned, family)
    assert [i["state"] for i in listed["invites"]] == ["withdrawn"], listed
    other = household(owned)
    status, reply = withdraw(owned, other, proposal)
    assert refusal(status, reply) == (404, "membership.invite_not_found")
    assert reply["detail"] == "%s is not an invitation into %s" % (proposal, other)


def acquainted_pair(server_nodes, tmp_path, names):
    """Two people's replicating nodes, each owner signed in (`key`, `root` and `owner` set on
    each node), each the other's contact and both announced, so that a proposal from one reaches
    the other's node."""
    from test_server_chat import add
    from test_server_chat_two_nodes import UNANNOUNCED, hand_seeds_to, owner_of
    from test_server_replication import peered_pair, wait_for

    (a, b), owners = peered_pair(server_nodes, tmp_path, names)
    for node, name, owner in zip((a, b), names, owners):
        hand_seeds_to(node, tmp_path / name)
        node.key, node.root = owner[0], owner[1]
        node.owner = owner_of(node, owner[2])
    # Each owner's key reaches the other node by replication; adding each other as contacts
    # lets the two nodes carry each other's rows.
    for node, other in ((a, b), (b, a)):
        assert wait_for(lambda: add(node, {"key_id": other.owner})[0] == 200, limit=90)
    for node in (a, b):
        status, announced = node.call_json("POST", "/v1/federation/announce", None,
                                           bearer(node.root), timeout=60)
        assert status == 200, announced
    # A node passes a proposal to the node whose owner it invites once it holds that owner's
    # announced binding.
    for node, other in ((a, b), (b, a)):
        assert wait_for(lambda: not (add(node, {"key_id": other.owner})[1].get("hint") or "")
                        .startswith(UNANNOUNCED), limit=120), add(node, {"key_id": other.owner})
    return a, b


def test_an_invitee_answers_on_their_own_node_and_the_founder_seats_them(server_nodes, tmp_path):
    from test_server_replication import log_text, wait_for

    a, b = acquainted_pair(server_nodes, tmp_path, ("home-a", "home-b"))
    family = household(a)
    # Under a quorum rule every member may invite, but nobody is seated on one signature.
    council = household(a, "majority")
    status, council_sent = invite(a, council, {"key_id": b.owner})
    assert status == 202, council_sent
    status, sent = invite(a, family, {"key_id": b.owner, "role": "cousin"})
    assert status == 202, sent
    proposal = sent["proposal_id"]
    # A second invitation of the same person is sent too; a third is withdrawn at once.
    status, second = invite(a, family, {"key_id": b.owner})
    assert status == 202, second
    status, third = invite(a, family, {"key_id": b.owner})
    assert status == 202, third
    status, withdrawn = withdraw(a, family, third["proposal_id"])
    assert status == 200, withdrawn
    # The invitation cannot be answered on the inviting node, only on the invitee's own.
    assert refusal(*answer(a, proposal, "accept")) == (403, "membership.not_the_invitee")

    def offered(wanted=proposal):
        status, mine = b.call_json("GET", "/v1/self/invites", headers=bearer(b.root))
        assert status == 200, mine
        return [i for i in mine["invites"] if i["proposal_id"] == wanted]
    assert wait_for(offered, limit=120), (
        "the invitation never reached the invitee's node", len(proposals(b)))
    [entry] = offered()
    assert (entry["group_kind"], entry["group_id"], entry["role"], entry["proposer_key_id"],
            entry["is_pair_room"], entry["expires_at"]) == (
        "family", family, "cousin", a.owner, False, sent["expires_at"])

    # The withdrawal travels too: once it is held on the invitee's node the withdrawn invitation
    # leaves the list and is answered as an expired one. It travels apart from the invitation,
    # and an answer sent before it lands is a real acceptance that would return to the
    # inviting node, so nothing is answered until it is there.
    assert wait_for(lambda: admitted(b, [withdrawn["withdrawal_id"]]), limit=60), (
        admitted(a, [withdrawn["withdrawal_id"]]))
    assert refusal(*answer(b, third["proposal_id"], "accept")) == (
        410, "membership.invite_expired")
    assert offered(third["proposal_id"]) == []
    assert wait_for(lambda: offered(second["proposal_id"]), limit=60)
    status, declined = answer(b, second["proposal_id"], "decline")
    assert status == 200, declined
    assert (declined["status"], declined["awaiting"]) == ("declined", None), declined
    # Answering again the same way writes nothing and is answered as the first answer was.
    assert answer(b, second["proposal_id"], "decline") == (200, declined)
    assert answers_to(b, second["proposal_id"]) == [declined["reply_id"]]

    assert wait_for(lambda: offered(council_sent["proposal_id"]), limit=60)
    assert answer(b, council_sent["proposal_id"], "accept")[0] == 200
    status, answered = answer(b, proposal, "accept")
    assert status == 200, answered
    assert (answered["status"], answered["group_kind"], answered["group_id"],
            answered["awaiting"]) == ("accepted", "family", family, "the group's widening")
    assert offered() == []  # answered: no longer open
    assert answer(b, proposal, "accept") == (200, answered)
    assert answers_to(b, proposal) == [answered["reply_id"]]
    assert refusal(*answer(b, proposal, "decline")) == (409, "membership.already_answered")

    # The answers return by replication; the listing is judged once both are held on the
    # inviting node. A stall shows where the rows stood and what the inviting node's
    # replication reported meanwhile.
    replies = [answered["reply_id"], declined["reply_id"]]

    def trouble():
        return [line for line in log_text(a).splitlines()
                if "REFUSED" in line or "timed out" in line or "NO ROUTE" in line][-20:]
    assert wait_for(lambda: len(admitted(a, replies)) == 2, limit=150), (
        "on the invitee's node", admitted(b, replies), "on the inviting node",
        admitted(a, replies), trouble())

    # The founder's listing seats the invitee, and the invitation then lists as joined. The
    # membership sweep also seats accepted invitees, once a minute: should its pass fall
    # between the answers' arrival and this listing, the listing finds them seated already.
    status, seating = listing(a, family)
    assert status == 200, seating
    assert [(i["proposal_id"], i["state"], i["reply_id"]) for i in seating["invites"]] == [
        (proposal, "joined", answered["reply_id"]),
        (second["proposal_id"], "declined", declined["reply_id"]),
        (third["proposal_id"], "withdrawn", None)], seating
    if seating["seated_now"]:
        assert seating["seated_now"] == [b.owner]
        # The household holds no content, so nothing is granted; the invitee's occurrences are
        # listed with no grants once their rows have replicated here, and not before.
        report = seating["dek_rewrap"]
        assert list(report) == [b.owner], seating
        assert (report[b.owner]["blobs_scanned"], report[b.owner]["excluded"]) == (0, []), seating
        assert all(g["grants"] == 0 for g in report[b.owner]["granted"]), seating
    else:
        assert seating["dek_rewrap"] == {}, seating
        assert [line for line in log_text(a).splitlines()
                if "seated by this node's owner" in line and b.owner in line], seating
    listed = listing(a, family)[1]
    assert (listed["invites"], listed["seated_now"], listed["dek_rewrap"]) == (
        seating["invites"], [], {}), listed
    assert wait_for(lambda: [i["state"] for i in listing(a, council)[1]["invites"]] == [
        "accepted"], limit=60), listing(a, council)
    status, council_listed = listing(a, council)
    assert (council_listed["seated_now"], council_listed["dek_rewrap"]) == ([], {})
    status, view = a.call_json("GET", "/v1/families/" + council, headers=bearer(a.root))
    assert [m["key_id"] for m in view["members"]] == [a.owner], view
    status, view = a.call_json("GET", "/v1/families/" + family, headers=bearer(a.root))
    assert status == 200, view
    assert {m["key_id"]: m["role"] for m in view["members"]} == {a.owner: "founder",
                                                                b.owner: "cousin"}
    # A seated invitation is answered: it cannot be withdrawn.
    status, reply = withdraw(a, family, proposal)
    assert refusal(status, reply) == (409, "membership.invite_closed")
    assert reply["detail"] == proposal + " was already answered"
