"""A drive write makes the node a content-KEM occurrence of its owner before it seals: once,
signed by the node under a personal device class; an occurrence that an older release left under
another class is re-classed, one with other public keys is migrated back to the node's
content-KEM keys, and the file is read back each time."""

import base64
import os
import sqlite3

from test_server_drive import drive, read_json, upload_json  # noqa: F401 (fixture)
from test_server_replication import log_text

PROVISIONED = "drive: provisioned this node as a content-KEM occurrence of its owner"
SELF_ROOM = "self room: this node is now a content-KEM occurrence of its owner"
RECLASSED = "content occurrence RE-CLASSED to this host's device class"
MIGRATED = "content occurrence migrated from 0.5.207's SelfEncKeys pubkeys"


def occurrence(node):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        return db.execute(
            "SELECT device_class, attesting_key_id, signature IS NOT NULL, pubkey_x25519_base64 "
            "FROM federation_identity_occurrences WHERE identity_key_id = ? AND occurrence_key_id = ?",
            (node.owner, node.key)).fetchone()


def alter(node, assignment):
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        db.execute("UPDATE federation_identity_occurrences SET " + assignment +
                   " WHERE identity_key_id = ? AND occurrence_key_id = ?", (node.owner, node.key))


def write_and_read(node):
    content = os.urandom(3000)
    reply = upload_json(node, content)
    assert reply.status_code == 200, reply.text
    assert base64.b64decode(read_json(node, reply.json()["attestation_id"])["bytes_base64"]) == content


def lines(node, message):
    return [line for line in log_text(node).splitlines() if message in line]


def test_a_drive_write_provisions_the_owners_occurrence_and_repairs_an_older_one(drive):  # noqa: F811
    write_and_read(drive)
    # The self room's first tick at start may have provisioned it before the write did.
    created = lines(drive, PROVISIONED) + lines(drive, SELF_ROOM)
    assert len(created) == 1 and "how=Created" in created[0], created
    assert "occurrence=" + drive.key in created[0]
    device_class, attester, signed, x25519 = occurrence(drive)
    assert (device_class, attester, signed) == ("laptop", drive.key, 1)

    # Current: nothing to do, nothing logged.
    before = len(lines(drive, PROVISIONED))
    write_and_read(drive)
    assert len(lines(drive, PROVISIONED)) == before

    # Left by an older release under another class, signed by this node: re-issued.
    alter(drive, "device_class = 'server'")
    write_and_read(drive)
    assert 'how="Reclassed { from: \\"server\\", to: \\"laptop\\" }"' in lines(drive, PROVISIONED)[-1]
    [reclassed] = lines(drive, RECLASSED)
    assert "from=server" in reclassed and "to=laptop" in reclassed
    assert occurrence(drive)[:3] == ("laptop", drive.key, 1)

    # Published with other public keys: overwritten with the content-KEM identity's.
    alter(drive, "pubkey_x25519_base64 = '%s'"
          % base64.b64encode(bytes(32)).decode())
    write_and_read(drive)
    assert "how=Drifted" in lines(drive, PROVISIONED)[-1]
    [migrated] = lines(drive, MIGRATED)
    assert "again=AlreadyCurrent" in migrated
    assert occurrence(drive) == ("laptop", drive.key, 1, x25519)
