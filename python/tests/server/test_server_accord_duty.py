"""The duty conferral routes on a real `fenra-server` node: both refuse a malformed, mistyped or
oversized body, then ask for the owner's session, before any token is touched, and leave the
node serving."""

import json

import pytest

PROPOSE = "/v1/accord/duty/propose"
COSIGN = "/v1/accord/duty/cosign"


@pytest.mark.parametrize("path,body,status,reason,error", [
    (PROPOSE, "{", 400, "accord.duty.bad_request", "bad request: "),
    (PROPOSE, json.dumps({"subject_key_id": "s", "duty": "moderate"}),
     400, "accord.duty.bad_request", "bad request: missing field `holder`"),
    (PROPOSE, json.dumps({"holder": {"key_id": "h"}, "subject_key_id": "s", "duty": 7}),
     400, "accord.duty.bad_request", "bad request: invalid type"),
    (PROPOSE, json.dumps({"holder": {"key_id": "h"}, "subject_key_id": "s", "duty": "fly"}),
     400, "accord.duty.unknown_duty", "`fly` is not a conferrable duty."),
    (PROPOSE, json.dumps({"holder": {"key_id": "h", "mldsa_usb_path": "/nonexistent-usb"},
                          "subject_key_id": "s", "duty": "moderate"}),
     401, "accord.duty.owner_session", "missing bearer session token"),
    (COSIGN, json.dumps({"holder": {"key_id": "h"}}),
     400, "accord.duty.bad_request", "bad request: missing field `partial`"),
    (COSIGN, json.dumps([{"key_id": "h"}, "not a row"]),
     400, "accord.duty.bad_request", "bad request: invalid type"),
])
def test_refusals_over_the_wire(server_nodes, path, body, status, reason, error):
    node = server_nodes("duty")
    got, _, data = node.call("POST", path, body, {"Content-Type": "text/plain"})
    assert got == status, data
    answer = json.loads(data)
    assert answer["reason_id"] == reason
    assert answer["error"].startswith(error), answer
    assert set(answer) == {"error", "reason_id"}


def test_an_oversized_body_is_refused_and_the_node_serves_on(server_nodes):
    node = server_nodes("duty")
    huge = json.dumps({"holder": {"key_id": "h"}, "subject_key_id": "s",
                       "pad": "x" * (3 * 1024 * 1024)})
    status, _, _ = node.call("POST", PROPOSE, huge)
    assert status == 413
    status, answer = node.call_json("POST", COSIGN, {})
    assert status == 400 and answer["reason_id"] == "accord.duty.bad_request"
