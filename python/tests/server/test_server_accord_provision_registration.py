"""Accord holder registration on a real `fenra-server`: only the node's owner reaches it, the
gate answers before the body is read, every refusal leaves the directory's accord-holder keys as
they were, and a holder record with a custody attestation that walks to the build's custody root
(the development federation's seated holders) is admitted with a custody summary."""

import copy
import json
import pathlib

from signin_rows import add_accounts, bearer, sign_in

SEED = (pathlib.Path(__file__).resolve().parents[3] /
        "federation/data/genesis/accord_holder_seed.json")
OWNER_ONLY = "registering an accord holder requires the owner (SYSTEM_ADMIN) role"


def registered(node):
    status, view = node.call_json("GET", "/v1/accord-holders")
    assert status == 200, view
    return view["registered"]


def test_only_the_owner_registers_a_custody_verified_holder(server_nodes):
    node = server_nodes("holder-reg", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    observer = bearer(sign_in(node, "wa-obs", "pw"))
    seed = json.loads(SEED.read_text())
    record = copy.deepcopy(seed[0])
    custody = record["record"].pop("attestation_evidence")
    other_custody = seed[1]["record"]["attestation_evidence"]
    listed = copy.deepcopy(record)
    listed["record"]["identity_type"] = "accord_holder,user"
    good = {"key_record": record, "custody_attestation": custody}
    before = registered(node)

    missing = (401, {"error": "missing bearer session token"})
    for headers, body, want in [
            (None, b"not json", missing),
            ({"Authorization": "Bearer "}, good, missing),
            ({"Authorization": "Bearer nope"}, good,
             (401, {"error": "invalid or expired session"})),
            (observer, good, (403, {"error": OWNER_ONLY})),
            (owner, b"{", None),
            (owner, {}, (400, {"error": "bad request: missing field `key_record`"})),
            (owner, {"key_record": listed, "custody_attestation": custody},
             (400, {"error": 'key_record.identity_type must be "accord_holder"'})),
            (owner, {"key_record": record, "custody_attestation": None}, None),
            (owner, {"key_record": record, "custody_attestation": other_custody}, None)]:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, answer = node.call_json("POST", "/v1/accord/holder", raw, headers)
        if want is not None:
            assert (status, answer) == want, body
        else:
            assert status == 400, (body, answer)
    status, answer = node.call_json(
        "POST", "/v1/accord/holder", json.dumps({"key_record": record}).encode(), owner)
    assert status == 400 and answer["error"].startswith(
        "an accord_holder MUST present a portable_2fa custody_attestation"), answer
    status, answer = node.call_json(
        "POST", "/v1/accord/holder",
        json.dumps({"key_record": record, "custody_attestation": other_custody}).encode(), owner)
    assert status == 400 and answer["error"].startswith(
        "accord custody attestation rejected (must be a FIPS YubiKey PIV chain to Yubico "
        "Attestation Root 1): "), answer
    assert registered(node) == before

    # The seated holder's own custody: admitted (the key is the build's pinned holder, so it was
    # held already and stays one entry).
    status, answer = node.call_json("POST", "/v1/accord/holder",
                                    json.dumps(dict(good, extra=1)).encode(), owner)
    assert status == 200, answer
    assert list(answer) == ["registered", "key_id", "custody"]
    assert answer["registered"] is True and answer["key_id"] == record["record"]["key_id"]
    assert answer["custody"] == {"verified": True, "hardware_class": "ExternalSecureElement",
                                 "custody_tier": "portable_2fa", "fips_certified": True,
                                 "touch_always": True,
                                 "firmware": answer["custody"]["firmware"]}
    after = registered(node)
    assert [h["key_id"] for h in after] == [h["key_id"] for h in before]
    assert record["record"]["key_id"] in [h["key_id"] for h in after]
    assert node.call("GET", "/v1/accord/holder")[0] == 405
