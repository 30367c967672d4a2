"""The custody view of one file on a real node over HTTP: where the owner's file is as far as
this device can know it. A file held here shows this device holding it and who can open it;
delivery receipts the node stored show under the device that signed them or, signed by a key of
no device of the owner, apart; receipts that cannot be read leave the other devices unknown; a
file whose bytes are not on this device still answers, from its row. Every refusal comes before
anything is read."""

import json
import sqlite3

import requests

from signin_rows import sign_in
from test_server_drive import auth, drive, upload_json  # noqa: F401 (a fixture)
from test_server_replication import wait_for

NOTE_DELIVERY = "custody.receipt_is_delivery_not_holding"
NOTE_AUTHOR_DEVICE = "custody.receipts_admitted_on_author_device"
NOTE_OTHER_SIGNER = "custody.receipt_signer_not_your_device"
NOTE_UNREADABLE = "custody.receipts_unreadable"
NOTE_NO_COPY = "custody.no_copy_here"
NOTE_UNOBSERVABLE = "custody.copies_unobservable_by_design"


def custody(node, attestation_id, token=None, **params):
    reply = requests.get(node.url + "/v1/files/%s/custody" % attestation_id, params=params,
                         headers=auth(token or node.root) if token != "" else {})
    return reply.status_code, reply.json()


def upload(node, content, **fields):
    reply = upload_json(node, content, **fields)
    assert reply.status_code == 200, reply.text
    return reply.json()["attestation_id"]


def why(view):
    return [note["reason_id"] for note in view["why"]]


def db(node):
    return sqlite3.connect(node.home / "data" / "fenra_engine.db")


def row_of(node, attestation_id):
    with db(node) as store:
        [envelope] = store.execute("SELECT attestation_envelope FROM federation_attestations "
                                   "WHERE attestation_id = ?", (attestation_id,)).fetchone()
    return json.loads(envelope)


def content_of(node, attestation_id):
    return row_of(node, attestation_id)["content"]


def log_lines(node):
    return [line for path in sorted((node.home / "logs").glob("fenra-server.log.*"))
            for line in path.read_text(errors="replace").splitlines()]


def while_stopped(node, change):
    """Runs `change` on the stopped node's store, then brings the node and its session back."""
    node.stop()
    with db(node) as store:
        change(store)
    node.start()
    node.root = sign_in(node, "wa-root", "pw")


def test_a_held_file_and_the_receipts_this_node_stored_for_it(drive):
    file_id = upload(drive, b"where is this file", filename="where.txt")
    status, view = custody(drive, file_id)
    assert status == 200, view
    assert list(view) == sorted(view)
    assert view["attestation_id"] == file_id
    assert (view["cohort"], view["room_id"]) == ("self", drive.owner)
    # The stored bytes are the sealed envelope, longer than the file.
    assert view["held_here"] is True and view["size_bytes"] > len(b"where is this file")
    assert view["tier"] == "invisible_encrypted"
    assert view["receipts_supported"] is True and view["receipts_unsupported_reason"] is None
    assert view["copies_known"] >= 1 and view["copies_observable"] is True
    assert view["announced_holders"] == []  # self bytes are never announced
    assert isinstance(view["access"], list) and view["access"], view
    for entry in view["access"]:
        assert list(entry) == ["devices", "person_key_id", "via"]
        assert entry["via"] == "at_rest_grant" and entry["devices"] == sorted(entry["devices"])
    # This node is the owner's one device.
    [here] = view["devices"]
    assert view["devices_total"] == 1
    assert list(here) == ["can_open", "checked_at", "holds", "node_key_id", "received",
                          "reported_at", "this_device"]
    assert here["this_device"] is True and here["holds"] == "here"
    assert here["checked_at"] == view["checked_at"] and view["checked_at"].endswith("+00:00")
    assert here["received"] is None and here["reported_at"] is None
    # The device that wrote it is the one that signed the tree head on the row: the person's
    # own key, which is none of this device's key ids.
    content = content_of(drive, file_id)
    assert view["author_device"] == row_of(drive, file_id)["stream_sth"]["producer_key_id"]
    assert view["this_device_is_author"] is False
    assert view["receipts_from_other_keys"] == []
    assert why(view) == [NOTE_DELIVERY, NOTE_AUTHOR_DEVICE], view

    # Receipts stored for the file's stream: two signed by a key of no device of the owner.
    stream = content.get("stream_id") or content["content_sha256"]

    def receipts(store, rows):
        store.executemany(
            "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, "
            "k, chunk_root, signature_blob, received_at) VALUES (?, ?, ?, ?, zeroblob(32), X'00', "
            "?)", [(stream, *row) for row in rows])

    while_stopped(drive, lambda store: receipts(store, [
        ("agent-x", 0, 7, "2026-12-29T09:00:00.5+00:00"),
        ("agent-x", 0, 2, "2026-12-29T08:00:00+00:00")]))
    status, view = custody(drive, file_id)
    assert status == 200, view
    # In the store's order: ascending k.
    assert view["receipts_from_other_keys"] == [
        {"at": "2026-12-29T08:00:00+00:00", "epoch": 0, "k": 2, "node_key_id": "agent-x"},
        {"at": "2026-12-29T09:00:00.500+00:00", "epoch": 0, "k": 7, "node_key_id": "agent-x"}]
    assert view["devices"][0]["received"] is None
    assert why(view) == [NOTE_DELIVERY, NOTE_AUTHOR_DEVICE, NOTE_OTHER_SIGNER], view

    # A stored receipt that does not read makes the whole list unknown, never a partial one.
    while_stopped(drive, lambda store: receipts(store, [("agent-y", 0, 9, "not a time")]))
    status, view = custody(drive, file_id)
    assert status == 200, view
    assert view["receipts_from_other_keys"] == []
    assert why(view) == [NOTE_UNREADABLE], view
    warning = "custody: the file's delivery receipts could not be read \u2014 reported as unknown"

    def warned():
        return [line for line in log_lines(drive) if warning in line and file_id in line]
    assert wait_for(lambda: len(warned()) == 1, limit=60), log_lines(drive)[-20:]


def test_a_file_whose_bytes_are_not_on_this_device_answers_from_its_row(drive):
    file_id = upload(drive, b"bytes that left", filename="gone.txt")
    address = content_of(drive, file_id)["content_sha256"]
    while_stopped(drive, lambda store: store.execute(
        "DELETE FROM federation_blobs WHERE sha256 = ?", (bytes.fromhex(address),)))
    status, view = custody(drive, file_id)
    assert status == 200, view
    assert view["held_here"] is False and view["access"] is None
    assert view["size_bytes"] is None and view["copies_known"] == 0
    assert view["announced_holders"] == []
    assert view["at_rest_sha256"] == address and view["tier"] == "invisible_encrypted"
    assert view["copies_observable"] is False
    [here] = view["devices"]
    assert here["holds"] == "none" and here["can_open"] is None
    assert why(view) == [NOTE_UNOBSERVABLE, NOTE_DELIVERY, NOTE_AUTHOR_DEVICE, NOTE_NO_COPY], view


def test_refusals_of_the_custody_view(drive):
    file_id = upload(drive, b"kept")
    other = sign_in(drive, "wa-other", "pw")
    cases = [
        ("no bearer", file_id, "", {}, 403, "drive.owner_session_required"),
        ("another account", file_id, other, {}, 403, "drive.owner_session_required"),
        ("an unknown cohort", file_id, None, {"cohort": "tribe"}, 400, "drive.unknown_cohort"),
        ("a family without its id", file_id, None, {"cohort": "family"}, 400,
         "drive.family_id_required"),
        ("no such row", "file-nothing", None, {}, 404, "drive.not_in_room"),
    ]
    for label, target, token, params, status, reason in cases:
        got, body = custody(drive, target, token=token, **params)
        assert (got, body["reason_id"]) == (status, reason), (label, body)
        assert body["error"] == reason and list(body) == ["detail", "error", "reason_id"], label

    # This device's key no longer opens the bytes: the read refusal, not a view.
    locked = upload(drive, b"no key here")
    address = content_of(drive, locked)["content_sha256"]
    while_stopped(drive, lambda store: store.execute(
        "DELETE FROM federation_blob_key_grants WHERE at_rest_sha256 = ? AND recipient_key_id "
        "!= '__persist_self__'", (bytes.fromhex(address),)))
    status, body = custody(drive, locked)
    assert (status, body["reason_id"]) == (403, "drive.not_granted"), body
    assert body["detail"] == ("this device's key does not open it \u2014 it holds no grant for "
                              "these bytes")

    # A withdrawn file names the withdrawal that retired it.
    def withdraw(store):
        envelope = json.dumps({"kind": "withdraws", "references_attestation_id": file_id,
                               "references_attestation_type": "scores"})
        store.execute(
            "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
            "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, subject_key_ids, admitted_at) VALUES (?, ?, ?, 'withdraws', "
            "'2027-01-01T00:00:00+00:00', ?, X'00ff', 'sig', ?, '2027-01-01T00:00:00+00:00', ?, "
            "'[]', '2027-01-01T00:00:00+00:00')",
            ("wd-" + file_id, drive.owner, drive.owner, envelope, drive.owner, "h-" + file_id))

    while_stopped(drive, withdraw)
    status, body = custody(drive, file_id)
    assert (status, body["reason_id"]) == (410, "drive.withdrawn"), body
    assert body["detail"] == ("withdrawn by its author \u2014 the bytes are no longer served "
                              "anywhere (wd-%s)" % file_id)
