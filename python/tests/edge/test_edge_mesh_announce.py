"""Two edges from `init_edge_runtime` on 127.0.0.1, in two processes (a process hosts one
engine), the second dialling the first. The nodes know nothing of each other: each learns the
other's destination from its signed announce, the request introduces the caller's key record to
the first node's first-contact gate, and the answer introduces the first node's record back, so
an opaque request and its answer cross the mesh and both directories end up holding both keys.
Over the same pair: a raising Python handler is answered with the 500 payload, a waiting request
leaves the interpreter to other threads, and `start_replication` brings over a key row that only
the first node held."""

import json
import subprocess
import sys
import textwrap
import time
import os

import pytest

import fenra_edge as fe
import fenra_persist as p
from conftest import TESTS_PATH, pythonpath_env
from ports import free_port  # noqa: F401 (re-exported)
from waits import wait_for_line

# The dialling node. It registers its own key, says "ready" on stdout, waits for "go" on stdin,
# and prints the (status, payload) of its request, retried while the first node's announce has
# not reached it yet, and whether its directory learnt the first node's key from the answer; then
# the answers to a raising and a slow handler, and whether replication brought the third key over.
CALLER = textwrap.dedent("""
    import json, os, pathlib, sys, threading, time
    import fenra_edge as fe
    import fenra_persist as p
    from test_edge_mesh_announce import open_engine
    from waits import wait_until
    folder, port, target = pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    engine, key = open_engine(folder, "b", sys.argv[4])
    assert engine.lookup_public_key(target) is None
    print("ready", flush=True)
    assert sys.stdin.readline() == "go\\n"
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"key_id": key, "errors": []}
    def answered():
        try:
            status, payload = edge.send_opaque_request(target, 41, b"ping", timeout_ms=3000)
            out["answer"] = [status, payload.hex()]
            return True
        except Exception as failed:
            out["errors"].append(str(failed))
            return False
    wait_until(answered, 30, lambda: "an answer to the first request; %s" % out["errors"][-5:])
    out["knows_target"] = engine.lookup_public_key(target) is not None
    status, payload = edge.send_opaque_request(target, 42, b"boom", timeout_ms=10000)
    out["raised"] = [status, payload.decode()]
    # The first node's handler of kind 43 takes a second: this thread's wait must leave the
    # interpreter to the counting thread.
    ticks, stop = [], threading.Event()
    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        out["slow"] = edge.send_opaque_request(target, 43, b"", timeout_ms=10000)[0]
    finally:
        stop.set()
        counter.join()
    out["ticks_while_waiting"] = len(ticks)
    # A key row only the first node holds reaches this one through replication alone.
    third = sys.argv[5]
    out["third_before"] = engine.lookup_public_key(third) is not None
    handle = edge.start_replication([(target, "key")], cadence_seconds=1)
    def replicated():
        handle.kick("key")
        return engine.lookup_public_key(third) is not None
    wait_until(replicated, 30, "the third key replicated", interval=0.2)
    out["third_after"] = engine.lookup_public_key(third) is not None
    handle.stop()
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


# A third node that never runs an edge: it registers its key and prints the signed record.
THIRD = textwrap.dedent("""
    import pathlib, sys
    from test_edge_mesh_announce import open_engine
    engine, key = open_engine(pathlib.Path(sys.argv[1]), "c", "seed_files")
    print(engine.lookup_public_key(key))
    engine.close_blocking()
""")


# The ways a node's engine is given its identity: a pair of seed files under names of the
# caller's choosing; a keystore folder and alias; the same keystore reopened with the node's
# federation key id as the engine's signing key id (as a node that already knows its key id
# opens it), which must not be formatted into a longer id a second time.
PATHS = ("seed_files", "identity_dir", "identity_dir_named_by_key_id")


def open_engine(folder, name, path):
    """The engine and the key id it registered for itself."""
    dsn = "sqlite:///" + str(folder / "node.db")
    if path.startswith("identity_dir"):
        keys = dict(identity_dir=str(folder / "keys"), keystore_alias=name)
        engine = p.Engine(dsn, name, create_identity_if_missing=True, **keys)
        key_id = engine.register_self_federation_key("node", name)
        if path == "identity_dir":
            return engine, key_id
        engine.close_blocking()
        return p.Engine(dsn, key_id, **keys), key_id
    engine = p.Engine(dsn, name + "-signer", local_key_id=name,
                      local_key_path=str(folder / "ed25519.seed"), local_pqc_key_id=name + "-pqc",
                      local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
    return engine, engine.register_self_federation_key("node", name)


def identity_folder(folder):
    folder.mkdir(parents=True)
    (folder / "ed25519.seed").write_bytes(os.urandom(32))
    (folder / "ml_dsa_65.seed").write_bytes(os.urandom(32))
    return folder


@pytest.mark.parametrize("path", PATHS)
def test_two_edges_find_each_other_by_announce_and_exchange_a_request(data_dir, tmp_path, path):
    # Each side reaches the other under the key id its engine registered: the announce must
    # carry exactly that id, whichever way the engine was given its identity.
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-c")
    third = subprocess.run([sys.executable, "-c", THIRD, str(identity_folder(tmp_path / "c"))],
                           env=env, capture_output=True, text=True, timeout=120)
    assert third.returncode == 0, third.stderr[-4000:]
    record = third.stdout.strip().splitlines()[-1]
    key_c = json.loads(record)["key_id"]
    engine, key_a = open_engine(a, "a", path)
    engine.register_federation_key(json.dumps({"record": json.loads(record)}))
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-b")
    caller = subprocess.Popen([sys.executable, "-c", CALLER, str(b), str(port), key_a, path,
                               key_c],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    edge = serving = None
    try:
        wait_for_line(caller, "ready", 60, "the dialling node's engine open")
        edge = fe.init_edge_runtime(engine, str(a / "identity"),
                                    listen_addr="127.0.0.1:%d" % port)
        seen = []
        edge.register_opaque_handler(
            41, lambda sender, payload: seen.append((sender, payload)) or (201, payload[::-1]))

        def raising(sender, payload):
            raise KeyError(payload)
        edge.register_opaque_handler(42, raising)
        edge.register_opaque_handler(43, lambda sender, payload: time.sleep(1.0) or (200, b""))
        # This node answers the other's replication rounds; it pulls from nobody.
        serving = edge.start_replication([])
        caller.stdin.write("go\n")
        caller.stdin.flush()
        stdout, stderr = caller.communicate(timeout=120)
        assert caller.returncode == 0, stderr[-4000:]
        out = json.loads(stdout.strip().splitlines()[-1])
        assert out.get("answer") == [201, b"gnip".hex()], (out, stderr[-4000:])
        # The request came attributed to, and signed by, the dialling node's own key id.
        assert seen == [(out["key_id"], b"ping")]
        # Each side now holds the other's key: the request's record and the answer's introduction.
        assert engine.lookup_public_key(out["key_id"]) is not None
        assert out["knows_target"] is True
        # A handler that raises is answered with the 500 payload; the edge goes on serving.
        assert out["raised"] == [500, "handler raised"], out
        assert out["slow"] == 200 and out["ticks_while_waiting"] >= 20, out
        assert (out["third_before"], out["third_after"]) == (False, True), out
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.communicate()
        if edge is not None:
            if serving is not None:
                serving.stop()
            edge.close()
        engine.close_blocking()
