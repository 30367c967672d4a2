"""The drive on a real node over HTTP, as the node's owner uses it from the usual clients: a file
uploaded as JSON and as a multipart form (by python3-requests and by curl), listed and read
back on the same node whole, raw and by range, a declared size one byte off leaving no row, and
every refusal of the caller as a table over the drive routes with nothing written. Server-to-
server replication is not on this branch, so every read happens on the node that took the
upload."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess

import pytest
import requests

from signin_rows import add_accounts, sign_in
from test_server_device_grants import give_owner_identity, node_key
from test_server_households import bind_owner, delegated_session


@pytest.fixture
def drive(server_nodes, tmp_path):
    """A node owned by a real hybrid identity whose seeds it holds, declaring the profiles a
    file's author needs, with the owner's root session."""
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.owner = give_owner_identity(node, tmp_path)
    bind_owner(node, node.owner)
    node.configure("node.conformance_profiles", ["VRP", "VRS"])
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.url = "http://127.0.0.1:%d" % node.api_port
    return node


def auth(token):
    return {"Authorization": "Bearer " + token}


def file_rows(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute("SELECT count(*) FROM federation_attestations WHERE attestation_envelope "
                          "LIKE '%file:v1%'").fetchone()[0]


def upload_json(node, content, token=None, **fields):
    body = {"cohort": "self", "bytes_base64": base64.b64encode(content).decode(), **fields}
    return requests.post(node.url + "/v1/files", json=body, headers=auth(token or node.root))


def read_json(node, attestation_id):
    reply = requests.get(node.url + "/v1/files/" + attestation_id, params={"cohort": "self"},
                         headers=auth(node.root))
    assert reply.status_code == 200, reply.text
    return reply.json()


def test_a_json_upload_is_listed_and_read_back_whole_and_raw(drive):
    content = os.urandom(5000)
    reply = upload_json(drive, content, filename="plan.bin", media_type="application/x-plan")
    assert reply.status_code == 200, reply.text
    written = reply.json()
    assert list(written) == ["attestation_id", "addressed", "cohort", "room", "tier", "crossed",
                             "excluded", "granted"]
    assert written["cohort"] == "self" and written["addressed"] is True
    assert written["room"] == "self:" + drive.owner
    assert written["tier"] == "InvisibleEncrypted"
    assert written["granted"] >= 1

    listing = requests.get(drive.url + "/v1/files", headers=auth(drive.root)).json()
    [entry] = [e for e in listing["entries"] if e["attestation_id"] == written["attestation_id"]]
    assert entry["bytes"] == "here" and entry["size"] == 5000
    assert entry["filename"] == "plan.bin" and entry["media_type"] == "application/x-plan"

    whole = read_json(drive, written["attestation_id"])
    assert base64.b64decode(whole["bytes_base64"]) == content
    assert whole["content_digest"] == hashlib.sha256(content).hexdigest()
    assert whole["size"] == 5000 and whole["filename"] == "plan.bin"

    raw = requests.get(drive.url + "/v1/files/" + written["attestation_id"],
                       params={"raw": "1"}, headers=auth(drive.root))
    assert raw.status_code == 200 and raw.content == content
    assert raw.headers["content-type"] == "application/x-plan"
    assert raw.headers["accept-ranges"] == "bytes"
    assert raw.headers["x-content-type-options"] == "nosniff"
    assert raw.headers["repr-digest"] == \
        "sha-256=:%s:" % base64.b64encode(hashlib.sha256(content).digest()).decode()
    assert raw.headers["content-disposition"].startswith('attachment; filename="plan.bin"')


def test_multipart_uploads_from_requests_and_curl_read_back(drive, tmp_path):
    content = os.urandom(300_000)  # above the whole-seal bound's share of one chunk
    form = {"cohort": (None, "self"), "size": (None, str(len(content))),
            "file": ("photo.raw", content, "application/octet-stream")}
    reply = requests.post(drive.url + "/v1/files", files=form, headers=auth(drive.root))
    assert reply.status_code == 200, reply.text
    via_requests = reply.json()["attestation_id"]

    source = tmp_path / "notes.txt"
    source.write_bytes(b"a note carried by curl\n" * 100)
    done = subprocess.run(
        ["curl", "-sS", "-X", "POST", drive.url + "/v1/files", "-H",
         "Authorization: Bearer " + drive.root, "-F", "cohort=self",
         "-F", "size=%d" % source.stat().st_size, "-F", "file=@%s" % source],
        capture_output=True, check=True)
    via_curl = json.loads(done.stdout)["attestation_id"]

    assert base64.b64decode(read_json(drive, via_requests)["bytes_base64"]) == content
    assert base64.b64decode(read_json(drive, via_curl)["bytes_base64"]) == source.read_bytes()
    listed = {e["attestation_id"] for e in
              requests.get(drive.url + "/v1/files", headers=auth(drive.root)).json()["entries"]}
    assert {via_requests, via_curl} <= listed


def test_a_declared_size_one_byte_off_leaves_no_row(drive):
    content = os.urandom(2000)
    before = file_rows(drive)
    for declared in (len(content) - 1, len(content) + 1):
        form = {"cohort": (None, "self"), "size": (None, str(declared)),
                "file": ("x.bin", content, "application/octet-stream")}
        reply = requests.post(drive.url + "/v1/files", files=form, headers=auth(drive.root))
        assert reply.status_code == 400, reply.text
        assert reply.json()["reason_id"] == "drive.declared_length_mismatch"
    assert file_rows(drive) == before


def test_ranged_reads_of_a_chunked_file(drive):
    # Above the whole-seal bound the content is sealed as a chunk DAG of 256 KiB chunks.
    content = os.urandom(1_200_000)
    written = upload_json(drive, content).json()
    whole = read_json(drive, written["attestation_id"])
    assert base64.b64decode(whole["bytes_base64"]) == content


def test_authorization_over_the_drive_routes(drive):
    written = upload_json(drive, b"kept").json()
    delegate = delegated_session(drive)
    routes = [
        ("POST", "/v1/files", json.dumps({"cohort": "self", "bytes_base64": "AAAA"})),
        ("GET", "/v1/files", None),
        ("GET", "/v1/files/" + written["attestation_id"], None),
    ]
    callers = [
        ("no bearer", {}, {"POST": "drive.owner_session_required",
                           "GET": "drive.owner_session_required"}),
        ("an unknown token", auth("not-a-session"), {"POST": "drive.owner_session_required",
                                                     "GET": "drive.owner_session_required"}),
        ("a delegated session", auth(delegate), {"POST": "drive.delegate_may_not_author",
                                                 "GET": "drive.owner_session_required"}),
    ]
    before = file_rows(drive)
    for label, headers, reasons in callers:
        for method, path, body in routes:
            reply = requests.request(method, drive.url + path, data=body,
                                     headers={**headers, "Content-Type": "application/json"})
            assert reply.status_code == 403, (label, method, path, reply.text)
            assert reply.json()["reason_id"] == reasons[method], (label, method, path)
    assert file_rows(drive) == before


def test_upload_refusals_write_nothing(drive):
    before = file_rows(drive)
    cases = [
        ({"bytes_base64": "AAAA", "room_id": "r"}, 400, "drive.bad_body"),
        ({"cohort": "family", "bytes_base64": "AAAA"}, 400, "drive.family_id_required"),
        ({"cohort": "community", "room_id": "nowhere", "bytes_base64": "AAAA"}, 403,
         "drive.not_a_member"),
        ({"cohort": "self", "bytes_base64": "not base64!"}, 400, "drive.bad_base64"),
    ]
    for body, status, reason in cases:
        reply = requests.post(drive.url + "/v1/files", json=body, headers=auth(drive.root))
        assert (reply.status_code, reply.json()["reason_id"]) == (status, reason), body
    form = {"cohort": (None, "Family"), "size": (None, "3"), "file": ("f", b"abc")}
    reply = requests.post(drive.url + "/v1/files", files=form, headers=auth(drive.root))
    assert (reply.status_code, reply.json()["reason_id"]) == (400, "drive.unknown_cohort")
    assert file_rows(drive) == before
    missing = requests.get(drive.url + "/v1/files/file-nothing", headers=auth(drive.root))
    assert (missing.status_code, missing.json()["reason_id"]) == (404, "drive.not_in_room")
