"""Content fetched across two processes, each hosting one engine and an edge from
`init_edge_runtime` on 127.0.0.1. The holding node only stores a file and builds its edge: it
starts nothing else, yet answers the other node's `fetch_content` with the file's bytes (and a
miss for a digest it lacks) and serves the file's chunk to `fetch_blob_swarm`. A swarm over two
real holder processes brings the file checked, when one of them lacks it and when both hold it
as a chunk DAG of four chunks, distinct or one chunk four times."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import fenra_edge as fe
from conftest import TESTS_PATH, pythonpath_env
from test_edge_mesh_announce import free_port, identity_folder, open_engine
from waits import wait_until

# Its four quarters differ, so a swarm asking one holder for all of them has that holder send
# several different replies at once over the one link the requests came on.
FILE = b"".join(b"line %02d of a file published on the holding node\n" % i for i in range(32))

# The fetching node: an opaque request first (it introduces each node's key to the other), then
# the fetches, printed as JSON.
FETCHER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    from test_edge_content_mesh import introduce
    folder, port, holder, digest, absent = (pathlib.Path(sys.argv[1]), int(sys.argv[2]),
                                           sys.argv[3], sys.argv[4], sys.argv[5])
    size = int(sys.argv[6])
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:%d" % port])
    out = {"errors": []}
    introduce(edge, holder, out["errors"])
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


def introduce(edge, holder, errors):
    """An opaque request to `holder`, retried until the path is up: it introduces each node's key
    to the other. Failed tries are appended to `errors`."""
    def sent():
        try:
            edge.send_opaque_request(holder, 41, b"hello", timeout_ms=3000)
            return True
        except Exception as failed:
            errors.append(str(failed))
            return False

    wait_until(sent, 30, lambda: "a request reaching %s; tries: %s" % (holder, errors[-5:]))


def b64(data):
    return base64.b64encode(data).decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


# A file cut in four chunks: the chunks, the manifest, and the address of the plaintext chunk
# DAG they make (the SHA-256 of the manifest's canonical JSON).
def chunk_dag(data):
    parts = [data[i:i + len(data) // 4] for i in range(0, len(data), len(data) // 4)]
    manifest = {"v": 1, "total_size": len(data),
                "chunks": [{"sha": sha(part), "size": len(part)} for part in parts]}
    return parts, manifest, sha(json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode())


# FILE as a DAG, and a file whose four chunks are one and the same (a DAG may name a chunk at
# several places).
DAGS = {"dag": FILE, "repeating_dag": b"a file published on the holding node " * 40}


def start_holder(folder, port, stored="file"):
    """A node that only builds its edge and answers the introducing opaque request, holding FILE
    whole ("file"), a chunk DAG named in DAGS or nothing (None): its engine, edge and key id."""
    engine, key = open_engine(folder, folder.name, "seed_files")
    if stored == "file":
        engine.store_blob_local_json(
            json.dumps({"sha256": sha(FILE), "body": {"inline": b64(FILE)}}))
    elif stored in DAGS:
        parts, manifest, _ = chunk_dag(DAGS[stored])
        engine.put_blob_chunks_json(json.dumps({
            "manifest": manifest,
            "chunks": [{"sha": sha(part), "body": {"inline": b64(part)}} for part in parts]}))
    edge = fe.init_edge_runtime(engine, str(folder / "identity"),
                                listen_addr="127.0.0.1:%d" % port)
    edge.register_opaque_handler(41, lambda sender, payload: (200, b""))
    return engine, edge, key


def child_env(tmp_path, name):
    """The environment of a child node process: this folder importable, its own data folder."""
    env = pythonpath_env()
    env["PYTHONPATH"] += os.pathsep + TESTS_PATH
    env["FENRA_DATA_DIR"] = str(tmp_path / ("data-" + name))
    return env


def test_a_node_that_only_built_its_edge_serves_its_content(data_dir, tmp_path):
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    port = free_port()
    digest = hashlib.sha256(FILE).hexdigest()
    absent = hashlib.sha256(b"never stored").hexdigest()
    engine, edge, key_a = start_holder(a, port)
    env = child_env(tmp_path, "b")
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


# Another holder in a process of its own: it holds what its third argument names ("none" for
# nothing), prints its key id and serves until its input closes.
OTHER_HOLDER = textwrap.dedent("""
    import pathlib, sys
    from test_edge_content_mesh import start_holder
    stored = None if sys.argv[3] == "none" else sys.argv[3]
    engine, edge, key = start_holder(pathlib.Path(sys.argv[1]), int(sys.argv[2]), stored)
    print(key, flush=True)
    sys.stdin.read()
    edge.close()
    engine.close_blocking()
""")

# The fetching node of the swarm: it introduces itself to both holders, asks the first one for
# the blob (a real miss when that one holds nothing), then asks the swarm for the blob's chunks
# with both holders, the other process first.
SWARM_FETCHER = textwrap.dedent("""
    import json, pathlib, sys
    import fenra_edge as fe
    from test_edge_mesh_announce import open_engine
    from test_edge_content_mesh import introduce
    folder, holders, ports, blob = (pathlib.Path(sys.argv[1]), sys.argv[2].split(","),
                                    sys.argv[3].split(","), sys.argv[4])
    chunks, size = [tuple(c) for c in json.loads(sys.argv[5])], int(sys.argv[6])
    engine, key = open_engine(folder, "b", "seed_files")
    edge = fe.init_edge_runtime(engine, str(folder / "identity"), listen_addr="127.0.0.1:0",
                                bootstrap_peers=["127.0.0.1:" + p for p in ports])
    out = {"errors": []}
    for holder in holders:
        introduce(edge, holder, out["errors"])
    out["first"] = edge.fetch_content(holders[0], chunks[0][0], timeout_ms=10000)["kind"]
    out["swarm"] = edge.fetch_blob_swarm(blob, chunks, size, holders, timeout_ms=20000).hex()
    edge.close()
    engine.close_blocking()
    print(json.dumps(out))
""")


def dag_case(name):
    parts, _, address = chunk_dag(DAGS[name])
    return (name, name, DAGS[name], address, [(sha(x), len(x)) for x in parts], "bytes")


# (what A and the other holder hold, the file, the blob asked for and its chunks, what the
# other holder answers when asked for the first chunk directly)
SWARMS = {
    "one_holder_lacks_the_file": ("file", "none", FILE, sha(FILE), [(sha(FILE), len(FILE))],
                                  "content_miss"),
    "both_hold_the_chunk_dag": dag_case("dag"),
    "both_hold_a_dag_repeating_its_chunk": dag_case("repeating_dag"),
}


@pytest.mark.parametrize("case", SWARMS)
def test_a_swarm_over_two_real_holders_brings_the_checked_file(data_dir, tmp_path, case):
    at_a, at_c, data, blob, chunks, first = SWARMS[case]
    a = identity_folder(tmp_path / "a")
    b = identity_folder(tmp_path / "b")
    c = identity_folder(tmp_path / "c")
    port_a, port_c = free_port(), free_port()
    engine, edge, key_a = start_holder(a, port_a, at_a)
    other = subprocess.Popen([sys.executable, "-c", OTHER_HOLDER, str(c), str(port_c), at_c],
                             env=child_env(tmp_path, "c"), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        key_c = other.stdout.readline().strip()
        assert key_c, other.stderr.read()[-4000:] if other.poll() is not None else "no key id"
        try:
            fetcher = subprocess.run(
                [sys.executable, "-c", SWARM_FETCHER, str(b), key_c + "," + key_a,
                 "%d,%d" % (port_c, port_a), blob, json.dumps(chunks), str(len(data))],
                env=child_env(tmp_path, "b"), capture_output=True, text=True, timeout=180)
        except subprocess.TimeoutExpired as stuck:
            told = stuck.stderr or b""
            if isinstance(told, bytes):
                told = told.decode(errors="replace")
            pytest.fail("the fetcher did not finish: " + told[-4000:])
        assert fetcher.returncode == 0, fetcher.stderr[-4000:]
        out = json.loads(fetcher.stdout.strip().splitlines()[-1])
        assert out["first"] == first, out
        assert out["swarm"] == data.hex()
        # The other holder closes its edge, perhaps with a late reply still on its way, and
        # exits cleanly.
        told = other.communicate(timeout=60)[1]  # its input closes: it stops serving
        assert other.returncode == 0, told[-4000:]
    finally:
        if other.poll() is None:
            other.kill()
            other.wait()
        edge.close()
        engine.close_blocking()
