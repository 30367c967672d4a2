"""A real node alone in a network namespace with only loopback up, configured onto a port of the
test's choosing by `fenra-server config set`, spoken to with Python's http.client and curl: the
router's rules, a sign-in refusal and one request-log line for each failing request."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import PYTHON_DIR
from server_node import COMMAND, namespace_prefix
from waits import IMPORTABLE

PORT = 18640  # the read API listens on the configured port + 1

INSIDE = IMPORTABLE + textwrap.dedent("""
    import http.client, json, os, signal, subprocess, sys
    from waits import wait_until
    command, home, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["ip", "-o", "link", "show", "up"], capture_output=True, text=True).stdout
    quiet = dict(os.environ, FENRA_LOG="error")
    written = subprocess.run([command, "config", "set", "net.listen_addr",
                              json.dumps("127.0.0.1:%d" % port), "--home", home],
                             env=quiet, capture_output=True, text=True, timeout=60)
    out = {"config": [written.returncode, written.stderr],
           "links": [line.split(":")[1].strip() for line in links.splitlines()]}
    api = port + 1
    url = "http://127.0.0.1:%d" % api

    def call(method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", api, timeout=10)
        conn.request(method, path, body, headers or {})
        resp = conn.getresponse()
        got = [resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read().decode()]
        conn.close()
        return got

    def curl(*args):
        done = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *args],
                              capture_output=True, text=True, timeout=30)
        return [done.returncode, done.stdout, done.stderr]

    proc = subprocess.Popen([command, "--home", home], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        def health():
            if proc.poll() is not None:
                out["early_exit"] = [proc.returncode, proc.stderr.read()]
                print(json.dumps(out))
                sys.exit(0)
            out["health"] = call("GET", "/health")
            return True
        wait_until(health, 60, "the node answering /health", ignoring=OSError)
        out["py"] = {
            "head": call("HEAD", "/health"),
            "post_health": call("POST", "/health"),
            "missing": call("GET", "/v1/nowhere"),
            "login": call("POST", "/v1/auth/login", json.dumps({"username": "nobody", "password": "x"}),
                          {"Content-Type": "application/json"}),
        }
        out["curl"] = {
            "head": curl("-I", url + "/health"),
            "put_identity": curl("-X", "PUT", url + "/v1/identity"),
            "missing": curl(url + "/v1/nowhere/else"),
        }
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out["rc"] = proc.returncode
    print(json.dumps(out))
""")


def parse_curl(raw):
    """Status, lower-cased headers and body of one `curl -i` answer (read as text, so its line
    ends are plain newlines)."""
    head, _, body = raw.replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


@pytest.fixture
def node_env(tmp_path):
    # No port of the host's is needed: the node runs in a namespace of its own.
    return dict(os.environ, FENRA_DATA_DIR=str(tmp_path / "keys"), FENRA_PERSIST_KEYRING_PATH_OK="1",
                FENRA_PYTHON_DIR=str(PYTHON_DIR), NO_COLOR="1")


def test_a_node_alone_on_loopback_answers_by_the_router_rules(tmp_path, node_env):
    prefix, reason = namespace_prefix()
    if prefix is None:
        pytest.skip(reason)
    for tool in ("ip", "curl"):
        assert shutil.which(tool), f"{tool} is missing: scripts/setup installs it"
    home = tmp_path / "home"
    done = subprocess.run([*prefix, sys.executable, "-c", INSIDE, str(COMMAND), str(home), str(PORT)],
                          env=node_env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["links"] == ["lo"]
    assert out["config"][0] == 0, out["config"][1]
    assert "early_exit" not in out, out.get("early_exit")
    assert out["health"][0] == 200 and json.loads(out["health"][2])["status"] == "ok"
    assert out["rc"] == 0

    py = out["py"]
    status, headers, body = py["head"]
    assert status == 200 and body == "" and int(headers["content-length"]) > 0
    status, headers, body = py["post_health"]
    assert (status, headers["allow"], body) == (405, "GET,HEAD", "")
    status, headers, body = py["missing"]
    assert (status, body, headers["content-length"]) == (404, "", "0")
    status, headers, body = py["login"]
    assert status == 401 and headers["content-type"] == "application/json"
    assert json.loads(body) == {"error": "invalid credentials", "reason_id": "auth.login.invalid_credentials"}

    answers = {}
    for name, (rc, raw, err) in out["curl"].items():
        assert rc == 0, (name, err)
        answers[name] = parse_curl(raw)
    status, headers, body = answers["head"]
    assert status == 200 and body == "" and int(headers["content-length"]) > 0
    status, headers, body = answers["put_identity"]
    assert (status, headers["allow"], body) == (405, "GET,HEAD", "")
    status, headers, body = answers["missing"]
    assert (status, body, headers["content-length"]) == (404, "", "0")

    # One line for each failing request that reached a route; an unrouted path answers 404
    # without one.
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    failed = [line for line in logs.splitlines()
              if "fenra_server::http_log: request rejected (4xx)" in line]
    wanted = ["method=POST uri=/health status=405",
              "method=POST uri=/v1/auth/login status=401",
              "method=PUT uri=/v1/identity status=405"]
    for words in wanted:
        assert sum(words in line for line in failed) == 1, (words, failed)
    assert len(failed) == len(wanted), failed
    assert "/v1/nowhere" not in "\n".join(failed)
