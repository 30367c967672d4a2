"""OAuth sign-in on a real node against our own test provider (oauth_provider.py, TLS under a
test authority on 127.0.0.1): the provider listing and its configuration, the login redirect
with PKCE S256, the callback's code exchange for the Google, GitHub and Discord shapes, the app
hand-off poll and the one-time web exchange code, the provider's faults as the node words them,
and client secrets kept out of every answer and log file."""

import time
import urllib.parse

import pytest

from oauth_provider import OAuthTestProvider
from server_node import node_environment
from signin_rows import add_accounts, bearer, sign_in

GOOGLE_SECRET = "google-secret-do-not-leak"
GITHUB_SECRET = "github-secret-do-not-leak"
DISCORD_SECRET = "discord-secret-do-not-leak"
JSON = {"Accept": "application/json"}


@pytest.fixture
def provider(tmp_path):
    p = OAuthTestProvider(tmp_path / "provider")
    p.clients = {"google-client": GOOGLE_SECRET, "github-client": GITHUB_SECRET,
                 "discord-client": DISCORD_SECRET}
    p.users = {"google": {"id": "108234567890123456789", "email": "ada@example.org",
                          "name": "Ada Lovelace"},
               "github": {"id": 12345, "login": "octo", "email": None},
               "discord": {"id": "80351110224678912", "username": "nelly",
                           "email": "nelly@example.org"}}
    p.emails = [{"email": "old@example.org", "primary": False},
                {"email": "octo@example.org", "primary": True}]
    yield p
    p.close()


def oauth_node(server_nodes, tmp_path, provider, name="a", rows=(), **extra):
    env = node_environment(tmp_path / name / "keys", SSL_CERT_FILE=provider.ca_file,
                           FENRA_GOOGLE_OAUTH_CLIENT_ID="google-client",
                           FENRA_GOOGLE_OAUTH_CLIENT_SECRET=GOOGLE_SECRET,
                           FENRA_OAUTH_GOOGLE_BASE=provider.base,
                           FENRA_OAUTH_GITHUB_BASE=provider.base,
                           FENRA_OAUTH_DISCORD_BASE=provider.base, **extra)
    for variable in ("FENRA_MANAGED", "FENRA_SERVICE_TOKEN", "FENRA_OAUTH_CALLBACK_BASE_URL",
                     "OAUTH_CALLBACK_BASE_URL"):
        env.pop(variable, None)
    node = server_nodes(name, env=env, start=False)
    if rows:
        add_accounts(node, list(rows))
    return node.start()


OWNER = {"wa_id": "wa-ada", "name": "Ada Lovelace", "role": "root", "password": "correct horse",
         "oauth_provider": "google", "oauth_external_id": "108234567890123456789"}


def configure(node, owner_token, word, client_id, secret, **extra):
    return node.call_json("POST", "/v1/auth/oauth/providers",
                          dict(provider=word, client_id=client_id, client_secret=secret, **extra),
                          headers=bearer(owner_token))


def start_login(node, word, **query):
    path = "/v1/auth/oauth/%s/login" % word
    if query:
        path += "?" + urllib.parse.urlencode(query)
    status, headers, body = node.call("GET", path)
    assert status == 307, body
    return headers["location"]


def callback(node, word, code, state, accept_json=True):
    path = "/v1/auth/oauth/%s/callback?%s" % (word, urllib.parse.urlencode(
        {"code": code, "state": state}))
    return node.call("GET", path, headers=JSON if accept_json else None, timeout=40)


def test_listing_configuration_and_refusals(server_nodes, tmp_path, provider):
    node = oauth_node(server_nodes, tmp_path, provider,
                      rows=[OWNER, {"wa_id": "wa-obs", "name": "Olga", "role": "observer",
                                    "password": "pw"}])
    status, listing = node.call_json("GET", "/v1/auth/oauth/providers")
    assert status == 200
    assert list(listing) == ["callback_base", "exchange_query_key", "managed", "providers",
                             "web_signin"]
    assert listing["providers"] == [{"client_id": "google-client", "provider": "google"}]
    assert listing["exchange_query_key"] == "fenra_code" and listing["web_signin"] is True
    assert listing["callback_base"] == "http://127.0.0.1:%d" % node.api_port

    owner = sign_in(node, "wa-ada", "correct horse")
    observer = sign_in(node, "wa-obs", "pw")
    for headers, want in [({}, (401, {"error": "missing bearer session token"})),
                          (bearer("sess:nobody:x.y"), (401, {"error": "invalid or expired session"})),
                          (bearer(observer), (403, {"error": "config management requires the "
                                                             "owner (SYSTEM_ADMIN) role"}))]:
        assert node.call_json("POST", "/v1/auth/oauth/providers",
                              {"provider": "github", "client_id": "x", "client_secret": "y"},
                              headers=headers) == want
    status, body = node.call_json("POST", "/v1/auth/oauth/providers",
                                  {"provider": "github", "client_id": "x"}, headers=bearer(owner))
    assert status == 400 and body["error"].startswith("bad request: ")
    assert "client_secret" in body["error"]
    assert configure(node, owner, "github", "github-client", GITHUB_SECRET, note="dropped") == (
        200, {"configured": "github"})
    assert configure(node, owner, "blank", "   ", "s")[0] == 200
    assert configure(node, owner, "Upper", "id", "s")[0] == 200
    listed = {p["provider"] for p in node.call_json("GET", "/v1/auth/oauth/providers")[1]["providers"]}
    assert listed == {"google", "github", "Upper"}

    # Refusals of the login, JSON for programs and a page for browsers; nothing is stored.
    cases = [("g" * 33, 404, "auth.oauth.provider_unavailable",
              "that is not a recognisable sign-in provider name"),
             ("Upper", 404, "auth.oauth.provider_unavailable",
              "that is not a recognisable sign-in provider name"),
             ("blank", 404, "auth.oauth.provider_unavailable",
              "This node cannot sign you in with blank — this build has no blank sign-in "
              "configured. Sign in with a username and password instead."),
             ("google/login?redirect_uri=//evil.example", 400, "auth.oauth.unsafe_redirect",
              "unsafe redirect_uri: a protocol-relative URL leaves this origin")]
    for word, want_status, reason, message in cases:
        path = "/v1/auth/oauth/" + (word if "/" in word else word + "/login")
        status, body = node.call_json("GET", path, headers=JSON)
        assert (status, body) == (want_status, {"error": message, "reason_id": reason}), word
    status, headers, page = node.call("GET", "/v1/auth/oauth/blank/login")
    assert status == 404 and headers["content-type"] == "text/html; charset=utf-8"
    assert b"<h2>This sign-in is not available here</h2>" in page

    status, state = node.call_json("GET", "/v1/auth/signin-state")
    assert status == 200 and state["claimed"] is True and state["caller_is_loopback"] is True
    assert state["session_delivery"] == "loopback_handoff"
    assert state["new_identity"]["outcome"] == "refused"
    assert state["new_identity"]["reason_id"] == "auth.oauth.no_local_identity"

    # The stored callback base wins over the boot value and shapes the redirect URI.
    node.configure("auth.oauth_callback_base_url", "https://node.example//")
    time.sleep(2.5)  # the node's configuration snapshot lives two seconds
    assert node.call_json("GET", "/v1/auth/oauth/providers")[1]["callback_base"] == (
        "https://node.example//")
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(start_login(node, "google")).query))
    assert query["redirect_uri"] == "https://node.example/v1/auth/oauth/google/callback"

    node.stop()
    node.start()
    listed = [p["provider"] for p in node.call_json("GET", "/v1/auth/oauth/providers")[1]["providers"]]
    assert listed == ["google"]


def test_three_provider_shapes_sign_in(server_nodes, tmp_path, provider):
    node = oauth_node(server_nodes, tmp_path, provider, rows=[
        OWNER, {"wa_id": "wa-octo", "name": "Octo", "role": "observer", "email": "octo@example.org"}])
    owner = sign_in(node, "wa-ada", "correct horse")
    configure(node, owner, "github", "github-client", GITHUB_SECRET)
    configure(node, owner, "discord", "discord-client", DISCORD_SECRET)

    # Google, for an app on this host that polls the hand-off with its nonce.
    location = start_login(node, "google", app_nonce="app-1")
    assert location.startswith(provider.base + "/o/oauth2/v2/auth?client_id=google-client&")
    assert location.endswith("&code_challenge_method=S256")
    assert "&access_type=offline&prompt=consent&code_challenge=" in location
    assert node.call("GET", "/v1/auth/oauth/handoff?app_nonce=app-1")[0] == 204
    code, query = provider.approve(location, "google")
    assert query["redirect_uri"] == "http://127.0.0.1:%d/v1/auth/oauth/google/callback" % node.api_port
    status, _, page = callback(node, "google", code, query["state"], accept_json=False)
    assert status == 200 and b"Signed in" in page
    status, outcome = node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=app-1")
    assert status == 200 and outcome["status"] == "complete"
    assert outcome["user_id"] == "wa-ada" and outcome["provider"] == "google"
    assert outcome["external_id"] == "108234567890123456789"
    assert outcome["id_token"] == "header.payload.signature" and outcome["expires_in"] == 86400
    assert list(outcome) == sorted(outcome)
    assert node.call_json("GET", "/v1/auth/me", headers=bearer(outcome["access_token"]))[1][
        "user_id"] == "wa-ada"
    assert node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=app-1") == (
        410, {"reason_id": "auth.oauth.flow_expired", "status": "expired"})
    # The state is single-use: the provider's code replayed at the callback is refused.
    status, _, body = callback(node, "google", code, query["state"])
    assert status == 400 and b"auth.oauth.state_invalid" in body

    # GitHub in a browser: the e-mail comes from the list (primary), binding the account that
    # the owner pre-provisioned; the page redeems its one-time code once.
    location = start_login(node, "github", redirect_uri="/app?tab=1")
    assert "&scope=read%3Auser%20user%3Aemail&state=" in location
    code, query = provider.approve(location, "github")
    status, headers, _ = callback(node, "github", code, query["state"])
    assert status == 303
    target = urllib.parse.urlsplit(headers["location"])
    assert target.path == "/app" and target.query.startswith("tab=1&fenra_code=")
    web_code = urllib.parse.parse_qs(target.query)["fenra_code"][0]
    assert len(web_code) == 43
    status, session = node.call_json("POST", "/v1/auth/oauth/exchange", {"code": web_code})
    assert status == 200 and "status" not in session
    assert (session["user_id"], session["external_id"], session["email"]) == (
        "wa-octo", "12345", "octo@example.org")
    assert node.call_json("POST", "/v1/auth/oauth/exchange", {"code": web_code}) == (
        401, {"error": "This sign-in code is not valid. It may have already been used, or it "
                       "may have expired — start the sign-in again.",
              "reason_id": "auth.oauth.exchange_code_invalid"})
    assert node.call("POST", "/v1/auth/oauth/exchange", '{"code": "%s"}' % web_code)[0] == 415
    github_calls = [(m, p) for m, p, h, f in provider.seen if p.startswith("/user")]
    assert github_calls == [("GET", "/user"), ("GET", "/user/emails")]

    # Discord, an account nobody linked: a claimed personal node refuses it, and the app that
    # waits for it is told so.
    location = start_login(node, "discord", app_nonce="app-2")
    code, query = provider.approve(location, "discord")
    status, _, body = callback(node, "discord", code, query["state"])
    assert status == 403 and b"auth.oauth.no_local_identity" in body
    status, outcome = node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=app-2")
    assert status == 200 and outcome["status"] == "failed"
    assert outcome["reason_id"] == "auth.oauth.no_local_identity"

    # PKCE: a code approved for another challenge does not exchange.
    location = start_login(node, "google")
    code, query = provider.approve(location.replace("code_challenge=", "code_challenge=X"), "google")
    status, _, body = callback(node, "google", code, query["state"])
    assert status == 502 and b"auth.oauth.exchange_failed" in body
    assert b"google token endpoint: HTTP status 400" in body

    node.stop()
    for secret in (GOOGLE_SECRET, GITHUB_SECRET, DISCORD_SECRET):
        for log in (node.home / "logs").glob("*"):
            assert secret.encode() not in log.read_bytes(), log
        assert secret not in node.stderr()


@pytest.mark.parametrize("path,fault,message", [
    ("/token", "status", "google token endpoint: HTTP status 500"),
    ("/token", "not_json", "google token decode: "),
    ("/token", "no_token", "google token response missing access_token"),
    ("/oauth2/v2/userinfo", "status", "google userinfo: HTTP status 500"),
    ("/oauth2/v2/userinfo", "not_json", "google userinfo decode: "),
    ("/oauth2/v2/userinfo", "no_id", "google userinfo missing id"),
])
def test_provider_faults_are_worded_per_step(server_nodes, tmp_path, provider, path, fault,
                                             message):
    node = oauth_node(server_nodes, tmp_path, provider, rows=[OWNER])
    provider.faults = {path: fault}
    location = start_login(node, "google", app_nonce="n")
    code, query = provider.approve(location, "google")
    status, body = node.call_json("GET", "/v1/auth/oauth/google/callback?" + urllib.parse.urlencode(
        {"code": code, "state": query["state"]}), headers=JSON)
    assert status == 502 and body["reason_id"] == "auth.oauth.exchange_failed"
    assert body["error"].startswith(message), body
    status, outcome = node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=n")
    assert outcome["status"] == "failed" and outcome["error"] == body["error"]


def test_a_stalled_provider_fails_after_the_request_deadline(server_nodes, tmp_path, provider):
    # The node's deadline for one provider request (15 s) driven to 3 s: the callback fails once
    # it has run out, and not before.
    node = oauth_node(server_nodes, tmp_path, provider, rows=[OWNER],
                      FENRA_OAUTH_REQUEST_TIMEOUT_MS=3000)
    provider.faults = {"/token": "stall"}
    code, query = provider.approve(start_login(node, "google"), "google")
    started = time.monotonic()
    status, body = node.call_json("GET", "/v1/auth/oauth/google/callback?" + urllib.parse.urlencode(
        {"code": code, "state": query["state"]}), headers=JSON, timeout=40)
    took = time.monotonic() - started
    assert status == 502 and body["error"].startswith("google token endpoint: ")
    assert "timed out" in body["error"]
    assert 2.9 <= took < 4, took


def test_first_run_node_creates_the_account_and_a_restart_forgets_sign_ins(server_nodes,
                                                                          tmp_path, provider):
    node = oauth_node(server_nodes, tmp_path, provider)
    status, state = node.call_json("GET", "/v1/auth/signin-state")
    assert state["claimed"] is False and state["new_identity"]["outcome"] == "claims_this_node"
    location = start_login(node, "google", app_nonce="app-9")
    code, query = provider.approve(location, "google")
    assert callback(node, "google", code, query["state"])[0] == 200
    status, outcome = node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=app-9")
    assert outcome["user_id"] == "oauth-google-108234567890123456789"
    assert outcome["role"] == "OBSERVER"

    pending = start_login(node, "google", app_nonce="app-10")
    _, pending_query = provider.approve(pending, "google")
    node.stop()
    node.start()
    assert node.call_json("GET", "/v1/auth/oauth/handoff?app_nonce=app-10")[0] == 410
    status, _, body = callback(node, "google", "any", pending_query["state"])
    assert status == 400 and b"auth.oauth.state_invalid" in body
    assert node.call_json("GET", "/v1/auth/me", headers=bearer(outcome["access_token"]))[0] == 401
