#!/usr/bin/python3
"""The drive of one real node on 127.0.0.1 under many clients at once, beside GET /health in the
same run: the listing (GET /v1/drive) and whole reads of small files (GET /v1/files/{id}).

The node is owned by a hybrid identity whose seeds it holds (as the real-server tests set it up)
and holds a few small files its owner uploaded. Each phase starts every client at once on a
keep-alive connection of its own, each with a bounded number of requests; the phases run one
after another: /health; the listing and small reads, with every client and then with one (the
one-client rate is what the many-client rate is measured against); the listing again once the
owner holds --many-files files; /health again. Prints per phase the statuses, p50, p95 and p99,
answers per second and the ratio of each percentile to /health's. Run by scripts/bench:

  drive_load.py --python-dir BUILD/python [--clients 16] [--requests 10] [--files 8]
                [--many-files 100]
"""

import argparse
import base64
import json
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from chat_load import run_phase, summary  # noqa: E402  (the same clients and percentiles)


def upload(node, files, first):
    """Uploads `files` small files of 2 KiB; answers their attestation ids."""
    ids = []
    for n in range(first, first + files):
        content = os.urandom(2048)
        status, reply = node.call_json(
            "POST", "/v1/files",
            {"cohort": "self", "bytes_base64": base64.b64encode(content).decode(),
             "filename": "load-%d.bin" % n},
            {"Authorization": "Bearer " + node.root}, timeout=60)
        assert status == 200, reply
        ids.append(reply["attestation_id"])
    return ids


def set_up(root, files):
    """The owned node and the attestation ids of its small files."""
    from server_node import ServerNode
    from signin_rows import add_accounts, sign_in
    from test_server_device_grants import give_owner_identity, node_key
    from test_server_households import bind_owner

    node = ServerNode(root, "drive")
    node.start()
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.owner = give_owner_identity(node, root)
    bind_owner(node, node.owner)
    node.configure("node.conformance_profiles", ["VRP", "VRS"])
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    return node, upload(node, files, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--requests", type=int, default=10)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--many-files", type=int, default=100)
    args = parser.parse_args()
    os.environ["FENRA_PYTHON_DIR"] = args.python_dir
    os.environ.setdefault("NO_COLOR", "1")
    # The shared helpers, and the test modules it borrows from in their folders below them.
    tests = ROOT / "python" / "tests"
    sys.path[:0] = [str(tests)] + sorted({str(f.parent) for f in tests.glob("*/test_*.py")})

    results = []
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["FENRA_DATA_DIR"] = str(pathlib.Path(tmp) / "data")
        os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        node, ids = set_up(pathlib.Path(tmp), args.files)
        try:
            auth = {"Authorization": "Bearer " + node.root}
            health = lambda n, i: ("GET", "/health", None, {})
            listing = lambda n, i: ("GET", "/v1/drive", None, auth)
            small = lambda n, i: ("GET", "/v1/files/%s?cohort=self" % ids[(n + i) % len(ids)],
                                  None, auth)
            files_listed = "GET /v1/drive (%d files)" % args.files
            phases = [("GET /health", args.clients, health),
                      (files_listed, args.clients, listing),
                      (files_listed + " 1c", 1, listing),
                      ("GET /v1/files/{id} (2 KiB)", args.clients, small),
                      ("GET /v1/files/{id} (2 KiB) 1c", 1, small)]
            for label, clients, make in phases:
                latencies, wall = run_phase(node.api_port, clients, args.requests, make)
                results.append((label, clients, latencies, wall))
            if args.many_files > args.files:
                upload(node, args.many_files - args.files, args.files)
                many_listed = "GET /v1/drive (%d files)" % args.many_files
                for label, clients in ((many_listed, args.clients), (many_listed + " 1c", 1)):
                    latencies, wall = run_phase(node.api_port, clients, args.requests, listing)
                    results.append((label, clients, latencies, wall))
            latencies, wall = run_phase(node.api_port, args.clients, args.requests, health)
            results.append(("GET /health (after)", args.clients, latencies, wall))
        finally:
            node.stop()

    print("drive load: %d clients (1c: one client) x %d requests per phase, %d files, one node "
          "on 127.0.0.1" % (args.clients, args.requests, args.files))
    base = summary(results[0][2])
    for label, clients, latencies, wall in results:
        total = clients * args.requests
        p = summary(latencies)
        statuses = " ".join("%d:%d" % (s, len(v)) for s, v in sorted(latencies.items()))
        print("  %-34s %-8s p50 %8.2f ms  p95 %8.2f ms  p99 %8.2f ms  %7.1f/s  "
              "(vs /health: x%.1f x%.1f x%.1f)" % (
                  label, statuses, p[0.50], p[0.95], p[0.99], total / wall,
                  p[0.50] / base[0.50], p[0.95] / base[0.95], p[0.99] / base[0.99]))
        assert sum(len(v) for v in latencies.values()) == total, label
        assert set(latencies) == {200}, (label, statuses)

if __name__ == "__main__":
    main()
