"""The owner's signed routes on a real `fenra-server`: POST /v1/self/login folds an app and an
agent into the owner's identity (and makes an admin-eligible founder a ROOT), POST
/v1/self/occurrence enrols one device. The signing keys are Ed25519-only key records written
into the node's store before the requests, signed here with python3-cryptography."""

import base64
import json
import sqlite3

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from directory_rows import literal

T0 = "2026-01-01T00:00:00+00:00"


class Key:
    def __init__(self, key_id, seed_byte):
        self.key_id = key_id
        self.private = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
        raw = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                     serialization.PublicFormat.Raw)
        self.public_b64 = base64.b64encode(raw).decode()

    def headers(self, body):
        return {"x-fenra-signing-key-id": self.key_id,
                "x-fenra-signature-ed25519": base64.b64encode(self.private.sign(body)).decode()}


OWNER = Key("owner-aaaaaaaaaa", 1)
STRANGER = Key("stranger-bbbbbbbbbb", 2)
PHONE = Key("phone-cccccccccc", 3)
UNREGISTERED = Key("ghost-dddddddddd", 4)
APP = Key("app-1111111111", 5)
AGENT = Key("agent-2222222222", 6)
SECOND_APP = Key("app-3333333333", 7)


def database(node):
    return sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30)


def register(node, *keys):
    with database(node) as db:
        for key in keys:
            db.execute(
                "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, "
                "pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
                "valid_until, registration_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
                "pqc_completed_at, persist_row_hash, admitted_at) VALUES "
                f"({literal(key.key_id)}, {literal(key.public_b64)}, NULL, 'hybrid', 'user', "
                f"'ref', {literal(T0)}, NULL, '{{}}', X'00ff', {literal('sig-' + key.key_id)}, "
                f"NULL, {literal(key.key_id)}, {literal(T0)}, NULL, "
                f"{literal('h-' + key.key_id)}, {literal(T0)})")


def counts(node):
    with database(node) as db:
        return {table: db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("federation_identity_occurrences", "federation_attestations",
                              "transport_destinations", "fenralens_wa_cert", "federation_keys")}


def signed_call(node, key, path, body):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    headers = {"Content-Type": "application/json", **(key.headers(raw) if key else {})}
    return node.call_json("POST", path, raw, headers)


def login_body(app="app-1111111111", agent="agent-2222222222", identity=OWNER.key_id, **extra):
    return {"identity_key_id": identity,
            "app": {"occurrence_key_id": app, "device_class": "laptop",
                    "transport_destinations": [["https", "https://app.example"]]},
            "agent": {"occurrence_key_id": agent, "device_class": "agent"},
            "bilateral_pair_id": "pair-1", **extra}


@pytest.fixture
def node(server_nodes):
    node = server_nodes("self", start=False)
    node.configure("auth.admin_key_ids", ["  " + OWNER.key_id + " ", "   "])
    node.start()
    # The devices' keys are federation keys before they become occurrences.
    register(node, OWNER, STRANGER, PHONE, APP, AGENT, SECOND_APP)
    return node


def test_self_login_folds_both_devices_and_mints_the_founder_root(node):
    before = counts(node)
    status, body = signed_call(node, OWNER, "/v1/self/login", login_body())
    assert status == 200, body
    assert list(body) == ["partnership_grant_id", "partnership_accept_id", "delegation_id",
                          "delegation_promoted", "self_dek_granted", "self_dek_excluded",
                          "transport_destinations_registered"]
    assert body["delegation_promoted"] is False  # the node is not the owner
    assert body["transport_destinations_registered"] == 1
    # The app carries no content-encryption keys: the re-grant leaves it out by name.
    assert body["self_dek_granted"] == 0 and body["self_dek_excluded"] == [APP.key_id]
    with database(node) as db:
        devices = db.execute("SELECT occurrence_key_id, device_class FROM "
                             "federation_identity_occurrences WHERE identity_key_id = ? "
                             "ORDER BY occurrence_key_id", (OWNER.key_id,)).fetchall()
        assert devices == [("agent-2222222222", "agent"), ("app-1111111111", "laptop")]
        rows = {r[0]: r[1:] for r in db.execute(
            "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, "
            "cohort_scope, attestation_envelope FROM federation_attestations")}
        grant = rows[body["partnership_grant_id"]]
        assert grant[:4] == (OWNER.key_id, "agent-2222222222", "scores", "self")
        assert json.loads(grant[4])["dimension"] == "consent:partnership_grant:v1"
        accept = rows[body["partnership_accept_id"]]
        assert accept[:4] == ("agent-2222222222", OWNER.key_id, "scores", "self")
        delegation = rows[body["delegation_id"]]
        assert delegation[:4] == (OWNER.key_id, "agent-2222222222", "delegates_to", "self")
        assert json.loads(delegation[4])["scope"] == [
            "act_on_behalf", "message_io", "network_presence", "sub_delegation"]
        root = db.execute("SELECT name, role, jwt_kid, auto_minted, active FROM "
                          "fenralens_wa_cert WHERE wa_id = ?",
                          ("wa-root-" + OWNER.key_id,)).fetchall()
    assert len(root) == 1 and root[0][:3] == (
        "root:" + OWNER.key_id, "root", "wa-root-" + OWNER.key_id + "-jwt")
    after = counts(node)
    assert after["fenralens_wa_cert"] == before["fenralens_wa_cert"] + 1

    # A second login writes the ROOT row no more; an unchanged destination keeps its epoch.
    status, again = signed_call(node, OWNER, "/v1/self/login",
                                login_body(delegation_scope=[]))
    assert status == 200, again
    assert counts(node)["fenralens_wa_cert"] == after["fenralens_wa_cert"]
    with database(node) as db:
        assert db.execute("SELECT epoch FROM transport_destinations WHERE occurrence_key_id = ?",
                          ("app-1111111111",)).fetchall() == [(0,)]
        envelope = db.execute("SELECT attestation_envelope FROM federation_attestations WHERE "
                              "attestation_id = ?", (again["delegation_id"],)).fetchone()[0]
    assert json.loads(envelope)["scope"] == []  # an empty scope is kept, not defaulted

    # The agent is now an occurrence of the owner: its signature passes the signer check.
    status, by_agent = signed_call(node, AGENT, "/v1/self/login",
                                   login_body(app=SECOND_APP.key_id))
    assert status == 200, by_agent


def test_self_login_refusals_write_nothing(node):
    good = json.dumps(login_body()).encode()
    four = json.dumps([OWNER.key_id, ["app-1111111111", "laptop"],
                       ["agent-2222222222", "agent"], "pair-1"]).encode()
    three = json.dumps([OWNER.key_id, ["a", "laptop"], ["b", "agent"]]).encode()
    forged = {**OWNER.headers(good), "x-fenra-signature-ed25519":
              base64.b64encode(STRANGER.private.sign(good)).decode()}
    cases = [
        # headers, body, status, reason id, error (prefix)
        ({}, b"not json", 401, "auth.self_login.missing_signature_header",
         "missing x-fenra-signing-key-id"),
        ({"x-fenra-signing-key-id": OWNER.key_id}, good, 401,
         "auth.self_login.missing_signature_header", "missing x-fenra-signature-ed25519"),
        ({"x-fenra-signing-key-id": OWNER.key_id + "\u00e9",
          "x-fenra-signature-ed25519": "AAAA"}, good, 401,
         "auth.self_login.missing_signature_header", "missing x-fenra-signing-key-id"),
        (forged, good, 401, "auth.self_login.signature_invalid",
         "signature verification failed: "),
        (UNREGISTERED.headers(good), good, 401, "auth.self_login.signature_invalid",
         "signature verification failed: crypto: verify_unknown_key"),
        (STRANGER.headers(good), good, 403, "auth.self_login.signer_not_admitted",
         "signer is neither the identity key nor an admitted occurrence of it"),
        # A key only about to become the app occurrence is no occurrence yet.
        (PHONE.headers(json.dumps(login_body(app=PHONE.key_id)).encode()),
         json.dumps(login_body(app=PHONE.key_id)).encode(), 403,
         "auth.self_login.signer_not_admitted", "signer is neither"),
        (OWNER.headers(three), three, 400, "auth.self_login.malformed_body",
         "bad request body: "),
    ]
    # A device key that is no federation key yet is refused before the engine writes anything.
    for role, body in (("app", login_body(app=UNREGISTERED.key_id)),
                       ("agent", login_body(agent=UNREGISTERED.key_id))):
        raw = json.dumps(body).encode()
        cases.append((OWNER.headers(raw), raw, 400, "auth.self_login.occurrence_not_registered",
                      role + ": occurrence_key_id is not a registered federation key"))
    cases += [
        (OWNER.headers(b'{"identity_key_id": "x"} trailing'), b'{"identity_key_id": "x"} trailing',
         400, "auth.self_login.malformed_body", "bad request body: "),
    ]
    no_pair = {k: v for k, v in login_body().items() if k != "bilateral_pair_id"}
    raw = json.dumps(no_pair).encode()
    cases.append((OWNER.headers(raw), raw, 400, "auth.self_login.malformed_body",
                  "bad request body: missing field `bilateral_pair_id`"))
    for key in ("identity_key_id", "bilateral_pair_id"):
        mistyped = json.dumps({**login_body(), key: 7}).encode()
        cases.append((OWNER.headers(mistyped), mistyped, 400, "auth.self_login.malformed_body",
                      "bad request body: "))
    before = counts(node)
    for headers, body, status, reason, error in cases:
        got, answer = node.call_json("POST", "/v1/self/login", body, headers)
        assert (got, answer["reason_id"]) == (status, reason), (headers, body, answer)
        assert answer["error"].startswith(error), answer
        assert set(answer) == {"error", "reason_id"}
    assert counts(node) == before

    # A body over the listener's 2 MiB limit is refused before any route sees it.
    huge = json.dumps(login_body(bilateral_pair_id="p" * (2 * 1024 * 1024))).encode()
    status, _, text = node.call("POST", "/v1/self/login", huge, OWNER.headers(huge))
    assert (status, text) == (413, b"Failed to buffer the request body: length limit exceeded")
    assert counts(node) == before

    status, body = node.call_json("POST", "/v1/self/login", four, OWNER.headers(four))
    assert status == 200, body  # four values: the scope is left to the engine
    status, _, _ = node.call("GET", "/v1/self/login")
    assert status == 405


def test_occurrence_enrolment_and_its_refusals(node):
    phone = {"identity_key_id": OWNER.key_id,
             "occurrence": {"occurrence_key_id": PHONE.key_id, "device_class": "phone",
                            "transport_destinations": [["https", "h1"], ["reticulum", "ab"]]}}
    status, body = signed_call(node, OWNER, "/v1/self/occurrence", phone)
    assert status == 200, body
    assert body == {"identity_key_id": OWNER.key_id, "occurrence_key_id": PHONE.key_id,
                    "device_class": "phone", "key_freshly_registered": False,
                    "self_dek_granted": 0, "self_dek_excluded": [PHONE.key_id],
                    "transport_destinations_registered": 2}
    # The phone now speaks for the owner and may enrol the next device; one that carries
    # content-encryption keys is not left out of the re-grant.
    keys = {"x25519_base64": base64.b64encode(b"x" * 32).decode(),
            "ml_kem_768_base64": base64.b64encode(b"m" * 1184).decode()}
    tablet = {"identity_key_id": OWNER.key_id,
              "occurrence": {"occurrence_key_id": STRANGER.key_id, "device_class": "laptop",
                             "encryption_pubkeys": keys}}
    status, body = signed_call(node, PHONE, "/v1/self/occurrence", tablet)
    assert status == 200 and body["key_freshly_registered"] is False, body
    assert body["self_dek_excluded"] == [], body
    with database(node) as db:
        assert db.execute("SELECT identity_key_id, device_class FROM "
                          "federation_identity_occurrences WHERE occurrence_key_id = ?",
                          (STRANGER.key_id,)).fetchall() == [(OWNER.key_id, "laptop")]

    ghost = {"identity_key_id": OWNER.key_id,
             "occurrence": {"occurrence_key_id": UNREGISTERED.key_id, "device_class": "phone"}}
    mismatched = {**ghost, "occurrence_key_record": {"record": {"key_id": "other"}}}
    before = counts(node)
    cases = [
        (None, ghost, 401, "missing x-fenra-signing-key-id"),
        (UNREGISTERED, ghost, 401, "signature verification failed: verify_unknown_key"),
        (OWNER, b"[1, 2", 400, "bad request body: "),
        (OWNER, {"identity_key_id": OWNER.key_id}, 400,
         "bad request body: missing field `occurrence`"),
        (OWNER, {**ghost, "identity_key_id": "someone"}, 403,
         "signer is neither the identity key nor an active occurrence of it \u2014 enroll a new "
         "device by signing with a key you already control"),
        (OWNER, ghost, 400,
         "occurrence_key_id is not a registered federation key and no occurrence_key_record was "
         "supplied to admit it"),
    ]
    huge = {**ghost, "padding": "x" * (2 * 1024 * 1024)}
    cases.append((OWNER, huge, 413, None))
    for key, body, status, error in cases:
        if error is None:
            raw = json.dumps(body).encode()
            assert node.call("POST", "/v1/self/occurrence", raw, OWNER.headers(raw))[0] == status
            continue
        got, answer = signed_call(node, key, "/v1/self/occurrence", body)
        assert got == status and answer["error"].startswith(error), (body, answer)
        assert list(answer) == ["error"]
    assert counts(node) == before
    # A record that is not a key record is a body error.
    got, answer = signed_call(node, OWNER, "/v1/self/occurrence", mismatched)
    assert got == 400 and answer["error"].startswith("bad request body: "), answer
    assert counts(node) == before


def test_an_unknown_device_key_is_admitted_from_its_own_record(node, server_nodes):
    other = server_nodes("other")
    status, record = other.call_json("GET", "/v1/federation/self-key-record")
    assert status == 200, record
    device = record["record"]["key_id"]
    enrol = {"identity_key_id": OWNER.key_id,
             "occurrence": {"occurrence_key_id": UNREGISTERED.key_id, "device_class": "server"},
             "occurrence_key_record": record}
    before = counts(node)
    status, body = signed_call(node, OWNER, "/v1/self/occurrence", enrol)
    assert (status, body) == (400, {"error": "occurrence_key_record.record.key_id does not match "
                                             "occurrence_key_id"})
    assert counts(node) == before

    enrol["occurrence"]["occurrence_key_id"] = device
    status, body = signed_call(node, OWNER, "/v1/self/occurrence", enrol)
    assert status == 200 and body["key_freshly_registered"] is True, body
    after = counts(node)
    assert after["federation_keys"] == before["federation_keys"] + 1
    assert after["federation_identity_occurrences"] == (
        before["federation_identity_occurrences"] + 1)
    # A repeat finds the key registered.
    status, body = signed_call(node, OWNER, "/v1/self/occurrence", enrol)
    assert status == 200 and body["key_freshly_registered"] is False, body
    assert counts(node)["federation_keys"] == after["federation_keys"]
    # For a registered key the supplied record is not looked at, even one of another key.
    enrol["occurrence"]["occurrence_key_id"] = PHONE.key_id
    status, body = signed_call(node, OWNER, "/v1/self/occurrence", enrol)
    assert status == 200 and body["key_freshly_registered"] is False, body


def test_what_self_login_wrote_outlives_a_restart(node):
    status, _ = signed_call(node, OWNER, "/v1/self/login", login_body())
    assert status == 200
    node.stop()
    node.start()
    # The agent became an occurrence of the owner before the restart: it may enrol a device
    # for the owner.
    status, body = signed_call(node, AGENT, "/v1/self/occurrence",
                               {"identity_key_id": OWNER.key_id,
                                "occurrence": {"occurrence_key_id": PHONE.key_id,
                                               "device_class": "phone"}})
    assert status == 200, body
    with database(node) as db:
        assert db.execute("SELECT count(*) FROM fenralens_wa_cert WHERE wa_id = ?",
                          ("wa-root-" + OWNER.key_id,)).fetchone()[0] == 1
