"""The lens read API on a real `fenra-server`: the routes under /lens/api/v1/ share the node's
read API listener with its own routes, each behind the signed-request gate (the signing key's
record in the node's own store, an Ed25519 signature over the empty message, checked here with
python3-cryptography keys)."""

import base64
import json

from test_server_self_login import Key, register

API = "/lens/api/v1"
READER = Key("reader-aaaaaaaaaa", 11)
UNREGISTERED = Key("ghost-bbbbbbbbbb", 12)


def read_headers(key, signed_by=None):
    signature = (signed_by or key).private.sign(b"")
    return {"x-fenra-signing-key-id": key.key_id,
            "x-fenra-signature-ed25519": base64.b64encode(signature).decode()}


def test_a_node_serves_the_lens_read_api_behind_the_signed_request_gate(server_nodes):
    node = server_nodes("lens")
    register(node, READER)
    empty_page = {"items": [], "next_cursor": None}

    refused = [
        # headers, detail (prefix)
        ({}, "missing x-fenra-signing-key-id header"),
        ({"x-fenra-signing-key-id": READER.key_id}, "missing x-fenra-signature-ed25519 header"),
        (read_headers(UNREGISTERED), "signature verification failed: "),
        (read_headers(READER, signed_by=UNREGISTERED), "signature verification failed: "),
    ]
    for path in ("/scores", "/detection_events", "/calibration_bundles/1"):
        for headers, detail in refused:
            status, body = node.call_json("GET", API + path, headers=headers)
            assert status == 401, (path, headers, body)
            assert body["error"] == "unauthorized_signature"
            assert body["detail"].startswith(detail), (path, body)

    signed = read_headers(READER)
    for path, status, expected in [
        ("/scores", 200, empty_page),
        ("/detection_events?page_size=5", 200, empty_page),
        ("/detection_events/00000000-0000-4000-8000-000000000000", 404, "not_found"),
        ("/detection_events/no-such-event", 400, "invalid_detection_id"),
    ]:
        got, _, data = node.call("GET", API + path, headers=signed)
        assert got == status, (path, data)
        body = json.loads(data)
        assert (body if status == 200 else body["error"]) == expected, (path, body)
    # A method the route does not serve is answered behind the gate too; the node's own routes
    # answer beside the lens's on the same listener.
    assert node.call("POST", API + "/scores", b"", signed)[0] == 405
    assert node.call("POST", API + "/scores", b"")[0] == 401
    assert node.call("GET", API + "/nothing-here", headers=signed)[0] == 404
    assert node.call_json("GET", "/v1/identity")[0] == 200
