"""Content fetched across two processes, each hosting one engine and an edge from
`init_edge_runtime` on 127.0.0.1. The holding node only stores a file and builds its edge: it
starts nothing else, yet answers the other node's `fetch_content` with the file's bytes (and a
miss for a digest it lacks) and serves the file's chunk to `fetch_blob_swarm`."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import time

import fenra_edge as fe
from conftest import pythonpath_env
from test_edge_mesh_announce import free_port, identity_folder, open_engine

FILE = b"a file published on the holding node " * 40

# The fetching node: an opaque request first (it introduces each node's key to the other), then
# the fetches, printed as JSON.
FETCHER = textwrap.dedent("""
    import json, pathlib, sys, time
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    folder, port, holder, digest, absent = (pathlib.Path(sys.argv[1]), int(sys.argv[2]),
                                           sys.argv[3], sys.argv[4], sys.argv[5])
    size = int(sys.argv[6])
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"errors": []}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            edge.send_opaque_request(holder, 41, b"hello", timeout_ms=3000)
            break
        except Exception as failed:
            out["errors"].append(str(failed))
            time.sleep(0.2)
    got = edge.fetch_content(holder, digest, timeout_ms=10000)
    out["fetched"] = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in got.items()}
    out["upper"] = edge.fetch_content(holder, digest.upper(), timeout_ms=10000)["kind"]
    out["absent"] = edge.fetch_content(holder, absent, timeout_ms=10000)
    out["swarm"] = edge.fetch_blob_swarm(digest, [(digest, size)], size, [holder],
                                         timeout_ms=10000).hex()
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


def test_a_node_that_only_built_its_edge_serves_its_content(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    digest = hashlib.sha256(FILE).hexdigest()
    absent = hashlib.sha256(b"never stored").hexdigest()
    engine, key_a = open_engine(a, "a", "seed_files")
    engine.store_blob_local_json(json.dumps(
        {"sha256": digest, "body": {"inline": base64.b64encode(FILE).decode()}}))
    edge = fe.init_edge_runtime(engine, str(a / "identity"), listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + os.path.dirname(__file__)
    env["FENRA_DATA_DIR"] = str(tmp_path / "data-b")
    try:
        fetcher = subprocess.run(
            [sys.executable, "-c", FETCHER, str(b), str(port), key_a, digest, absent,
             str(len(FILE))],
            env=env, capture_output=True, text=True, timeout=120)
        assert fetcher.returncode == 0, fetcher.stderr[-4000:]
        out = json.loads(fetcher.stdout.strip().splitlines()[-1])
        assert out["fetched"] == {"kind": "bytes", "bytes": FILE.hex()}, out
        assert out["upper"] == "bytes"
        assert out["absent"] == {"kind": "content_miss", "reason": "NotHeld"}
        assert list(out["absent"]) == ["kind", "reason"]
        assert out["swarm"] == FILE.hex()
    finally:
        edge.close()
        engine.close_blocking()
