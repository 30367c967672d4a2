"""The node's HTTP under load, against bare baselines in the same run, on 127.0.0.1 only.

1. Hundreds of keep-alive clients (wrk) on `GET /v1/identity` of a real `fenra-server`, then on a
   bare Boost.Beast server (fenra_bare_http) answering the same bytes with as many I/O threads:
   p50, p90, p99 and requests per second; the node's throughput over the bare one's.
2. Password sign-ins (`POST /v1/auth/login`, a known account, a wrong password: the whole
   100000-round check each time) against bare PBKDF2-HMAC-SHA256 on as many threads as the
   node's blocking pool: sign-ins per second over bare checks per second.

Usage: bench/http_load.py --bare build/bench/fenra_bare_http --python-dir build/python
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
COMMAND = ROOT / "scripts" / "fenra-server"


def free_port_pair():
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            api = s.getsockname()[1]
        try:
            for p in (api - 1, api):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", p))
        except OSError:
            continue
        return api - 1
    raise RuntimeError("no free pair of ports")


def wait_http(url, proc, deadline=90):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited early with {proc.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.read()
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{url} did not answer in time")


def wrk(url, connections, threads, seconds, script=None):
    args = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
            "--timeout", "10s"]
    if script:
        args += ["-s", str(script)]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}

    def latency(pct):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, out, re.M)
        return float(m.group(1)) * unit[m.group(2)] if m else float("nan")

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": latency(50), "p90": latency(90), "p99": latency(99),
            "socket_errors": errors.group(1) if errors else None}


def line(name, r):
    return ("%-34s %10.0f req/s   p50 %7.2f ms   p90 %7.2f ms   p99 %7.2f ms%s"
            % (name, r["rps"], r["p50"], r["p90"], r["p99"],
               "   (socket errors: %s)" % r["socket_errors"] if r["socket_errors"] else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bare", required=True)
    ap.add_argument("--python-dir", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=400)
    ap.add_argument("--wrk-threads", type=int, default=4)
    a = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: scripts/setup installs it")

    cores = os.cpu_count() or 4
    workers = max(4, cores)
    blocking = max(16, cores)  # the node's blocking pool has at least 16 threads
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="fenra-http-load."))
    env = dict(os.environ, FENRA_DATA_DIR=str(tmp / "keys"), FENRA_PERSIST_KEYRING_PATH_OK="1",
               FENRA_PYTHON_DIR=a.python_dir, NO_COLOR="1", FENRA_LOG="warn",
               FENRA_RUNTIME_WORKERS=str(workers), FENRA_RUNTIME_MAX_BLOCKING_THREADS=str(blocking))
    home = tmp / "home"
    listen = free_port_pair()
    subprocess.run([str(COMMAND), "config", "set", "net.listen_addr", json.dumps("127.0.0.1:%d" % listen),
                    "--home", str(home)], env=env, check=True, capture_output=True)
    node_url = "http://127.0.0.1:%d" % (listen + 1)

    def start_node():
        proc = subprocess.Popen([str(COMMAND), "--home", str(home)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_http(node_url + "/health", proc)
        return proc

    def stop(proc):
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()

    # One account for the sign-ins, written beside the store the first boot laid out.
    stop(start_node())
    salt = os.urandom(32)
    stored = base64.b64encode(salt + hashlib.pbkdf2_hmac("sha256", b"right", salt, 100000, 32)).decode()
    db = sqlite3.connect(home / "data" / "fenra_engine.db")
    db.execute("INSERT INTO fenralens_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash, scopes,"
               " created, active) VALUES ('wa-bench', 'bench', 'observer', 'pk', 'kid', ?, '[]',"
               " '2026-01-01T00:00:00.000000Z', 1)", (stored,))
    db.commit()
    db.close()

    node = start_node()
    bare = None
    try:
        body = wait_http(node_url + "/v1/identity", node)
        (tmp / "identity.json").write_bytes(body)
        bare_port = free_port_pair()
        bare = subprocess.Popen([a.bare, "serve", str(bare_port), str(tmp / "identity.json"), str(workers)])
        bare_url = "http://127.0.0.1:%d" % bare_port
        assert wait_http(bare_url + "/v1/identity", bare) == body

        print("HTTP load on 127.0.0.1: %d keep-alive clients, %d s each, %d I/O threads on both servers"
              % (a.connections, a.seconds, workers))
        got_node = wrk(node_url + "/v1/identity", a.connections, a.wrk_threads, a.seconds)
        got_bare = wrk(bare_url + "/v1/identity", a.connections, a.wrk_threads, a.seconds)
        print(line("node GET /v1/identity", got_node))
        print(line("bare Beast, same bytes", got_bare))
        ratio = got_node["rps"] / got_bare["rps"]
        print("throughput ratio node/bare: %.2f (target >= 0.5)%s"
              % (ratio, "" if ratio >= 0.5 else "  BELOW TARGET"))

        script = tmp / "login.lua"
        script.write_text('wrk.method = "POST"\n'
                          'wrk.body = \'{"username": "wa-bench", "password": "wrong"}\'\n'
                          'wrk.headers["Content-Type"] = "application/json"\n')
        logins = wrk(node_url + "/v1/auth/login", 4 * blocking, a.wrk_threads, a.seconds, script)
        bare_rate = float(subprocess.run([a.bare, "pbkdf2", str(blocking), str(a.seconds)],
                                         capture_output=True, text=True, check=True).stdout)
        print(line("node POST /v1/auth/login (401)", logins))
        print("bare PBKDF2-HMAC-SHA256 x100000 on %d threads: %10.0f checks/s" % (blocking, bare_rate))
        login_ratio = logins["rps"] / bare_rate
        print("sign-in ratio node/bare: %.2f (target >= 0.8)%s"
              % (login_ratio, "" if login_ratio >= 0.8 else "  BELOW TARGET"))
    finally:
        if bare is not None:
            bare.send_signal(signal.SIGINT)
            bare.wait(timeout=30)
        stop(node)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
