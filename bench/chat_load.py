#!/usr/bin/python3
"""Chat, household and room routes of one real node on 127.0.0.1 under many clients at once,
beside GET /health in the same run, and message sends per second against the bare cryptography
of the same bodies.

The node is owned by a hybrid identity whose seeds it holds (as the real-server tests set it up).
It holds a room the owner founded alone, keyed and ready, a pair chat asked for with a contact
from a second node (that node is stopped again: the pair room waits for its KeyPackage, so its
sends answer 503 and its reads the room's state), and a household. Each phase starts every
client at once on a keep-alive connection of its own, each with a bounded number of requests;
the phases run one after another:
  /health; the household view and list; the room view; reads and sends of the pair chat; sends
  into the room (80- and 4096-byte bodies); reads of the room's transcript; /health again.
Prints per phase the statuses, p50, p95 and p99, answers per second and the ratio of each
percentile to /health's; then the room's sends per second against the bare AES-256-GCM seal and
the hybrid Ed25519 + ML-DSA-65 signature of bodies of the same lengths (fenra_bench, one
thread). Run by scripts/bench:

  chat_load.py --python-dir BUILD/python [--bench BUILD/bench/fenra_bench] [--clients 16]
               [--requests 10]
"""

import argparse
import http.client
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
LENGTHS = (80, 4096)


def body(length, client, i):
    """A message body of exactly `length` bytes, unique to its client and request; the bare
    benchmark (chat_send_bench.cpp) seals and signs bodies of the same lengths."""
    tag = "%d-%d " % (client, i)
    return tag + "m" * (length - len(tag))


def percentile(ordered, q):
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def run_phase(port, clients, requests, make_request):
    """Every client on its own connection, started together; make_request(client, i) answers
    (method, path, body bytes or None, headers). Answers the latencies by status and the wall
    time."""
    latencies = {}
    lock = threading.Lock()
    start = threading.Barrier(clients + 1)
    failures = []

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            start.wait()
            for i in range(requests):
                method, path, data, headers = make_request(n, i)
                t0 = time.perf_counter()
                conn.request(method, path, data, headers)
                resp = conn.getresponse()
                resp.read()
                elapsed = time.perf_counter() - t0
                with lock:
                    latencies.setdefault(resp.status, []).append(elapsed)
        except Exception as e:  # a client that fails is reported, not silently dropped
            with lock:
                failures.append(repr(e))
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - began
    if failures:
        raise RuntimeError("%d clients failed: %s" % (len(failures), failures[0]))
    return latencies, wall


def summary(latencies):
    every = sorted(v for samples in latencies.values() for v in samples)
    return {q: percentile(every, q) * 1e3 for q in (0.50, 0.95, 0.99)}


def bare_rates(binary):
    """Calls per second of wall time of the bare chat send benchmarks, by name (e.g.
    BM_ChatBodySeal/80)."""
    out = subprocess.run([binary, "--benchmark_filter=BM_ChatBody", "--benchmark_format=json",
                          "--benchmark_min_time=0.5"], capture_output=True, text=True,
                         check=True, timeout=600).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {b["name"]: 1.0 / (b["real_time"] * unit[b["time_unit"]])
            for b in json.loads(out)["benchmarks"]}


def set_up(root):
    """The owned node with its room, its pair chat and its household."""
    from server_node import ServerNode
    from signin_rows import add_accounts, sign_in
    from test_server_chat import a_contact, chat_call, found_room
    from test_server_device_grants import give_owner_identity, node_key
    from test_server_households import bind_owner, create

    made = []

    def server_nodes(name, env=None, start=True):
        node = ServerNode(root, name, env)
        made.append(node)
        return node.start() if start else node

    node = server_nodes("owned")
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.owner = give_owner_identity(node, root)
    bind_owner(node, node.owner)
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    node.room = found_room(node, "Load room")
    # The room's first message keys it: the phases measure sends into a keyed room.
    status, reply = chat_call(node, "POST", "/v1/chat/%s/messages" % node.room, {"body": "first"})
    assert status == 200, reply
    person, node.pair = a_contact(node, server_nodes, root)
    status, reply = chat_call(node, "POST", "/v1/chat", {"key_id": person})
    assert status == 200, reply
    status, family = create(node, {"name": "Load Street"})
    assert status == 201, family
    node.family = family["family_id"]
    return node, made


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--bench", help="the fenra_bench binary, for the bare baselines")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--requests", type=int, default=10)
    args = parser.parse_args()
    os.environ["FENRA_PYTHON_DIR"] = args.python_dir
    os.environ.setdefault("NO_COLOR", "1")
    # The shared helpers, and the test modules it borrows from in their folders below them.
    tests = ROOT / "python" / "tests"
    sys.path[:0] = [str(tests)] + sorted({str(f.parent) for f in tests.glob("*/test_*.py")})

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        # The set-up's in-process engines keep their own keys in the scratch folder too.
        os.environ["FENRA_DATA_DIR"] = str(pathlib.Path(tmp) / "data")
        os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        node, made = set_up(pathlib.Path(tmp))
        try:
            auth = {"Authorization": "Bearer " + node.root, "Content-Type": "application/json"}
            room = "/v1/chat/%s/messages" % node.room
            pair = "/v1/chat/%s/messages" % node.pair

            def get(path):
                return lambda n, i: ("GET", path, None, auth)

            def send(path, length):
                return lambda n, i: ("POST", path,
                                     json.dumps({"body": body(length, n, i)}).encode(), auth)

            health = ("GET /health", lambda n, i: ("GET", "/health", None, {}))
            # The views first, then the pair chat, then the room's sends and reads; /health once
            # more at the end shows what the sends left the node doing (replication, grants).
            phases = [health,
                      ("GET /v1/families/{id}", get("/v1/families/" + node.family)),
                      ("GET /v1/families", get("/v1/families")),
                      ("GET /v1/communities/{id}", get("/v1/communities/" + node.room)),
                      ("GET pair messages", get(pair)),
                      ("POST pair message (80 B)", send(pair, 80))]
            phases += [("POST room message (%d B)" % length, send(room, length))
                       for length in LENGTHS]
            phases += [("GET room messages", get(room)), ("GET /health (after)", health[1])]
            for label, make in phases:
                latencies, wall = run_phase(node.api_port, args.clients, args.requests, make)
                results.append((label, latencies, wall))
        finally:
            for made_node in made:
                made_node.stop()

    total = args.clients * args.requests
    print("chat load: %d clients x %d requests per phase, one node on 127.0.0.1" % (
        args.clients, args.requests))
    health = summary(results[0][1])
    rates = {}
    for label, latencies, wall in results:
        p = summary(latencies)
        statuses = " ".join("%d:%d" % (s, len(v)) for s, v in sorted(latencies.items()))
        rates[label] = len(latencies.get(200, [])) / wall
        print("  %-28s %-8s p50 %8.2f ms  p95 %8.2f ms  p99 %8.2f ms  %7.1f/s  "
              "(vs /health: x%.1f x%.1f x%.1f)" % (
                  label, statuses, p[0.50], p[0.95], p[0.99], total / wall,
                  p[0.50] / health[0.50], p[0.95] / health[0.95], p[0.99] / health[0.99]))
        assert sum(len(v) for v in latencies.values()) == total, label
    if args.bench:
        bare = bare_rates(args.bench)
        for length in LENGTHS:
            sends = rates["POST room message (%d B)" % length]
            seal, sign, both = (bare["BM_ChatBody%s/%d" % (name, length)]
                                for name in ("Seal", "HybridSign", "SealAndSign"))
            print("  %4d B bodies: %.1f sends/s over HTTP (%d clients); bare, one thread: seal "
                  "%.0f/s, hybrid sign %.0f/s, both %.0f/s; sends at %.2f%% of seal+sign" % (
                      length, sends, args.clients, seal, sign, both, 100.0 * sends / both))


if __name__ == "__main__":
    main()
