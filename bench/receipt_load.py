#!/usr/bin/env python3
"""Load on GET /v1/traces/receipt of a real node on 127.0.0.1: many clients at once, each with a
bounded number of requests, over keep-alive connections. Reports the latency percentiles of the
signed answers (200) and of the refusals (429: the shared rate bucket, 30 at once then 10 a
second, and the four signing slots), and how many of each came back. Run by scripts/bench:
  receipt_load.py --python-dir BUILD/python [--clients 32] [--requests 50]
"""

import argparse
import http.client
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time


def percentiles(samples):
    if not samples:
        return "n=0"
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return "n=%d p50=%.2fms p95=%.2fms p99=%.2fms" % (
        len(ordered), pick(0.50) * 1e3, pick(0.95) * 1e3, pick(0.99) * 1e3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--requests", type=int, default=50)
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    os.environ["FENRA_PYTHON_DIR"] = args.python_dir
    sys.path.insert(0, str(root / "python" / "tests"))
    from server_node import ServerNode  # noqa: E402

    with tempfile.TemporaryDirectory() as tmp:
        node = ServerNode(pathlib.Path(tmp), "bench").start()
        try:
            latencies = {200: [], 429: []}
            other = []
            lock = threading.Lock()
            start = threading.Barrier(args.clients)

            def client(n):
                conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=10)
                start.wait()
                for i in range(args.requests):
                    t0 = time.perf_counter()
                    conn.request("GET", "/v1/traces/receipt?agent_id_hash=a&nonce=%d-%d" % (n, i))
                    resp = conn.getresponse()
                    resp.read()
                    elapsed = time.perf_counter() - t0
                    with lock:
                        latencies.setdefault(resp.status, []).append(elapsed)
                        if resp.status not in (200, 429):
                            other.append(resp.status)
                conn.close()

            threads = [threading.Thread(target=client, args=(n,)) for n in range(args.clients)]
            began = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.perf_counter() - began
        finally:
            node.stop()
    total = args.clients * args.requests
    print("receipt load: %d clients x %d requests in %.2fs" % (args.clients, args.requests, wall))
    print("  signed (200):  " + percentiles(latencies[200]))
    print("  refused (429): " + percentiles(latencies[429]))
    if other:
        print("  other statuses: %s" % sorted(set(other)))
    print("  served %.1f%% of %d; signed rate %.1f/s (bucket: 30 burst, 10/s)" % (
        100.0 * len(latencies[200]) / total, total, len(latencies[200]) / wall))


if __name__ == "__main__":
    main()
