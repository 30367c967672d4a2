"""The short authentication string and the owner's peer sideband writes over HTTP on real nodes.
Two nodes that hold each other's key show the same words and digits (checked against an
independent derivation over Debian's mnemonic word list); the owner's writes pass the gate only
with the owner's session on an owned node, and what they record is what the SAS read reports.
The owner binding, the accounts and the peers' keys are written straight into each stopped
node's store."""

import base64
import hashlib
import json
import sqlite3

import pytest
from mnemonic import Mnemonic

from directory_rows import literal
from signin_rows import add_accounts, bearer, sign_in
from test_server_admin import Evidence, node_key

OWNER = "owner-user"
BROKEN = "broken-key-peer"  # a key record whose Ed25519 key is not base64
UNOWNED = ("this node has no responsible party (owner-binding) \u2014 peer sideband writes "
           "refused (VR 3.2 / VR 1.13.5). Claim ownership first via POST /v1/setup/root.")
LABEL = b"fenra-edge::peer-sas::v1\x00"
WORDS = Mnemonic("english").wordlist


def oracle(a, b):
    digest = hashlib.sha256(bytes(sorted(a + b)) + LABEL).digest()
    value = int.from_bytes(digest, "big")
    words = [WORDS[(value >> (256 - 11 * (i + 1))) & 0x7FF] for i in range(5)]
    return words, str(int.from_bytes(digest[:8], "big") % 10 ** 6).zfill(6)


def sorted_compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def answer(node, method, path, body=None, token=None):
    headers = bearer(token) if token else {}
    status, headers, data = node.call(method, path, body, headers)
    text = data.decode()
    value = json.loads(text)
    assert text == sorted_compact(value), text
    return status, value


def own_pubkey(node, key_id):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?",
                          (key_id,)).fetchone()[0]


def hold_key(evidence, key_id, pubkey_b64):
    evidence.key(key_id, "node")
    evidence.rows.statements.append(
        f"UPDATE federation_keys SET pubkey_ed25519_base64 = {literal(pubkey_b64)} "
        f"WHERE key_id = {literal(key_id)}")


@pytest.fixture
def pair(server_nodes):
    """(a, b): node a owned by OWNER with its owner's and an authority's accounts, b unowned;
    each holds the other's key, and a also holds BROKEN."""
    a, b = server_nodes("a"), server_nodes("b")
    a.key, b.key = node_key(a), node_key(b)
    a.pub, b.pub = own_pubkey(a, a.key), own_pubkey(b, b.key)
    add_accounts(a, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                     {"wa_id": "wa-auth", "name": "Auth", "role": "authority", "password": "pw"}])
    e = Evidence(a)
    e.key(OWNER)
    e.attest("own-1", OWNER, a.key, "delegates_to", {"delegation_purpose": "owner_binding"},
             "2026-01-01T00:00:00+00:00")
    hold_key(e, b.key, b.pub)
    e.key(BROKEN, "agent")
    e.write()
    b.stop()
    e = Evidence(b)
    hold_key(e, a.key, a.pub)
    e.write()
    a.start()
    b.start()
    a.owner = sign_in(a, "wa-root", "pw")
    a.authority = sign_in(a, "wa-auth", "pw")
    return a, b


def test_both_nodes_of_a_pair_show_the_same_string(pair):
    a, b = pair
    status, from_a = answer(a, "GET", f"/v1/federation/peers/{b.key}/sas")
    assert status == 200, from_a
    status, from_b = answer(b, "GET", f"/v1/federation/peers/{a.key}/sas")
    assert status == 200, from_b
    words, digits = oracle(base64.b64decode(a.pub), base64.b64decode(b.pub))
    assert from_a == {"data": {"digits": digits, "key_id": b.key, "verified": None,
                               "verified_at": None, "words": words}}
    assert (from_b["data"]["words"], from_b["data"]["digits"]) == (words, digits)
    assert answer(a, "GET", f"/v1/federation/peers/{b.key}/sas") == (200, from_a)

    assert answer(a, "GET", "/v1/federation/peers/no-such-peer/sas") == (404, {
        "detail": "peer key_id not found in federation directory: no-such-peer",
        "error": "PEER_SAS_UNAVAILABLE", "key_id": "no-such-peer"})
    assert answer(a, "GET", f"/v1/federation/peers/{BROKEN}/sas") == (
        503, {"error": "peer pubkey is not a 32-byte Ed25519 key"})


def test_an_unowned_node_refuses_every_write(pair):
    _, b = pair
    for route, body in (("trust", {"trust": "trusted"}), ("appearance", {"appearance": {}}),
                        ("sas", {"verified": True})):
        for token in (None, "sess:anything"):
            assert answer(b, "PUT", f"/v1/federation/peers/{b.key}/{route}", body, token) == (
                403, {"error": UNOWNED}), route


@pytest.mark.parametrize("caller, status, error", [
    (None, 401, "missing bearer session token"),
    ("forged", 401, "invalid or expired session"),
    ("authority", 403, "federation peer sideband writes require the owner (SYSTEM_ADMIN) role"),
])
def test_only_the_owners_session_writes(pair, caller, status, error):
    a, b = pair
    token = {"forged": "sess:forged", "authority": getattr(a, "authority")}.get(caller)
    for route in ("trust", "appearance", "sas"):
        assert answer(a, "PUT", f"/v1/federation/peers/{b.key}/{route}", "{", token) == (
            status, {"error": error}), route
    assert answer(a, "GET", f"/v1/federation/peers/{b.key}/sas")[1]["data"]["verified"] is None


def test_the_owners_writes_are_what_the_reads_show(pair):
    a, b = pair
    peer = f"/v1/federation/peers/{b.key}"
    assert answer(a, "PUT", "/v1/federation/peers/no-such-peer/trust", "{", a.owner) == (404, {
        "detail": "peer no-such-peer is not in the federation directory",
        "error": "PEER_NOT_FOUND", "key_id": "no-such-peer"})
    assert answer(a, "PUT", peer + "/trust", {"trust": "Trusted"}, a.owner) == (400, {
        "error": 'trust must be one of trusted|untrusted|blocked|unknown: got "Trusted"'})
    status, refused = answer(a, "PUT", peer + "/trust", "", a.owner)
    assert status == 400 and refused["error"].startswith("bad request: EOF while parsing"), refused

    status, row = answer(a, "PUT", peer + "/appearance",
                         {"appearance": {"icon": "star", "bg_color": "#000"}}, a.owner)
    assert status == 200, row
    assert row["data"]["appearance"] == {"bg_color": "#000", "icon": "star"}

    status, confirmed = answer(a, "PUT", peer + "/sas", {"verified": True}, a.owner)
    assert status == 200, confirmed
    at = confirmed["data"]["verified_at"]
    assert confirmed == {"data": {"key_id": b.key, "verified": True, "verified_at": at}}
    assert at.endswith("+00:00")
    shown = answer(a, "GET", peer + "/sas")[1]["data"]
    assert (shown["verified"], shown["verified_at"]) == (True, at)

    status, row = answer(a, "PUT", peer + "/trust", {"trust": "untrusted"}, a.owner)
    assert status == 200, row
    assert row["data"]["trust"] == "untrusted"
    assert row["data"]["appearance"] == {"bg_color": "#000", "icon": "star"}
    assert answer(a, "GET", peer)[1]["peer"]["trust"] == "untrusted"
    assert answer(a, "GET", peer + "/sas")[1]["data"]["verified_at"] == at

    assert answer(a, "PUT", peer + "/sas", {"verified": False}, a.owner) == (
        200, {"data": {"key_id": b.key, "verified": False, "verified_at": None}})
    shown = answer(a, "GET", peer + "/sas")[1]["data"]
    assert (shown["verified"], shown["verified_at"]) == (False, None)
    # No POST form of the writes.
    status, _, _ = a.call("POST", peer + "/sas", {"verified": True}, bearer(a.owner))
    assert status == 405
