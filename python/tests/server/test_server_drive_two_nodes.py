"""The drive across two nodes of one person: both claimed by the same owner and peered, a file
uploaded on one (as JSON, and as a multipart form from python3-requests and from curl) is listed
and read on the other, whole and raw, once its row, its bytes and this device's key
grant have arrived. Before then a read answers only the refusals that pass on their own: the
bytes not pulled yet, or (for a file sealed whole, whose wrap to this device follows from the
owner's re-wrap) no grant yet. The node that pulled a file signs its delivery receipt, and both
nodes count that device among the file's custody. A chunked file whose chunk key B does not
hold (held back by the test) lists and reads as awaiting its key, and opens once the key comes."""

import base64
import hashlib
import json
import os
import sqlite3
import subprocess

import requests

from test_server_replication import wait_for
from test_server_self_room_devices import owned_pair

PREFIXES = ["delegates_to", "file:", "key_grant:", "delivery_receipt:"]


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


def custody(node, attestation_id):
    return listed(node)[attestation_id]["custody"]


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
    # Both nodes are the owner's devices. The node that pulled the file signed its receipt and
    # counts itself; the receipt row reaches the publishing node, which stores it once its
    # signature verifies and counts the same device. The publisher signs none of its own.
    received = {"devices_total": 2, "received_on": 1}
    for node in (b, a):
        for attestation_id in expected:
            assert wait_for(lambda: custody(node, attestation_id) == received, limit=180), (
                str(node.home), attestation_id, custody(node, attestation_id))

    # The file's custody view says which device that was: on the publishing node the other
    # device received it under its receipt; on the node that pulled it, this device holds it
    # and the publisher, which signs no receipt, is unknown.
    for node, other in ((a, "received"), (b, "unknown")):
        reply = requests.get(url(node, "/v1/files/%s/custody" % json_id), headers=auth(node.root))
        assert reply.status_code == 200, reply.text
        view = reply.json()
        [here] = [d for d in view["devices"] if d["this_device"]]
        [there] = [d for d in view["devices"] if not d["this_device"]]
        assert (view["devices_total"], here["holds"], there["holds"]) == (2, "here", other), view
        assert (there["received"] is not None) == (other == "received"), view
        assert view["receipts_from_other_keys"] == [], view

    # A session is its node's own: the owner's session on the first node opens nothing on the
    # second, and writes nothing there.
    before = set(listed(b))
    for method, path, body in [("POST", "/v1/files", {"cohort": "self", "bytes_base64": "AAAA"}),
                               ("GET", "/v1/drive", None), ("GET", "/v1/files/" + json_id, None)]:
        reply = requests.request(method, url(b, path), json=body, headers=auth(a.root))
        assert (reply.status_code, reply.json()["reason_id"]) == (
            403, "drive.owner_session_required"), (method, path, reply.text)
    assert set(listed(b)) == before
    assert seen <= {(409, "drive.not_fetched"), (403, "drive.not_granted"),
                    (409, "drive.awaiting_key")}, seen


def uploaded_form(node, content, name):
    reply = requests.post(url(node, "/v1/files"), headers=auth(node.root),
                          files={"cohort": (None, "self"), "size": (None, str(len(content))),
                                 "file": (name, content, "application/octet-stream")},
                          timeout=300)
    assert reply.status_code == 200, reply.text
    return reply.json()["attestation_id"]


def resident_bytes(pid):
    """The process's resident anonymous memory: its heap, without the store's file pages (the
    SQLite store maps its file, so reading the chunks brings their pages in)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no RssAnon for %d" % pid)


def test_chunked_files_are_read_whole_ranged_and_streamed_on_the_other_node(server_nodes,
                                                                            tmp_path):
    # Above about one MiB an upload is sealed as a chunk DAG; above the 64 MiB whole-read cap
    # it is read only raw, streamed or by ranges.
    def node_with_exact_heap(name, **options):
        # Buffers of 128 KiB and more are mapped and unmapped one by one, so the resident size
        # follows the live buffers rather than what the allocator keeps for reuse. The memory
        # checker's allocator, where its runtime is loaded, maps such buffers one by one too,
        # but holds every freed one back in its quarantine to catch a late use; without the
        # quarantine it unmaps them at once (shadow included), as the plain allocator does.
        node = server_nodes(name, **options)
        node.env["MALLOC_MMAP_THRESHOLD_"] = "131072"
        node.env["ASAN_OPTIONS"] = ":".join(
            part for part in (node.env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0") if part)
        return node

    a, b = owned_pair(node_with_exact_heap, tmp_path, ("dag-a", "dag-b"), PREFIXES,
                      [("node.conformance_profiles", ["VRP", "VRC", "VRS"])])
    small = os.urandom(3 * 1024 * 1024 + 12345)
    big = os.urandom(64 * 1024 * 1024 + 3 * 1024 * 1024 + 777)
    small_id = uploaded_form(a, small, "small.bin")
    big_id = uploaded_form(a, big, "big.bin")

    assert wait_for(lambda: {small_id, big_id} <= set(listed(b)), limit=180), listed(b)
    seen = set()

    def readable(attestation_id, **params):
        reply = requests.get(url(b, "/v1/files/" + attestation_id),
                             params={"cohort": "self", **params},
                             headers={**auth(b.root), "Range": "bytes=0-0"}, stream=True)
        try:
            if reply.status_code in (200, 206):
                return True
            seen.add((reply.status_code, reply.json().get("reason_id")))
            return False
        finally:
            reply.close()

    # Until the chunks and their keys are here a read answers only the refusals that pass.
    assert wait_for(lambda: readable(small_id), limit=240), seen
    whole = read(b, small_id)
    assert whole.status_code == 200, whole.text
    assert base64.b64decode(whole.json()["bytes_base64"]) == small
    assert wait_for(lambda: readable(big_id, raw="1"), limit=300), seen
    assert seen <= {(409, "drive.not_fetched"), (403, "drive.not_granted"),
                    (409, "drive.awaiting_key")}, seen

    too_large = read(b, big_id)
    assert (too_large.status_code, too_large.json()["reason_id"]) == (
        413, "drive.too_large_for_whole_read")

    size = len(big)
    ranges = [("bytes=0-99", 0, 99), ("bytes=-500", size - 500, size - 1),
              ("bytes=%d-" % (size - 1), size - 1, size - 1),
              ("bytes=1000000-3500000", 1000000, 3500000)]
    for header, first, last in ranges:
        reply = requests.get(url(b, "/v1/files/" + big_id), params={"raw": "1"},
                             headers={**auth(b.root), "Range": header})
        assert reply.status_code == 206, (header, reply.status_code, reply.text[:200])
        assert reply.headers["content-range"] == "bytes %d-%d/%d" % (first, last, size), header
        assert reply.headers["content-length"] == str(last - first + 1), header
        assert reply.content == big[first:last + 1], header
    outside = requests.get(url(b, "/v1/files/" + big_id), params={"raw": "1"},
                           headers={**auth(b.root), "Range": "bytes=%d-" % size})
    assert outside.status_code == 416, outside.text
    assert outside.headers["content-range"] == "bytes */%d" % size
    assert outside.json()["reason_id"] == "drive.range_not_satisfiable"

    # The whole download streams: the node's heap stays far below the file's size.
    pid = b.proc.pid
    before = resident_bytes(pid)
    peak = before
    digest = hashlib.sha256()
    received = 0
    with requests.get(url(b, "/v1/files/" + big_id), params={"raw": "1"},
                      headers=auth(b.root), stream=True) as reply:
        assert reply.status_code == 200, reply.text
        assert reply.headers["content-length"] == str(size)
        assert "repr-digest" not in reply.headers
        for piece in reply.iter_content(1 << 20):
            digest.update(piece)
            received += len(piece)
            peak = max(peak, resident_bytes(pid))
    assert received == size and digest.digest() == hashlib.sha256(big).digest()
    assert peak - before < size // 2, (before, peak)



def signed_in_again(node):
    """The owner's new session on a restarted node (a session ends with its process)."""
    wa_id = node.root[len("sess:"):].rsplit(":", 1)[0]
    status, login = node.call_json("POST", "/v1/auth/login", {
        "username": wa_id, "password": "a long enough secret"}, timeout=60)
    assert status == 200, login
    return login["access_token"]


def test_a_chunked_file_whose_key_is_held_back_awaits_it_and_opens_once_it_arrives(
        server_nodes, tmp_path):
    a, b = owned_pair(server_nodes, tmp_path, ("hold-a", "hold-b"), PREFIXES,
                      [("node.conformance_profiles", ["VRP", "VRC", "VRS"])])
    content = os.urandom(2 * 1024 * 1024 + 4321)
    file_id = uploaded_form(a, content, "held.bin")
    assert wait_for(lambda: read(b, file_id).status_code == 200, limit=240), read(b, file_id).text

    # B's key for the file's chunks is held back: B's store loses the chunk-key grants and the
    # rows that carried them, and keeps them aside. The row, the manifest's key and the bytes stay.
    # A is stopped first, so nothing is in flight toward B meanwhile.
    a.stop()
    b.stop()
    held = {}
    with sqlite3.connect(b.home / "data" / "fenra_engine.db") as db:
        for table, where in (
                ("federation_stream_dek_grants", "recipient_key_id != '__persist_self__'"),
                ("federation_attestations", "attestation_type = 'key_grant:stream:v1'")):
            # Stored columns only: the generated ones are not written back.
            columns = ", ".join(c[1] for c in db.execute("PRAGMA table_info(%s)" % table))
            held[table] = (columns, db.execute(
                "SELECT %s FROM %s WHERE %s" % (columns, table, where)).fetchall())
            db.execute("DELETE FROM %s WHERE %s" % (table, where))
    assert all(rows for _, rows in held.values()), held
    b.start()
    b.root = signed_in_again(b)
    # The listing names the state the reads answer.
    assert listed(b)[file_id]["bytes"] == "awaiting_key", listed(b)[file_id]
    for params in ({"cohort": "self"}, {"raw": "1"}):
        reply = requests.get(url(b, "/v1/files/" + file_id), params=params, headers=auth(b.root))
        assert (reply.status_code, reply.json()["reason_id"]) == (409, "drive.awaiting_key"), (
            params, reply.text)

    # The grant comes through: its rows are B's again, and the read opens.
    b.stop()
    with sqlite3.connect(b.home / "data" / "fenra_engine.db") as db:
        for table, (columns, rows) in held.items():
            db.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                table, columns, ", ".join("?" * len(rows[0]))), rows)
    b.start()
    b.root = signed_in_again(b)
    reply = read(b, file_id)
    assert reply.status_code == 200, reply.text
    assert listed(b)[file_id]["bytes"] == "here"
    assert base64.b64decode(reply.json()["bytes_base64"]) == content
