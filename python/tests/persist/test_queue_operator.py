"""The outbound queue's operator surface on a SQLite file, SQLite in memory and PostgreSQL: the
filtered listing, cancel, replay of abandoned rows and replay resolution, and the time-to-live
and acknowledgement sweeps over rows the test writes already past their bounds (a row's times
are set past the engine, so nothing waits for a clock); threads racing one row leave it in one
state."""

import datetime
import json
import subprocess
import sys
import textwrap
import threading

import pytest

import fenra_persist as p
from conftest import pythonpath_env, refused_open_and_closed
from test_queue_doors import Node, node  # noqa: F401 - the three-store fixture
from test_two_nodes_community_blob import signed_record_of

SIGNATURES = [
    ("list_outbound", "($self, limit=100, status=None, destination_key_id=None, "
     "sender_key_id=None, message_type=None, enqueued_after_rfc3339=None)"),
    ("cancel_outbound", "($self, queue_id)"),
    ("replay_abandoned", "($self, queue_id)"),
    ("mark_replay_resolved", "($self, queue_id)"),
    ("sweep_ttl_expired", "($self)"),
    ("sweep_ack_timeouts", "($self)"),
]
LONG_AGO = "2020-01-01T00:00:00+00:00"
UNKNOWN = "00000000-0000-4000-8000-000000000000"
ACK_DETAIL = "no ACK before ack_timeout_seconds expired"


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    method = getattr(p.Engine, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.strip()


def utc(text):
    assert text.endswith("+00:00")
    return datetime.datetime.fromisoformat(text)


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def set_columns(node, qid, **columns):
    """Writes row columns past the engine (a SQLite file or PostgreSQL): times already past."""
    def value(v):
        if v is None or isinstance(v, bool):
            return {None: "NULL", True: "TRUE", False: "FALSE"}[v]
        return str(v) if isinstance(v, int) else f"'{v}'"
    assignments = ", ".join(f"{k} = {value(v)}" for k, v in columns.items())
    node.store.run(f"UPDATE {node.store.table('edge_outbound_queue')} SET {assignments} "
                   f"WHERE queue_id = '{qid}'")


PEER = textwrap.dedent("""
    import sys
    import fenra_persist as p
    seeds = sys.argv[2]
    e = p.Engine("sqlite:///" + sys.argv[1], "peer-signer", local_key_id="peer",
                 local_key_path=seeds + "/ed", local_pqc_key_id="peer-pqc",
                 local_pqc_key_path=seeds + "/pq")
    print(e.register_self_federation_key("node", "ref:peer"), flush=True)
    e.close_blocking()
""")


def peer_key(node, tmp_path):
    """A second federation key admitted into the node: the own hybrid key of an engine in
    another process (a process hosts one engine)."""
    seeds = tmp_path / "peer"
    seeds.mkdir()
    (seeds / "ed").write_bytes(bytes(range(1, 33)))
    (seeds / "pq").write_bytes(bytes.fromhex("3c" * 32))
    db = seeds / "peer.db"
    done = subprocess.run([sys.executable, "-c", PEER, str(db), str(seeds)], capture_output=True,
                          text=True, env=pythonpath_env(), cwd=seeds, timeout=60, check=True)
    key_id = done.stdout.strip()
    node.e.register_federation_key(json.dumps(signed_record_of(db, key_id)))
    return key_id


def ids(rows):
    return [row["queue_id"] for row in rows]


def test_listing_filters_combine_and_come_oldest_first(node, tmp_path):
    e, me = node.e, node.me
    peer = peer_key(node, tmp_path)
    a = node.enqueue(b"a")
    b = node.enqueue(b"b", sender_key_id=peer, message_type="ack")
    c = node.enqueue(b"c", destination_key_id=peer)
    d = node.enqueue(b"d", sender_key_id=peer)
    e.cancel_outbound(d)
    order = [a, b, c, d]
    assert ids(e.list_outbound()) == order
    assert list(e.list_outbound(1)[0]) == list(e.outbound_status(a))
    assert e.list_outbound(0) == []
    assert ids(e.list_outbound(limit=2)) == [a, b]
    cases = [
        (dict(status="pending"), [a, b, c]),
        (dict(status="abandoned"), [d]),
        (dict(status="sending"), []),
        (dict(sender_key_id=peer), [b, d]),
        (dict(status="abandoned", sender_key_id=peer), [d]),
        (dict(status="abandoned", sender_key_id=me), []),
        (dict(destination_key_id=peer), [c]),
        (dict(destination_key_id=me, sender_key_id=me), [a]),
        (dict(message_type="ack"), [b]),
        (dict(message_type="ack", sender_key_id=me), []),
        (dict(destination_key_id=""), []),  # a present empty value, not an absent one
        (dict(message_type=""), []),
        (dict(status=None, sender_key_id=None, message_type=None), order),
    ]
    for filters, expected in cases:
        assert ids(e.list_outbound(**filters)) == expected, filters

    # The lower bound holds the row enqueued at it, in any offset or spelling of the zone.
    at = e.outbound_status(c)["enqueued_at"]
    whole, fraction = at[:19], at[19:-len("+00:00")]
    plus_two = (datetime.datetime.fromisoformat(whole) + datetime.timedelta(hours=2)).isoformat()
    for bound in (plus_two + fraction + "+02:00", whole + fraction + "Z",
                  whole.replace("T", " ") + fraction + "UTC",
                  whole.replace("T", "t") + fraction + "uTc", at):
        assert ids(e.list_outbound(enqueued_after_rfc3339=bound)) == [c, d], bound
    assert ids(e.list_outbound(enqueued_after_rfc3339=e.outbound_status(d)["enqueued_at"])) == [d]
    assert ids(e.list_outbound(2, "pending", None, None, None, LONG_AGO)) == [a, b]


def test_listing_limits(node):
    qids = [node.enqueue(str(i).encode()) for i in range(101)]
    assert ids(node.e.list_outbound()) == qids[:100]  # the default limit
    if node.store.kind == "postgres":  # a negative LIMIT is the database's to refuse
        with pytest.raises(RuntimeError) as refused:
            node.e.list_outbound(-1)
        assert str(refused.value) == "outbound_backend"
    else:  # SQLite reads it as no limit
        assert ids(node.e.list_outbound(-1)) == qids
    assert len(node.e.list_outbound(2 ** 63 - 1)) == 101


# (arguments, exception, text, note): wrong types are refused before the engine is looked at.
LISTING_TYPE_REFUSALS = [
    (dict(limit=None), TypeError, None, "limit"),
    (dict(limit=1.5), TypeError, "'float' object cannot be interpreted as an integer", "limit"),
    (dict(limit=2 ** 63), OverflowError, None, "limit"),
    (dict(status=1, enqueued_after_rfc3339=2), TypeError, None, "status"),
    (dict(destination_key_id=b"me"), TypeError, None, "destination_key_id"),
    (dict(sender_key_id=["me"]), TypeError, None, "sender_key_id"),
    (dict(message_type=1), TypeError, None, "message_type"),
    (dict(status="Pending", enqueued_after_rfc3339=1), TypeError, None,
     "enqueued_after_rfc3339"),
]


@pytest.mark.parametrize("kwargs, exc, text, note", LISTING_TYPE_REFUSALS)
def test_listing_argument_types(node, kwargs, exc, text, note):
    qid = node.enqueue()
    with pytest.raises(exc) as refused:
        node.e.list_outbound(**kwargs)
    assert type(refused.value) is exc
    assert ids(node.e.list_outbound()) == [qid]
    refused_open_and_closed(node.e, "list_outbound", (), kwargs, exc, text, note)


# Values refused after the engine check: the status word before the time.
LISTING_VALUE_REFUSALS = [
    (dict(status="Pending"), "unknown status: Pending"),
    (dict(status="awaiting-ack"), "unknown status: awaiting-ack"),
    (dict(status=""), "unknown status: "),
    (dict(status="pending "), "unknown status: pending "),
    (dict(status="bogus", enqueued_after_rfc3339="junk"), "unknown status: bogus"),
    (dict(enqueued_after_rfc3339="2026-05-01"),
     "enqueued_after_rfc3339 parse: premature end of input"),
    (dict(enqueued_after_rfc3339="2026-05-01T00:00:00+24:00"),
     "enqueued_after_rfc3339 parse: input is out of range"),
    (dict(enqueued_after_rfc3339="2026-05-01T00:00:00Z later"),
     "enqueued_after_rfc3339 parse: trailing input"),
    (dict(enqueued_after_rfc3339="2026-05-01X00:00:00Z"),
     "enqueued_after_rfc3339 parse: input contains invalid characters"),
    (dict(enqueued_after_rfc3339="2026-02-30T00:00:00Z"),
     "enqueued_after_rfc3339 parse: input is out of range"),
]


@pytest.mark.parametrize("kwargs, text", LISTING_VALUE_REFUSALS)
def test_listing_values(node, kwargs, text):
    qid = node.enqueue()
    with pytest.raises(ValueError) as refused:
        node.e.list_outbound(**kwargs)
    assert type(refused.value) is ValueError and str(refused.value) == text
    assert ids(node.e.list_outbound()) == [qid]
    node.e.close()
    with pytest.raises(p.EngineClosed):
        node.e.list_outbound(**kwargs)


def test_cancel_replay_and_resolution_move_only_unsettled_rows(node):
    e = node.e
    failed = node.enqueue(b"failed")
    e.claim_pending_outbound(10, 60, "w")
    e.mark_transport_failed(failed, "timeout", "no answer", "http", LONG_AGO)
    [claimed] = e.claim_pending_outbound(10, 60, "w")  # due again at once
    assert claimed["queue_id"] == failed
    e.mark_transport_failed(failed, "timeout", "still none", "lora", "2099-01-01T00:00:00Z")
    sending = node.enqueue(b"sending")
    e.claim_pending_outbound(10, 60, "w")
    pending = node.enqueue(b"pending")

    before = {q: e.outbound_status(q) for q in (pending, failed, sending)}
    for qid in (pending, failed, sending):
        assert e.cancel_outbound(qid) is None
        row = e.outbound_status(qid)
        assert (row["status"], row["abandoned_reason"]) == ("abandoned", "operator_cancel")
        assert row["claimed_until"] is None and row["claimed_by"] is None
        assert row["abandoned_at"] is not None
        kept = {k: v for k, v in before[qid].items() if k not in (
            "status", "abandoned_at", "abandoned_reason", "claimed_until", "claimed_by")}
        assert {k: row[k] for k in kept} == kept
    first = e.outbound_status(sending)
    e.cancel_outbound(sending)  # already abandoned: its first cancel stands
    assert e.outbound_status(sending) == first
    assert e.cancel_outbound(UNKNOWN) is None

    start = now()
    assert e.replay_abandoned(failed) is None
    row = e.outbound_status(failed)
    assert (row["status"], row["attempt_count"]) == ("pending", 0)
    assert [row[k] for k in ("abandoned_at", "abandoned_reason", "last_error_class",
                             "last_error_detail")] == [None] * 4
    assert start - datetime.timedelta(seconds=1) <= utc(row["next_attempt_after"]) <= now()
    for k in ("enqueued_at", "ttl_seconds", "max_attempts", "last_attempt_at", "last_transport"):
        assert row[k] == before[failed][k], k
    [again] = e.claim_pending_outbound(10, 60, "w2")  # the fresh budget is claimable at once
    assert (again["queue_id"], again["attempt_count"]) == (failed, 1)

    for qid in (failed, UNKNOWN):  # sending now, and no row at all
        with pytest.raises(ValueError) as refused:
            e.replay_abandoned(qid)
        assert str(refused.value) == "outbound_invalid_transition"
    assert e.outbound_status(failed)["status"] == "sending"

    assert e.mark_replay_resolved(failed) is None
    row = e.outbound_status(failed)
    assert row["status"] == "delivered" and row["delivered_at"] is not None
    assert row["claimed_until"] is None and row["claimed_by"] is None
    assert row["attempt_count"] == 1
    assert row["ack_received_at"] is None and row["ack_envelope_bytes"] is None
    for qid in (failed, pending, UNKNOWN):  # delivered, abandoned: left as they are
        settled = e.outbound_status(qid)
        assert e.mark_replay_resolved(qid) is None
        assert e.outbound_status(qid) == settled
    fresh = node.enqueue(b"fresh")
    e.mark_replay_resolved(fresh)
    assert e.outbound_status(fresh)["status"] == "delivered"
    e.cancel_outbound(fresh)
    assert e.outbound_status(fresh)["status"] == "delivered"


@pytest.mark.parametrize("name", ["cancel_outbound", "replay_abandoned",
                                  "mark_replay_resolved"])
def test_action_arguments(node, name):
    qid = node.enqueue()
    method = getattr(node.e, name)
    with pytest.raises(TypeError):
        method()
    with pytest.raises(TypeError):
        method(qid, qid)
    refused_open_and_closed(node.e, name, (b"qid",), {}, TypeError, None, "queue_id")
    with pytest.raises(p.EngineClosed):
        method(qid)


@pytest.mark.parametrize("name", ["cancel_outbound", "mark_replay_resolved"])
def test_ids_that_postgres_cannot_cast(node, name):
    if node.store.kind == "postgres":  # ids are UUIDs there; other text fails the statement
        with pytest.raises(RuntimeError) as refused:
            getattr(node.e, name)("not-a-uuid")
        assert str(refused.value) == "outbound_backend"
    else:
        assert getattr(node.e, name)("not-a-uuid") is None
    assert node.e.outbound_status(node.enqueue())["status"] == "pending"


def test_sweeps_of_a_queue_with_nothing_due(node):
    e = node.e
    assert (e.sweep_ttl_expired(), e.sweep_ack_timeouts()) == (0, 0)
    delivered, abandoned = node.enqueue(b"d"), node.enqueue(b"a")
    e.mark_replay_resolved(delivered)
    e.cancel_outbound(abandoned)
    waiting = node.enqueue(b"w", requires_ack=True, ack_timeout_seconds=3600)
    e.claim_pending_outbound(10, 60, "w")
    e.mark_transport_delivered(waiting, "http")
    rows = e.list_outbound()
    assert (e.sweep_ttl_expired(), e.sweep_ack_timeouts()) == (0, 0)
    assert e.list_outbound() == rows
    for name in ("sweep_ttl_expired", "sweep_ack_timeouts"):
        with pytest.raises(TypeError):
            getattr(e, name)(1)
    e.close()
    for name in ("sweep_ttl_expired", "sweep_ack_timeouts"):
        with pytest.raises(p.EngineClosed):
            getattr(e, name)()


@pytest.mark.parametrize("node", ["file", "postgres"], indirect=True)
def test_ttl_sweep_abandons_unfinished_rows_past_their_lifetime(node):
    e = node.e
    sending = node.enqueue(b"sending")
    failed = node.enqueue(b"failed", max_attempts=5)
    waiting = node.enqueue(b"waiting", requires_ack=True, ack_timeout_seconds=3600)
    e.claim_pending_outbound(10, 60, "w")
    e.mark_transport_failed(failed, "refused", "peer said no", "http", "2099-01-01T00:00:00Z")
    e.mark_transport_delivered(waiting, "lora")
    pending = node.enqueue(b"pending")
    fresh = node.enqueue(b"fresh")
    settled = [node.enqueue(b"delivered"), node.enqueue(b"abandoned")]
    e.mark_replay_resolved(settled[0])
    e.cancel_outbound(settled[1])
    for qid in (pending, sending, failed, waiting, *settled):
        set_columns(node, qid, enqueued_at=LONG_AGO)
    # A row whose stored enqueue time is not RFC 3339 counts as just queued.
    if node.store.kind == "file":
        odd = node.enqueue(b"odd", ttl_seconds=1)
        set_columns(node, odd, enqueued_at="yesterday")
    before = {row["queue_id"]: row for row in e.list_outbound()}

    start = now()
    assert e.sweep_ttl_expired() == 4
    for qid in (pending, sending, failed, waiting):
        row = e.outbound_status(qid)
        assert (row["status"], row["abandoned_reason"]) == ("abandoned", "ttl_expired"), qid
        assert row["claimed_until"] is None and row["claimed_by"] is None
        assert start - datetime.timedelta(seconds=1) <= utc(row["abandoned_at"]) <= now()
        for k in ("last_error_class", "last_error_detail", "attempt_count",
                  "next_attempt_after", "transport_delivered_at"):
            assert row[k] == before[qid][k], (qid, k)
    assert e.outbound_status(failed)["last_error_class"] == "refused"
    for qid in (fresh, *settled):
        assert e.outbound_status(qid) == before[qid]
    if node.store.kind == "file":
        assert e.outbound_status(odd)["status"] == "pending"
    with pytest.raises(ValueError) as refused:  # the sender's late report finds no sending row
        e.mark_transport_delivered(pending, "http")
    assert str(refused.value) == "outbound_invalid_transition"
    assert e.sweep_ttl_expired() == 0


@pytest.mark.parametrize("node", ["file", "postgres"], indirect=True)
def test_ack_sweep_retries_or_abandons_rows_past_their_deadline(node):
    e = node.e
    made = {}
    for name, changes in (("retry1", {}), ("retry2", {}), ("spent", dict(max_attempts=1)),
                          ("old", {}), ("no_deadline", {}), ("in_time", {})):
        made[name] = node.enqueue(name.encode(), requires_ack=True, ack_timeout_seconds=30,
                                  **changes)
    e.claim_pending_outbound(10, 60, "w")
    for qid in made.values():
        e.mark_transport_delivered(qid, "http")
    for name in ("retry1", "retry2", "spent", "old", "no_deadline"):
        set_columns(node, made[name], transport_delivered_at=LONG_AGO)
    set_columns(node, made["old"], enqueued_at=LONG_AGO)
    set_columns(node, made["no_deadline"], requires_ack=False, ack_timeout_seconds=None)
    before = {row["queue_id"]: row for row in e.list_outbound()}

    start = now()
    assert e.sweep_ack_timeouts() == 4
    end = now()
    for name in ("retry1", "retry2"):
        row = e.outbound_status(made[name])
        assert row["status"] == "pending" and row["attempt_count"] == 1
        due = utc(row["next_attempt_after"]) - datetime.timedelta(seconds=60)
        assert start - datetime.timedelta(seconds=1) <= due <= end
        assert (row["last_error_class"], row["last_error_detail"]) == ("ack_timeout", ACK_DETAIL)
        assert row["abandoned_at"] is None
    for name, reason in (("spent", "max_attempts"), ("old", "ttl_expired")):
        row = e.outbound_status(made[name])
        assert (row["status"], row["abandoned_reason"]) == ("abandoned", reason)
        assert (row["last_error_class"], row["last_error_detail"]) == ("ack_timeout", ACK_DETAIL)
        assert start - datetime.timedelta(seconds=1) <= utc(row["abandoned_at"]) <= end
    for name in ("retry1", "spent", "old"):
        row = e.outbound_status(made[name])
        for k in ("attempt_count", "transport_delivered_at", "delivered_at", "last_transport",
                  "claimed_until", "claimed_by"):
            assert row[k] == before[made[name]][k], (name, k)
    for name in ("no_deadline", "in_time"):
        assert e.outbound_status(made[name]) == before[made[name]]
    assert e.match_ack_to_outbound(before[made["retry1"]]["body_sha256"]) is None
    assert e.sweep_ack_timeouts() == 0
    # The row with no deadline ends only by its lifetime.
    set_columns(node, made["no_deadline"], enqueued_at=LONG_AGO)
    assert e.sweep_ttl_expired() == 1


@pytest.mark.parametrize("node", ["file", "postgres"], indirect=True)
def test_a_lifetime_beyond_any_clock_does_not_stop_the_sweeps(node):
    """One row with the largest time-to-live and deadline is judged like any other (never past
    its lifetime), so it cannot make every later sweep fail."""
    e = node.e
    rows = {name: node.enqueue(name.encode(), requires_ack=True, ack_timeout_seconds=30)
            for name in ("short", "long", "long_wait")}
    e.claim_pending_outbound(10, 60, "w")
    for qid in rows.values():
        e.mark_transport_delivered(qid, "http")
        set_columns(node, qid, transport_delivered_at=LONG_AGO, enqueued_at=LONG_AGO)
    set_columns(node, rows["long"], ttl_seconds=2 ** 63 - 1)
    set_columns(node, rows["long_wait"], ttl_seconds=2 ** 63 - 1, ack_timeout_seconds=2 ** 63 - 1)
    assert e.sweep_ack_timeouts() == 2
    assert [e.outbound_status(rows[n])["status"] for n in ("short", "long", "long_wait")] == [
        "abandoned", "pending", "awaiting_ack"]
    assert e.sweep_ttl_expired() == 0


def test_threads_racing_one_row_leave_it_in_one_state(node):
    """A claim, a cancel and a replay resolution of each row at once: whichever lands first
    decides; the row ends abandoned or delivered, never a mix of both."""
    e = node.e
    rounds = 20
    outcomes = []
    for i in range(rounds):
        qid = node.enqueue(f"race {i}".encode())
        start = threading.Barrier(3)
        claimed, errors = [], []

        def run(call):
            start.wait()
            try:
                claimed.extend(call() or [])
            except Exception as failure:  # noqa: BLE001 - collected for the assertion
                errors.append(failure)

        calls = (lambda: e.claim_pending_outbound(1, 60, "racer"),
                 lambda: e.cancel_outbound(qid), lambda: e.mark_replay_resolved(qid))
        threads = [threading.Thread(target=run, args=(c,)) for c in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        row = e.outbound_status(qid)
        assert row["claimed_until"] is None and row["claimed_by"] is None
        if row["status"] == "abandoned":
            assert row["abandoned_reason"] == "operator_cancel" and row["delivered_at"] is None
        else:
            assert row["status"] == "delivered"
            assert row["abandoned_at"] is None and row["abandoned_reason"] is None
        assert [c["queue_id"] for c in claimed] in ([], [qid])
        assert row["attempt_count"] == len(claimed)
        outcomes.append(row["status"])
    assert e.list_outbound(status="pending") == e.list_outbound(status="sending") == []
    assert len(e.list_outbound(status="abandoned")) + len(
        e.list_outbound(status="delivered")) == rounds
