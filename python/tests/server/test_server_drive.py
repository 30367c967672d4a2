"""The drive on a real node over HTTP, as the node's owner uses it from the usual clients: a file
uploaded as JSON and as a multipart form (by python3-requests and by curl), listed and read
back on the same node whole, raw and by range, a declared size one byte off leaving no row, and
every refusal of the caller as a table over the drive routes with nothing written. Server-to-
server replication is not on this branch, so every read happens on the node that took the
upload."""

import base64
import hashlib
import http.client
import itertools
import json
import os
import pathlib
import socket
import sqlite3
import subprocess
import threading

import pytest
import requests

from server_node import preloading
from signin_rows import add_accounts, sign_in
from test_server_device_grants import give_owner_identity, node_key
from test_server_households import bind_owner, create, delegated_session
from waits import wait_settled

FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


@pytest.fixture
def drive(server_nodes, tmp_path):
    """A node owned by a real hybrid identity whose seeds it holds, declaring the profiles a
    file's author needs, with the owner's root session."""
    node = server_nodes("a")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"},
                        {"wa_id": "wa-other", "name": "Other", "role": "authority",
                         "password": "pw"}])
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

    listing = requests.get(drive.url + "/v1/drive", headers=auth(drive.root)).json()
    assert listing["rooms"] == [{"cohort": "self", "room": "self:" + drive.owner}]
    assert listing["limit"] == 100 and listing["resume"] is None
    assert requests.get(drive.url + "/v1/drive", params={"limit": "0"},
                        headers=auth(drive.root)).json()["limit"] == 1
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
              requests.get(drive.url + "/v1/drive", headers=auth(drive.root)).json()["entries"]}
    assert {via_requests, via_curl} <= listed


NOT_PULLED = "on another device \u2014 the row is here, its bytes have not been pulled yet"


def test_a_chunk_dag_whose_pull_is_under_way_names_how_much_of_it_is_held(drive):
    """A pull adopts a DAG's manifest as a plain row, adds its chunks, then promotes the row to
    the DAG: each stage staged on the node's own file (four chunks of 262,144 bytes, one of 51,424
    and the stream's empty terminator; a file this size is sealed as a DAG)."""
    content = os.urandom(1_100_000)
    form = {"cohort": (None, "self"), "size": (None, str(len(content))),
            "file": ("dag.bin", content, "application/octet-stream")}
    reply = requests.post(drive.url + "/v1/files", files=form, headers=auth(drive.root))
    assert reply.status_code == 200, reply.text
    file_id = reply.json()["attestation_id"]
    store = drive.home / "data" / "fenra_engine.db"
    with sqlite3.connect(store) as db:
        [envelope] = db.execute("SELECT attestation_envelope FROM federation_attestations WHERE "
                                "attestation_id = ?", (file_id,)).fetchone()
        pointer = json.loads(envelope)["content"]
        address, stream = bytes.fromhex(pointer["content_sha256"]), pointer["stream_id"]
        chunks = db.execute("SELECT * FROM federation_stream_chunks WHERE stream_id = ? ORDER BY "
                            "seq", (stream,)).fetchall()
        sizes = db.execute("SELECT plaintext_size_bytes FROM federation_stream_chunks WHERE "
                           "stream_id = ? ORDER BY seq", (stream,)).fetchall()
    # The stream ends in an empty terminator chunk.
    assert pointer["size"] == 1_100_000
    assert [size for (size,) in sizes] == [262_144] * 4 + [51_424, 0]

    def staged(kind, held_seqs):
        drive.stop()
        with sqlite3.connect(store) as db:
            db.execute("UPDATE federation_blobs SET storage_kind = ? WHERE sha256 = ?",
                       (kind, address))
            db.execute("DELETE FROM federation_stream_chunks WHERE stream_id = ?", (stream,))
            db.executemany("INSERT INTO federation_stream_chunks VALUES (%s)"
                           % ", ".join("?" * len(chunks[0])),
                           [chunk for chunk in chunks if chunk[1] in held_seqs])
        drive.start()
        drive.root = sign_in(drive, "wa-root", "pw")

    pulling = NOT_PULLED + " (the pull is in progress: %s bytes' worth is held \u2014 the chunk " \
        "DAG's manifest arrives before its chunks)"
    cases = [
        # (row kind, chunks held, refusal detail or None for readable)
        ("inline", {0, 3}, pulling % "524288 of 1100000"),
        ("inline", {4}, pulling % "51424 of 1100000"),
        ("inline", set(), pulling % "0 of 1100000"),
        # Every chunk held, the row not promoted yet: the sizes agree and the read answers.
        ("inline", {0, 1, 2, 3, 4, 5}, NOT_PULLED),
        ("chunk_dag", {0, 1, 2, 3, 4, 5}, None),
    ]
    for kind, held, detail in cases:
        staged(kind, held)
        listing = requests.get(drive.url + "/v1/drive", headers=auth(drive.root)).json()
        [entry] = [e for e in listing["entries"] if e["attestation_id"] == file_id]
        for raw in ({}, {"raw": "1"}):
            read = requests.get(drive.url + "/v1/files/" + file_id,
                                params={"cohort": "self", **raw}, headers=auth(drive.root))
            if detail is None:
                assert read.status_code == 200, (kind, held, read.text)
            else:
                assert (read.status_code, read.json()["reason_id"], read.json()["detail"]) == \
                    (409, "drive.not_fetched", detail), (kind, held)
        if detail is None:
            assert (entry["bytes"], entry["size"]) == ("here", 1_100_000)
            assert read.content == content
        else:
            assert (entry["bytes"], entry["detail"], entry["size"]) == \
                ("not_fetched", detail, None), (kind, held)


def test_a_json_body_above_the_listeners_whole_body_cap_and_a_family_upload(drive):
    # The upload route takes its body as it arrives, so a JSON body above 2 MiB reaches it.
    content = os.urandom(3 << 20)
    written = upload_json(drive, content)
    assert written.status_code == 200, written.text
    assert base64.b64decode(read_json(drive, written.json()["attestation_id"])["bytes_base64"]) \
        == content

    status, family = create(drive, {"name": "Garden Street"}, token=drive.root)
    assert status == 201, family
    reply = upload_json(drive, b"for the household", cohort="family",
                        room_id=family["family_id"], filename="list.txt")
    assert reply.status_code == 200, reply.text
    placed = reply.json()
    assert placed["cohort"] == "family" and placed["room"] == "family:" + family["family_id"]
    assert placed["tier"] == "InvisibleEncrypted" and placed["addressed"] is False
    listing = requests.get(drive.url + "/v1/drive", headers=auth(drive.root)).json()
    assert {"cohort": "family", "room": "family:" + family["family_id"]} in listing["rooms"]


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


BOUNDARY = "drive-test-boundary"
WHOLE_READ_CAP = 67_108_864
LISTENER_LIMIT = 2_685_403_136


def block(i):
    """The i-th MiB of a generated file: cheap, and different at every offset."""
    return hashlib.sha256(b"%d" % i).digest() * 32768


def generated(size):
    full, rest = divmod(size, 1 << 20)
    for i in range(full):
        yield block(i)
    if rest:
        yield block(full)[:rest]


def form_head(size, cohort="self"):
    return ("--%s\r\nContent-Disposition: form-data; name=\"cohort\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n%d\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            % (BOUNDARY, cohort, BOUNDARY, size, BOUNDARY)).encode()


FORM_TAIL = ("\r\n--%s--\r\n" % BOUNDARY).encode()


def streamed_upload(node, size, parts=None, length=None, timeout=600):
    """POSTs a multipart form whose file part is generated piece by piece, never held whole."""
    head = form_head(size)
    parts = parts if parts is not None else generated(size)
    length = length if length is not None else len(head) + size + len(FORM_TAIL)

    def body():
        yield head
        yield from parts
        yield FORM_TAIL

    conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=timeout)
    try:
        conn.request("POST", "/v1/files", body=body(), headers={
            "Authorization": "Bearer " + node.root, "Content-Length": str(length),
            "Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        reply = conn.getresponse()
        data = reply.read()
        if reply.getheader("content-type", "").startswith("application/json"):
            return reply.status, json.loads(data)
        return reply.status, data
    finally:
        conn.close()


def blob_reads(node):
    """How many blob reads the node's store has counted, over all blobs."""
    with sqlite3.connect(node.home / "data" / "fenra_engine.db", timeout=30) as db:
        return db.execute("SELECT COALESCE(SUM(access_count), 0) FROM federation_blob_access"
                          ).fetchone()[0]


def peak_rss(node):
    with open("/proc/%d/status" % node.proc.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_a_file_above_the_whole_read_cap_streams_and_ranges(drive):
    size = WHOLE_READ_CAP + 3 * (1 << 20) + 17
    status, written = streamed_upload(drive, size)
    assert status == 200, written
    expected = hashlib.sha256()
    for piece in generated(size):
        expected.update(piece)

    too_large = requests.get(drive.url + "/v1/files/" + written["attestation_id"],
                             headers=auth(drive.root))
    assert (too_large.status_code, too_large.json()["reason_id"]) == \
        (413, "drive.too_large_for_whole_read")

    before = peak_rss(drive)
    reads_before = blob_reads(drive)
    with requests.get(drive.url + "/v1/files/" + written["attestation_id"], params={"raw": "1"},
                      headers=auth(drive.root), stream=True) as raw:
        assert raw.status_code == 200
        assert raw.headers["content-length"] == str(size)
        got = hashlib.sha256()
        for piece in raw.iter_content(1 << 20):
            got.update(piece)
    assert got.hexdigest() == expected.hexdigest()
    # The download is held a few MiB at a time, never whole.
    assert peak_rss(drive) - before < 32 << 20, (before, peak_rss(drive))

    # A client that leaves after a few MiB stops the download: the node's reads of the file's
    # blocks (each counted in the store) stop a few blocks past where it left, and stay stopped.
    whole_reads = blob_reads(drive) - reads_before
    reads_before = blob_reads(drive)
    with requests.get(drive.url + "/v1/files/" + written["attestation_id"], params={"raw": "1"},
                      headers=auth(drive.root), stream=True) as partial:
        assert partial.status_code == 200
        for _, piece in zip(range(4), partial.iter_content(1 << 20)):
            assert piece
    # Nothing marks the end of the node's reads: they are counted until they hold still, for
    # well over the time a block's read takes, and then once more.
    left_at = wait_settled(lambda: blob_reads(drive) - reads_before, 1.0, 60,
                           "the reads of the download that was left")
    assert blob_reads(drive) - reads_before == left_at
    assert 0 < left_at < whole_reads / 4, (left_at, whole_reads)

    start, end = (1 << 20) - 5, 3 * (1 << 20) + 4
    ranged = requests.get(drive.url + "/v1/files/" + written["attestation_id"],
                          params={"raw": "1"},
                          headers={**auth(drive.root), "Range": "bytes=%d-%d" % (start, end)})
    assert ranged.status_code == 206
    assert ranged.headers["content-range"] == "bytes %d-%d/%d" % (start, end, size)
    whole = b"".join(block(i) for i in range(4))
    assert ranged.content == whole[start:end + 1]
    suffix = requests.get(drive.url + "/v1/files/" + written["attestation_id"],
                          params={"raw": "1"}, headers={**auth(drive.root), "Range": "bytes=-17"})
    assert suffix.status_code == 206 and suffix.content == block(size >> 20)[:17]
    outside = requests.get(drive.url + "/v1/files/" + written["attestation_id"],
                           params={"raw": "1"},
                           headers={**auth(drive.root), "Range": "bytes=%d-" % size})
    assert outside.status_code == 416
    assert outside.headers["content-range"] == "bytes */%d" % size
    assert outside.json()["reason_id"] == "drive.range_not_satisfiable"


def raw_post(node, length, parts):
    """Sends a form's head and then `parts` from another thread, for as long as the node reads,
    and answers the status and body of the node's reply."""
    sock = socket.create_connection(("127.0.0.1", node.api_port), timeout=60)
    sock.sendall(("POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                  "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                  % (node.root, BOUNDARY, length)).encode())

    def send():
        try:
            for piece in parts:
                sock.sendall(piece)
        except OSError:
            pass  # the node answered and closed: the rest is never sent

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reply = http.client.HTTPResponse(sock)
    reply.begin()
    data = reply.read()
    sock.close()
    sender.join(timeout=30)
    return reply.status, data


def test_the_body_limits_hold_without_the_bytes_being_sent(drive):
    before = file_rows(drive)
    # One byte above the listener's limit is refused from the head on.
    status, _ = raw_post(drive, LISTENER_LIMIT + 1, iter(()))
    assert status == 413
    # At the limit the head is taken; a declared size above the single-file ceiling is refused
    # as soon as the form's head is read, and the rest of the stream is never sent: the bytes
    # come from a generator that stops when the node closes.
    parts = itertools.chain([form_head(2_684_354_561)], generated(LISTENER_LIMIT))
    status, reply = raw_post(drive, LISTENER_LIMIT, parts)
    assert (status, json.loads(reply)["reason_id"]) == (413, "drive.too_large")
    # Other routes keep their whole-body cap.
    other = requests.post(drive.url + "/v1/families", data=b"x" * (2_097_153),
                          headers={**auth(drive.root), "Content-Type": "application/json"})
    assert other.status_code == 413
    assert file_rows(drive) == before


def test_a_streamed_upload_whose_size_is_one_byte_off_leaves_no_row(drive):
    before = file_rows(drive)
    size = 5 * (1 << 20)
    for declared in (size - 1, size + 1):
        head = form_head(declared)
        status, reply = streamed_upload(drive, declared, parts=generated(size),
                                        length=len(head) + size + len(FORM_TAIL))
        assert (status, reply["reason_id"]) == (400, "drive.declared_length_mismatch"), reply
    assert file_rows(drive) == before


def test_a_process_killed_mid_upload_leaves_no_file_row(drive):
    before = file_rows(drive)
    size = 64 << 20
    head = form_head(size)
    sock = socket.create_connection(("127.0.0.1", drive.api_port))
    sock.sendall(("POST /v1/files HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                  "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                  % (drive.root, BOUNDARY, len(head) + size + len(FORM_TAIL))).encode())
    sock.sendall(head)
    for i, piece in enumerate(generated(size)):
        sock.sendall(piece)
        if i == 20:
            break
    drive.kill()
    sock.close()
    drive.start()
    assert file_rows(drive) == before
    drive.root = sign_in(drive, "wa-root", "pw")
    status, written = streamed_upload(drive, 3 << 20)
    assert status == 200, written
    assert file_rows(drive) == before + 1


def signed_out_session(node):
    """A root session of the owner's account that has been ended: it no longer names anyone."""
    token = sign_in(node, "wa-root", "pw")
    ended = requests.post(node.url + "/v1/auth/logout", headers=auth(token))
    assert ended.status_code in (200, 204), ended.text
    return token


def test_authorization_over_the_drive_routes(drive, tmp_path):
    # A session lives only as long as the node process that issued it.
    from_before_restart = drive.root
    drive.stop()
    # Where libfaketime is installed the node restarts under a clock the test moves, so that a
    # delegated grant can outlive its hour. The preload reads the clock's file at every reading
    # of the time (no cache), so a move binds at once; the file is replaced whole, never seen
    # half written.
    clock = tmp_path / "clock"

    def set_clock(offset):
        (tmp_path / "clock.new").write_text(offset + "\n")
        os.replace(tmp_path / "clock.new", clock)

    if FAKETIME.exists():
        set_clock("+0")
        drive.env.update(preloading(drive.env, FAKETIME), FAKETIME_TIMESTAMP_FILE=str(clock),
                         FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
    drive.start()
    drive.root = sign_in(drive, "wa-root", "pw")
    written = upload_json(drive, b"kept").json()
    expired_callers = []
    if FAKETIME.exists():
        expired = delegated_session(drive)
        set_clock("+%ds" % (3600 + 60))
        expired_callers = [
            ("an expired delegated grant", auth(expired),
             {"POST": "drive.owner_session_required", "GET": "drive.owner_session_required"})]
    delegate = delegated_session(drive)
    routes = [
        ("POST", "/v1/files", json.dumps({"cohort": "self", "bytes_base64": "AAAA"})),
        ("GET", "/v1/drive", None),
        ("GET", "/v1/files/" + written["attestation_id"], None),
        ("GET", "/v1/files/%s/custody" % written["attestation_id"], None),
    ]
    callers = [
        ("no bearer", {}, {"POST": "drive.owner_session_required",
                           "GET": "drive.owner_session_required"}),
        ("an unknown token", auth("not-a-session"), {"POST": "drive.owner_session_required",
                                                     "GET": "drive.owner_session_required"}),
        ("another account's session", auth(sign_in(drive, "wa-other", "pw")),
         {"POST": "drive.owner_session_required", "GET": "drive.owner_session_required"}),
        ("a delegated session", auth(delegate), {"POST": "drive.delegate_may_not_author",
                                                 "GET": "drive.owner_session_required"}),
        ("the owner's signed-out session", auth(signed_out_session(drive)),
         {"POST": "drive.owner_session_required", "GET": "drive.owner_session_required"}),
        ("the owner's session from before the node restarted", auth(from_before_restart),
         {"POST": "drive.owner_session_required", "GET": "drive.owner_session_required"}),
    ] + expired_callers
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
