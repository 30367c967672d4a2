"""The outbound queue doors on a SQLite file, SQLite in memory and PostgreSQL: their text
signatures and argument refusals, a row's whole life from enqueue to acknowledgement, failure
reports, exclusive claims across threads, and rows a killed dispatcher left claimed."""

import datetime
import hashlib
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import fenra_persist as p
from conftest import pythonpath_env
from record_stores import engine_keys, open_store

SIGNATURES = [
    ("enqueue_outbound", "($self, sender_key_id, destination_key_id, message_type, "
     "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, requires_ack, "
     "max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, ack_timeout_seconds=None)"),
    ("claim_pending_outbound", "($self, batch_size, claim_duration_seconds, claimed_by)"),
    ("outbound_status", "($self, queue_id)"),
    ("mark_transport_delivered", "($self, queue_id, transport)"),
    ("mark_transport_failed", "($self, queue_id, error_class, error_detail, transport, "
     "next_attempt_after_rfc3339)"),
    ("mark_ack_received", "($self, queue_id, ack_envelope_bytes)"),
    ("match_ack_to_outbound", "($self, in_reply_to_sha256)"),
    ("sweep_expired_claims", "($self)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    method = getattr(p.Engine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.strip()


ROW_KEYS = [
    "queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version",
    "envelope_bytes", "body_sha256", "body_size_bytes", "status", "enqueued_at",
    "next_attempt_after", "last_attempt_at", "transport_delivered_at", "delivered_at",
    "abandoned_at", "abandoned_reason", "attempt_count", "max_attempts", "ttl_seconds",
    "last_error_class", "last_error_detail", "last_transport", "requires_ack",
    "ack_timeout_seconds", "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by",
]
PAST = "2020-01-01T00:00:00+00:00"


def instant(text):
    assert text.endswith("+00:00") and "Z" not in text
    return datetime.datetime.fromisoformat(text)


class Node:
    def __init__(self, store, engine, me):
        self.store, self.e, self.me = store, engine, me

    def enqueue(self, body=b"body", **changes):
        args = dict(sender_key_id=self.me, destination_key_id=self.me, message_type="chat",
                    edge_schema_version="1", envelope_bytes=b"envelope:" + body,
                    body_sha256=hashlib.sha256(body).digest(), body_size_bytes=len(body),
                    requires_ack=False, max_attempts=3, ttl_seconds=3600,
                    initial_next_attempt_after_rfc3339=PAST)
        args.update(changes)
        return self.e.enqueue_outbound(**args)

    def rows(self):
        """Every row past the engine, to show what a refused call left (not for memory)."""
        table = self.store.table("edge_outbound_queue")
        if self.store.kind == "file":
            with sqlite3.connect(self.store.dsn[len("sqlite:///"):]) as db:
                return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
        out = subprocess.run(["psql", self.store.dsn, "-tA", "-c", f"SELECT COUNT(*) FROM {table}"],
                             capture_output=True, text=True, check=True)
        return int(out.stdout)


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, data_dir, tmp_path):
    store = open_store(request.param, tmp_path / "store")
    ed, pq = engine_keys(tmp_path)
    e = p.Engine(store.dsn, "node-signer", local_key_id="node", local_key_path=ed,
                 local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield Node(store, e, e.register_self_federation_key("node", "ref:a"))
    e.close_blocking()


# (changes to a good enqueue, exception, text, note) -- the engine refuses before the store.
ENQUEUE_REFUSALS = [
    (dict(envelope_bytes=bytearray(b"x")), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "envelope_bytes"),
    (dict(sender_key_id=None), TypeError, "'None' is not an instance of 'str'", "sender_key_id"),
    (dict(requires_ack=1), TypeError, "'int' object is not an instance of 'bool'", "requires_ack"),
    (dict(max_attempts=3.0), TypeError, "'float' object cannot be interpreted as an integer",
     "max_attempts"),
    (dict(body_size_bytes=2 ** 31), OverflowError,
     "out of range integral type conversion attempted", "body_size_bytes"),
    (dict(ttl_seconds=2 ** 63), OverflowError, None, "ttl_seconds"),
    (dict(ack_timeout_seconds="30"), TypeError, None, "ack_timeout_seconds"),
    (dict(body_sha256=b"\0" * 31), ValueError, "body_sha256 must be 32 bytes, got 31", None),
    (dict(body_sha256=b"\0" * 33), ValueError, "body_sha256 must be 32 bytes, got 33", None),
    (dict(initial_next_attempt_after_rfc3339="2026-05-01T12:00:00+02:00 later"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: trailing input", None),
    (dict(initial_next_attempt_after_rfc3339="2026-05-01"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: premature end of input", None),
    (dict(initial_next_attempt_after_rfc3339="2026-13-01T00:00:00Z"), ValueError,
     "initial_next_attempt_after_rfc3339 parse: input is out of range", None),
]


@pytest.mark.parametrize("changes, exc, text, note", ENQUEUE_REFUSALS)
def test_enqueue_refusals_store_nothing_and_leave_the_engine_usable(node, changes, exc, text,
                                                                    note):
    with pytest.raises(exc) as refused:
        node.enqueue(**changes)
    assert type(refused.value) is exc
    if text is not None:
        assert str(refused.value) == text
    assert getattr(refused.value, "__notes__", []) == ([f"while processing '{note}'"]
                                                       if note else [])
    if node.store.kind != "memory":
        assert node.rows() == 0
    assert node.e.outbound_status(node.enqueue()) is not None


# The store's own refusals: SQLite checks the arguments, PostgreSQL leaves it to the table.
STORE_REFUSALS = [
    dict(max_attempts=0),
    dict(ttl_seconds=0),
    dict(body_size_bytes=0),
    dict(body_size_bytes=8388609),
    dict(requires_ack=True, ack_timeout_seconds=None),
    dict(requires_ack=True, ack_timeout_seconds=0),
    dict(destination_key_id="no-such-key"),
]


@pytest.mark.parametrize("changes", STORE_REFUSALS)
def test_the_stores_refuse_rows_the_table_cannot_hold(node, changes):
    relational_only = "destination_key_id" in changes
    expected = (RuntimeError, "outbound_backend") if node.store.kind == "postgres" or \
        relational_only else (ValueError, "outbound_invalid_argument")
    with pytest.raises(expected[0]) as refused:
        node.enqueue(**changes)
    assert str(refused.value) == expected[1]
    if node.store.kind != "memory":
        assert node.rows() == 0
    for edge in (dict(body_size_bytes=1), dict(body_size_bytes=8388608)):
        assert node.e.outbound_status(node.enqueue(**edge))["body_size_bytes"] == \
            edge["body_size_bytes"]


def test_a_row_from_enqueue_to_acknowledgement(node):
    e = node.e
    qid = node.enqueue(requires_ack=True, ack_timeout_seconds=30,
                       initial_next_attempt_after_rfc3339="2020-05-01T12:00:00+02:00")
    row = e.outbound_status(qid)
    assert list(row) == ROW_KEYS
    assert row["status"] == "pending" and row["attempt_count"] == 0
    assert row["next_attempt_after"] == "2020-05-01T10:00:00+00:00"
    assert row["envelope_bytes"] == b"envelope:body"
    assert row["body_sha256"] == hashlib.sha256(b"body").digest()
    assert [k for k in ROW_KEYS if row[k] is None] == [
        "last_attempt_at", "transport_delivered_at", "delivered_at", "abandoned_at",
        "abandoned_reason", "last_error_class", "last_error_detail", "last_transport",
        "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by"]
    instant(row["enqueued_at"])

    assert e.claim_pending_outbound(0, 60, "w") == []
    [claimed] = e.claim_pending_outbound(10, 60, "worker-1")
    assert claimed["queue_id"] == qid and claimed["status"] == "sending"
    assert claimed["attempt_count"] == 1 and claimed["claimed_by"] == "worker-1"
    lease = instant(claimed["claimed_until"]) - instant(claimed["last_attempt_at"])
    assert lease == datetime.timedelta(seconds=60)
    assert e.claim_pending_outbound(10, 60, "worker-2") == []  # claimed rows are not due

    digest = hashlib.sha256(b"body").digest()
    assert e.match_ack_to_outbound(digest) is None  # only awaiting_ack rows match
    assert e.mark_transport_delivered(qid, "") is None
    waiting = e.outbound_status(qid)
    assert waiting["status"] == "awaiting_ack" and waiting["delivered_at"] is None
    assert waiting["transport_delivered_at"] is not None and waiting["last_transport"] == ""
    assert waiting["claimed_until"] is None and waiting["claimed_by"] is None
    assert e.match_ack_to_outbound(digest) == waiting
    with pytest.raises(ValueError) as refused:
        e.mark_transport_delivered(qid, "http")  # a second report is refused
    assert str(refused.value) == "outbound_invalid_transition"

    assert e.mark_ack_received(qid, b"") is None
    done = e.outbound_status(qid)
    assert done["status"] == "delivered" and done["ack_envelope_bytes"] == b""
    assert done["ack_received_at"] == done["delivered_at"]
    assert e.match_ack_to_outbound(digest) is None
    for call in (lambda: e.mark_ack_received(qid, b"again"),
                 lambda: e.mark_transport_delivered(qid, "http")):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == "outbound_invalid_transition"

    plain = node.enqueue(b"no ack", ack_timeout_seconds=5)
    e.claim_pending_outbound(10, 60, "w")
    e.mark_transport_delivered(plain, "lora")
    row = e.outbound_status(plain)
    assert row["status"] == "delivered" and row["ack_timeout_seconds"] == 5
    assert row["delivered_at"] == row["transport_delivered_at"]


def test_transport_failures_retry_until_attempts_or_lifetime_are_spent(node):
    e = node.e
    retry = node.enqueue(b"retry", max_attempts=2)
    e.claim_pending_outbound(10, 60, "w")
    assert e.mark_transport_failed(retry, "timeout", "no answer", "http",
                                   "2030-06-01T12:00:00+02:00") == {"outcome": "retrying",
                                                                    "attempt": 1}
    row = e.outbound_status(retry)
    assert (row["status"], row["attempt_count"], row["next_attempt_after"]) == (
        "pending", 1, "2030-06-01T10:00:00+00:00")
    assert (row["last_error_class"], row["last_error_detail"], row["last_transport"]) == (
        "timeout", "no answer", "http")
    with pytest.raises(ValueError) as refused:  # pending now: no report applies
        e.mark_transport_failed(retry, "", "", "", PAST)
    assert str(refused.value) == "outbound_invalid_transition"

    spent = node.enqueue(b"spent", max_attempts=1)
    expired = node.enqueue(b"expired", ttl_seconds=1, max_attempts=5)
    e.claim_pending_outbound(10, 60, "w")
    time.sleep(1.1)  # the lifetime runs out on the engine's wall clock, which no test drives
    with pytest.raises(ValueError) as refused:
        e.mark_transport_failed(spent, "", "", "", "2026-05-01T12:00")
    assert str(refused.value).startswith("next_attempt_after_rfc3339 parse: ")
    assert e.outbound_status(spent)["status"] == "sending"  # the bad time changed nothing
    for qid, reason in ((spent, "max_attempts"), (expired, "ttl_expired")):
        assert e.mark_transport_failed(qid, "", "", "", PAST) == {"outcome": "abandoned",
                                                                 "attempt": None}
        row = e.outbound_status(qid)
        assert (row["status"], row["abandoned_reason"]) == ("abandoned", reason)
        assert row["abandoned_at"] is not None and row["claimed_by"] is None


def test_unknown_rows_and_hashes(node):
    e = node.e
    uuid_text = "00000000-0000-4000-8000-000000000000"
    assert e.outbound_status(uuid_text) is None
    for call in (lambda: e.mark_transport_delivered(uuid_text, "t"),
                 lambda: e.mark_ack_received(uuid_text, b"a")):
        with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
            call()
    # PostgreSQL compares ids as UUIDs: other text fails there, and is just unknown elsewhere.
    if node.store.kind == "postgres":
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            e.outbound_status("not-a-uuid")
    else:
        assert e.outbound_status("not-a-uuid") is None
    for size in (31, 33):
        with pytest.raises(ValueError) as refused:
            e.match_ack_to_outbound(b"\0" * size)
        assert str(refused.value) == f"in_reply_to_sha256 must be 32 bytes, got {size}"
    with pytest.raises(TypeError):
        e.match_ack_to_outbound("00" * 32)
    with pytest.raises(TypeError):
        e.mark_ack_received(uuid_text, bytearray(b"a"))
    e.close_blocking()
    with pytest.raises(p.EngineClosed):  # the engine check comes before the length check
        e.match_ack_to_outbound(b"\0")


def test_threads_claiming_at_once_never_share_a_row(node):
    ids = {node.enqueue(str(i).encode()) for i in range(60)}
    claimed, errors = [], []

    def worker(name):
        try:
            while True:
                rows = node.e.claim_pending_outbound(3, 60, name)
                if not rows:
                    return
                claimed.extend(row["queue_id"] for row in rows)
        except Exception as failure:  # noqa: BLE001 - collected for the assertion
            errors.append(failure)

    threads = [threading.Thread(target=worker, args=(f"w{i}",)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(claimed) == sorted(ids)


CHILD = textwrap.dedent("""
    import os, sys, time
    import fenra_persist as p
    e = p.Engine(sys.argv[1], "child-signer")
    rows = e.claim_pending_outbound(100, 2, "child")
    print(len(rows), flush=True)
    time.sleep(600)  # a dispatcher that hangs holding its claims, until it is killed
""")


@pytest.mark.parametrize("node", ["file", "postgres"], indirect=True)
def test_rows_a_killed_dispatcher_claimed_come_back_through_the_sweep(node, tmp_path):
    ids = {node.enqueue(str(i).encode()) for i in range(5)}
    child = subprocess.Popen([sys.executable, "-c", CHILD, node.store.dsn], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=pythonpath_env(),
                             cwd=tmp_path)
    try:
        assert child.stdout.readline().strip() == "5"
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
    assert node.e.claim_pending_outbound(100, 60, "parent") == []
    assert node.e.sweep_expired_claims() == 0  # the child's lease still runs
    time.sleep(2.2)  # and runs out on the engine's wall clock
    assert node.e.sweep_expired_claims() == 5
    back = node.e.claim_pending_outbound(100, 60, "parent")
    assert {row["queue_id"] for row in back} == ids
    assert {row["attempt_count"] for row in back} == {2}
    with pytest.raises(TypeError):
        node.e.sweep_expired_claims(1)
