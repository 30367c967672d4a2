"""The routes a node serves to its own host only, over a real node in a network namespace of the
test's making: loopback plus a second address the node also listens on. A peer calling from
that address gets the guard's 403 before any handler runs (the first-run claim stays open); the
same requests from 127.0.0.1 reach their handlers."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR
from server_node import COMMAND, namespace_prefix
from waits import IMPORTABLE

OUTSIDE = "10.77.0.1"  # an address of this namespace that is not loopback
REFUSED = "setup routes are localhost-only (run the wizard on the node's own host)"

# (method, path, body): every route group the node guards to its own host.
ROUTES = [
    ("POST", "/v1/setup/root", {"claim_pin": "ABCD-EFGH", "password": "pw"}),
    ("POST", "/v1/self/identity", {}),
    ("GET", "/v1/trust-root", None),
    ("GET", "/v1/accord/yubikey-status", None),
    ("POST", "/v1/accord/provision-holder", {}),
    ("POST", "/v1/accord/duty/propose", {}),
    ("POST", "/v1/accord/duty/cosign", {}),
    ("GET", "/v1/auth/oauth/handoff?app_nonce=n-1", None),
]

INSIDE = IMPORTABLE + textwrap.dedent("""
    import http.client, json, os, signal, socket, subprocess, sys
    from waits import wait_until
    command, home, outside, routes = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", outside + "/32", "dev", "lo"], check=True)
    with socket.socket() as s:  # the namespace is empty: any free port is the node's alone
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    quiet = dict(os.environ, FENRA_LOG="error")
    subprocess.run([command, "config", "set", "net.listen_addr", json.dumps("0.0.0.0:%d" % port),
                    "--home", home], env=quiet, check=True, capture_output=True, timeout=60)
    api = port + 1

    def call(source, method, path, body=None):
        conn = http.client.HTTPConnection(source, api, timeout=20, source_address=(source, 0))
        data = None if body is None else json.dumps(body)
        conn.request(method, path, data, {"Content-Type": "application/json"} if data else {})
        resp = conn.getresponse()
        got = [resp.status, resp.getheader("content-type"), resp.read().decode()]
        conn.close()
        return got

    proc = subprocess.Popen([command, "--home", home], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    out = {}
    try:
        def healthy():
            if proc.poll() is not None:
                out["early_exit"] = [proc.returncode, proc.stderr.read()[-3000:]]
                print(json.dumps(out))
                sys.exit(0)
            return call("127.0.0.1", "GET", "/health")[0] == 200
        wait_until(healthy, 90, "the node answering /health", ignoring=OSError)
        out["health_outside"] = call(outside, "GET", "/health")
        out["outside"] = [call(outside, *route) for route in routes]
        out["inside"] = [call("127.0.0.1", *route) for route in routes]
        out["outside_again"] = call(outside, *routes[0])
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print(json.dumps(out))
""")


def test_a_peer_off_loopback_is_refused_every_local_route(tmp_path):
    prefix, reason = namespace_prefix()
    if prefix is None:
        pytest.skip(reason)
    env = dict(os.environ, FENRA_DATA_DIR=str(tmp_path / "keys"), FENRA_PERSIST_KEYRING_PATH_OK="1",
               FENRA_PYTHON_DIR=str(PYTHON_DIR), NO_COLOR="1")
    done = subprocess.run([*prefix, sys.executable, "-c", INSIDE, str(COMMAND),
                           str(tmp_path / "home"), OUTSIDE, json.dumps(ROUTES)],
                          env=env, capture_output=True, text=True, timeout=280)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert "early_exit" not in out, out["early_exit"]
    # The node does listen there: an unguarded route answers the outside peer.
    assert out["health_outside"][0] == 200
    for route, (status, _, body) in zip(ROUTES, out["outside"]):
        assert (status, body) == (403, REFUSED), route
    for route, (status, _, body) in zip(ROUTES, out["inside"]):
        assert status != 403 or body != REFUSED, (route, status, body)
    # The claim's handler ran from loopback and refused this made-up PIN with its own words;
    # the refused outside attempts before it consumed nothing, and it still is the guard's.
    status, kind, body = out["inside"][0]
    assert status == 400 and kind.startswith("application/json"), body
    assert json.loads(body)["reason_id"].startswith("auth.claim."), body
    assert out["outside_again"][0] == 403
