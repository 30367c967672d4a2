"""Sessions on a real node: log out, me, refresh and the owner hint over HTTP, a restart
(stop, start on the same home) ending every session while the accounts stay, and the gated
routes' refusals of every kind of caller, as a table over the route list."""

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
    node.stop()

    # No bearer, nor its MAC alone, nor a password reaches a daily log file, though each token
    # was sent, refused and logged out above.
    logs = "".join(p.read_text(errors="replace") for p in (node.home / "logs").glob("fenra-server.log.2*"))
    assert "login ok" in logs and "auth refused: " in logs
    tokens = (ada, bob, second, refreshed["access_token"], again)
    for secret in (*tokens, *(t.rsplit(".", 1)[1] for t in tokens), "correct horse", "battery staple"):
        assert secret not in logs, secret


def test_route_authorization_table(server_nodes, tmp_path, data_dir):
    from test_server_device_grants import give_owner_identity

    rows = [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
            {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"},
            {"wa_id": "wa-gone", "name": "Gus", "role": "authority", "password": "pw"}]
    other = server_nodes("b", start=False)
    add_accounts(other, rows)
    other.start()
    foreign = sign_in(other, "wa-ada", "pw")  # the same wa_id, minted by another node
    other.stop()

    node = server_nodes("a", start=False)
    add_accounts(node, rows)
    give_owner_identity(node, tmp_path)
    node.start()
    owner = sign_in(node, "wa-ada", "pw")
    observer = sign_in(node, "wa-obs", "pw")
    revoked = sign_in(node, "wa-ada", "pw")
    assert node.call("POST", "/v1/auth/logout", headers=bearer(revoked))[0] == 204
    gone = sign_in(node, "wa-gone", "pw")
    status, delegated = node.call_json("POST", "/v1/auth/device/delegate",
                                       {"mode": "create", "label": "helper"},
                                       headers=bearer(owner))
    assert status == 200, delegated
    dgrant = node.call_json("POST", "/v1/auth/device/claim", {"pin": delegated["pin"]})[1][
        "access_token"]
    # A delegated bearer that was logged out, and an identity deactivated behind its live
    # session (written beside the running node).
    ended = dgrant
    assert node.call("POST", "/v1/auth/logout", headers=bearer(ended))[0] == 204
    status, delegated = node.call_json("POST", "/v1/auth/device/delegate",
                                       {"mode": "existing", "existing_key_id":
                                        delegated["client_id"]}, headers=bearer(owner))
    dgrant = node.call_json("POST", "/v1/auth/device/claim", {"pin": delegated["pin"]})[1][
        "access_token"]
    import sqlite3
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30)
    db.execute("UPDATE fenralens_wa_cert SET active = 0 WHERE wa_id = 'wa-gone'")
    db.commit()
    db.close()

    missing = {"error": "missing or malformed bearer token"}
    unknown = {"error": "unknown or inactive session"}
    no_owner_bearer = {"error": "missing bearer session token"}
    invalid = {"error": "invalid or expired session"}
    config_owner = {"error": "config management requires the owner (SYSTEM_ADMIN) role"}
    grant_owner = {"error": "device-grant approval requires the owner (SYSTEM_ADMIN) role"}
    provider = {"provider": "github", "client_id": "x", "client_secret": "y"}
    delegate = {"mode": "create", "label": "intruder"}
    accord_owner = {"error": "registering an accord holder requires the owner (SYSTEM_ADMIN) role"}
    remote_owner = {"error": "claim-remote requires the owner (SYSTEM_ADMIN) role"}
    routes = {
        "me": ("GET", "/v1/auth/me", None),
        "refresh": ("POST", "/v1/auth/refresh", None),
        "providers": ("POST", "/v1/auth/oauth/providers", provider),
        "delegate": ("POST", "/v1/auth/device/delegate", delegate),
        "announce": ("POST", "/v1/federation/announce", {}),
    }
    # The accord's owner acts share one gate, which also refuses a delegated owner.
    accord_routes = {
        "holder": ("POST", "/v1/accord/holder", {"key_id": "intruder"}),
        "genesis_envelope": ("POST", "/v1/accord/genesis/envelope",
                             {"member_key_ids": ["a", "b", "c"]}),
        "genesis_assemble": ("POST", "/v1/accord/genesis/assemble", {}),
        "change_envelope": ("POST", "/v1/accord/family/change/envelope", {}),
        "supersede": ("POST", "/v1/accord/family/supersede", {}),
    }
    routes.update(accord_routes)
    table = [
        # (bearer, {route: (status, body)})
        (None, {"me": (401, missing), "refresh": (401, missing),
                "providers": (401, no_owner_bearer), "delegate": (401, no_owner_bearer)}),
        (foreign, {"me": (401, unknown), "refresh": (401, missing),
                   "providers": (401, invalid), "delegate": (401, invalid)}),
        (revoked, {"me": (401, unknown), "refresh": (401, missing),
                   "providers": (401, invalid), "delegate": (401, invalid)}),
        (ended, {"me": (401, unknown), "refresh": (401, missing),
                 "providers": (401, invalid), "delegate": (401, invalid)}),
        (gone, {"me": (401, unknown), "refresh": (401, {"error": "session not active"}),
                "providers": (401, invalid), "delegate": (401, invalid)}),
        (observer, {"providers": (403, config_owner), "delegate": (403, grant_owner)}),
        (dgrant, {"refresh": (401, missing), "delegate": (403, grant_owner)}),
    ]
    session_refusal = {None: (401, no_owner_bearer), foreign: (401, invalid), revoked: (401, invalid),
                       ended: (401, invalid), gone: (401, invalid), observer: (403, accord_owner),
                       dgrant: (403, accord_owner)}
    for token, expected in table:
        expected.update({route: session_refusal[token] for route in accord_routes})
        if token is not dgrant:  # a delegated owner passes this gate; the route decides
            expected["announce"] = (403, remote_owner) if token is observer else session_refusal[token]
    holders_before = node.call_json("GET", "/v1/accord-holders")
    family_before = node.call_json("GET", "/v1/accord/family/history")
    assert holders_before[0] == 200 and family_before[0] == 200
    for token, expected in table:
        for route, want in expected.items():
            method, path, body = routes[route]
            headers = bearer(token) if token else None
            assert node.call_json(method, path, body, headers=headers) == want, (route, token)
    for token, reason in [(None, "auth.session.missing_bearer"),
                          (foreign, "auth.session.invalid_token")]:
        status, body = node.call_json("POST", "/v1/auth/logout",
                                      headers=bearer(token) if token else None)
        assert (status, body["reason_id"]) == (401, reason)

    # Nothing was written by any refusal: no provider, no intruder identity.
    listed = [p["provider"] for p in node.call_json("GET", "/v1/auth/oauth/providers")[1]["providers"]]
    assert "github" not in listed
    assert not (node.home / "identity" / "user" / "delegates" / "intruder.ed25519.seed").exists()
    assert node.call_json("GET", "/v1/accord-holders") == holders_before
    assert node.call_json("GET", "/v1/accord/family/history") == family_before
