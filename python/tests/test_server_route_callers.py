"""A bearer that is no live session of this node, over every route of administration, peering,
node state, contacts and chat, households and rooms on a real node: a session another node
minted for the same account, and one signed out here, are refused by each route exactly as it
refuses a forged token (same status, same body), and none of them writes a row."""

import json

from signin_rows import add_accounts, bearer, sign_in
from test_server_chat import attestation_rows, found_room, messages_path, owned  # noqa: F401
from test_server_households import create

FORGED = {"Authorization": "Bearer sess:forged"}


def routes(family, room):
    """(method, path, body) of each route; the body is one the route could act on, so only the
    caller can be what it refuses."""
    admin_posts = ["/v1/admin/preview", "/v1/admin/annotate", "/v1/admin/throttle",
                   "/v1/admin/un-throttle", "/v1/admin/re-admit", "/v1/admin/self/shed",
                   "/v1/admin/self/resume-load", "/v1/admin/self/stop-accepting",
                   "/v1/admin/self/resume-accepting", "/v1/admin/self/compelled",
                   "/v1/admin/self/compulsion-lifted", "/v1/admin/reader/fold",
                   "/v1/admin/reader/honour", "/v1/admin/reader/decline",
                   "/v1/admin/refuse-writes", "/v1/admin/accept-writes",
                   "/v1/admin/deadmit", "/v1/admin/descend", "/v1/federation/peering"]
    out = [("POST", path, {}) for path in admin_posts]
    out += [
        ("GET", "/v1/admin/self", None),
        ("GET", "/v1/node/state", None),
        ("GET", "/v1/node/delivery-receipt", None),
        ("POST", "/v1/contacts", {"key_id": "someone"}),
        ("POST", "/v1/chat", {"key_id": "someone"}),
        ("POST", messages_path(room), {"body": "hello"}),
        ("GET", messages_path(room), None),
        ("GET", "/v1/families", None),
        ("POST", "/v1/families", {"name": "Elsewhere"}),
        ("GET", "/v1/families/" + family, None),
        ("GET", "/v1/families/%s/invites" % family, None),
        ("POST", "/v1/families/%s/invites" % family, {"key_id": "someone"}),
        ("POST", "/v1/families/%s/changes/envelope" % family,
         {"action": "add", "key_id": "someone"}),
        ("POST", "/v1/families/%s/changes/cosign" % family, {}),
        ("POST", "/v1/families/%s/changes/assemble" % family, {}),
        ("DELETE", "/v1/families/%s/invites/some-proposal" % family, None),
        ("GET", "/v1/communities", None),
        ("POST", "/v1/communities", {"name": "Elsewhere"}),
        ("GET", "/v1/communities/" + room, None),
        ("GET", "/v1/communities/%s/invites" % room, None),
        ("POST", "/v1/communities/%s/invites" % room, {"key_id": "someone"}),
        ("DELETE", "/v1/communities/%s/invites/some-proposal" % room, None),
        ("POST", "/v1/communities/%s/changes/envelope" % room,
         {"action": "add", "key_id": "someone"}),
        ("POST", "/v1/communities/%s/changes/cosign" % room, {}),
        ("POST", "/v1/communities/%s/changes/assemble" % room, {}),
        ("DELETE", "/v1/communities/%s/members/someone" % room, None),
        ("POST", "/v1/communities/%s/members/someone/role" % room, {"role": "member"}),
        ("POST", "/v1/communities/%s/leave" % room, {}),
        ("DELETE", "/v1/communities/" + room, None),
    ]
    return out


def test_a_session_that_is_not_live_here_is_refused_like_a_forged_one(owned, server_nodes):
    other = server_nodes("b", start=False)
    add_accounts(other, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    other.start()
    foreign = sign_in(other, "wa-root", "pw")  # the same account, minted by another node
    other.stop()
    signed_out = sign_in(owned, "wa-root", "pw")
    assert owned.call("POST", "/v1/auth/logout", None, headers=bearer(signed_out))[0] in (200, 204)

    status, made = create(owned, {"name": "Home"})
    assert status == 201, made
    room = found_room(owned, "Ours")
    before = attestation_rows(owned)
    for method, path, body in routes(made["family_id"], room):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"}
        status, _, forged = owned.call(method, path, data, dict(headers, **FORGED))
        assert status in (401, 403), (method, path, status, forged)
        for token in (foreign, signed_out):
            got = owned.call(method, path, data, dict(headers, **bearer(token)))
            assert (got[0], got[2]) == (status, forged), (method, path, got)
    assert attestation_rows(owned) == before
