"""The drive across two nodes of one person: both claimed by the same owner and peered, a file
uploaded on one (as JSON, and as a multipart form from python3-requests and from curl) is listed
and read on the other, whole and raw, once its row, its bytes and this device's key
grant have arrived. Before then a read answers only the refusals that pass on their own: the
bytes not pulled yet, or (for a file sealed whole, whose wrap to this device follows from the
owner's re-wrap) no grant yet."""

import base64
import hashlib
import json
import os
import subprocess

import requests

from test_server_replication import wait_for
from test_server_self_room_devices import owned_pair

PREFIXES = ["delegates_to", "file:", "key_grant:"]


def auth(token):
    return {"Authorization": "Bearer " + token}


def url(node, path):
    return "http://127.0.0.1:%d%s" % (node.api_port, path)


def listed(node):
    reply = requests.get(url(node, "/v1/drive"), headers=auth(node.root))
    assert reply.status_code == 200, reply.text
    return {e["attestation_id"]: e for e in reply.json()["entries"]}


def read(node, attestation_id):
    return requests.get(url(node, "/v1/files/" + attestation_id), params={"cohort": "self"},
                        headers=auth(node.root))


def test_a_file_uploaded_on_one_node_is_listed_and_read_on_the_other(server_nodes, tmp_path):
    # The declaration in the drive's spelling of the profiles: the peering reads the same key.
    a, b = owned_pair(server_nodes, tmp_path, ("drive-a", "drive-b"), PREFIXES,
                      [("node.conformance_profiles", ["VRP", "VRC", "VRS"])])

    as_json = os.urandom(5000)
    reply = requests.post(url(a, "/v1/files"), headers=auth(a.root),
                          json={"cohort": "self", "filename": "plan.bin",
                                "media_type": "application/x-plan",
                                "bytes_base64": base64.b64encode(as_json).decode()})
    assert reply.status_code == 200, reply.text
    json_id = reply.json()["attestation_id"]

    as_form = os.urandom(300_000)
    reply = requests.post(url(a, "/v1/files"), headers=auth(a.root),
                          files={"cohort": (None, "self"), "size": (None, str(len(as_form))),
                                 "file": ("photo.raw", as_form, "application/octet-stream")})
    assert reply.status_code == 200, reply.text
    form_id = reply.json()["attestation_id"]

    source = tmp_path / "notes.txt"
    source.write_bytes(b"a note carried by curl\n" * 100)
    done = subprocess.run(
        ["curl", "-sS", "-X", "POST", url(a, "/v1/files"), "-H", "Authorization: Bearer " + a.root,
         "-F", "cohort=self", "-F", "size=%d" % source.stat().st_size, "-F", "file=@%s" % source],
        capture_output=True, check=True)
    curl_id = json.loads(done.stdout)["attestation_id"]

    expected = {json_id: as_json, form_id: as_form, curl_id: source.read_bytes()}
    assert wait_for(lambda: set(expected) <= set(listed(b)), limit=180), (listed(b), expected)
    seen = set()

    def readable(attestation_id):
        reply = read(b, attestation_id)
        if reply.status_code == 200:
            return True
        seen.add((reply.status_code, reply.json().get("reason_id")))
        return False

    for attestation_id, content in expected.items():
        assert wait_for(lambda: readable(attestation_id), limit=180), seen
        whole = read(b, attestation_id).json()
        assert base64.b64decode(whole["bytes_base64"]) == content
        assert whole["content_digest"] == hashlib.sha256(content).hexdigest()
        raw = requests.get(url(b, "/v1/files/" + attestation_id), params={"raw": "1"},
                           headers=auth(b.root))
        assert raw.status_code == 200 and raw.content == content
    entry = listed(b)[json_id]
    assert (entry["bytes"], entry["description"], entry["filename"], entry["media_type"]) == (
        "here", "opened", "plan.bin", "application/x-plan"), entry
    assert seen <= {(409, "drive.not_fetched"), (403, "drive.not_granted"),
                    (409, "drive.awaiting_key")}, seen
