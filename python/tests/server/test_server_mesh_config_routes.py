"""The signed mesh configuration read over HTTP on a real node: the owner gate as a table of
callers (and an unowned node, which refuses before it reads a bearer), and what the owner sees
of one subscribed root's rows at instants before and after an emergency window closes. The
owner binding, the trust edge and the rows are written straight into the stopped node's store."""

import pytest

from signin_rows import add_accounts, bearer, sign_in
from test_server_admin import Evidence, node_key

OWNER = "owner-user"
ROOT = "root-r"
BAKED_ROOT = "duduzavo-dizivo"
ACCOUNTS = [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
            {"wa_id": "wa-auth", "name": "Auth", "role": "authority", "password": "pw"},
            {"wa_id": "wa-obs", "name": "Obs", "role": "observer", "password": "pw"}]
PATHS = ["/v1/mesh-config", "/v1/mesh-config/history"]


def row(key, value, form, **extra):
    return dict({"dimension": f"mesh_config:{key}:v1", "mesh_config_key": key, "value": value,
                 "root_ref": ROOT, "form": form, "delegation_id": "conf-1",
                 "grounds": "storm"}, **extra)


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
    e.attest("accepts-r", key, ROOT, "delegates_to", {"dimension": "trust:accepts:v1"},
             "2026-01-01T00:00:01+00:00")
    e.attest("mc-durable", ROOT, ROOT, "scores", row("load.ceiling", 8, "durable"),
             "2026-02-01T00:00:00+00:00")
    e.attest("mc-relief", ROOT, ROOT, "scores",
             row("antientropy.round_secs", 120, "emergency",
                 valid_until="2026-03-01T00:00:00+00:00"), "2026-02-02T00:00:00+00:00")
    e.attest("mc-unknown", ROOT, ROOT, "scores",
             dict(row("load.ceiling", 1, "durable"), dimension="mesh_config:no.such:v1"),
             "2026-02-03T00:00:00+00:00")
    e.write()
    node.start()
    node.tokens = {"owner": sign_in(node, "wa-root", "pw"),
                   "authority": sign_in(node, "wa-auth", "pw"),
                   "observer": sign_in(node, "wa-obs", "pw")}
    return node


def refusal(token, text):
    return {"refused": True, "refusal": token, "source_locale": "en",
            "message": {"id": f"mesh_config.refusal.{token}", "text": text}}


NOT_OWNER = refusal("not_owner",
                    "The mesh-configuration surface requires the owner (SYSTEM_ADMIN) role.")


@pytest.mark.parametrize("caller,status,body", [
    ("anonymous", 401, refusal("session_absent", "No session token was presented. The "
                               "mesh-configuration surface is owner-only.")),
    ("forged", 401, refusal("session_invalid", "That session is invalid or expired.")),
    ("observer", 403, NOT_OWNER),
    ("authority", 403, NOT_OWNER),
])
def test_only_the_owner_passes_the_gate(owned, caller, status, body):
    headers = {"anonymous": {}, "forged": bearer("sess:forged")}.get(caller)
    if headers is None:
        headers = bearer(owned.tokens[caller])
    for path in PATHS:
        assert owned.call_json("GET", path, headers=headers) == (status, body), path
        assert owned.call_json("GET", path, headers=bearer(owned.tokens["owner"]))[0] == 200


def test_an_unowned_node_refuses_before_reading_a_bearer(server_nodes):
    node = server_nodes("b")
    add_accounts(node, ACCOUNTS)
    node.start()
    unowned = refusal("node_unowned", "This node has no responsible party (owner-binding), so it "
                      "neither reports nor changes mesh configuration on anyone's behalf. Claim "
                      "ownership first.")
    for path in PATHS:
        for headers in ({}, bearer(sign_in(node, "wa-root", "pw"))):
            assert node.call_json("GET", path, headers=headers) == (403, unowned)


def setting(report, key):
    return next(s for s in report["settings"] if s["key"] == key)


def test_the_owner_sees_the_fold_before_and_after_the_window(owned):
    token = bearer(owned.tokens["owner"])
    status, report = owned.call_json("GET", "/v1/mesh-config?now=2026-02-15T00:00:00Z",
                                     headers=token)
    assert status == 200, report
    # The node's own baked root stands beside the one these rows name: the node accepted it at
    # boot.
    assert (report["standing"], report["roots"], report["rows_held"]) == \
        ("configured", sorted([BAKED_ROOT, ROOT]), 3)
    ceiling = setting(report, "load.ceiling")
    assert (ceiling["baseline"], ceiling["effective"], ceiling["relieved"]) == (64, 8, True)
    assert ceiling["provenance"]["source"] == "root"
    assert (ceiling["provenance"]["row_id"], ceiling["provenance"]["form"],
            ceiling["provenance"]["delegation_id"]) == ("mc-durable", "durable", "conf-1")
    assert ceiling["ttl"]["bounded"] is False
    rounds = setting(report, "antientropy.round_secs")
    assert (rounds["effective"], rounds["provenance"]["form"]) == (120, "emergency")
    assert rounds["ttl"]["expired"] is False
    assert setting(report, "feature.av_streams")["provenance"]["source"] == "baseline_unspoken"

    # After the window closes the relief is no longer counted and the key is back at baseline.
    later = "/v1/mesh-config?now=2026-03-02T00:00:00%2B00:00"
    status, report = owned.call_json("GET", later, headers=token)
    assert status == 200 and report["generated_at"] == "2026-03-02T00:00:00+00:00"
    assert setting(report, "antientropy.round_secs")["effective"] == 60
    status, history = owned.call_json(
        "GET", "/v1/mesh-config/history?now=2026-03-02T00:00:00Z", headers=token)
    assert status == 200 and history["standing"] == "present", history
    assert [r["attestation_id"] for r in history["rows"]] == ["mc-unknown", "mc-relief",
                                                              "mc-durable"]
    unknown, relief, durable = history["rows"]
    assert (unknown["key"], unknown["counted"], unknown["binding"]) == (None, False, False)
    assert relief["ttl"]["expired"] is True and relief["counted"] is False
    assert (durable["counted"], durable["binding"], durable["scrubs"]) == (True, True, 1)

    status, page = owned.call_json("GET", "/v1/mesh-config/history?limit=2", headers=token)
    assert (page["total"], page["truncated"], len(page["rows"])) == (3, True, 2)
    assert page["truncation_message"]["id"] == "mesh_config.history.truncated"


def test_other_methods_and_queries_are_refused(owned):
    status, headers, _ = owned.call("POST", "/v1/mesh-config", b"{}")
    assert status == 405 and "GET" in headers.get("allow", "")
    status, _, body = owned.call("GET", "/v1/mesh-config?limit=2")
    assert status == 400 and body.startswith(b"Failed to deserialize query string")
    status, body = owned.call_json("GET", "/v1/mesh-config?now=soon",
                                   headers=bearer(owned.tokens["owner"]))
    assert (status, body["message"]["id"]) == (400, "mesh_config.refusal.bad_now")
