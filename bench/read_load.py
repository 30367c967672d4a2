#!/usr/bin/python3
"""Authenticated reads of one real node on 127.0.0.1 under wrk, beside GET /health in the same
run: the owner's GET /v1/config (the few keys a node holds) and GET /v1/families with
--households households. Prints per route p50, p95 and p99, requests per second and the rate's
share of /health's, against the shares the node is held to (config at least 0.5, the household
list at least 0.3). Two more rows show what those routes cannot go below: GET /v1/auth/me is
the session check alone (bearer, its certificate row), and GET /v1/families?limit=1 folds every
household's roster as the full list does but builds one view. A last row reads the config
again once one setting has been written --config-writes more times: the owner check reads every
row the node ever attested about itself, its config history included. Bounded: a few seconds per
route, loopback only; the node is stopped at the end. Run by scripts/bench:

  read_load.py --python-dir BUILD/python [--seconds 5] [--connections 16] [--households 50]
               [--config-writes 200]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Settings the node holds beside its listen address, so that the config read lists a few keys.
CONFIG = (("scorer.cadence_secs", 90), ("retention.max_age_days", 30),
          ("retention.cadence_secs", 600))

# The share of /health's request rate each route must reach.
FLOORS = {"/v1/config": 0.5, "/v1/families": 0.3}

LUA = """
{auth}
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d %d %d\\n", latency:percentile(50),
    latency:percentile(95), latency:percentile(99), summary.requests, summary.duration,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
"""


def run(url, path, token, seconds, connections, work):
    auth = ('wrk.headers["Authorization"] = %s' % json.dumps("Bearer " + token)) if token else ""
    script = work / ("load-%d.lua" % len(list(work.glob("load-*.lua"))))
    script.write_text(LUA.format(auth=auth))
    done = subprocess.run(["wrk", "-t", "4", "-c", str(connections), "-d", "%ds" % seconds,
                           "--latency", "--timeout", "5s", "-s", str(script), url + path],
                          capture_output=True, text=True, timeout=seconds + 60, check=True)
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))
    p50, p95, p99, count, duration_us, errors, bad_status = (int(v) for v in line.split()[1:])
    return {"p50": p50, "p95": p95, "p99": p99, "requests": count,
            "rate": count / (duration_us / 1e6), "errors": errors, "bad_status": bad_status}


def set_up(root, households):
    """The owned node, its owner's session and `households` households the owner founded."""
    from server_node import ServerNode
    from signin_rows import add_accounts, sign_in
    from test_server_device_grants import give_owner_identity, node_key
    from test_server_households import bind_owner, create

    node = ServerNode(root, "reads")
    node.start()
    node.key = node_key(node)
    add_accounts(node, [{"wa_id": "wa-root", "name": "Root", "role": "root", "password": "pw"}])
    node.owner = give_owner_identity(node, root)
    bind_owner(node, node.owner)
    for key, value in CONFIG:
        node.configure(key, value)
    node.start()
    node.root = sign_in(node, "wa-root", "pw")
    for n in range(households):
        status, family = create(node, {"name": "Street %d" % n})
        assert status == 201, family
    return node


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--households", type=int, default=50)
    parser.add_argument("--config-writes", type=int, default=200)
    args = parser.parse_args()
    os.environ["FENRA_PYTHON_DIR"] = args.python_dir
    os.environ.setdefault("NO_COLOR", "1")
    # The shared helpers, and the test modules it borrows from in their folders below them.
    tests = ROOT / "python" / "tests"
    sys.path[:0] = [str(tests)] + sorted({str(f.parent) for f in tests.glob("*/test_*.py")})

    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        # The set-up's in-process engines keep their own keys in the scratch folder too.
        os.environ["FENRA_DATA_DIR"] = str(work / "data")
        os.environ["FENRA_PERSIST_KEYRING_PATH_OK"] = "1"
        node = set_up(work, args.households)
        try:
            url = "http://127.0.0.1:%d" % node.api_port
            status, keys = node.call_json("GET", "/v1/config", None,
                                          {"Authorization": "Bearer " + node.root})
            assert status == 200, keys
            status, listed = node.call_json("GET", "/v1/families", None,
                                            {"Authorization": "Bearer " + node.root})
            assert status == 200 and len(listed["families"]) == args.households, listed
            results = {}
            for path, token in (("/health", None), ("/v1/config", node.root),
                                ("/v1/families", node.root), ("/v1/auth/me", node.root),
                                ("/v1/families?limit=1", node.root)):
                results[path] = run(url, path, token, args.seconds, args.connections, work)
            for n in range(args.config_writes):
                status, written = node.call_json(
                    "PUT", "/v1/config/" + CONFIG[0][0], {"value": CONFIG[0][1] + n + 1},
                    {"Authorization": "Bearer " + node.root})
                assert status == 200, written
            if args.config_writes:
                results["/v1/config +%d writes" % args.config_writes] = run(
                    url, "/v1/config", node.root, args.seconds, args.connections, work)
        finally:
            node.stop()

    print("read load: wrk, %d connections, %d s per route, one node on 127.0.0.1; /v1/config "
          "holds %d keys, /v1/families lists %d households" % (
              args.connections, args.seconds, len(keys), args.households))
    health = results["/health"]
    failed, missed = [], []
    for path, r in results.items():
        share = r["rate"] / health["rate"]
        floor = FLOORS.get(path)
        verdict = "" if floor is None else (
            "  (floor %.1f: %s)" % (floor, "met" if share >= floor else "MISSED"))
        print("  %-21s p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  %9.0f req/s  x%.2f of /health"
              "  %d err  %d non-2xx%s" % (
                  path, r["p50"] / 1e3, r["p95"] / 1e3, r["p99"] / 1e3, r["rate"], share,
                  r["errors"], r["bad_status"], verdict))
        if r["errors"] or r["bad_status"]:
            failed.append(path + " had failed requests")
        if floor is not None and share < floor:
            missed.append("%s at x%.2f of /health, below %.1f" % (path, share, floor))
    if missed:
        print("read load: floors missed: " + "; ".join(missed))
    # Failed requests fail the run; a missed floor is a figure, reported above.
    if failed:
        print("read load: " + "; ".join(failed))
        sys.exit(1)

if __name__ == "__main__":
    main()
