"""Fan-out of received opaque events: two callables subscribed to one kind on the receiving edge
each get every event of that kind once, in order, and an event of a kind nobody follows reaches
neither. Across two processes on 127.0.0.1."""

import json
import threading

import fenra_edge as fe
from test_edge_mesh_announce import free_port, identity_folder, open_engine
from test_edge_opaque_events import start_sender
from waits import wait_for_line, wait_until


def test_two_subscribers_of_one_kind_each_get_every_event_once(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    engine, key_a = open_engine(a, "a", "seed_files")
    edge = fe.init_edge_runtime(engine, str(a / "identity"), listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    lock = threading.Lock()
    heard = {"first": [], "second": [], "last": []}

    def recorder(name):
        def record(sender, kind, payload):
            with lock:
                heard[name].append((sender, kind, payload))
        return record

    subs = [edge.subscribe_opaque(7, recorder("first")),
            edge.subscribe_opaque(7, recorder("second")),
            edge.subscribe_opaque(4294967295, recorder("last"))]
    assert edge.opaque_subscriber_count() == 3
    sender = start_sender(b, port, key_a, tmp_path)
    try:
        wait_for_line(sender, "sent", 90, "the first events acknowledged")
        sender.stdin.write("go\n")
        sender.stdin.flush()
        # The kind-7 "late" event was sent before the marker; both callables have it once the
        # marker is in.
        wait_until(lambda: len(heard["last"]) == 2 and len(heard["first"]) == 3
                   and len(heard["second"]) == 3, 60, lambda: "handed over: %s" % heard)
        stdout, stderr = sender.communicate(timeout=60)
        assert sender.returncode == 0, stderr[-4000:]
        key_b = json.loads(stdout.strip().splitlines()[-1])["key_id"]
        seven = [(7, b"one"), (7, b"two"), (7, b"late")]
        with lock:
            for name in ("first", "second"):
                assert [(kind, payload) for _, kind, payload in heard[name]] == seven, heard
                assert {s for s, _, _ in heard[name]} == {key_b}
            # The kind-8 event reached no kind-7 subscriber (nor the other one).
            assert [(kind, payload) for _, kind, payload in heard["last"]] == [
                (4294967295, b""), (4294967295, b"marker")]
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.communicate()
        for sub in subs:
            sub.unsubscribe()
        edge.close()
        engine.close_blocking()
