"""Device grants on a real node: the agent's code and token polls with RFC 8628's words, the
owner's one-step delegation to a newly minted agent, the PIN claim that turns it into a
"dgrant:" bearer (collected once, even by concurrent claims), and a restart ending every grant
and delegated bearer while the account, the agent's identity and the delegation edges stay."""

import json
import os
import threading

import fenra_persist as p
from signin_rows import add_accounts, bearer, sign_in
from test_two_nodes_community_blob import signed_record_of


def node_key(node):
    status, identity = node.call_json("GET", "/v1/identity")
    assert status == 200
    return identity["key_id"]


def give_owner_identity(node, tmp_path):
    """The owner's hybrid identity in the node's user folder under the alias "owner", and its
    self-signed key record admitted into the node's directory (the node is stopped)."""
    user = node.home / "identity" / "user"
    user.mkdir(parents=True, exist_ok=True)
    ed, pq = user / "owner.ed25519.seed", user / "owner.mldsa65.seed"
    ed.write_bytes(os.urandom(32))
    pq.write_bytes(os.urandom(32))
    (user / "active_user_alias").write_text("owner\n")
    scratch = tmp_path / "owner-scratch.db"
    minting = p.Engine(f"sqlite:///{scratch}", "owner-signer", local_key_id="owner",
                       local_key_path=str(ed), local_pqc_key_id="owner-pqc",
                       local_pqc_key_path=str(pq))
    key_id = minting.register_self_federation_key("user", "owner")
    del minting
    p.reset_engine(10.0)
    record = signed_record_of(scratch, key_id)
    db = node.home / "data" / "fenra_engine.db"
    admitting = p.Engine(f"sqlite:///{db}", "owner-signer", local_key_id="owner",
                         local_key_path=str(ed), local_pqc_key_id="owner-pqc",
                         local_pqc_key_path=str(pq))
    admitting.register_federation_key(json.dumps(record))
    del admitting
    p.reset_engine(10.0)
    return key_id


def delegation_edges(node, owner_key):
    """The delegates_to attestations the owner signed, as stored by the node."""
    import sqlite3
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30)
    try:
        return db.execute("SELECT attested_key_id, attestation_id FROM federation_attestations "
                          "WHERE attesting_key_id = ? AND attestation_type = 'delegates_to' "
                          "ORDER BY attestation_id", (owner_key,)).fetchall()
    finally:
        db.close()


def post(node, path, body, headers=None):
    return node.call_json("POST", path, body, headers=headers)


def test_agent_polls_with_rfc_8628_words_and_a_restart_forgets(server_nodes):
    node = server_nodes("a")
    agent = node_key(node)  # a registered federation identity
    status, body = post(node, "/v1/auth/device/code", {"client_id": "not-registered"})
    assert status == 400 and body["error"].startswith("invalid_client: the actor (client_id)"), body
    status, code = post(node, "/v1/auth/device/code", {"client_id": " %s " % agent})
    assert status == 200 and list(code) == ["device_code", "user_code", "verification_uri",
                                            "verification_uri_complete", "expires_in", "interval"]
    assert len(code["device_code"]) == 43 and len(code["user_code"]) == 9
    poll = {"device_code": code["device_code"], "client_id": agent}
    assert post(node, "/v1/auth/device/token", poll) == (428, {"error": "authorization_pending"})
    assert post(node, "/v1/auth/device/token", dict(poll, client_id=" " + agent)) == (
        400, {"error": "invalid_client"})
    assert post(node, "/v1/auth/device/claim", {"pin": code["user_code"]}) == (
        428, {"error": "authorization_pending"})
    assert post(node, "/v1/auth/device/claim", {"pin": "ZZZZ-ZZZZ"}) == (404, {"error": "unknown pin"})
    status, body = post(node, "/v1/auth/device/token", {"device_code": "x"})
    assert status == 400 and body["error"].startswith("bad request: ")
    node.stop()
    node.start()
    assert post(node, "/v1/auth/device/token", poll) == (400, {"error": "invalid_grant"})
    assert post(node, "/v1/auth/device/claim", {"pin": code["user_code"]}) == (
        404, {"error": "unknown pin"})


def test_owner_delegates_to_a_new_agent_that_claims_once(server_nodes, tmp_path, data_dir):
    node = server_nodes("a", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"}])
    owner_key = give_owner_identity(node, tmp_path)
    node.start()
    owner = sign_in(node, "wa-ada", "pw")
    observer = sign_in(node, "wa-obs", "pw")
    request = {"mode": "create", "label": "helper",
               "constraints": {"actions_deny": ["peer"], "goal": "sort the inbox"}}
    for headers, want in [(None, (401, {"error": "missing bearer session token"})),
                          (bearer(observer), (403, {"error": "device-grant approval requires "
                                                             "the owner (SYSTEM_ADMIN) role"}))]:
        assert post(node, "/v1/auth/device/delegate", request, headers) == want
    assert post(node, "/v1/auth/device/delegate", {"mode": "Create", "label": "x"},
                bearer(owner)) == (400, {"error": 'invalid mode "Create" (expected "create" or '
                                                  '"existing")'})
    assert post(node, "/v1/auth/device/delegate", {"mode": "create", "label": "  "},
                bearer(owner)) == (400, {"error": "label is required when mode=create"})
    assert not (node.home / "identity" / "user" / "delegates").exists()

    status, delegated = post(node, "/v1/auth/device/delegate", request, bearer(owner))
    assert status == 200, delegated
    assert list(delegated) == ["claim_url", "client_id", "expires_in", "pin", "scope"]
    assert delegated["claim_url"] == "/v1/auth/device/claim"
    assert delegated["scope"] == ["owner:act-on-behalf"] and 0 < delegated["expires_in"] <= 600
    agent = delegated["client_id"]
    assert (node.home / "identity" / "user" / "delegates" / "helper.ed25519.seed").stat().st_mode & 0o077 == 0

    status, token = post(node, "/v1/auth/device/claim", {"pin": " %s\n" % delegated["pin"]})
    assert status == 200, token
    assert token["token_type"] == "Bearer" and token["expires_in"] == 3600
    view = token["delegation"]
    assert (view["actor"], view["on_behalf_of"], view["owner_key_id"]) == (agent, "wa-ada", owner_key)
    assert view["actions_deny"] == ["peer"] and view["purpose"] == "sort the inbox"
    status, me = node.call_json("GET", "/v1/auth/me", headers=bearer(token["access_token"]))
    assert status == 200 and me["user_id"] == "wa-ada" and me["username"] == agent
    # A delegate may not delegate on: the owner gate refuses a delegated session.
    assert post(node, "/v1/auth/device/delegate", request, bearer(token["access_token"])) == (
        403, {"error": "device-grant approval requires the owner (SYSTEM_ADMIN) role"})
    assert post(node, "/v1/auth/device/claim", {"pin": delegated["pin"]}) == (
        404, {"error": "unknown pin"})

    # Two agents racing with one PIN: one token between them.
    status, second = post(node, "/v1/auth/device/delegate",
                          {"mode": "existing", "existing_key_id": agent}, bearer(owner))
    assert status == 200 and second["client_id"] == agent
    answers = []
    claimers = [threading.Thread(target=lambda: answers.append(
        post(node, "/v1/auth/device/claim", {"pin": second["pin"]}))) for _ in range(2)]
    for t in claimers:
        t.start()
    for t in claimers:
        t.join()
    assert sorted(status for status, _ in answers) == [200, 404]

    edges_before = delegation_edges(node, owner_key)
    assert [attested for attested, _ in edges_before].count(agent) >= 1
    node.stop()
    node.start()
    assert node.call_json("GET", "/v1/auth/me", headers=bearer(token["access_token"])) == (
        401, {"error": "unknown or inactive session"})
    assert post(node, "/v1/auth/device/claim", {"pin": second["pin"]}) == (404, {"error": "unknown pin"})
    # What was stored stays: the owner's account, the agent's identity and the delegation
    # edges; a new delegation to the same agent claims a bearer that works again.
    assert delegation_edges(node, owner_key) == edges_before
    owner = sign_in(node, "wa-ada", "pw")
    status, third = post(node, "/v1/auth/device/delegate",
                         {"mode": "existing", "existing_key_id": agent}, bearer(owner))
    assert status == 200 and third["client_id"] == agent, third
    status, token = post(node, "/v1/auth/device/claim", {"pin": third["pin"]})
    assert status == 200, token
    status, me = node.call_json("GET", "/v1/auth/me", headers=bearer(token["access_token"]))
    assert status == 200 and me["username"] == agent
