"""A new user's first run on a real node: the README's script on a fresh home (identity, claim,
sign-in, a file kept and read back, the node's state), the NodeCode the banner shows and the
claim route's refusals, and a root whose drill went stale reading red in the node state and as a
warning in /v1/health."""

import base64
import binascii
import hashlib
import json
import os
import pathlib
import re
import signal
import subprocess

import pytest

from server_node import COMMAND, preloading
from conftest import ROOT
from waits import wait_until

SCRIPT = ROOT / "scripts" / "first-run-example.sh"
FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


def node_code(key_id, key=b"\x07" * 32, transport_hint=""):
    """A NodeCode as a node writes it: FENRA-V1- and its grouped base32 payload."""
    payload = bytes([1]) + hashlib.sha256(key_id.encode()).digest() + key
    for field in (key_id.encode(), transport_hint.encode(), b""):
        payload += bytes([len(field)]) + field
    crc = binascii.crc_hqx(payload, 0xFFFF)
    text = base64.b32encode(payload + crc.to_bytes(2, "big")).decode().rstrip("=")
    return "FENRA-V1-" + "-".join(text[i:i + 4] for i in range(0, len(text), 4))


def process_gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def make_identity(node, label="owner"):
    status, body = node.call_json("POST", "/v1/self/identity",
                                  {"label": label, "backend": "software"})
    assert status == 200, body
    return body["key_id"]


def claim(node, code, pin, **fields):
    body = {"node_code": code, "claim_pin": pin, "cohort_scope": "self", **fields}
    return node.call_json("POST", "/v1/setup/claim-remote", body)


def test_the_first_run_script_ends_signed_in_with_a_file_read_back_and_a_node_not_red(
        server_nodes):
    node = server_nodes("first", start=False)
    env = dict(node.env, FENRA_NODE=str(COMMAND),
               FENRA_API="http://127.0.0.1:%d" % node.api_port, FENRA_OWNER="ann",
               FENRA_OWNER_PASSWORD="a long first password")
    try:
        done = subprocess.run([str(SCRIPT), str(node.home)], env=env, capture_output=True,
                              text=True, timeout=240)
        console = (node.home / "console.log").read_text(errors="replace")
        assert done.returncode == 0, done.stdout + done.stderr + console
        key_id, role, read_back, state, running = done.stdout.splitlines()
        assert key_id.startswith("ann-") and role == "SYSTEM_ADMIN"
        assert read_back.startswith("file read back: file-")
        assert re.fullmatch(r"node state: (green|yellow|unknown) "
                            r"\(operator view: (green|yellow|unknown)\)", state), state

        # What the script left holds without it: the owner signs in with the password the claim
        # set, the file is listed, the identity lies where every reader of it looks.
        status, session = node.call_json("POST", "/v1/auth/login",
                                         {"username": "ann", "password": "a long first password"})
        assert status == 200 and session["role"] == "SYSTEM_ADMIN"
        auth = {"Authorization": "Bearer " + session["access_token"]}
        status, listing = node.call_json("GET", "/v1/drive", headers=auth)
        file_id = read_back.split(": ")[1]
        assert status == 200 and file_id in {e["attestation_id"] for e in listing["entries"]}
        assert (node.home / "identity" / "user" / "active_user_alias").read_text() == "ann"
        assert (node.home / "identity" / "user" / "ann.backend").read_text() == "platform-sealed"
        assert not (node.home / "user").exists()
        assert not (node.home / "claim_pin").exists()
        status, health = node.call_json("GET", "/v1/health")
        assert status == 200
        assert "node_state.red" not in [w["code"] for w in health["data"]["warnings"]]
    finally:
        pid_file = node.home / "node.pid"
        if pid_file.exists():
            pid = int(pid_file.read_text())
            if not process_gone(pid):
                os.kill(pid, signal.SIGINT)
                wait_until(lambda: process_gone(pid), 60, "the script's node to stop")


def test_the_banner_node_code_is_served_and_the_claim_route_refuses_what_it_must(server_nodes):
    node = server_nodes("claim")
    status, headers, body = node.call("GET", "/v1/federation/node-code")
    assert status == 200 and headers["content-type"].startswith("application/json")
    document = json.loads(body)
    assert list(document) == ["alias_hint", "code", "key_id", "qr_payload"]
    code = document["code"]
    assert code.startswith("FENRA-V1-") and document["alias_hint"] is None
    assert document["qr_payload"] == "FENRA-V1-" + code[len("FENRA-V1-"):].replace("-", "")
    assert "NodeCode : " + code in node.stderr()
    assert "(GET /v1/federation/node-code)" in node.stderr()
    assert node.call("HEAD", "/v1/federation/node-code")[0] == 200
    pin = (node.home / "claim_pin").read_text().strip()

    # The first-run route names the prefix the node prints.
    status, refused = node.call_json("POST", "/v1/setup/root", b"")
    assert (status, refused["reason_id"]) == (400, "auth.claim.node_code_missing")
    assert "(FENRA-V1-...)" in refused["error"]

    other = node_code("other-node-abc")
    before_identity = [
        ({}, 400, "claim.bad_request", "bad request: missing field `node_code`"),
        ({"node_code": code, "claim_pin": pin, "cohort_scope": "self"}, 503, "claim.no_identity",
         "no responsible-user identity yet \u2014 create your federation ID (POST "
         "/v1/self/identity) before claiming ownership"),
    ]
    for request, want_status, want_reason, want_error in before_identity:
        status, refused = node.call_json("POST", "/v1/setup/claim-remote", request)
        assert (status, refused["reason_id"], refused["error"]) == \
            (want_status, want_reason, want_error), request

    make_identity(node)
    after_identity = [
        (dict(node_code=code, claim_pin="ZZZZ-ZZZZ"), 401, "auth.claim.pin_invalid"),
        (dict(node_code=code, claim_pin=pin, cohort_scope="Family"), 400, "claim.cohort_invalid"),
        (dict(node_code="FENRA-V2-AAAA", claim_pin=pin), 400, "claim.node_code_invalid"),
        (dict(node_code=other, claim_pin=pin, owner_password="pw"), 400,
         "claim.password_not_forwarded"),
        (dict(node_code=other, claim_pin=pin), 400, "claim.no_route"),
    ]
    for fields, want_status, want_reason in after_identity:
        status, refused = claim(node, **{"code": fields.pop("node_code"),
                                         "pin": fields.pop("claim_pin"), **fields})
        assert (status, refused["reason_id"]) == (want_status, want_reason), (fields, refused)
    status, refused = claim(node, code, "ZZZZ-ZZZZ")
    assert (refused["target_status"], refused["target_reason_id"]) == \
        (401, "auth.claim.pin_invalid")
    status, refused = claim(node, "FENRA-V2-AAAA", pin)
    assert refused["error"] == ("the node code could not be read: unsupported NodeCode version: "
                                "textual prefix V2; this build supports V1")

    # The code as a person types it (lower case, spaces between groups) claims the node.
    status, claimed = claim(node, code.lower().replace("-", " - "), pin,
                            owner_username="ann", owner_password="pw of ann")
    assert status == 200, claimed
    assert claimed["role"] == "SYSTEM_ADMIN" and claimed["local_directory_updated"] is True
    assert claimed["access_token"] and claimed["user_id"] == claimed["wa_id"]
    # Claimed: the route asks for the owner's session, and the node's own setup is closed.
    status, refused = claim(node, code, pin)
    assert (status, refused) == (401, {"error": "missing bearer session token"})
    status, refused = node.call_json(
        "POST", "/v1/setup/claim-remote",
        {"node_code": code, "claim_pin": pin, "cohort_scope": "self"},
        headers={"Authorization": "Bearer " + claimed["access_token"]})
    assert (status, refused["reason_id"], refused["target_status"]) == \
        (409, "auth.claim.already_claimed", 409)


@pytest.mark.skipif(not FAKETIME.exists(), reason="libfaketime is not installed")
def test_a_stale_drill_reads_red_in_the_node_state_and_warns_in_health(server_nodes, tmp_path):
    # 200 days on, the built-in root's last drill is past the 180 days that make it stale.
    node = server_nodes("stale", start=False)
    node.env.update(preloading(node.env, FAKETIME), FAKETIME="+200d",
                    FAKETIME_DONT_FAKE_MONOTONIC="1")
    node.start()
    make_identity(node)
    code = json.loads(node.call("GET", "/v1/federation/node-code")[2])["code"]
    status, claimed = claim(node, code, (node.home / "claim_pin").read_text().strip())
    assert status == 200, claimed

    status, state = node.call_json("GET", "/v1/node/state",
                                   headers={"Authorization": "Bearer " + claimed["access_token"]})
    assert status == 200
    trust_root = state["data"]["node"]["trust_root"]
    assert (trust_root["standing"], trust_root["drill_band"]) == ("valid", "red")
    assert state["data"]["node"]["band"] == "red"

    status, health = node.call_json("GET", "/v1/health")
    [warning] = [w for w in health["data"]["warnings"] if w["code"] == "node_state.red"]
    assert warning["severity"] == "warning" and warning["action_url"] == "/v1/node/state"
    assert "trust_root.drill_band" in warning["message"]
    assert health["data"]["status"] == "ok"


def test_the_owner_claims_a_second_device_from_the_first(server_nodes):
    first, second = server_nodes("first"), server_nodes("second")
    make_identity(first)
    code = json.loads(first.call("GET", "/v1/federation/node-code")[2])["code"]
    status, owner = claim(first, code, (first.home / "claim_pin").read_text().strip())
    assert status == 200, owner
    session = {"Authorization": "Bearer " + owner["access_token"]}

    # The second device's code and PIN, typed into the first; its address given, as its code
    # carries none.
    second_code = json.loads(second.call("GET", "/v1/federation/node-code")[2])["code"]
    body = {"node_code": second_code, "claim_pin": (second.home / "claim_pin").read_text().strip(),
            "cohort_scope": "self", "target_url": "http://127.0.0.1:%d/" % second.api_port}
    status, claimed = first.call_json("POST", "/v1/setup/claim-remote", body, headers=session)
    assert status == 200, claimed
    assert claimed["identity_key_id"] == owner["identity_key_id"]
    assert claimed["local_directory_updated"] is True, first.stderr()[-3000:]
    # The owner's session on the second device stays there.
    assert not {"access_token", "token_type", "expires_in", "user_id"} & set(claimed)
    assert not (second.home / "claim_pin").exists()
    status, refused = second.call_json("POST", "/v1/setup/root", {})
    assert (status, refused["reason_id"]) == (409, "auth.claim.already_claimed")
