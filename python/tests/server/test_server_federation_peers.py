"""The federation peers read routes of a real node over HTTP, asked without credentials: the
listing leaves the node's own key out, the detail answers that key and refuses one it does not
hold, and the allegiance names the node's own key record first. Every answer is compact JSON
with its members in byte order."""

import json

PEER_ROW_MEMBERS = {"alias_override", "appearance", "canonical", "first_seen", "key_id",
                    "last_seen", "notes", "pubkey_ed25519_base64", "trust"}


def sorted_compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def get(node, path):
    status, headers, body = node.call("GET", path)
    assert headers.get("content-type", "").startswith("application/json"), headers
    text = body.decode()
    answer = json.loads(text)
    assert text == sorted_compact(answer), text
    return status, answer


def test_the_read_routes_of_a_fresh_node(server_nodes):
    node = server_nodes("peers")
    own = node.call_json("GET", "/v1/identity")[1]["key_id"]

    status, listing = get(node, "/v1/federation/peers")
    assert status == 200, listing
    assert listing["total"] == len(listing["peers"])
    assert own not in [row["key_id"] for row in listing["peers"]]
    for row in listing["peers"]:
        assert PEER_ROW_MEMBERS <= set(row), row

    status, detail = get(node, "/v1/federation/peers/" + own)
    assert status == 200, detail
    assert detail["reachability"] is None
    row = detail["peer"]
    assert PEER_ROW_MEMBERS <= set(row)
    assert row["key_id"] == own
    assert row["trust"] == "trusted"
    assert row["appearance"] is None and row["last_seen"] is None
    assert row["first_seen"].endswith("+00:00")

    status, missing = get(node, "/v1/federation/peers/no-such-peer")
    assert (status, missing) == (404, {"error": "peer not found"})

    status, allegiance = get(node, "/v1/federation/allegiance")
    assert status == 200, allegiance
    facts = allegiance["allegiance"]
    assert set(facts) == {"key_records", "rows"}
    assert facts["key_records"][0]["key_id"] == own
    assert len(facts["key_records"]) <= 8 and len(facts["rows"]) <= 32
    for fact in facts["rows"]:
        assert fact["attestation_type"] == "delegates_to"
