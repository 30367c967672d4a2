"""The owner's mesh-configuration writes on a real node: relief and durable rows authored by the
node's own signer and ruled on by the admission gate, whose verdict the answer relays; the dry
run's envelope; and the refusals of the route itself. The owner binding, the trust edge and the
root's conferrals are written straight into the stopped node's store."""

import json
import re

import pytest

from signin_rows import add_accounts, bearer, sign_in
from test_server_admin import Evidence, node_key

OWNER = "owner-user"
ROOT = "root-r"


@pytest.fixture
def owned(server_nodes):
    node = server_nodes("a")
    key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    e = Evidence(node)
    e.key(key, "node")
    e.key(OWNER)
    e.attest("own-1", OWNER, key, "delegates_to", {"delegation_purpose": "owner_binding"},
             "2026-01-01T00:00:00+00:00")
    e.attest("accepts-r", key, ROOT, "delegates_to", {"dimension": "trust:accepts:v1"},
             "2026-01-01T00:00:01+00:00")
    e.attest("conf-node", ROOT, key, "delegates_to", {"dimension": "trust:confers:v1"},
             "2026-01-01T00:00:02+00:00")
    # A second conferral the root has since withdrawn: it no longer names authority.
    e.attest("conf-gone", ROOT, key, "delegates_to", {"dimension": "trust:confers:v1"},
             "2026-01-01T00:00:03+00:00")
    e.attest("w-gone", ROOT, key, "withdraws", {"references_attestation_id": "conf-gone"},
             "2026-01-01T00:00:04+00:00")
    # A withdrawal of conf-node by a stranger changes nothing.
    e.attest("w-stranger", "stranger", key, "withdraws",
             {"references_attestation_id": "conf-node"}, "2026-01-01T00:00:05+00:00")
    e.attest("a-score", ROOT, ROOT, "scores", {"dimension": "x"}, "2026-01-01T00:00:06+00:00")
    e.write()
    node.start()
    node.token = bearer(sign_in(node, "wa-root", "pw"))
    node.key = key
    return node


def write(key="load.ceiling", value=16, root_ref=ROOT, delegation_id="conf-node",
          grounds="storm", **extra):
    return dict({"key": key, "value": value, "root_ref": root_ref, "delegation_id": delegation_id,
                 "grounds": grounds}, **extra)


def post(node, path, body):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    return node.call_json("POST", "/v1/mesh-config/" + path, raw,
                          headers=dict(node.token, **{"Content-Type": "application/json"}))


def test_a_relief_is_admitted_once_while_it_stands_and_a_durable_row_ratifies_it(owned):
    status, relief = post(owned, "relief", write(ttl_hours=24))
    assert status == 200, relief
    assert relief["admitted"] is True and relief["form"] == "emergency"
    assert list(relief)[:9] == ["source_locale", "form", "key", "value", "root_ref",
                                "attestation_id", "payload_sha256", "envelope", "ttl"]
    assert relief["envelope"]["dimension"] == "mesh_config:load.ceiling:v1"
    assert "valid_until" in relief["envelope"] and "ratifies_row_id" not in relief["envelope"]
    assert re.fullmatch(r"[0-9a-f]{64}", relief["payload_sha256"])
    assert relief["message"]["id"] == "mesh_config.outcome.admitted"

    # The same author, key and root again while the first window is open.
    status, again = post(owned, "relief", write(ttl_hours=2))
    assert (status, again["refusal"]) == (409, "back_to_back_renewal")
    assert again["attestation_id"] and again["attestation_id"] != relief["attestation_id"]

    status, mismatch = post(owned, "durable", write(value=12, ratifies_row_id=relief["attestation_id"]))
    assert (status, mismatch["refusal"]) == (409, "durable_unratified")
    status, durable = post(owned, "durable",
                           write(ratifies_row_id="  " + relief["attestation_id"] + " "))
    assert status == 200 and durable["admitted"] is True
    assert durable["envelope"]["ratifies_row_id"] == relief["attestation_id"]
    assert durable["ttl"] != relief["ttl"]  # a durable row has no closing instant
    assert "valid_until" not in durable["envelope"]

    # The admitted rows are what the read surface now folds.
    status, report = owned.call_json("GET", "/v1/mesh-config", headers=owned.token)
    ceiling = next(s for s in report["settings"] if s["key"] == "load.ceiling")
    assert (ceiling["effective"], ceiling["relieved"]) == (16, True)

    assert owned.stop() == 0  # the daily file holds every line once the node stopped
    log = "".join(p.read_text(errors="replace")
                  for p in sorted((owned.home / "logs").glob("fenra-server.log.2*")))
    # One WARN per submission; the log's fold lets the first three of one message through.
    submitted = [line.rsplit("refusal=", 1)[1] for line in log.splitlines()
                 if "mesh-config row submitted" in line]
    assert submitted == ["-", "back_to_back_renewal", "durable_unratified"]


@pytest.mark.parametrize("path,body,status,token", [
    # The gate's rules, in its order.
    ("relief", write(ttl_hours=0), 409, "ttl_too_long"),
    ("relief", write(ttl_hours=-1), 409, "ttl_too_long"),
    ("relief", write(ttl_hours=73), 409, "ttl_too_long"),
    ("relief", write(value=100, ttl_hours=1), 409, "expands_beyond_consent"),
    ("relief", write(root_ref="other-root", ttl_hours=1), 409, "root_not_trusted"),
    ("relief", write(delegation_id="conf-gone", ttl_hours=1), 409, "delegation_id_not_conferring"),
    ("durable", write(), 409, "durable_without_root_quorum"),
    ("durable", write(ratifies_row_id="no-such-row"), 409, "durable_unratified"),
    # The route's own refusals, before anything is signed.
    ("relief", write(ttl_hours=2 ** 62), 400, "bad_ttl"),
    ("relief", write(ttl_hours=2562047788015), 400, "bad_ttl"),
    ("relief", write(value="3", ttl_hours=1), 400, "bad_request"),
    ("relief", write(value=2.5, ttl_hours=1), 400, "bad_request"),
    ("relief", write(), 400, "bad_request"),
    ("durable", write(key="no.such"), 400, "bad_request"),
    ("durable", write(grounds="  "), 400, "grounds_absent"),
    ("durable", write(root_ref=""), 400, "root_absent"),
    ("durable", write(delegation_id=" "), 400, "attribution_absent"),
    ("durable", write(delegation_id="nope"), 403, "authority_unresolved"),
    ("durable", write(delegation_id="a-score"), 403, "authority_not_a_delegation"),
])
def test_each_refusal_answers_its_status_and_token(owned, path, body, status, token):
    got, answer = post(owned, path, body)
    assert (got, answer["refusal"]) == (status, token), answer
    assert answer["message"]["id"] == "mesh_config.refusal." + token
    if token == "bad_ttl":
        assert answer["message"]["text"].startswith("ttl_hours %d does not " % body["ttl_hours"])
    if path == "durable" and body.get("key") == "no.such":
        assert "no.such is not a registered mesh_config key" in answer["message"]["text"]


def test_a_dry_run_answers_the_envelope_cosigners_sign_and_writes_nothing(owned):
    body = write(grounds="", dry_run=True, ratifies_row_id="   ")
    status, dry = post(owned, "durable", body)
    assert status == 200, dry
    assert (dry["dry_run"], dry["form"], dry["message"]["id"]) == (True, "durable", "mesh_config.dry_run")
    assert "ratifies_row_id" not in dry["envelope"] and dry["envelope"]["grounds"] == ""
    # The same inputs give the same bytes: the digest is the envelope's RFC 8785 form.
    assert post(owned, "durable", body)[1]["payload_sha256"] == dry["payload_sha256"]
    status, history = owned.call_json("GET", "/v1/mesh-config/history", headers=owned.token)
    assert status == 200 and history["total"] == 0
    # The owner gate runs for a dry run too.
    assert owned.call_json("POST", "/v1/mesh-config/durable", json.dumps(body).encode())[0] == 401
