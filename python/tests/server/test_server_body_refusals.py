"""Bodies that cannot be read, over a real node, as a table over the JSON routes of sign-in,
device grants and the accord: malformed JSON, a member of the wrong type and a body past the
listener's limit are refused with the route's words, and nothing is stored by any of them. The
owner's contacts, chat, household and room routes meet the same listener limit."""

import json
import sqlite3

from signin_rows import add_accounts, bearer, sign_in

BAD_REQUEST = "bad request: "
WRONG_TYPE = "invalid type"

# (path, needs the owner's bearer, a body with one member of the wrong type, what the refusal
# of that body names). The owner's routes are called as the owner, so their body is what fails.
ROUTES = [
    ("/v1/auth/login", False, {"username": 7, "password": "x"}, WRONG_TYPE),
    ("/v1/auth/device/code", False, {"client_id": 7}, WRONG_TYPE),
    ("/v1/auth/device/token", False, {"device_code": 7, "client_id": "a"}, WRONG_TYPE),
    ("/v1/auth/device/claim", False, {"pin": 7}, WRONG_TYPE),
    ("/v1/auth/oauth/exchange", False, {"code": 7}, WRONG_TYPE),
    ("/v1/accord/message", False, {"schema": 7}, WRONG_TYPE),
    ("/v1/accord/invocation", False, {"invocation": 7}, WRONG_TYPE),
    ("/v1/accord/halt", False, {"signature": 7}, WRONG_TYPE),
    ("/v1/accord/announce", False, {"signature": 7}, WRONG_TYPE),
    ("/v1/accord/drill", False, {"invocation": 7}, WRONG_TYPE),
    ("/v1/accord/invocation/concur", False, {"invocation_kind": 7}, "missing field"),
    ("/v1/accord/verify-invocation", False, {"invocation": 7}, "missing field"),
    ("/v1/accord/canonical/address", False, {"invocation": 7}, "missing field"),
    ("/v1/auth/device/delegate", True, {"mode": 7}, WRONG_TYPE),
    ("/v1/auth/oauth/providers", True, {"provider": 7}, WRONG_TYPE),
    ("/v1/accord/holder", True, {"key_id": 7}, "missing field"),
    ("/v1/accord/genesis/envelope", True, {"member_key_ids": "x"}, WRONG_TYPE),
    ("/v1/accord/genesis/assemble", True, {"envelope": 7}, "missing field"),
    ("/v1/accord/family/change/envelope", True, {"new_member_key_ids": 7}, WRONG_TYPE),
    ("/v1/accord/family/supersede", True, {"change_envelope": 7}, "missing field"),
]


def stored_rows(node):
    """Every table of the node's store with its row count, and the files of its home."""
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30)
    try:
        tables = [name for (name,) in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        counts = {t: db.execute('SELECT COUNT(*) FROM "%s"' % t).fetchone()[0] for t in tables}
    finally:
        db.close()
    files = sorted(str(p.relative_to(node.home)) for p in node.home.rglob("*")
                   if p.is_file() and "data" not in p.relative_to(node.home).parts[:1])
    return counts, files


def test_unreadable_bodies_are_refused_and_store_nothing(server_nodes):
    node = server_nodes("a", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    before = stored_rows(node)
    huge = b'{"x":"' + b"a" * (3 << 20) + b'"}'
    for path, as_owner, mistyped, named in ROUTES:
        headers = dict(owner if as_owner else {}, **{"Content-Type": "application/json"})
        prefix = "bad accord object: " if path == "/v1/accord/message" else BAD_REQUEST
        for case, body, words in [("malformed", b"{nope", "key must be a string"),
                                  ("mistyped", json.dumps(mistyped).encode(), named)]:
            status, _, raw = node.call("POST", path, body, headers)
            assert status == 400, (path, case, raw)
            error = json.loads(raw)["error"]
            assert error.startswith(prefix) and words in error, (path, case, error)
        try:
            status, _, raw = node.call("POST", path, huge, headers, timeout=30)
            assert (status, raw) == (413, b"Failed to buffer the request body: length limit "
                                          b"exceeded"), path
        except (BrokenPipeError, ConnectionResetError):
            pass  # the listener may close before the client has written the whole body
    # Nothing stored by any of them; the node serves on, and the accord saw no event.
    assert stored_rows(node) == before
    assert node.call("GET", "/health")[0] == 200
    assert node.call_json("GET", "/v1/accord/events") == (200, [])


# The owner's contacts, chat, household and room routes that take a body. Their own refusals of
# a body are each route's business (their tests); past the listener's limit none of them runs.
OWNER_BODY_ROUTES = [
    "/v1/contacts", "/v1/chat", "/v1/chat/chat:room:v1:none/messages",
    "/v1/chat/chat:pair:v1:none/messages",
    "/v1/families", "/v1/families/family:v1:none/members", "/v1/families/family:v1:none/invites",
    "/v1/families/family:v1:none/changes/envelope", "/v1/families/family:v1:none/changes/cosign",
    "/v1/families/family:v1:none/changes/assemble",
    "/v1/communities", "/v1/communities/chat:room:v1:none/invites",
    "/v1/communities/chat:room:v1:none/members", "/v1/communities/chat:room:v1:none/leave",
    "/v1/communities/chat:room:v1:none/members/someone/role",
    "/v1/communities/chat:room:v1:none/changes/envelope",
    "/v1/communities/chat:room:v1:none/changes/cosign",
    "/v1/communities/chat:room:v1:none/changes/assemble",
]


def test_owner_routes_refuse_a_body_past_the_listeners_limit_and_store_nothing(server_nodes):
    node = server_nodes("a", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    before = stored_rows(node)
    # Well-formed JSON, so only its length refuses it: a chat message body far past its own
    # ceiling meets the listener's limit first.
    huge = json.dumps({"body": "a" * (3 << 20), "key_id": "k", "name": "n"}).encode()
    answered = {}
    for path in OWNER_BODY_ROUTES:
        for headers in (dict(owner, **{"Content-Type": "application/json"}),
                        {"Content-Type": "application/json"}):
            try:
                status, _, raw = node.call("POST", path, huge, headers, timeout=30)
            except (BrokenPipeError, ConnectionResetError):
                continue  # the listener may close before the client has written the whole body
            assert (status, raw) == (413, b"Failed to buffer the request body: length limit "
                                          b"exceeded"), (path, headers, raw[:200])
            answered[path] = answered.get(path, 0) + 1
    # Each route answered at least one of its two tries (owner and no bearer alike).
    assert sorted(answered) == sorted(OWNER_BODY_ROUTES), answered
    assert stored_rows(node) == before
    assert node.call("GET", "/health")[0] == 200
