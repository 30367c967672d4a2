"""Opaque events on the durable class from Python: `send_opaque_event` answers at once with the
handle of its queue row, and the row is delivered to a node that was stopped when the event was
sent once that node is back (the sender's queue on SQLite and on PostgreSQL), where each of two
subscribers of its kind is handed it once. The event's scope
is chosen from `active_community_id`, `in_family_context` and `self_scoped`, in that order, and
passes the recipient gate under each `cohort_scope_enforcement`."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import fenra_edge as fe
import fenra_persist as p
from conftest import TESTS_PATH, pythonpath_env
from ports import free_port
from test_edge_mesh_announce import identity_folder
from test_edge_opaque_events import scope_of, stranger  # noqa: F401 (a fixture)
from waits import wait_for_line

# The recipient node. "introduce": it makes itself and the sender known to each other and ends.
# Given its own key id instead, it is the same node again: it comes up with two subscribers of
# kind 7, says "up", and prints what each of them was handed once both were.
RECIPIENT = textwrap.dedent("""
    import json, pathlib, sys, threading
    import fenra_edge as fe
    import fenra_persist as p
    from test_edge_content_mesh import introduce
    from test_edge_mesh_announce import open_engine
    folder, port, sender, mode = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "introduce":
        engine, key = open_engine(folder, "b", "seed_files")
    else:  # the same node again, its key registered the first time
        engine = p.Engine("sqlite:///" + str(folder / "node.db"), "b-signer", local_key_id="b",
                          local_key_path=str(folder / "ed25519.seed"), local_pqc_key_id="b-pqc",
                          local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
        key = mode
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"key_id": key}
    if mode == "introduce":
        introduce(edge, sender, [])
    else:
        got, seen = ([], []), (threading.Event(), threading.Event())
        def subscriber(i):
            def on_event(who, kind, payload):
                got[i].append([who, kind, payload.hex()])
                seen[i].set()
            return edge.subscribe_opaque(7, on_event)
        subs = [subscriber(0), subscriber(1)]
        print("up", flush=True)
        out["arrived"] = all(event.wait(90) for event in seen)
        out["events"] = got
        for sub in subs:
            sub.unsubscribe()
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


def recipient(folder, port, sender, mode):
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(folder / "data")
    return subprocess.Popen([sys.executable, "-c", RECIPIENT, str(folder), str(port), sender,
                             mode], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finished(proc):
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr[-4000:]
    return json.loads(stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("dsn", ["file", "postgres"], indirect=True)
def test_an_event_to_a_stopped_node_is_delivered_once_it_is_back(data_dir, tmp_path, dsn):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    engine = p.Engine(dsn, "a-signer", local_key_id="a",
                      local_key_path=str(a / "ed25519.seed"), local_pqc_key_id="a-pqc",
                      local_pqc_key_path=str(a / "ml_dsa_65.seed"))
    key_a = engine.register_self_federation_key("node", "a")
    edge = fe.init_edge_runtime(engine, str(a / "identity"), listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    proc = None
    try:
        key_b = finished(recipient(b, port, key_a, "introduce"))["key_id"]
        # The recipient is down: the call still answers at once, with the row it queued.
        started = time.monotonic()
        handle = edge.send_opaque_event(key_b, 7, b"while you were out")
        assert time.monotonic() - started < 5
        row = engine.outbound_status(handle.queue_id)
        assert row["destination_key_id"] == key_b and row["message_type"] == "OpaqueEvent"
        assert row["status"] in ("pending", "sending"), row["status"]
        assert handle.is_acknowledged() is False
        proc = recipient(b, port, key_a, key_b)
        wait_for_line(proc, "up", 90, "the recipient back up")
        assert handle.await_ack(60000) is True
        assert engine.outbound_status(handle.queue_id)["status"] == "delivered"
        out = finished(proc)
        assert out["arrived"] is True
        # Each subscriber of the kind is handed the event, once.
        assert out["events"] == [[[key_a, 7, b"while you were out".hex()]]] * 2
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        edge.close()
        engine.close_blocking()


def node_engine(tmp_path, seeds):
    ed, pq = seeds
    return p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                    local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.fixture(params=["strict", "warn_only", "off"])
def gated(request, data_dir, tmp_path, seeds, stranger):  # noqa: F811
    """(engine, edge, stranger's key id, enforcement) of a node whose edge enforces the
    recipient gate as the parameter says."""
    engine = node_engine(tmp_path, seeds)
    engine.register_self_federation_key("node", "node")
    engine.register_federation_key(json.dumps({"record": stranger}))
    # A metadata row, for the peer's declared scope.
    engine.add_peer_record_json(json.dumps({
        "key_id": stranger["key_id"], "pubkey_ed25519_base64": stranger["pubkey_ed25519_base64"],
        "identity_type": "node"}))
    edge = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0",
                                cohort_scope_enforcement=request.param)
    yield engine, edge, stranger["key_id"], request.param
    edge.close()
    engine.close_blocking()


COHORT = {"kind": "cohort", "cohort_id": "alpha"}
FAMILY = {"kind": "family"}
SELF = {"kind": "self"}


def test_the_scope_comes_from_community_then_family_then_self_and_passes_the_gate(gated):
    engine, edge, far, enforcement = gated
    # (the recipient's declared scope, the audience arguments, the scope the envelope carries,
    # whether the recipient holds it). The stranger is never one of this node's own nodes.
    cases = [
        (COHORT, dict(active_community_id="alpha", in_family_context=True, self_scoped=True),
         COHORT, True),
        (FAMILY, dict(active_community_id="alpha", in_family_context=True), COHORT, False),
        (FAMILY, dict(in_family_context=True, self_scoped=True), FAMILY, True),
        (COHORT, dict(in_family_context=True), FAMILY, False),
        ({"kind": "cohort", "cohort_id": "Alpha"}, dict(active_community_id="alpha"), COHORT,
         False),
        (FAMILY, dict(self_scoped=True), SELF, False),
        (None, {}, None, True),
    ]
    for declared, audience, scope, held in cases:
        engine.update_peer_policy(far, json.dumps({"cohort_scope": declared} if declared else {}))
        if held or enforcement != "strict":
            handle = edge.send_opaque_event(far, 1, b"", **audience)
            assert scope_of(engine, handle) == scope, (audience, declared)
        else:
            with pytest.raises(RuntimeError) as refused:
                edge.send_opaque_event(far, 1, b"", **audience)
            assert str(refused.value).startswith("send_opaque_event: "), str(refused.value)
            assert "is not authorized for this scope (FenraEdge#48-A)" in str(refused.value)


def test_an_unknown_enforcement_word_is_refused(data_dir, tmp_path, seeds):
    engine = node_engine(tmp_path, seeds)
    try:
        with pytest.raises(ValueError, match='cohort_scope_enforcement must be one of "strict" '
                           r'\| "warn_only" \| "off", got "Strict"'):
            fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0",
                                 cohort_scope_enforcement="Strict")
    finally:
        engine.close_blocking()
