"""A person signs in to a real node with a password over HTTP: POST /v1/auth/login on the read
API of `fenra-server --home <tmp>` answers a session token for the right password and the
uniform refusal for a wrong one, an unknown name and a deactivated account."""

import base64
import hashlib
import http.client
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from test_server_serve import COMMAND, READ_API, node_env, wait_up  # noqa: F401 (fixture)


def verifier(password, salt=None):
    """The stored password form, computed independently: base64(salt32 || PBKDF2-SHA256)."""
    salt = salt or os.urandom(32)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    return base64.b64encode(salt + key).decode()


def post_login(body):
    req = urllib.request.Request(READ_API + "/v1/auth/login", method="POST",
                                 data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def serve(home, env):
    return subprocess.Popen([str(COMMAND), "--home", str(home)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def provision(home, env, rows):
    """The first boot lays out the node's store; the accounts are then written beside it."""
    proc = serve(home, env)
    wait_up(proc)
    stop(proc)
    db = sqlite3.connect(home / "data" / "fenra_engine.db")
    for wa_id, name, role, password_hash, active in rows:
        db.execute("INSERT INTO fenralens_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash,"
                   " scopes, created, active) VALUES (?, ?, ?, 'pk', ?, ?, '[]',"
                   " '2026-01-01T00:00:00.000000Z', ?)",
                   (wa_id, name, role, "kid-" + wa_id, password_hash, active))
    db.commit()
    db.close()


def test_password_sign_in_over_http(tmp_path, node_env):
    home = tmp_path / "home"
    rows = [("wa-ada", "Ada Lovelace", "root", verifier("correct horse"), 1),
            ("wa-bob", "Bob", "observer", verifier("battery staple"), 0)]
    provision(home, node_env, rows)

    proc = serve(home, node_env)
    try:
        wait_up(proc)
        status, body = post_login({"username": "Ada Lovelace", "password": "correct horse"})
        assert status == 200, body
        assert body["token_type"] == "Bearer" and body["user_id"] == "wa-ada"
        assert body["access_token"].startswith("sess:wa-ada:") and body["expires_in"] == 86400
        assert post_login({"username": "wa-ada", "password": "correct horse"})[0] == 200

        refusals = [
            ({"username": "wa-ada", "password": "wrong"}, 401, "auth.login.invalid_credentials"),
            ({"username": "nobody", "password": "x"}, 401, "auth.login.invalid_credentials"),
            # An inactive account is told only to a caller who knows its password.
            ({"username": "wa-bob", "password": "wrong"}, 401, "auth.login.invalid_credentials"),
            ({"username": "wa-bob", "password": "battery staple"}, 403, "auth.login.account_inactive"),
        ]
        for request_body, want_status, reason in refusals:
            status, body = post_login(request_body)
            assert (status, body["reason_id"]) == (want_status, reason), request_body
        status, _ = post_login({"username": "wa-ada"})
        assert status == 400
    finally:
        stop(proc)
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    for secret in ("correct horse", "battery staple", rows[0][3]):
        assert secret not in logs


def test_a_burst_of_sign_ins_leaves_health_answering(tmp_path, node_env):
    # Few I/O workers, so that password checks run on them would hold /health up for a
    # noticeable time: 40 callers keep a 100000-round check each in flight.
    env = dict(node_env, FENRA_RUNTIME_WORKERS="4", FENRA_RUNTIME_MAX_BLOCKING_THREADS="16")
    home = tmp_path / "home"
    provision(home, env, [("wa-ada", "Ada Lovelace", "root", verifier("correct horse"), 1)])
    proc = serve(home, env)
    try:
        wait_up(proc)
        body = json.dumps({"username": "wa-ada", "password": "wrong"})
        until = time.monotonic() + 3.0
        statuses, lock = [], threading.Lock()

        def sign_in_repeatedly():
            conn = http.client.HTTPConnection("127.0.0.1", 4243, timeout=30)
            while time.monotonic() < until:
                conn.request("POST", "/v1/auth/login", body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                with lock:
                    statuses.append(resp.status)
            conn.close()

        callers = [threading.Thread(target=sign_in_repeatedly) for _ in range(40)]
        for t in callers:
            t.start()
        time.sleep(0.5)  # every caller has a check in flight
        waits = []
        while time.monotonic() < until - 0.3:
            started = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", 4243, timeout=10)
            conn.request("GET", "/health")
            resp = conn.getresponse()
            assert resp.status == 200 and json.loads(resp.read())["status"] == "ok"
            conn.close()
            waits.append(time.monotonic() - started)
            time.sleep(0.1)
        for t in callers:
            t.join()
    finally:
        stop(proc)
    assert len(statuses) >= 40 and set(statuses) == {401}
    assert len(waits) >= 5 and max(waits) < 0.25, waits
