"""Opaque events from Python: `send_opaque_event` and the `DurableHandle` that follows its row in
the outbound queue, `subscribe_opaque` and the `SubscriptionHandle` that ends it, and
`opaque_subscriber_count`. On one edge: the handles' surfaces, the waits and the scope chosen
for an event. Across two processes on 127.0.0.1: events delivered, acknowledged by the queue,
handed to the subscriber's callable in order, and no longer once it unsubscribed."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import fenra_edge as fe
import fenra_persist as p
from conftest import TESTS_PATH, pythonpath_env, spins_while
from test_edge_mesh_announce import THIRD, free_port, identity_folder, open_engine
from waits import wait_for_line, wait_until


@pytest.fixture(scope="module")
def stranger(tmp_path_factory):
    """The signed key record of a node that never runs an edge: a recipient this node knows but
    no transport reaches."""
    tmp = tmp_path_factory.mktemp("stranger")
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp / "data")
    made = subprocess.run([sys.executable, "-c", THIRD, str(identity_folder(tmp / "c"))],
                          env=env, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr[-4000:]
    return json.loads(made.stdout.strip().splitlines()[-1])


@pytest.fixture
def node(data_dir, tmp_path, seeds, stranger):
    """(engine, edge, stranger's key id) of one node on 127.0.0.1 that knows the stranger's key;
    the engine and edge are closed after."""
    ed, pq = seeds
    engine = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer",
                      local_key_id="node", local_key_path=ed, local_pqc_key_id="node-pqc",
                      local_pqc_key_path=pq)
    engine.register_self_federation_key("node", "node")
    engine.register_federation_key(json.dumps({"record": stranger}))
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0")
    yield engine, edge, stranger["key_id"]
    edge.close()
    engine.close_blocking()


def test_the_handle_classes_come_only_from_the_edge():
    for cls in (fe.DurableHandle, fe.SubscriptionHandle):
        with pytest.raises(TypeError):
            cls()


def test_subscriptions_are_counted_and_end_once(node):
    _, edge, _ = node
    assert edge.opaque_subscriber_count() == 0
    first = edge.subscribe_opaque(7, lambda *event: None)
    second = edge.subscribe_opaque(4294967295, lambda *event: None)
    assert edge.opaque_subscriber_count() == 2
    assert isinstance(first.id, int) and first.id != second.id
    assert first.unsubscribe() is None
    assert first.unsubscribe() is None  # idempotent: the count falls once
    assert edge.opaque_subscriber_count() == 1
    # A block that raises ends its subscription and the exception goes on.
    with pytest.raises(KeyError):
        with edge.subscribe_opaque(7, print) as sub:
            assert isinstance(sub, fe.SubscriptionHandle)
            assert edge.opaque_subscriber_count() == 2
            raise KeyError("inside")
    assert edge.opaque_subscriber_count() == 1
    assert sub.__exit__(None, None, None) is False
    del second  # releasing the handle unsubscribes too
    assert edge.opaque_subscriber_count() == 0
    for callback in (None, 42):
        with pytest.raises(ValueError, match="^callback must be callable$"):
            edge.subscribe_opaque(7, callback)
    with pytest.raises(OverflowError):
        edge.subscribe_opaque(1 << 32, print)
    assert edge.opaque_subscriber_count() == 0


def test_a_subscription_outlives_nothing_of_its_edge(node):
    engine, edge, far = node
    sub = edge.subscribe_opaque(7, print)
    edge.close()  # the edge's end closes the channel: the drainer ends, unsubscribe only joins
    sub.unsubscribe()
    assert sub.id >= 1


@pytest.mark.alone  # a timing measurement: the machine to itself
def test_a_queued_event_is_followed_by_its_row(node):
    engine, edge, far = node
    handle = edge.send_opaque_event(far, 9, bytearray(b"\x01\x02"))
    assert isinstance(handle, fe.DurableHandle)
    assert handle.queue_id == handle.queue_id and isinstance(handle.queue_id, str)
    digest = handle.body_sha256()
    assert len(digest) == 64 and int(digest, 16) >= 0 and digest == handle.body_sha256()
    row = engine.outbound_status(handle.queue_id)
    assert row is not None and row["destination_key_id"] == far
    assert row["message_type"] == "OpaqueEvent"
    assert bytes(row["body_sha256"]).hex() == digest
    # Nobody can take the event: the row is never delivered.
    assert handle.is_acknowledged() is False
    started = time.monotonic()
    assert handle.await_ack(0) is False
    assert time.monotonic() - started < 0.5
    started = time.monotonic()
    assert handle.await_ack(300) is False
    assert 0.3 <= time.monotonic() - started < 1.5
    # The wait leaves the interpreter to other threads.
    assert spins_while(lambda: handle.await_ack(300)) > 1000
    with pytest.raises(TypeError):
        handle.await_ack()
    # The payload is bytes-like: bytes, bytearray or a sequence of byte values, never a str.
    listed = edge.send_opaque_event(far, 9, [1, 2])
    body = json.loads(bytes(engine.outbound_status(listed.queue_id)["envelope_bytes"]))["body"]
    assert body == {"kind": 9, "payload": [1, 2]}
    for bad, error in (("text", TypeError), ([1, "2"], TypeError), ([256], ValueError),
                       (7, TypeError)):
        with pytest.raises(error):
            edge.send_opaque_event(far, 9, bad)


def test_an_event_no_row_could_deliver_is_refused_and_queues_nothing(node, tmp_path):
    engine, edge, far = node
    own = engine.outbound_status(edge.send_opaque_event(far, 1, b"").queue_id)["sender_key_id"]

    def rows():
        with sqlite3.connect(tmp_path / "node.db") as db:
            return db.execute("SELECT COUNT(*) FROM edge_outbound_queue").fetchone()[0]
    before = rows()
    for recipient, scoped, text in [
        # A key this node's directory lacks: the queue's table refuses it, and the refusal
        # names the key.
        ("nobody-knows", {}, "send_opaque_event: persist error: enqueue_outbound: "
         "destination_key_id nobody-knows names no key record in this node's directory ("),
        # The node's own key: no transport carries it, scoped to the self cohort or not.
        (own, {}, "send_opaque_event: destination unreachable: %s is this node's own key: "
         "no transport delivers an event from a node to itself" % own),
        (own, {"self_scoped": True}, "send_opaque_event: destination unreachable: %s is this "
         "node's own key" % own),
    ]:
        with pytest.raises(RuntimeError) as refused:
            edge.send_opaque_event(recipient, 1, b"x", **scoped)
        assert str(refused.value).startswith(text), str(refused.value)
    assert rows() == before


def scope_of(engine, handle):
    row = engine.outbound_status(handle.queue_id)
    envelope = json.loads(bytes(row["envelope_bytes"]))
    return envelope.get("cohort_scope")


def test_the_event_scope_follows_the_audience(node):
    engine, edge, far = node
    # An unscoped send is direct: no scope on the envelope and no recipient gate.
    assert scope_of(engine, edge.send_opaque_event(far, 1, b"")) is None
    # Every scoped send passes the recipient gate first; a stranger declares no scope, so a
    # strict edge refuses it, naming the scope it chose.
    for kwargs, word in [
        (dict(active_community_id="alpha", in_family_context=True), 'cohort_id: "alpha"'),
        (dict(active_community_id=""), 'cohort_id: ""'),
        (dict(in_family_context=True, self_scoped=True), "Family"),
        (dict(self_scoped=True), "SelfOnly"),
    ]:
        with pytest.raises(RuntimeError) as refused:
            edge.send_opaque_event(far, 1, b"", **kwargs)
        text = str(refused.value)
        assert text.startswith("send_opaque_event: "), text
        assert word in text, (kwargs, text)
    with pytest.raises(TypeError):
        edge.send_opaque_event(far, 1, b"", in_family_context=None)


# The sending node: an opaque request first (it introduces each node's key to the other), then
# events; each is awaited to its acknowledgement, and the results printed as JSON. It says
# "sent" once the first events are acknowledged and goes on when its input says "go".
SENDER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_content_mesh import introduce
    from test_edge_mesh_announce import open_engine
    folder, port, target = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"key_id": key, "errors": []}
    introduce(edge, target, out["errors"])
    def send(kind, payload):
        handle = edge.send_opaque_event(target, kind, payload)
        return [handle.await_ack(20000), handle.is_acknowledged(), handle.await_ack(0)]
    out["first"] = [send(7, b"one"), send(7, b"two"), send(8, b"unheard"),
                    send(4294967295, b"")]
    print("sent", flush=True)
    assert sys.stdin.readline() == "go\\n"
    out["late"] = send(7, b"late")
    out["marker"] = send(4294967295, b"marker")
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


def start_sender(folder, port, target, tmp_path):
    """The SENDER process of node `folder`, sending to `target` listening on `port`."""
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-b")
    return subprocess.Popen([sys.executable, "-c", SENDER, str(folder), str(port), target],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_events_cross_to_the_subscribers_of_their_kind(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    engine, key_a = open_engine(a, "a", "seed_files")
    edge = fe.init_edge_runtime(engine, str(a / "identity"), listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    seven, last, lock = [], [], threading.Lock()
    threads = set()

    def on_seven(sender, kind, payload):
        threads.add(threading.get_ident())
        with lock:
            seven.append((sender, kind, payload))
        if payload == b"one":
            time.sleep(0.3)  # the next event waits for this call to return
        raise ValueError("every call raises; the drainer goes on")

    def on_last(sender, kind, payload):
        with lock:
            last.append((sender, kind, payload))
        return "ignored"

    sub_seven = edge.subscribe_opaque(7, on_seven)
    sub_last = edge.subscribe_opaque(4294967295, on_last)
    sender = start_sender(b, port, key_a, tmp_path)
    try:
        wait_for_line(sender, "sent", 90, "the first events acknowledged")
        wait_until(lambda: len(seven) == 2 and len(last) == 1, 30,
                   lambda: "the first events handed over: %s" % ((seven, last),))
        sub_seven.unsubscribe()
        assert edge.opaque_subscriber_count() == 1
        sender.stdin.write("go\n")
        sender.stdin.flush()
        wait_until(lambda: len(last) == 2, 30, lambda: "the marker handed over: %s" % last)
        # "late" must never reach the callable that unsubscribed: no event marks a call that
        # does not come, so the check gives it a short while past the marker, which the
        # sender's own ending overlaps.
        quiet_until = time.monotonic() + 0.5
        stdout, stderr = sender.communicate(timeout=60)
        time.sleep(max(0.0, quiet_until - time.monotonic()))
        assert sender.returncode == 0, stderr[-4000:]
        out = json.loads(stdout.strip().splitlines()[-1])
        # Every event was handed over: its row reads delivered, at once and by waiting.
        assert out["first"] == [[True, True, True]] * 4, out
        assert out["late"] == [True, True, True] and out["marker"] == [True, True, True], out
        key_b = out["key_id"]
        assert seven == [(key_b, 7, b"one"), (key_b, 7, b"two")]  # in order, once each
        assert last == [(key_b, 4294967295, b""), (key_b, 4294967295, b"marker")]
        assert len(threads) == 1 and threading.get_ident() not in threads
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.communicate()
        sub_last.unsubscribe()
        edge.close()
        engine.close_blocking()
