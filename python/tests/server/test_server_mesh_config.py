"""The owner's configuration rows over HTTP on a real node: who may read and write them (an
unowned node refuses everyone, an owned one admits only the owner's session), what malformed
bodies answer, and that a row written through the route is the row `fenra-server config get`
reads and a restarted node serves. The owner binding and the accounts are written straight into
the stopped node's store."""

import json

import pytest

from signin_rows import add_accounts, bearer, sign_in
from test_server_admin import Evidence, node_key

OWNER = "owner-user"
UNOWNED = ("this node has no responsible party (owner-binding) \u2014 config refused; an unowned "
           "node serves cleartext from the canonical root only (VR 3.2 / VR 1.13.5). Claim "
           "ownership first via POST /v1/setup/root.")
ACCOUNTS = [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
            {"wa_id": "wa-auth", "name": "Auth", "role": "authority", "password": "pw"},
            {"wa_id": "wa-obs", "name": "Obs", "role": "observer", "password": "pw"}]
ROUTES = [("GET", "/v1/config", None),
          ("POST", "/v1/config", {"key": "scorer.window", "value": 5}),
          ("GET", "/v1/config/scorer.window", None),
          ("PUT", "/v1/config/scorer.window", {"value": 6}),
          ("DELETE", "/v1/config/scorer.window", None)]


def sessions(node):
    return {"owner": sign_in(node, "wa-root", "pw"), "authority": sign_in(node, "wa-auth", "pw"),
            "observer": sign_in(node, "wa-obs", "pw")}


@pytest.fixture
def owned(server_nodes):
    node = server_nodes("a")
    key = node_key(node)
    add_accounts(node, ACCOUNTS)
    e = Evidence(node)
    e.key(key, "node")
    e.key(OWNER)
    e.attest("own-1", OWNER, key, "delegates_to", {"delegation_purpose": "owner_binding"},
             "2026-01-01T00:00:00+00:00")
    e.write()
    node.start()
    node.tokens = sessions(node)
    return node


def config_get(node, key):
    """The value `fenra-server config get` prints: its standard output holds nothing else."""
    return json.loads(node.command("config", "get", key).stdout)


def listing(node):
    status, body = node.call_json("GET", "/v1/config", headers=bearer(node.tokens["owner"]))
    assert status == 200, body
    return body


@pytest.mark.parametrize("caller,status,error", [
    ("anonymous", 401, "missing bearer session token"),
    ("forged", 401, "invalid or expired session"),
    ("observer", 403, "config management requires the owner (SYSTEM_ADMIN) role"),
    ("authority", 403, "config management requires the owner (SYSTEM_ADMIN) role"),
])
def test_only_the_owners_session_reaches_the_rows(owned, caller, status, error):
    before = listing(owned)
    headers = {"anonymous": {}, "forged": bearer("sess:forged")}.get(caller)
    if headers is None:
        headers = bearer(owned.tokens[caller])
    for method, path, body in ROUTES:
        got, answer = owned.call_json(method, path, body, headers)
        assert (got, answer) == (status, {"error": error}), (method, path)
    assert listing(owned) == before


def test_the_owner_reads_and_writes_every_route(owned):
    token = bearer(owned.tokens["owner"])
    answers = [owned.call_json(method, path, body, token) for method, path, body in ROUTES]
    assert [status for status, _ in answers] == [200] * 5, answers
    assert answers[1][1] == {"key": "scorer.window", "value": 5, "version": 1,
                             "updated_by": "wa-root", "scope": "local", "previous_version": None}
    assert answers[2][1] == answers[1][1]
    assert answers[3][1]["version"] == 2 and answers[3][1]["value"] == 6
    assert answers[4][1] == {"key": "scorer.window", "status": "deleted"}
    assert owned.call_json("GET", "/v1/config/scorer.window", headers=token) == (
        404, {"error": 'no config for key "scorer.window"'})
    assert "scorer.window" not in listing(owned)


def test_an_unowned_node_refuses_everyone_before_reading_a_bearer(server_nodes):
    node = server_nodes("b")
    add_accounts(node, ACCOUNTS)
    node.start()
    root = sign_in(node, "wa-root", "pw")
    for method, path, body in ROUTES:
        for headers in ({}, bearer(root)):
            assert node.call_json(method, path, body, headers) == (403, {"error": UNOWNED})


def test_malformed_bodies_are_refused_and_store_nothing(owned):
    token = bearer(owned.tokens["owner"])
    before = listing(owned)
    cases = [
        ("POST", "/v1/config", "", "bad request: EOF while parsing a value"),
        ("POST", "/v1/config", '{"value": 1}', "bad request: missing field `key`"),
        ("POST", "/v1/config", '{"key": "a", "key": "b", "value": 1}',
         "bad request: duplicate field `key`"),
        ("POST", "/v1/config", '{"key": "a", "value": 1, "scope": "global"}',
         "bad request: unknown variant `global`, expected `local` or `identity`"),
        ("POST", "/v1/config", '{"key": "   ", "value": 1}', "config key must not be empty"),
        ("POST", "/v1/config", '{"key": "Net.Mode", "value": 1}', 'config key "Net.Mode"'),
        ("PUT", "/v1/config/scorer.window", '{"reason": "x"}', "bad request: missing field `value`"),
        ("PUT", "/v1/config/a:b", "{", 'config key "a:b"'),
        ("DELETE", "/v1/config/-x", None, 'config key "-x"'),
    ]
    for method, path, body, error in cases:
        status, answer = owned.call_json(method, path, body, token)
        assert status == 400, (method, path, body, answer)
        assert answer["error"].startswith(error), (body, answer)
    assert listing(owned) == before


def test_a_route_write_is_what_config_get_reads_and_survives_a_restart(owned):
    token = bearer(owned.tokens["owner"])
    status, written = owned.call_json("PUT", "/v1/config/scorer.window",
                                      {"value": 250, "reason": "tuning"}, token)
    assert status == 200, written
    # A key no setting reads keeps any JSON value.
    status, layout = owned.call_json("PUT", "/v1/config/ui.layout",
                                     {"value": {"b": [1, 2], "a": 2.5}}, token)
    assert status == 200, layout
    status, alias = owned.call_json("POST", "/v1/config", ["node.alias", "kitchen", "identity"],
                                    token)
    assert status == 200 and alias["scope"] == "identity", alias
    owned.stop()
    assert config_get(owned, "scorer.window") == 250
    assert config_get(owned, "ui.layout") == {"a": 2.5, "b": [1, 2]}
    assert config_get(owned, "node.alias") == "kitchen"
    # The command line's own writes land in the same rows.
    owned.configure("scorer.cadence_secs", 90)
    owned.start()
    token = bearer(sign_in(owned, "wa-root", "pw"))
    assert owned.call_json("GET", "/v1/config/scorer.window", headers=token) == (200, written)
    status, rows = owned.call_json("GET", "/v1/config?prefix=scorer.", headers=token)
    assert status == 200
    assert list(rows) == ["scorer.cadence_secs", "scorer.window"]
    assert rows["scorer.cadence_secs"]["value"] == 90


def test_router_rules_hold_on_the_configuration_paths(owned):
    token = bearer(owned.tokens["owner"])
    status, headers, body = owned.call("PATCH", "/v1/config/scorer.window", None, token)
    assert (status, body) == (405, b"")
    assert sorted(headers["allow"].split(",")) == ["DELETE", "GET", "HEAD", "PUT"]
    status, headers, body = owned.call("HEAD", "/v1/config", None, token)
    assert status == 200 and body == b""
