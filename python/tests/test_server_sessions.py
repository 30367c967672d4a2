"""Sessions on a real node: log out, me, refresh and the owner hint over HTTP, and a restart
(stop, start on the same home) ending every session while the accounts stay."""

from signin_rows import add_accounts, bearer, sign_in


def test_sessions_end_at_a_restart_and_accounts_stay(server_nodes):
    node = server_nodes("a", start=False)
    add_accounts(node, [
        {"wa_id": "wa-ada", "name": "Ada Lovelace", "role": "root", "password": "correct horse",
         "email": "ada@example.org"},
        {"wa_id": "wa-bob", "name": "Bob", "role": "observer", "password": "battery staple"},
    ])
    node.start()
    ada = sign_in(node, "wa-ada", "correct horse")
    bob = sign_in(node, "wa-bob", "battery staple")
    status, me = node.call_json("GET", "/v1/auth/me", headers=bearer(ada))
    assert status == 200 and me["user_id"] == "wa-ada" and me["role"] == "SYSTEM_ADMIN"
    assert len(me["permissions"]) == 22 and me["active"] is True
    status, refreshed = node.call_json("POST", "/v1/auth/refresh", headers=bearer(bob))
    assert status == 200 and refreshed["role"] == "OBSERVER"
    assert refreshed["expires_in"] == 2592000 and refreshed["access_token"] != bob
    status, hint = node.call_json("GET", "/v1/auth/owner-hint")
    assert (status, hint) == (200, {"owner_hint": {"masked_email": "a***@e***",
                                                   "first_name": "Ada", "auth_type": "standard",
                                                   "oauth_provider": None}})

    # Logout ends one session; the same identity's other session lives on.
    second = sign_in(node, "wa-ada", "correct horse")
    assert node.call("POST", "/v1/auth/logout", headers=bearer(ada))[0] == 204
    assert node.call("POST", "/v1/auth/logout", headers=bearer(ada))[0] == 204
    assert node.call_json("GET", "/v1/auth/me", headers=bearer(ada)) == (
        401, {"error": "unknown or inactive session"})
    assert node.call("GET", "/v1/auth/me", headers=bearer(second))[0] == 200
    status, refused = node.call_json("POST", "/v1/auth/logout",
                                     headers={"Authorization": "Bearer sess:forged:x.y"})
    assert (status, refused["reason_id"]) == (401, "auth.session.invalid_token")

    node.stop()
    node.start()
    for token in (second, bob, refreshed["access_token"]):
        assert node.call_json("GET", "/v1/auth/me", headers=bearer(token)) == (
            401, {"error": "unknown or inactive session"})
        assert node.call_json("POST", "/v1/auth/refresh", headers=bearer(token)) == (
            401, {"error": "missing or malformed bearer token"})
    # The accounts were stored: the same passwords sign in again.
    again = sign_in(node, "wa-ada", "correct horse")
    assert node.call_json("GET", "/v1/auth/me", headers=bearer(again))[1]["user_id"] == "wa-ada"
