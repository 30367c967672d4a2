"""The boot stretch of a real node from the Edge to the router: the Edge composed before the read
API, the canonical prime and the allegiance carry over it, the mesh-config consumers primed and
the background scheduler bound to the folded load ceiling, one content swarm runtime per process,
the serving marker, and the two new tasks torn down at the stop."""

import base64
import json
import re
import socket
import subprocess
import sys
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from conftest import PYTHON_DIR
from server_node import COMMAND, free_port_pair, node_environment
from waits import IMPORTABLE


def daily_logs(home):
    return "".join(p.read_text(errors="replace")
                   for p in sorted((home / "logs").glob("fenra-server.log.2*")))


def test_a_boot_primes_the_mesh_config_binds_the_scheduler_and_composes_the_swarm(server_nodes):
    node = server_nodes("a")
    assert (node.home / "data" / "serving.json").exists()
    marker = json.loads((node.home / "data" / "serving.json").read_text())
    assert marker["listen_addr"] == "127.0.0.1:%d" % node.api_port
    assert node.stop() == 0
    log = daily_logs(node.home)

    # A fresh node follows no root rows: the fold reads nothing and the ceiling is the default.
    assert re.search(r"INFO fenra_server::mesh_config: mesh-config consumers primed serve_fidelity=\S+ "
                     r"trace_plane=\S+ readings=0", log), log[-4000:]
    assert "INFO fenra_server::compose: background scheduler bound (load.ceiling) max_concurrent_tasks=64" in log
    assert ("INFO fenra_server::holonomic: holonomic swarm runtime started + installed on the shared "
            "Edge (publisher advertises held fountain content; converger acts on peers' claims via "
            "edge dispatch) cohort_peers=0") in log
    assert "swarm_runtime: config plane wired (FenraEdge#546)" in log
    # The boot reaches these in order: the root bootstrap, then the Edge with its mesh transport
    # listening, then over it the canonical prime, the allegiance carry (a fresh node has no
    # canonical to ask) and the swarm runtime, all before the read API; the edge run loop starts
    # once it serves, and the stop ends both tasks before the edge run loop.
    order = ["root-user bootstrap evaluated", "TCP server listening on",
             "replication topology is owner-authored consent only",
             "canonical boot prime complete", "allegiance carry: no canonical read roster",
             "holonomic swarm runtime started", "mesh-config consumers primed",
             "background scheduler bound", "read API up", "edge run loop started",
             "teardown step done: mesh-config consumer",
             "teardown step done: load.ceiling watcher", "teardown step done: edge run loop"]
    at = [log.find(text) for text in order]
    assert -1 not in at and at == sorted(at), dict(zip(order, at))
    assert not (node.home / "data" / "serving.json").exists()


def test_the_edge_stretch_installs_its_slices_and_publishes_the_nodes_binding(server_nodes):
    import sqlite3
    node = server_nodes("edge")
    key = node.call_json("GET", "/v1/identity")[1]["key_id"]
    assert node.stop() == 0
    node.start()
    assert node.stop() == 0
    log = daily_logs(node.home)
    # The two serves (a `config set` writes the head of a boot of its own, and stops early).
    boots = [b for b in log.split("compose phase phase=halt_gate")[1:] if "read API up" in b]
    assert len(boots) == 2
    outcomes = []
    for boot in boots:
        # The disk of the machine decides the lens-store capability, and with it the relay.
        if re.search(r"host capabilities \S+ lens_store=true", boot):
            slices = "lens relay handler installed on the Edge"
            assert "running as a Reticulum relay node only" not in boot
        else:
            slices = ("disk below the lens-store minimum \u2014 running as a Reticulum relay node "
                      "only (no local corpus / read API); free up disk to the baked minimum "
                      "min_gib=5")
        # The slices after the Edge, then both publications, the binding first, then the
        # peering line, all before the swarm and the read API.
        order = ["root-user bootstrap evaluated", "TCP server listening on", slices,
                 "published SIGNED self reticulum transport-tier binding \u2014 hybrid-verified",
                 "published this node's SIGNED self identity-occurrence (content-enc pubkeys "
                 "from sealed custody)",
                 "replication topology is owner-authored consent only",
                 "holonomic swarm runtime", "read API up"]
        at = [boot.find(text) for text in order]
        assert -1 not in at and at == sorted(at), dict(zip(order, at))
        binding = re.search(r"hybrid-verified, satisfies the #393 item-2 PQ attribution gate "
                            r"\(FenraEdge#406 server half\) key_id=(\S+) dest_hash=([0-9a-f]{32}) "
                            r"outcome=(\S+)", boot)
        assert binding and binding.group(1) == key, boot[-3000:]
        outcomes.append(binding.group(3))
        # The self occurrence names the node's Reticulum destination; its admission verifies
        # it as a transport binding of the node's key.
        assert "could not publish the signed self identity-occurrence" not in boot
    # Every boot publishes anew: the second binding supersedes the first.
    assert outcomes == ["Inserted", "Superseded"], outcomes
    with sqlite3.connect(node.home / "data" / "fenra_engine.db") as db:
        routes = db.execute("SELECT destination FROM transport_destinations WHERE "
                            "occurrence_key_id = ? AND signature IS NOT NULL", (key,)).fetchall()
        selves = db.execute("SELECT transport_binding FROM federation_identity_occurrences "
                            "WHERE identity_key_id = ? AND occurrence_key_id = ? AND "
                            "signed_envelope IS NOT NULL", (key, key)).fetchall()
    assert {r[0] for r in routes} == {binding.group(2)}
    # One current self occurrence (the second boot's later assertion replaced the first), its
    # destination the one the binding names.
    assert len(selves) == 1, selves
    assert bytes.fromhex(binding.group(2)) == base64.b64decode(
        json.loads(selves[0][0])["destination_hash_base64"])


def serve_allegiance(body):
    """A plain HTTP server answering GET /v1/federation/allegiance with `body`, 404 elsewhere."""
    asked = []

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            found = self.path == "/v1/federation/allegiance"
            payload = body if found else b"{}"
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, asked


def test_the_boot_carries_a_canonicals_allegiance_from_its_read_url(server_nodes):
    # The canonical's own signed key record, as that node serves it.
    canonical = server_nodes("canonical")
    status, record = canonical.call_json("GET", "/v1/federation/self-key-record")
    assert status == 200, record
    canonical_key = record["record"]["key_id"]
    canonical.stop()
    server, asked = serve_allegiance(
        json.dumps({"allegiance": {"key_records": [record], "rows": []}}).encode())
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed = probe.getsockname()[1]
    try:
        node = server_nodes("a", start=False)
        node.configure("federation.canonical_read_urls",
                       ["gone=http://127.0.0.1:%d" % closed,
                        "%s=http://127.0.0.1:%d/" % (canonical_key, server.server_address[1])])
        node.start()
        node.stop()
        first = daily_logs(node.home)
        node.start()
        node.stop()
        log = daily_logs(node.home)
    finally:
        server.shutdown()
    second = log[len(first):]

    # A canonical that cannot be reached is logged and the next one is still carried, before the
    # read API serves; the key record is admitted once and the next boot finds it held. The
    # configured URL's trailing '/' is dropped.
    failed = re.search(r"WARN fenra_server::mesh_genesis: allegiance carry FAILED for this canonical "
                       r"\(non-fatal; retried on the next prime\) canonical=gone "
                       r"url=http://127.0.0.1:%d error=\"?http://127.0.0.1:%d/v1/federation/allegiance: "
                       % (closed, closed), first)
    assert failed, first[-6000:]
    carried = ("INFO fenra_server::mesh_genesis: allegiance carried from the canonical \u2014 its "
               "owner-binding and root acceptance(s) are now held here; the Rooted walk can read "
               "them (FENRAEdge#671) canonical=%s url=http://127.0.0.1:%d keys_registered=1 "
               "rows_inserted=0 rows_already_held=0" % (canonical_key, server.server_address[1]))
    assert carried in first, first[-6000:]
    assert failed.start() < first.index(carried) < first.index("read API up")
    assert ("allegiance carry: nothing new from the canonical canonical=%s" % canonical_key) in second
    assert asked == ["/v1/federation/allegiance"] * 2


SERVE_TWICE = IMPORTABLE + textwrap.dedent("""
    import json, sys, threading
    sys.path.insert(0, sys.argv[1])
    import fenra_server._native as n
    from waits import wait_until
    home = sys.argv[2]
    failures = []

    class Host:
        def __init__(self, started): self.started = started
        def proxy_routes(self): return []
        def start(self): self.started.set()
        def stop(self): pass

    def stopper(started):
        # The serve calls its host's start hook once it is up, and marks its compose completed
        # right after; the status shows the last serve's until this one resets it.
        try:
            assert started.wait(90), "the serve never called its host's start hook"
            wait_until(lambda: json.loads(n.compose_status())["completed"], 90,
                       "this serve's compose completed", ignoring=Exception)
        except AssertionError as failure:
            failures.append(str(failure))
        finally:
            n.shutdown_node(30)
    for _ in range(2):
        started = threading.Event()
        t = threading.Thread(target=stopper, args=(started,))
        t.start()
        n.serve_with_python_adapter(Host(started), home=home, worker_threads=0)
        t.join()
    assert not failures, failures
    print("served twice")
""")


def test_a_second_serve_in_one_process_reuses_the_swarm_runtime(tmp_path):
    env = node_environment(tmp_path / "keys")
    home = tmp_path / "home"
    listen = free_port_pair()
    subprocess.run([str(COMMAND), "config", "set", "net.listen_addr",
                    json.dumps("127.0.0.1:%d" % listen), "--home", str(home)],
                   env=env, check=True, capture_output=True, timeout=120)
    done = subprocess.run([sys.executable, "-c", SERVE_TWICE, str(PYTHON_DIR), str(home)],
                          env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    log = daily_logs(home)
    assert log.count("holonomic swarm runtime started + installed") == 1
    assert log.count("holonomic swarm runtime already composed \u2014 reusing the held runtime") == 1
    assert log.count("swarm_runtime: config plane wired") == 1
    assert log.count("background scheduler bound (load.ceiling)") == 2
