"""Room invitations over HTTP on a real node: a founder invites a person by key id, the same
handler answers at .../members, every refusal of the caller, the room and the body writes no
proposal, a delegate may list but not invite or withdraw, and the sender withdraws an open
invitation once. The invitee's answer and the seating are shown across nodes by the three-node
room test."""

import datetime
import json

import pytest

from signin_rows import bearer
from test_server_chat import chat_call, found_room
from test_server_household_invites import proposals
from test_server_households import delegated_session, owned  # noqa: F401

DAY = 86400


def invite(node, room, body=None, token=None, raw=None, path="invites"):
    data = raw if raw is not None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if token != "":
        headers["Authorization"] = "Bearer " + (token or node.root)
    status, _, reply = node.call("POST", "/v1/communities/%s/%s" % (room, path), data, headers)
    return status, json.loads(reply) if reply else None


def reason(status, reply):
    return status, reply["reason_id"]


def test_a_founder_invites_at_either_path_and_withdraws_once(owned):
    room = found_room(owned, "Club")
    now = datetime.datetime.now(datetime.timezone.utc)
    status, sent = invite(owned, room, {"key_id": " %s " % owned.key})
    assert status == 202, sent
    assert sent == {"status": "invited", "proposal_id": sent["proposal_id"],
                    "group_kind": "community", "group_id": room, "invitee_key_id": owned.key,
                    "role": None, "expires_at": sent["expires_at"]}
    expires = datetime.datetime.fromisoformat(sent["expires_at"])
    assert abs((expires - now).total_seconds() - 14 * DAY) < 30
    # The members path is the same handler; "member" and a blank role are no role; another
    # word is kept, trimmed; the array form reads the three values in their order.
    for body, role in [({"key_id": owned.key, "role": "member"}, None),
                       ({"key_id": owned.key, "role": "  "}, None),
                       ([owned.key, " moderator ", 30], "moderator")]:
        status, again = invite(owned, room, body, path="members")
        assert (status, again["role"]) == (202, role), again
    assert abs((datetime.datetime.fromisoformat(again["expires_at"]) - now).total_seconds()
               - 2591940) < 30

    delegate = delegated_session(owned)
    status, listed = chat_call(owned, "GET", "/v1/communities/%s/invites" % room, token=delegate)
    assert status == 200, listed
    assert list(listed) == ["community_id", "invites", "seated_now"]
    assert (listed["community_id"], listed["seated_now"]) == (room, [])
    assert [(i["proposal_id"], i["state"], i["proposer_key_id"]) for i in listed["invites"]][0] == (
        sent["proposal_id"], "pending", owned.owner)

    path = "/v1/communities/%s/invites/%s" % (room, sent["proposal_id"])
    assert reason(*chat_call(owned, "DELETE", path, token=delegate)) == (
        403, "community.delegate_may_not_author")
    status, withdrawn = chat_call(owned, "DELETE", path)
    assert (status, withdrawn["status"], withdrawn["proposal_id"]) == (
        200, "withdrawn", sent["proposal_id"]), withdrawn
    assert reason(*chat_call(owned, "DELETE", path)) == (409, "membership.invite_closed")
    status, listed = chat_call(owned, "GET", "/v1/communities/%s/invites" % room)
    assert listed["invites"][0]["state"] == "withdrawn", listed


@pytest.mark.parametrize("body, raw, status, reason_id, error", [
    (None, b"not json", 400, "community.malformed_body", None),
    (None, b"", 400, "community.malformed_body", None),  # an empty body lacks key_id
    ({"key_id": "k", "key_id ": 1, "role": 5}, None, 400, "community.malformed_body", None),
    ({"key_id": "  "}, None, 400, "community.malformed_body",
     "the request body is not what this route takes: key_id must be a non-empty federation key "
     "id"),
    ({"key_id": "OWNER"}, None, 409, "community.already_member",
     "OWNER is already an active member of this room"),
    ({"key_id": "NODE", "expires_in_days": 0}, None, 400, "membership.bad_expiry", None),
    ({"key_id": "NODE", "expires_in_days": 31}, None, 400, "membership.bad_expiry", None),
])
def test_invitations_that_cannot_be_sent_are_refused_and_write_nothing(owned, body, raw, status,
                                                                       reason_id, error):
    room = found_room(owned, "Club")
    keys = {"OWNER": owned.owner, "NODE": owned.key}
    if body is not None:
        body = {k: keys.get(v, v) if k == "key_id" else v for k, v in body.items()}
    before = proposals(owned)
    got, reply = invite(owned, room, body, raw=raw)
    assert reason(got, reply) == (status, reason_id), reply
    if error is not None:
        assert reply["error"] == error.replace("OWNER", owned.owner), reply
    if raw == b"not json":
        assert reply["error"].startswith(
            "the request body is not what this route takes: expected {\"key_id\": "), reply
    assert proposals(owned) == before


def test_callers_and_rooms_other_than_the_owners_are_refused_before_the_body(owned):
    room = found_room(owned, "Club")
    delegate = delegated_session(owned)
    before = proposals(owned)
    cases = [
        (room, "", 401, "auth.owner_gate.missing_bearer"),
        (room, "sess:nothing", 401, "auth.owner_gate.invalid_session"),
        (room, owned.authority, 403, "auth.owner_gate.not_owner"),
        (room, delegate, 403, "community.delegate_may_not_author"),
        ("chat:room:v1:none", None, 404, "community.not_found"),
    ]
    for target, token, status, reason_id in cases:
        # The body is broken too: the caller and the room are checked before it is read.
        got, reply = invite(owned, target, token=token, raw=b"{")
        assert reason(got, reply) == (status, reason_id), (target, token, reply)
        got, reply = chat_call(owned, "DELETE", "/v1/communities/%s/invites/p" % target,
                               token=token)
        assert reason(got, reply) == (status, reason_id), (target, token, reply)
    assert proposals(owned) == before
    status, missing = chat_call(owned, "GET", "/v1/communities/chat:room:v1:none/invites")
    assert (status, missing) == (404, {"error": "no community chat:room:v1:none that you are "
                                                "an active member of",
                                       "reason_id": "community.not_found"})
    # The members path takes POST only: there is no member listing.
    status, _, _ = owned.call("GET", "/v1/communities/%s/members" % room, b"", bearer(owned.root))
    assert status == 405
    status, _, reply = owned.call("HEAD", "/v1/communities/%s/invites" % room, b"",
                                  bearer(owned.root))
    assert (status, reply) == (200, b"")
