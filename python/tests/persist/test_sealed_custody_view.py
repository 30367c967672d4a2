"""custody_view_json on a SQLite file, SQLite in memory and PostgreSQL: every device that may hold
a blob, in the state its own latest custody report gives while the report is live (72 hours),
unknown without one, received when a named stream's delivery receipt came later; the same rows
blob_custody_json shows, and the durability deficit of a blob whose audience is a list of nodes.
Reports and receipts the test dates are written as the store keeps them; nothing sleeps."""

import datetime
import json
import uuid

import pytest

import fenra_persist as p
import record_stores
from conftest import refused_open_and_closed
from directory_rows import Rows, device_pubkeys, literal
from test_blob_custody_doors import b64, refusal
from test_send_set_doors import run

HOURS = datetime.timedelta(hours=1)
MINUTE = datetime.timedelta(minutes=1)


def when(delta):
    return (datetime.datetime.now(datetime.timezone.utc) + delta).isoformat()


class Node:
    def __init__(self, engine, store, me):
        self.e, self.store, self.me = engine, store, me

    def commons(self, body):
        return json.loads(self.e.put_blob_scoped("federation", b64(body)))["at_rest_sha256"]

    def view(self, sha, viewer="anyone", stream_id=None):
        return json.loads(self.e.custody_view_json(sha, viewer, stream_id))

    def report(self, sha, state, asserted_at, size=None, device=None):
        """A custody report of a device (this node's key unless named) about the blob, dated by
        the test."""
        device = device or self.me
        envelope = {"custody_state": state, "dimension": "custody:ack:v1",
                    "evidence_refs": [sha]}
        if size is not None:
            envelope["size"] = size
        s = self.store
        s.run(f"INSERT INTO {s.table('federation_attestations')} (attestation_id, "
              "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
              "attestation_envelope, original_content_hash, scrub_signature_classical, "
              "scrub_key_id, scrub_timestamp, persist_row_hash, tier, cohort_scope, admitted_at) "
              f"VALUES ({literal(str(uuid.uuid4()))}, {literal(device)}, {literal(device)}, "
              f"'scores', 0, {literal(asserted_at)}, {literal(json.dumps(envelope))}, "
              f"{s._bytes('00')}, 'sig', {literal(device)}, {literal(asserted_at)}, "
              f"{literal('h-' + str(uuid.uuid4()))}, 'federation', 'self', {literal(asserted_at)})")

    def receipt(self, stream, subscriber, received_at, k=1):
        s = self.store
        s.run(f"INSERT INTO {s.table('federation_stream_delivery_receipts')} (stream_id, "
              "subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at) VALUES "
              f"({literal(stream)}, {literal(subscriber)}, 0, {k}, {s._bytes('00' * 32)}, "
              f"{s._bytes(b'sig'.hex())}, {literal(received_at)})")


def open_node(kind, tmp_path):
    """A node on its one keystore identity, its key registered and its own occurrence publishing
    its encryption keys, so the self blobs it seals are granted to it."""
    store = record_stores.open_store(kind, tmp_path)
    e = p.Engine(store.dsn, "node", identity_dir=str(tmp_path / "id"), keystore_alias="node",
                 create_identity_if_missing=True)
    me = e.register_self_federation_key("agent", "node")
    e.publish_self_occurrence(me, "server")
    return Node(e, store, me)


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, tmp_path):
    n = open_node(request.param, tmp_path)
    yield n
    n.e.close_blocking()


@pytest.fixture(params=["file", "postgres"])
def dated(request, data_dir, tmp_path):
    n = open_node(request.param, tmp_path)
    yield n
    n.e.close_blocking()


def test_text_signature():
    assert p.Engine.custody_view_json.__text_signature__ == \
        "($self, at_rest_sha256_hex, viewer_key_id, stream_id=None)"


def test_a_blob_device_by_device_as_its_own_report_gives(node):
    body = b"commons bytes"
    sha = node.commons(body)
    text = node.e.custody_view_json(sha, "anyone")
    # No report is no claim: the node is unknown, never none.
    assert text == ('{"sha256_hex":"%s","devices":[{"device_key_id":"%s","state":"unknown",'
                    '"challengeable":false}],"copies_here":0,"receipts_consulted":false}'
                    % (sha, node.me))
    # A named stream is consulted even when it has no receipts.
    assert node.view(sha, stream_id="no-such-stream")["receipts_consulted"] is True

    # A report of this node's own is filed about a self blob.
    aad = b64(b"page 1")
    sha = json.loads(node.e.put_blob_scoped("self", b64(body), community_key_id=node.me,
                                            aad_b64=aad))["at_rest_sha256"]
    assert node.view(sha, node.me)["devices"][0]["state"] == "unknown"
    node.e.put_custody_ack(sha, "here", aad_b64=aad)
    view = node.view(sha.upper(), node.me)
    [device] = view["devices"]
    assert list(device) == ["device_key_id", "state", "reported_at", "size", "challengeable"]
    assert device["device_key_id"] == node.me and device["state"] == "here"
    assert device["size"] == len(body) + 36  # the sealed envelope as stored
    assert device["challengeable"] is True and view["copies_here"] == 1
    assert view["sha256_hex"] == sha
    # The blob custody view shows the same rows; the node counts once as a copy.
    custody = json.loads(node.e.blob_custody_json(sha, node.me))
    assert custody["device_custody"] == view["devices"]
    assert custody["copies_known"] == 1


@pytest.mark.parametrize("state, age, size, want", [
    ("here", 72 * HOURS - MINUTE, 13, {"state": "here", "size": 13, "challengeable": True}),
    ("here", 72 * HOURS + MINUTE, 13, {"state": "unknown", "challengeable": False}),
    ("none", 72 * HOURS - MINUTE, None, {"state": "none", "challengeable": False}),
    ("none", 72 * HOURS + MINUTE, None, {"state": "unknown", "challengeable": False}),
])
def test_a_report_counts_for_72_hours(dated, state, age, size, want):
    sha = dated.commons(b"dated report " + state.encode() + str(age).encode())
    reported_at = when(-age)
    dated.report(sha, state, reported_at, size)
    [device] = dated.view(sha)["devices"]
    # The time of the latest report is shown also once it has lapsed.
    assert device.pop("reported_at")[:19] == reported_at[:19]
    assert device == {"device_key_id": dated.me, **want}


def test_the_latest_report_decides_and_receipts_mark_devices_received(dated):
    sha = dated.commons(b"streamed")
    dated.report(sha, "none", when(-3 * HOURS))
    dated.report(sha, "here", when(-2 * HOURS), size=8)
    assert dated.view(sha)["devices"][0]["state"] == "here"

    # A receipt later than the node's live report marks it received; a subscriber that is no
    # device of the blob is not listed for its receipt.
    latest = when(-HOURS)
    dated.receipt("s1", dated.me, latest)
    dated.receipt("s1", dated.me, when(-5 * HOURS), k=2)
    dated.receipt("s1", "zz-subscriber", when(-5 * HOURS))
    view = dated.view(sha, stream_id="s1")
    [device] = view["devices"]
    assert device["device_key_id"] == dated.me and device["state"] == "received"
    # The latest of its receipts is shown, and no size: the report no longer decides.
    assert device["received_at"][:19] == latest[:19]
    assert "size" not in device and device["challengeable"] is False
    assert view["copies_here"] == 0 and view["receipts_consulted"] is True
    # A receipt older than the report leaves it here.
    assert dated.view(sha, stream_id="other")["devices"][0]["state"] == "here"


def test_the_durability_deficit_of_a_community_blob_over_its_members_devices(dated):
    """A community of this node and another member, each with a phone whose keys the epoch is
    wrapped to (this node's own occurrence too): the audience is those devices, and a device is
    live while its own here report is."""
    rows = Rows(dated.store.dialect)
    rows.keys.add(dated.me)  # registered already
    rows.community("c1", [dated.me, "bob"])
    rows.device(dated.me, "me-phone", device_pubkeys()).device("bob", "bob-phone", device_pubkeys())
    run(dated.store, rows)
    body = b"community bytes"
    written = json.loads(dated.e.put_blob_scoped("community", b64(body), "c1"))
    assert written["tier"] == "community_dek"
    assert sorted(written["granted"]) == ["bob-phone", "me-phone", dated.me]
    sha = written["at_rest_sha256"]
    size = json.loads(dated.e.blob_custody_json(sha, "me-phone"))["size_bytes"]

    dated.report(sha, "here", when(-HOURS), size, device="bob-phone")
    dated.report(sha, "here", when(-73 * HOURS), size, device="me-phone")  # lapsed
    # The audience is the members' devices the replication audience names.
    assert dated.e.durability_deficit_json(sha, "me-phone") == (
        '{"sha256_hex":"%s","audience":{"kind":"nodes","nodes":["bob-phone","me-phone"]},'
        '"live_here":["bob-phone"],"missing":["me-phone"],"mode":"full"}' % sha)
    states = {d["device_key_id"]: d["state"] for d in dated.view(sha, "bob-phone")["devices"]}
    assert states == {"bob-phone": "here", "me-phone": "unknown", dated.me: "unknown"}

    custody = json.loads(dated.e.blob_custody_json(sha, "me-phone"))
    assert custody["access"] == [
        {"person_key_id": "bob", "devices": ["bob-phone"], "via": "community_epoch_grant"},
        {"person_key_id": dated.me, "devices": ["me-phone", dated.me],
         "via": "community_epoch_grant"}]
    assert custody["announced_holders"] == [{"node_key_id": dated.me, "size_bytes": size}]
    assert "why" not in custody
    # This node (held and announced) and bob's live copy.
    assert custody["copies_known"] == 2
    assert refusal(lambda: dated.e.durability_deficit_json(sha, "stranger")) == \
        ("ValueError", "blob_not_granted")


def test_a_stranger_learns_nothing_of_a_self_blob(node):
    sha = json.loads(node.e.put_blob_scoped("self", b64(b"diary"), community_key_id=node.me,
                                            aad_b64=b64(b"page 1")))["at_rest_sha256"]
    # The node's own occurrence holds the grant: it sees itself among the devices.
    assert [d["device_key_id"] for d in node.view(sha, node.me)["devices"]] == [node.me]
    assert refusal(lambda: node.e.custody_view_json(sha, "stranger")) == \
        ("ValueError", "blob_not_granted")


def test_refusals_leave_the_engine_usable(node):
    assert refusal(lambda: node.e.custody_view_json("ab" * 32, "anyone")) == \
        ("ValueError", "blob_not_held")
    cls, text = refusal(lambda: node.e.custody_view_json("ab" * 31, "anyone"))
    assert (cls, text) == ("ValueError", "sha256 must be 32 bytes (64 hex chars), got 31 bytes")
    cls, text = refusal(lambda: node.e.custody_view_json("zz" * 32, "anyone", "s"))
    assert cls == "ValueError" and text.startswith("sha256 hex decode: "), text
    sha = node.commons(b"after the refusals")
    assert node.view(sha)["devices"][0]["state"] == "unknown"


@pytest.mark.parametrize("args, text", [
    ((1, "v"), "argument 'at_rest_sha256_hex' must be str, not int"),
    (("ab" * 32, None), "argument 'viewer_key_id' must be str, not NoneType"),
    (("ab" * 32, "v", 3), "argument 'stream_id' must be str, not int"),
    (("ab" * 32,), "missing required argument 'viewer_key_id' (pos 2)"),
])
def test_argument_types_come_before_the_engine(data_dir, args, text):
    e = p.Engine("sqlite::memory:", "k")
    refused_open_and_closed(e, "custody_view_json", args, {}, TypeError,
                            "custody_view_json() " + text, "")
    with pytest.raises(p.EngineClosed):
        e.custody_view_json("not hex", "v")
