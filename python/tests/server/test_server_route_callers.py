"""Who may call the routes of administration, peering, node state, contacts and chat,
households and rooms on a real node, as a table over the route list: no bearer, a forged token
(what an expired delegated grant also is once it has lapsed: a token the node holds no live
caller for), a session another node minted for the same account, one signed out here, another
identity of this node (an authority account) and a delegated session. Each is answered with its
surface's status and reason; the three dead bearers exactly alike; and none of them writes a
row or a file."""

import json

from signin_rows import add_accounts, bearer, sign_in
from test_server_body_refusals import stored_rows
from test_server_chat import found_room, messages_path, owned  # noqa: F401
from test_server_households import create, delegated_session

FORGED = {"Authorization": "Bearer sess:forged"}

# Per surface, the answer to each caller that is not the owner: (status, the body's reason word:
# `refusal` for administration, `reason_id` for the owner's routes, `error` for the federation
# and operator gates).
SURFACES = {
    "admin": {"none": (401, "session_absent"), "dead": (401, "session_invalid"),
              "authority": (403, "not_owner")},
    "federation": {"none": (401, "missing bearer session token"),
                   "dead": (401, "invalid or expired session"),
                   "authority": (403, "federation peering requires the owner (SYSTEM_ADMIN) "
                                      "role")},
    "operator": {"none": (401, "missing bearer session token"),
                 "dead": (401, "invalid or expired session"),
                 "authority": (403, "the node operator surface requires the owner "
                                    "(SYSTEM_ADMIN) role")},
    "owner": {"none": (401, "auth.owner_gate.missing_bearer"),
              "dead": (401, "auth.owner_gate.invalid_session"),
              "authority": (403, "auth.owner_gate.not_owner")},
    "family": {"none": (401, "family.owner_session_required"),
               "dead": (401, "family.owner_session_required"),
               "authority": (403, "family.owner_session_required")},
}

def routes(family, room):
    """(method, path, body, surface, what a delegated session is answered) of each route; the
    body is one the route could act on, so only the caller can be what it refuses. A delegate
    the route lets through meets the route's own answer to the body."""
    admin_posts = ["/v1/admin/preview", "/v1/admin/annotate", "/v1/admin/throttle",
                   "/v1/admin/un-throttle", "/v1/admin/re-admit", "/v1/admin/quarantine",
                   "/v1/admin/un-quarantine", "/v1/admin/self/shed",
                   "/v1/admin/self/resume-load", "/v1/admin/self/stop-accepting",
                   "/v1/admin/self/resume-accepting", "/v1/admin/self/compelled",
                   "/v1/admin/self/compulsion-lifted", "/v1/admin/reader/fold",
                   "/v1/admin/reader/honour", "/v1/admin/reader/decline",
                   "/v1/admin/refuse-writes", "/v1/admin/accept-writes",
                   "/v1/admin/deadmit", "/v1/admin/descend"]
    denied = (403, "delegation_denied")
    not_author = {"family": (403, "family.delegate_may_not_author"),
                  "owner": (403, "community.delegate_may_not_author")}
    out = [("POST", path, {}, "admin", denied) for path in admin_posts]
    out += [("GET", "/v1/admin/self", None, "admin", denied),
            ("POST", "/v1/federation/peering", {}, "federation",
             (400, "bad request: missing field `peer_key_id`")),
            ("GET", "/v1/node/state", None, "operator", (200, None)),
            ("GET", "/v1/node/delivery-receipt", None, "operator", (200, None)),
            ("POST", "/v1/contacts", {"key_id": "someone"}, "owner",
             (404, "contacts.unknown_fed_id")),
            ("POST", "/v1/chat", {"key_id": "someone"}, "owner", (403, "chat.not_a_contact")),
            ("POST", messages_path(room), {"body": "hello"}, "owner",
             (403, "chat.delegate_may_not_author")),
            ("GET", messages_path(room), None, "owner", (200, None))]
    f = "/v1/families/" + family
    out += [(method, path, body, "family", (200, None) if method == "GET" else
             not_author["family"]) for method, path, body in [
        ("GET", "/v1/families", None),
        ("POST", "/v1/families", {"name": "Elsewhere"}),
        ("GET", f, None),
        ("GET", f + "/invites", None),
        ("POST", f + "/invites", {"key_id": "someone"}),
        ("POST", f + "/changes/envelope", {"action": "add", "key_id": "someone"}),
        ("POST", f + "/changes/cosign", {}),
        ("POST", f + "/changes/assemble", {}),
        ("DELETE", f + "/invites/some-proposal", None)]]
    c = "/v1/communities/" + room
    out += [(method, path, body, "owner", (200, None) if method == "GET" else
             not_author["owner"]) for method, path, body in [
        ("GET", "/v1/communities", None),
        ("POST", "/v1/communities", {"name": "Elsewhere"}),
        ("GET", c, None),
        ("GET", c + "/invites", None),
        ("POST", c + "/invites", {"key_id": "someone"}),
        ("DELETE", c + "/invites/some-proposal", None),
        ("POST", c + "/changes/envelope", {"action": "add", "key_id": "someone"}),
        ("POST", c + "/changes/cosign", {}),
        ("POST", c + "/changes/assemble", {}),
        ("DELETE", c + "/members/someone", None),
        ("POST", c + "/members/someone/role", {"role": "member"}),
        ("POST", c + "/leave", {}),
        ("DELETE", c, None)]]
    return out


def reason(reply):
    """The word a refusal is told apart by on its surface; None for a success body."""
    if not isinstance(reply, dict):
        return None
    return reply.get("refusal") or reply.get("reason_id") or reply.get("error")


def test_every_route_answers_each_caller_that_is_not_the_owner_and_writes_nothing(
        owned, server_nodes):
    other = server_nodes("b", start=False)
    add_accounts(other, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    other.start()
    foreign = sign_in(other, "wa-root", "pw")  # the same account, minted by another node
    other.stop()
    signed_out = sign_in(owned, "wa-root", "pw")
    assert owned.call("POST", "/v1/auth/logout", None, headers=bearer(signed_out))[0] in (200, 204)
    delegate = delegated_session(owned)

    status, made = create(owned, {"name": "Home"})
    assert status == 201, made
    room = found_room(owned, "Ours")
    table = routes(made["family_id"], room)
    assert len({(method, path) for method, path, *_ in table}) == len(table)
    before = stored_rows(owned)
    for method, path, body, surface, as_delegate in table:
        data = None if body is None else json.dumps(body).encode()

        def answer(headers):
            status, _, reply = owned.call(method, path, data,
                                          dict({"Content-Type": "application/json"}, **headers))
            return status, reply

        expected = SURFACES[surface]
        status, forged = answer(FORGED)
        assert (status, reason(json.loads(forged))) == expected["dead"], (method, path, forged)
        for token in (foreign, signed_out):
            assert answer(bearer(token)) == (status, forged), (method, path, token)
        for caller, headers in [("none", {}), ("authority", bearer(owned.authority))]:
            status, reply = answer(headers)
            assert (status, reason(json.loads(reply))) == expected[caller], (method, path,
                                                                           caller, reply)
        status, reply = answer(bearer(delegate))
        got = (status, reason(json.loads(reply)) if status != 200 else None)
        assert got == as_delegate, (method, path, reply)
    assert stored_rows(owned) == before
