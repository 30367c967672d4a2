#!/usr/bin/python3
"""Load on the sign-in polls of one real node on 127.0.0.1 (free ports), with wrk: GET
/v1/auth/me with a live session, POST /v1/auth/device/token on a pending grant (428) and GET
/v1/auth/oauth/handoff for a flow that does not exist (410), each beside GET /health in the same
run. Prints p50, p95 and p99 per route and each route's ratio to /health. Bounded: a few
seconds per route, loopback only; the node is stopped at the end.

    FENRA_PYTHON_DIR=build/python bench/signin_load.py [--seconds 5] [--connections 64]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from server_node import ServerNode  # noqa: E402
from signin_rows import add_accounts, sign_in  # noqa: E402

LUA = """
wrk.method = {method}
wrk.body = {body}
wrk.headers["Content-Type"] = "application/json"
{auth}
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d\\n", latency:percentile(50),
    latency:percentile(95), latency:percentile(99), summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
"""


def lua_text(text):
    return "nil" if text is None else json.dumps(text)


def run(url, path, method, body, token, seconds, connections, work, index):
    auth = 'wrk.headers["Authorization"] = %s' % lua_text("Bearer " + token) if token else ""
    script = work / ("load-%d.lua" % index)
    script.write_text(LUA.format(method=lua_text(method), body=lua_text(body), auth=auth))
    done = subprocess.run(["wrk", "-t", "4", "-c", str(connections), "-d", "%ds" % seconds,
                           "--timeout", "5s", "-s", str(script), url + path],
                          capture_output=True, text=True, timeout=seconds + 60, check=True)
    line = next(l for l in done.stdout.splitlines() if l.startswith("RESULT "))
    p50, p95, p99, count, errors = (int(v) for v in line.split()[1:])
    return {"p50_us": p50, "p95_us": p95, "p99_us": p99, "requests": count, "errors": errors}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        node = ServerNode(work, "bench")
        try:
            add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root",
                                 "password": "pw"}])
            node.start()
            token = sign_in(node, "wa-ada", "pw")
            key = node.call_json("GET", "/v1/identity")[1]["key_id"]
            code = node.call_json("POST", "/v1/auth/device/code", {"client_id": key})[1]
            poll = json.dumps({"device_code": code["device_code"], "client_id": key})
            url = "http://127.0.0.1:%d" % node.api_port
            routes = [("/health", "GET", None, None),
                      ("/v1/auth/me", "GET", None, token),
                      ("/v1/auth/device/token", "POST", poll, None),
                      ("/v1/auth/oauth/handoff?app_nonce=bench", "GET", None, None)]
            results = {}
            for index, (path, method, body, bearer) in enumerate(routes):
                results[path] = run(url, path, method, body, bearer, args.seconds,
                                    args.connections, work, index)
        finally:
            node.stop()
    health = results["/health"]
    for path, r in results.items():
        ratios = " ".join("%s x%.2f" % (k[:3], r[k] / max(health[k], 1))
                          for k in ("p50_us", "p95_us", "p99_us"))
        print("%-40s p50 %6d us  p95 %6d us  p99 %6d us  %8d req  %d err  (vs /health: %s)" % (
            path, r["p50_us"], r["p95_us"], r["p99_us"], r["requests"], r["errors"], ratios))


if __name__ == "__main__":
    os.environ.setdefault("NO_COLOR", "1")
    main()
