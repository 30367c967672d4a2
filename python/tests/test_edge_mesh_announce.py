"""Two edges from `init_edge_runtime` on 127.0.0.1, in two processes (a process hosts one
engine), the second dialling the first. Each node knows the other's registered key record, but
neither holds a route of the other: each learns the other's destination from its signed
announce, and an opaque request and its answer cross the mesh between them."""

import json
import subprocess
import sys
import textwrap
import time
import os
import socket

import fenra_edge as fe
import fenra_persist as p
from conftest import pythonpath_env
from test_two_nodes_community_blob import signed_record_of

# The dialling node. It registers its own key, hands its record over (b_record.json), takes the
# first node's record, waits for the go-ahead, and prints the (status, payload) of its request,
# retried while the first node's announce has not reached it yet.
CALLER = textwrap.dedent("""
    import json, os, pathlib, sys, time
    import fenra_edge as fe
    import fenra_persist as p
    from test_two_nodes_community_blob import signed_record_of
    folder, port = pathlib.Path(sys.argv[1]), int(sys.argv[2])
    target, a_record = sys.argv[3], sys.argv[4]
    engine = p.Engine("sqlite:///" + str(folder / "node.db"), "b-signer", local_key_id="b",
                      local_key_path=str(folder / "ed25519.seed"), local_pqc_key_id="b-pqc",
                      local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
    key = engine.register_self_federation_key("node", "b")
    engine.register_federation_key(open(a_record).read())
    (folder / "b_record.tmp").write_text(json.dumps(signed_record_of(folder / "node.db", key)))
    (folder / "b_record.tmp").rename(folder / "b_record.json")
    while not (folder / "go").exists():
        time.sleep(0.05)
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"key_id": key, "errors": []}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            status, payload = edge.send_opaque_request(target, 41, b"ping", timeout_ms=3000)
            out["answer"] = [status, payload.hex()]
            break
        except Exception as failed:
            out["errors"].append(str(failed))
            time.sleep(0.2)
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def identity_folder(folder):
    folder.mkdir(parents=True)
    (folder / "ed25519.seed").write_bytes(os.urandom(32))
    (folder / "ml_dsa_65.seed").write_bytes(os.urandom(32))
    return folder


def test_two_edges_find_each_other_by_announce_and_exchange_a_request(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    engine = p.Engine("sqlite:///" + str(a / "node.db"), "a-signer", local_key_id="a",
                      local_key_path=str(a / "ed25519.seed"), local_pqc_key_id="a-pqc",
                      local_pqc_key_path=str(a / "ml_dsa_65.seed"))
    key_a = engine.register_self_federation_key("node", "a")
    (tmp_path / "a_record.json").write_text(json.dumps(signed_record_of(a / "node.db", key_a)))
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + os.path.dirname(__file__)
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-b")
    caller = subprocess.Popen([sys.executable, "-c", CALLER, str(b), str(port), key_a,
                               str(tmp_path / "a_record.json")],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    edge = None
    try:
        deadline = time.monotonic() + 60
        while not (b / "b_record.json").exists() and caller.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        engine.register_federation_key((b / "b_record.json").read_text())
        edge = fe.init_edge_runtime(engine, str(a / "identity"),
                                    listen_addr="127.0.0.1:%d" % port)
        seen = []
        edge.register_opaque_handler(
            41, lambda sender, payload: seen.append((sender, payload)) or (201, payload[::-1]))
        (b / "go").touch()
        stdout, stderr = caller.communicate(timeout=120)
        assert caller.returncode == 0, stderr[-4000:]
        out = json.loads(stdout.strip().splitlines()[-1])
        assert out.get("answer") == [201, b"gnip".hex()], (out, stderr[-4000:])
        # The request came attributed to, and signed by, the dialling node's own key id.
        assert seen == [(out["key_id"], b"ping")]
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.communicate()
        if edge is not None:
            edge.close()
        engine.close_blocking()
